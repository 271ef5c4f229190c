#pragma once

#include <QSerialPort>
#include <memory>

#include "link/serial_port.h"

namespace kqr {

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
    std::string last_error() const { return last_error_; }

  private:
    std::unique_ptr<QSerialPort> port_;
    std::string last_error_;
};

}  // namespace kqr
