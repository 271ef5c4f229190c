#pragma once

// One serial line with one or more simulated controllers on it, the in-process
// serial port that reaches it, and a clock that runs it.
//
// Bytes from the host are cut into lines; a line ":" ... is a register frame
// (parenthesised or with LRC), a line "/" ... an addressed text command. Every
// controller the line addresses answers (a broadcast is answered by each, in
// the order they were added). Answers are ready for the host the moment the
// request's last byte arrives, or later by a controller's slow-answer fault, in
// bus time; advance_ms() runs the plants, push lines and timers.

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "link/serial_port.h"
#include "sim/controller.h"

namespace kqr::sim {

// A device of another kind on the line (the module stand-ins of module_sim):
// it sees every line the host sends and runs with the bus clock; what it
// sends leaves behind what is already on its way.
class LineDevice {
  public:
    virtual ~LineDevice() = default;
    // One line without its line end; out gets whole wire lines to send now.
    virtual void handle_line(const std::string& line, std::vector<std::string>& out) = 0;
    // The bus clock moved to now_ms; out gets the lines that are due.
    virtual void advance(double now_ms, std::vector<std::string>& out) = 0;
};

class Bus {
  public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    Controller& add(const ControllerConfig& config);
    std::size_t size() const { return controllers_.size(); }
    Controller& controller(std::size_t index) { return *controllers_[index]; }
    Controller* find(std::uint8_t node);
    void attach(LineDevice& device) { devices_.push_back(&device); }  // not owned

    void host_write(const std::uint8_t* bytes, std::size_t n);  // bytes from the host
    std::size_t host_read(std::uint8_t* dst, std::size_t max);  // bytes waiting for the host
    std::size_t pending() const;                                // bytes ready now
    // Bus time at which the next queued byte is ready (infinity when nothing is queued).
    double next_output_ms() const;
    void discard_output();

    void advance_ms(double ms);  // runs plant, pushes, timers of every controller
    double now_ms() const { return now_; }

    // The port itself: the "port that disappears" fault.
    void set_port_present(bool present);
    bool port_present() const { return present_; }
    // Lets the port vanish at bus time at_ms and come back down_ms later (never when negative).
    void schedule_disappear(double at_ms, double down_ms);
    std::uint64_t port_generation() const { return generation_; }

    // Counters.
    std::uint64_t lines_received() const { return lines_received_; }
    std::uint64_t lines_answered() const { return lines_answered_; }

  private:
    struct Out {
        double ready;
        std::string bytes;
        std::size_t pos = 0;
    };
    void take_line(const std::string& line);
    void send(Controller& c, const std::string& text, double delay_ms);
    void send_device_lines();
    void check_port();

    std::vector<std::unique_ptr<Controller>> controllers_;
    std::vector<LineDevice*> devices_;
    std::vector<std::string> device_out_;
    std::string line_;
    bool line_overflow_ = false;
    std::deque<Out> out_;
    double last_ready_ = 0.0;
    double now_ = 0.0;
    bool present_ = true;
    double disappear_at_ = -1.0;
    double down_ms_ = -1.0;
    double reappear_at_ = -1.0;
    std::uint64_t generation_ = 0;
    std::uint64_t lines_received_ = 0;
    std::uint64_t lines_answered_ = 0;
    std::vector<std::string> pushed_;
    std::vector<std::uint8_t> frame_, answer_;
};

// The host's serial port onto a Bus; any device name opens it.
class InProcessPort : public kqr::SerialPort {
  public:
    explicit InProcessPort(Bus& bus) : bus_(bus) {}
    bool open(const std::string& device) override;
    void close() override { open_ = false; }
    bool is_open() const override;
    int read(std::uint8_t* destination, int size) override;
    int write(const std::uint8_t* bytes, int length) override;

  private:
    Bus& bus_;
    bool open_ = false;
    std::uint64_t generation_ = 0;
};

// Sleeping advances the bus by that time, so a link runs against the
// simulator as fast as the computer can.
class SimClock : public kqr::Clock {
  public:
    explicit SimClock(Bus& bus) : bus_(bus) {}
    void sleep_ms(int ms) override { bus_.advance_ms(ms); }
    std::uint64_t now_ms() override { return static_cast<std::uint64_t>(bus_.now_ms()); }

  private:
    Bus& bus_;
};

}  // namespace kqr::sim
