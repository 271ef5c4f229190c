#pragma once

// A fresh temporary folder per test (path ends with a separator), removed
// afterwards, and the whole text of a file written there.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kqr::test {

class TestFolder {
  public:
    // A name nobody holds yet: create_directory is false for one that exists.
    // (mkdtemp is POSIX; the tests also run on Windows.)
    TestFolder() {
        namespace fs = std::filesystem;
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path folder =
                fs::temp_directory_path() / ("kqr-test-" + std::to_string(random()));
            if (fs::create_directory(folder)) {
                path_ = folder.string() + "/";
                return;
            }
        }
        throw std::runtime_error("no temporary folder could be made");
    }
    ~TestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The file's bytes; empty when it cannot be read.
inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kqr::test
