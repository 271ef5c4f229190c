#pragma once

#include <cstdint>
#include <string>

namespace kqr {

// The one serial line to the controller. Implementations: the Qt port of the
// utility, the in-process simulator port, and the scripted ports of the tests.
class SerialPort {
  public:
    virtual ~SerialPort() = default;

    // Opens the device exclusively at 115200 baud, 8 data bits, DTR on, RTS off.
    // Opening an open port succeeds at once and changes nothing.
    virtual bool open(const std::string& device) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;

    // Returns at once with what has arrived (0 when nothing has), never waits
    // longer than 10 ms.
    virtual int read(std::uint8_t* destination, int size) = 0;

    // Waits at most 500 ms for the write to finish; returns the bytes written or 0.
    virtual int write(const std::uint8_t* bytes, int length) = 0;
};

// Sleep and clock of the link, so that failure paths run without real waits.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual void sleep_ms(int ms) = 0;
    virtual std::uint64_t now_ms() = 0;
};

// The wall clock and a real sleep.
class SystemClock : public Clock {
  public:
    void sleep_ms(int ms) override;
    std::uint64_t now_ms() override;
};

// Device name of COM port n as the Windows API wants it ("COM9", "\\.\COM10").
std::string com_device_name(int n);

}  // namespace kqr
