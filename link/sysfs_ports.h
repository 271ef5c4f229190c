#pragma once

// What Linux's sysfs tells of a serial device: the tty names that have a
// device behind them and, for a USB one, the ids and texts of the USB device
// above it. The utility's port details and the service's port listing both
// read it here.

#include <optional>
#include <string>
#include <vector>

namespace kqr {

struct TtyDevice {
    std::string name;       // the kernel's name of the tty ("ttyUSB0")
    std::string interface;  // the folder of its device in sysfs ("1-1.2:1.0")
    // The USB device's attributes as sysfs writes them; empty when the tty is
    // not on USB (a built-in UART) or the attribute is missing.
    std::string vendor_id;  // idVendor ("0403")
    std::string product_id;
    std::string serial;
    std::string manufacturer;
    std::string product;
};

// The tty `name` under sys_root ("/sys" or a test's fixture); none when it has
// no device (virtual terminals, pseudo-terminals) or is not there.
std::optional<TtyDevice> sysfs_tty_device(const std::string& name,
                                          const std::string& sys_root = "/sys");

// The ttys with a device behind them, sorted by name.
std::vector<TtyDevice> sysfs_tty_devices(const std::string& sys_root = "/sys");

}  // namespace kqr
