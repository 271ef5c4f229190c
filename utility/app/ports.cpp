/*
 * Lists the host's serial ports, gathers what sysfs and the by-id folder tell of one device, and
 * routes a SerialPort's calls to whichever port a factory returns for a device name. RoutingPort
 * keeps the port it opened in current_ from open until close and does not own it. While current_
 * is null or closed, reads and writes return 0.
 */
#include "utility/app/ports.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <QSerialPortInfo>

#include "link/sysfs_ports.h"

namespace kqr {

void HostPortList::add_extra(const std::string& path) {
    // Empty paths and repeats are ignored; the extras keep the order in which they were first
    // added.
    if (!path.empty() && std::find(extras_.begin(), extras_.end(), path) == extras_.end())
        extras_.push_back(path);
}

std::vector<std::string> HostPortList::ports() {
    std::vector<std::string> names;
#ifdef _WIN32
    // All 254 names are listed whether or not the port exists, so entry n - 1 is always COM n.
    for (int n = 1; n <= 254; ++n) names.push_back(com_device_name(n));
#else
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names.push_back(info.systemLocation().toStdString());
    // Sorting comes before the extras are appended, so the extras stay at the end in added order.
    // An extra the host already lists is not added twice.
    std::sort(names.begin(), names.end());
    for (const std::string& extra : extras_)
        if (std::find(names.begin(), names.end(), extra) == names.end()) names.push_back(extra);
#endif
    return names;
}

namespace {

namespace fs = std::filesystem;

// The by-id link that leads to device; the first by name when several do.
std::string by_id_link(const std::string& device, const fs::path& folder) {
    // error ends the loop, so a missing folder yields no link. unequal is reused per entry, so a
    // failed comparison counts only as no match.
    std::error_code error, unequal;
    std::vector<std::string> links;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
        if (fs::equivalent(entry->path(), device, unequal)) links.push_back(entry->path().string());
    // Sorting makes the choice stable when several links lead to the same device.
    std::sort(links.begin(), links.end());
    return links.empty() ? std::string() : links.front();
}

}  // namespace

PortDetails port_details(const std::string& device, const PortFolders& folders) {
    PortDetails details;
    details.by_id = by_id_link(device, folders.by_id);
    // sysfs knows the device by its kernel name, the file a link to it names.
    std::error_code error;
    // Resolves links, so a by-id path to ttyUSB0 ends in the kernel name ttyUSB0, which is the
    // name sysfs knows.
    const fs::path name = fs::weakly_canonical(device, error).filename();
    if (error || name.empty()) return details;
    const std::optional<TtyDevice> tty = sysfs_tty_device(name.string(), folders.sys);
    if (!tty) return details;
    details.vendor_id = tty->vendor_id;
    details.product_id = tty->product_id;
    details.serial = tty->serial;
    details.manufacturer = tty->manufacturer;
    details.product = tty->product;
    return details;
}

bool RoutingPort::open(const std::string& device) {
    // An open port is kept even when device names another one.
    if (is_open()) return true;
    SerialPort* port = factory_(device);
    // On failure current_ stays as it was, so the port remains closed.
    if (port == nullptr || !port->open(device)) return false;
    current_ = port;
    return true;
}

void RoutingPort::close() {
    if (current_ != nullptr) current_->close();
    current_ = nullptr;
}

bool RoutingPort::is_open() const {
    return current_ != nullptr && current_->is_open();
}

int RoutingPort::read(std::uint8_t* destination, int size) {
    return is_open() ? current_->read(destination, size) : 0;
}

int RoutingPort::write(const std::uint8_t* bytes, int length) {
    return is_open() ? current_->write(bytes, length) : 0;
}

}  // namespace kqr
