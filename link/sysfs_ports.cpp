#include "link/sysfs_ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kqr {

namespace {

namespace fs = std::filesystem;

// A sysfs attribute's first line; a file that is not there reads empty.
std::string attribute(const fs::path& file) {
    constexpr std::size_t kLongest = 256;  // USB string descriptors are shorter
    std::ifstream in(file);
    std::string line;
    for (char c; line.size() < kLongest && in.get(c) && c != '\n';) line += c;
    return line;
}

// The USB device above a tty's device: the first folder up the chain with
// idVendor and idProduct, never above root. Empty when there is none.
fs::path usb_device(const fs::path& device, const fs::path& root) {
    std::error_code error;
    for (fs::path p = device; p != root && p.has_relative_path(); p = p.parent_path()) {
        if (std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first != root.end())
            break;  // the link led out of the tree
        if (fs::exists(p / "idVendor", error) && fs::exists(p / "idProduct", error)) return p;
    }
    return {};
}

}  // namespace

std::optional<TtyDevice> sysfs_tty_device(const std::string& name, const std::string& sys_root) {
    // A name is one folder entry: "..", "" or a path would lead elsewhere.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    std::error_code error;
    const fs::path root = fs::canonical(sys_root, error);
    if (error) return std::nullopt;
    const fs::path device = fs::canonical(root / "class" / "tty" / name / "device", error);
    if (error) return std::nullopt;
    TtyDevice tty;
    tty.name = name;
    tty.interface = device.filename().string();
    const fs::path usb = usb_device(device, root);
    if (usb.empty()) return tty;
    tty.vendor_id = attribute(usb / "idVendor");
    tty.product_id = attribute(usb / "idProduct");
    tty.serial = attribute(usb / "serial");
    tty.manufacturer = attribute(usb / "manufacturer");
    tty.product = attribute(usb / "product");
    return tty;
}

std::vector<TtyDevice> sysfs_tty_devices(const std::string& sys_root) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(fs::path(sys_root) / "class" / "tty", error), end;
         !error && entry != end; entry.increment(error))
        names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<TtyDevice> ttys;
    for (const std::string& name : names)
        if (std::optional<TtyDevice> tty = sysfs_tty_device(name, sys_root)) ttys.push_back(*tty);
    return ttys;
}

}  // namespace kqr
