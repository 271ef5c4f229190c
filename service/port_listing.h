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
// environment variable KELM_SERIAL_PORTS and then those of the file named by
// KELM_SERIAL_PORTS_FILE, read at every call (a missing or unreadable file
// lists nothing; each change of its state is logged once). With
// KELM_SERIAL_PORTS_ONLY=1 the sysfs listing is skipped.
class SystemPortLister : public PortLister {
  public:
    std::vector<PortInfo> list() override;

  private:
    std::vector<PortInfo> list_file(const std::string& path);
    std::string file_problem_;  // the last one logged, empty while the file reads
};

std::vector<PortInfo> list_sysfs_ports(const std::string& sys_root = "/sys");
// "PATH=HWID" entries separated by ";" or line ends (the path ends at the
// first "="; blanks around an entry are dropped).
std::vector<PortInfo> parse_port_list(const std::string& text);

}  // namespace kelm
