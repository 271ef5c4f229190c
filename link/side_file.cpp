#include "link/side_file.h"

#include <filesystem>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kqr {

namespace {

// Puts the complete side file in place of path in one step; false when it
// could not (the side file is then still there).
bool move_into_place(const std::string& side, const std::string& path) {
#ifdef _WIN32
    // A rename onto an existing file fails on Windows, and removing the old
    // file first would leave no file at all for a moment. MoveFileEx with
    // REPLACE_EXISTING swaps it in one step on the same volume (the side file
    // is beside the target; no COPY_ALLOWED, which would copy); WRITE_THROUGH
    // returns once the move is on disk. The A form reads the names in the
    // code page fopen uses for them. It fails while another program has the
    // old file open (a spreadsheet showing an export), which is reported.
    return MoveFileExA(side.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    std::error_code error;
    std::filesystem::rename(side, path, error);  // atomic over an existing file
    return !error;
#endif
}

}  // namespace

SideFile::SideFile(std::string path) : path_(std::move(path)), side_(path_ + ".part") {
    file_ = std::fopen(side_.c_str(), "wb");
    ok_ = file_ != nullptr;
}

SideFile::~SideFile() {
    discard();
}

bool SideFile::write(const void* data, std::size_t size) {
    if (!ok_) return false;
    ok_ = std::fwrite(data, 1, size, file_) == size;
    return ok_;
}

bool SideFile::commit() {
    if (file_ == nullptr) return false;
    ok_ = std::fflush(file_) == 0 && ok_;
    ok_ = std::fclose(file_) == 0 && ok_;
    file_ = nullptr;
    ok_ = ok_ && move_into_place(side_, path_);
    std::error_code ignored;
    if (!ok_) std::filesystem::remove(side_, ignored);
    return ok_;
}

void SideFile::discard() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ignored;
    std::filesystem::remove(side_, ignored);
}

bool write_file_atomically(const std::string& path, const void* data, std::size_t size) {
    SideFile file(path);
    file.write(data, size);
    return file.commit();
}

}  // namespace kqr
