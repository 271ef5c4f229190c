#pragma once

// kqr_tool: the utility's long jobs from a shell. Each command is one file
// `<name>_command.cpp` that registers itself with a `Command` object and runs
// the page's own operations against the link, a console in place of message
// boxes, and the wall clock.
//
//   kqr_tool [--port PATH|N] [--node N] [--json] [--yes] COMMAND ARGS...
//
// Exit codes: 0 success, 1 failure (one line on stderr), 2 usage error.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "link/serial_port.h"
#include "utility/app/ports.h"
#include "utility/operations/ui_services.h"

namespace kqr {
class Link;
}

namespace kqr::tool {

struct Options {
    std::string port;
    std::uint8_t node = 1;
    bool json = false;
    bool yes = false;
};

// Exit 2: the words of the call are off.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Exit 1: the job failed; the text is the one line the user reads.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command's own words. Take options first, then the positional words.
class Args {
  public:
    explicit Args(std::vector<std::string> words);

    // "--name VALUE" or "--name=VALUE"; nullopt when absent.
    std::optional<std::string> value(const std::string& option);
    bool flag(const std::string& option);
    // "--name MIN:MAX" into low and high when given; UsageError when it does not read.
    void range(const std::string& option, double& low, double& high);
    // The words no option took, in order.
    std::vector<std::string> positional();
    // Throws UsageError naming the first word nothing took.
    void finish();

  private:
    std::vector<std::string> words_;
    std::vector<bool> taken_;
};

// Where the tool runs: the real port and clock, or (in tests) the in-process
// simulator's.
struct Environment {
    SerialPort* port = nullptr;  // nullptr: open --port on the host
    Clock* clock = nullptr;      // nullptr: the wall clock
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    PortList* ports = nullptr;                  // nullptr: the host's, which --port N numbers
    const PortFolders* port_folders = nullptr;  // nullptr: the host's sysfs and by-id
};

// The tool's user is the utility's unattended one: messages on stderr, questions
// answered by --yes, file choosers answered from the command's arguments.
using ConsoleUi = UnattendedUi;

class Context {
  public:
    Context(Options options, std::vector<std::string> words, Environment& env);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const Options& options() const { return options_; }
    Args& args() { return args_; }
    ConsoleUi& ui() { return ui_; }
    Clock& clock() { return *clock_; }
    // The ports --port N numbers from 1.
    PortList& ports() { return env_.ports ? *env_.ports : host_ports_; }
    const PortFolders& port_folders() {
        return env_.port_folders ? *env_.port_folders : host_folders_;
    }
    std::ostream& err() { return *env_.err; }
    // Opens the port on first use, the active node set to --node.
    Link& link();
    // The device the link's port was opened with, for reopening it after a restart.
    const std::string& device() {
        link();
        return device_;
    }

    void result(const std::string& name, const std::string& value);
    void result(const std::string& name, double value);
    void result(const std::string& name, long value);
    void result(const std::string& name, int value) { result(name, static_cast<long>(value)); }
    // A record: text on its `name: text` line, value in the JSON object.
    void result(const std::string& name, const std::string& text,
                const nlohmann::ordered_json& value);

    // A bar on a terminal, otherwise a line each tenth of the way.
    void progress(double fraction, const std::string& what);

    // `name: value` lines or one JSON object.
    void print_results(std::ostream& out) const;
    bool has_results() const { return !results_.empty(); }
    // Prints the results so far at once (a JSON object per call) and starts
    // anew, for commands that report more than once.
    void flush_results();

  private:
    struct Result {
        std::string name;
        std::string text;  // as printed in `name: value`
        std::string json;  // as printed in the JSON object
    };

    Options options_;
    Args args_;
    Environment& env_;
    ConsoleUi ui_;
    std::unique_ptr<Clock> own_clock_;
    Clock* clock_;
    HostPortList host_ports_;
    PortFolders host_folders_;
    std::unique_ptr<SerialPort> own_port_;
    std::unique_ptr<Link> link_;
    std::string device_;
    std::vector<Result> results_;
    bool flushed_ = false;
    int shown_percent_ = -1;
    std::string shown_what_;
};

// While one lives, SIGINT, SIGTERM and SIGHUP only note the signal, so a job
// can stop what it started on the controller before it ends.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // The signal caught since the guard was made, 0 when none.
    static int caught();
    // "SIGINT", "SIGTERM" or "SIGHUP".
    static std::string caught_name();
    // Called while a job finishes what must not stop halfway: a caught signal
    // waits for it, and says so once on err.
    void hold(std::ostream& err, const std::string& what);

  private:
    void (*old_[3])(int) = {};
    bool told_ = false;
};

// Sleeps ms on the clock in short steps; false as soon as a signal is caught.
bool sleep_unless_interrupted(Clock& clock, std::uint64_t ms);
// Sleeps until the clock reads due, the same way; at once when it is past.
bool wait_until(Clock& clock, std::uint64_t due);

using CommandFn = int (*)(Context&);

// One command; a namespace-scope object in its file registers it.
struct Command {
    // what: a first line saying what the command does, then lines on its options.
    Command(const char* name, const char* usage, const char* what, CommandFn run);
};

// Runs one call; argv without the program name.
int run_tool(const std::vector<std::string>& argv, Environment& env);

// Comma-separated whole numbers in [low, high] ("1,3,5"); UsageError naming the option.
std::vector<int> number_list(const std::string& text, int low, int high, const std::string& option);
// A whole decimal number in [low, high] ("08" is 8); UsageError naming the option.
long whole_number(const std::string& text, long low, long high, const std::string& option);
// A number; UsageError naming the option.
double real_number(const std::string& text, const std::string& option);
// A number the controller holds as a float (no larger than its largest).
double float_number(const std::string& text, const std::string& option);

}  // namespace kqr::tool
