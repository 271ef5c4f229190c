#pragma once

#include <string>
#include <vector>

namespace kelm {

// A serial port of the host with the hardware-id text that carries the USB
// vendor and product id and serial number ("USB VID:PID=0483:5740 SER=...").
struct PortInfo {
    std::string device;
    std::string hwid;
    std::string serial_number;
};

class PortLister {
  public:
    virtual ~PortLister() = default;
    virtual std::vector<PortInfo> list() = 0;
};

// The host's ports from sysfs (/sys/class/tty/*/device, USB ids from the
// parent USB device), sorted by device path, followed by the entries of the
// environment variable KELM_SERIAL_PORTS: "PATH=HWID" entries separated by ";"
// (the path ends at the first "="). With KELM_SERIAL_PORTS_ONLY=1 the sysfs
// listing is skipped.
class SystemPortLister : public PortLister {
  public:
    std::vector<PortInfo> list() override;
};

std::vector<PortInfo> list_sysfs_ports(const std::string& sys_root = "/sys");
std::vector<PortInfo> parse_port_list(const std::string& text);

}  // namespace kelm
