#pragma once

// Which device a COM number names, and a port that opens whichever device it
// is given through a factory (so tests can put several simulated buses behind
// the names).

#include <functional>
#include <string>
#include <vector>

#include "link/serial_port.h"

namespace kqr {

// The ports the COM numbers name: COM n is entry n - 1.
class PortList {
  public:
    virtual ~PortList() = default;
    virtual std::vector<std::string> ports() = 0;
};

// The host's serial ports. On Windows COM 1..254 by their device names; on
// Linux the sorted list of serial devices, then the extra paths (for example a
// simulator's pseudo-terminal named on the command line) that are not in it.
class HostPortList : public PortList {
  public:
    void add_extra(const std::string& path);
    std::vector<std::string> ports() override;

  private:
    std::vector<std::string> extras_;
};

// What the host tells of a serial device beyond its path; what it does not
// know stays empty (a pseudo-terminal, a built-in UART).
struct PortDetails {
    std::string by_id;       // the /dev/serial/by-id link to it: a name that survives replugging
    std::string vendor_id;   // USB idVendor, as sysfs writes it ("0403")
    std::string product_id;  // USB idProduct
    std::string serial;
    std::string manufacturer;
    std::string product;
};

// Where port_details looks: the host's folders, or a test's fixture.
struct PortFolders {
    std::string sys = "/sys";
    std::string by_id = "/dev/serial/by-id";
};

// The USB ids and texts from sysfs (class/tty/NAME/device, up to the USB
// device that holds idVendor and idProduct) and the by-id link to device.
PortDetails port_details(const std::string& device, const PortFolders& folders = {});

// A fixed list, for tests.
class FixedPortList : public PortList {
  public:
    explicit FixedPortList(std::vector<std::string> names) : names_(std::move(names)) {}
    std::vector<std::string> ports() override { return names_; }

  private:
    std::vector<std::string> names_;
};

// Delegates to the port that the factory returns for a device name; the
// factory keeps ownership and returns nullptr for names that do not exist.
class RoutingPort : public SerialPort {
  public:
    using Factory = std::function<SerialPort*(const std::string& device)>;
    explicit RoutingPort(Factory factory) : factory_(std::move(factory)) {}

    bool open(const std::string& device) override;
    void close() override;
    bool is_open() const override;
    int read(std::uint8_t* destination, int size) override;
    int write(const std::uint8_t* bytes, int length) override;

  private:
    Factory factory_;
    SerialPort* current_ = nullptr;
};

}  // namespace kqr
