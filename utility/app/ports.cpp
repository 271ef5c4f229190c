#include "utility/app/ports.h"

#include <algorithm>

#include <QSerialPortInfo>

namespace kqr {

void HostPortList::add_extra(const std::string& path) {
    if (!path.empty() && std::find(extras_.begin(), extras_.end(), path) == extras_.end())
        extras_.push_back(path);
}

std::vector<std::string> HostPortList::ports() {
    std::vector<std::string> names;
#ifdef _WIN32
    for (int n = 1; n <= 254; ++n) names.push_back(com_device_name(n));
#else
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names.push_back(info.systemLocation().toStdString());
    std::sort(names.begin(), names.end());
    for (const std::string& extra : extras_)
        if (std::find(names.begin(), names.end(), extra) == names.end()) names.push_back(extra);
#endif
    return names;
}

bool RoutingPort::open(const std::string& device) {
    if (is_open()) return true;
    SerialPort* port = factory_(device);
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
