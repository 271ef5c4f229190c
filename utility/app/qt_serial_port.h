#pragma once

#include <QSerialPort>
#include <memory>
#include <string>

#include "link/serial_port.h"

namespace kqr {

// Why a device could not be opened, in the system's words.
struct PortOpenFailure {
    std::string device;
    std::string reason;       // empty: the last open worked (or none was tried)
    bool no_access = false;   // the user may not read and write the device
    std::string owner_group;  // the device's group, for the advice on access
};

// The controller port on QSerialPort (Windows and Linux alike).
class QtSerialPort : public SerialPort {
  public:
    QtSerialPort();
    ~QtSerialPort() override;

    bool open(const std::string& device) override;
    void close() override;
    bool is_open() const override;
    int read(std::uint8_t* destination, int size) override;
    int write(const std::uint8_t* bytes, int length) override;

    // Why the last open failed, for the caller's message.
    const PortOpenFailure& last_failure() const { return failure_; }

  private:
    void fail(const std::string& device);

    std::unique_ptr<QSerialPort> port_;
    PortOpenFailure failure_;
};

// The failure of the last open of a port, when the port can tell (the Qt port
// can, simulated ports cannot: their failure has no reason).
PortOpenFailure last_open_failure(const SerialPort& port);

// The lines that follow the "cannot connect" message: the device and the
// system's reason, and for a port the user may not use, what to do about it.
// Empty when the failure has no reason.
std::string open_failure_text(const PortOpenFailure& failure);

}  // namespace kqr
