// Runs the fuzz entry over corpus files or folders, for builds without libFuzzer.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Feeds each file named on the command line, and each regular file directly inside a named folder,
// to the fuzz entry once, then prints how many inputs ran.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    int runs = 0;
    auto run_file = [&](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++runs;
    };
    for (int i = 1; i < argc; ++i) {
        const fs::path path(argv[i]);
        if (fs::is_directory(path)) {
            // Not recursive: subfolders inside a folder are skipped.
            for (const auto& entry : fs::directory_iterator(path))
                if (entry.is_regular_file()) run_file(entry.path());
        } else {
            run_file(path);
        }
    }
    std::printf("replayed %d inputs\n", runs);
    // Exit status 1 when nothing ran, such as with no arguments or only empty folders.
    return runs > 0 ? 0 : 1;
}
