#pragma once

// Files written beside their final name and renamed into place when complete:
// a file under the final name is never half-written, and a write that fails or
// is abandoned leaves the old file (or none) and no side file.

#include <cstddef>
#include <cstdio>
#include <string>

namespace kqr {

class SideFile {
  public:
    // Opens "<path>.part" for writing; is_open() tells whether that worked.
    explicit SideFile(std::string path);
    // Removes the side file unless it was committed.
    ~SideFile();
    SideFile(const SideFile&) = delete;
    SideFile& operator=(const SideFile&) = delete;

    bool is_open() const { return file_ != nullptr; }
    // False once any write failed; later writes are skipped.
    bool write(const void* data, std::size_t size);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    // Closes the side file and renames it into place; false (nothing left
    // behind, the old file untouched) when anything failed.
    bool commit();

  private:
    void discard();

    std::string path_;
    std::string side_;
    std::FILE* file_ = nullptr;
    bool ok_ = true;
};

// The whole of data to path through a side file; false when it was not written.
bool write_file_atomically(const std::string& path, const void* data, std::size_t size);
inline bool write_file_atomically(const std::string& path, const std::string& text) {
    return write_file_atomically(path, text.data(), text.size());
}

}  // namespace kqr
