#pragma once

// Stand-ins for the modules other than the controller, each a LineDevice on a
// Bus (sim/bus.h) so that the pty server and the in-process port serve them
// like the controller: the syringe pump (DLQ), the node-addressed boards
// (HXR, WIB, YOL, GEQ, NAX; the ZOK composite with its Z axis, filter wheel,
// lens changer and LED controller board) and the motion controller (JND).

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace kqr::sim::modules {

// Device status texts of the stand-ins ("0x0000" is success).
namespace status {
inline constexpr const char* kOk = "0x0000";
inline constexpr const char* kUnknownCommand = "0x0001";
inline constexpr const char* kBadArgument = "0x0002";
inline constexpr const char* kReadOnly = "0x0004";
inline constexpr const char* kNotHomed = "0x0101";
inline constexpr const char* kOverflow = "0x0102";
inline constexpr const char* kEmpty = "0x0103";
inline constexpr const char* kAborted = "0x0104";
inline constexpr const char* kBusy = "0x0105";
inline constexpr const char* kOutOfRange = "0x0106";
inline constexpr const char* kOnUsb = "0x0070";
inline constexpr const char* kOnRs485 = "0x0071";
inline constexpr const char* kNotInBootloader = "0x0081";
inline constexpr const char* kBadBlock = "0x0082";
inline constexpr const char* kNotInApplication = "0x0083";
}  // namespace status

// Faults of a module, switchable at any time.
struct ModuleFaults {
    bool silence = false;     // hears nothing, sends nothing
    double garbage = 0.0;     // probability of junk bytes before a line
    double slow_ms = 0.0;     // every answer this much later
    int hang_at_block = -1;   // the bootloader stops answering at this block...
    double hang_ms = 2000.0;  // ...and restarts into itself this much later
};

// Comma-separated values, empty pieces kept; an empty text gives none.
std::vector<std::string> split_values(const std::string& text);
// A decimal number with an optional unit after it ("20mm"); false if none.
bool read_number(const std::string& text, double& value);
// A plain line command "(" arguments ")": its name and arguments.
struct PlainCommand {
    std::string name;
    std::vector<std::string> args;
    std::string arg(std::size_t i) const { return i < args.size() ? args[i] : std::string(); }
};
// False when the line is not such a command.
bool parse_plain(const std::string& line, PlainCommand& out);
// Shortest round-trip text of a number, "%.3f" when fixed is set.
std::string number_text(double value, bool fixed = false);

// The common part: faults, answers that leave later (motion, slow answers)
// and the port's disappearance for a USB re-enumeration.
class ModuleLine : public LineDevice {
  public:
    ModuleLine(Bus& bus, std::uint32_t seed) : bus_(bus), rng_(seed) {}

    void handle_line(const std::string& line, std::vector<std::string>& out) override;
    void advance(double now_ms, std::vector<std::string>& out) override;

    ModuleFaults& faults() { return faults_; }
    // How long the port stays away when the module re-enumerates on USB.
    double reenumerate_ms = 400.0;
    std::uint64_t lines_heard() const { return lines_heard_; }

    virtual std::string describe() const = 0;  // for the program's banner

  protected:
    // One command line (without its line end); answers go through answer().
    virtual void command(const std::string& line) = 0;
    // An answer line (line end added) after delay_ms of bus time.
    void answer(const std::string& text, double delay_ms = 0.0);
    // Drops the answers still waiting that start with prefix; returns how many.
    int cancel_answers(const std::string& prefix);
    // The port goes away just after the answers now due and comes back later.
    void reenumerate();
    // No answers for ms of bus time (a hang until the module restarts).
    void go_silent(double ms);
    double now() const { return bus_.now_ms(); }
    Bus& bus() { return bus_; }

  private:
    struct Pending {
        double at;
        std::string text;
    };
    std::string with_garbage(const std::string& text);

    Bus& bus_;
    std::mt19937 rng_;
    ModuleFaults faults_;
    std::vector<Pending> pending_;
    std::vector<std::string>* out_ = nullptr;
    double silent_until_ = -1.0;
    std::uint64_t lines_heard_ = 0;
};

struct ModuleOptions {
    std::string model;       // DLQ HXR ZOK JND WIB YOL GEQ NAX
    std::vector<int> nodes;  // node ids of the boards (node family)
    std::uint32_t seed = 1;
};

// The module of a model on the bus (attached); null for an unknown model.
std::unique_ptr<ModuleLine> make_module(const ModuleOptions& options, Bus& bus);

}  // namespace kqr::sim::modules
