#include "link/side_file.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace kqr {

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
    std::error_code error;
    if (ok_) std::filesystem::rename(side_, path_, error);
    ok_ = ok_ && !error;
    if (!ok_) std::filesystem::remove(side_, error);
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
