/*
 * Runs the kqr_tool command line. Each command file's namespace-scope Command object fills a
 * name-keyed table before main runs, and run_tool pulls the global options out of argv wherever
 * they stand, looks up the first remaining word, and runs that command against a Context. The
 * Context owns the command's Args, the console UI, the clock and a Link opened on first use, and
 * it gathers results that run_tool prints after the command returns, either as `name: value` lines
 * or as one JSON object; flush_results prints them earlier. InterruptGuard installs a handler that
 * only records the first SIGINT, SIGTERM or SIGHUP, and the sleep helpers check for it at least
 * every 100 ms.
 */
#include "utility/tool/tool.h"

#include "kqr_version.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "link/link.h"
#include "utility/app/ports.h"
#include "utility/app/qt_serial_port.h"
#include "utility/models/model_text.h"

namespace kqr::tool {

namespace {

// A registered command: its usage line, its help text (the first line goes into the command list),
// and the function run_tool calls.
struct CommandInfo {
    std::string usage;
    std::string what;
    CommandFn run;
};

// A function-local static is built on first use, so Command objects in other files can register
// during static initialisation no matter which file is initialised first.
std::map<std::string, CommandInfo>& commands() {
    static std::map<std::string, CommandInfo> table;
    return table;
}

constexpr const char* kGlobalUsage =
    "kqr_tool [--port PATH|N] [--node N] [--json] [--yes] COMMAND ARGS...";

constexpr const char* kGlobalOptions =
    "  --port PATH|N  the controller's serial port, or the Nth of the host's ports\n"
    "  --node N       the controller's node id (default 1)\n"
    "  --json         the results as one JSON object\n"
    "  --yes          answers Yes to the questions (overwrite, write settings)\n";

void print_usage(std::ostream& out) {
    out << "usage: " << kGlobalUsage << "\n\n" << kGlobalOptions << "\ncommands:\n";
    // Pads each name to twelve columns and always leaves at least one space: "status" (6
    // characters) gets 6 spaces, and a 15-character name gets 1.
    for (const auto& [name, info] : commands())
        out << "  " << name << std::string(12 - std::min<std::size_t>(name.size(), 11), ' ')
            << info.what.substr(0, info.what.find('\n')) << "\n";
    out << "\n'kqr_tool COMMAND --help' shows a command's options. Exit codes: 0 success, 1 "
           "failure, 2 usage error.\n";
}

void print_command_usage(std::ostream& out, const CommandInfo& command) {
    out << "usage: kqr_tool [global options] " << command.usage << "\n\n"
        << command.what << "\n\nglobal options:\n"
        << kGlobalOptions;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Global options wherever they stand; the rest, in order, is the command's.
std::vector<std::string> take_global_options(const std::vector<std::string>& argv, Options& options,
                                             bool& help) {
    std::vector<std::string> rest;
    // The global options are taken even after the command name. The word "--help" anywhere asks
    // for help, and a command can never see --port, --node, --json or --yes among its own words.
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        // For the "--opt VALUE" form this advances i past the value, so the loop does not read the
        // value again as a word of its own.
        auto value = [&](const std::string& option) -> std::optional<std::string> {
            if (word == option) {
                if (i + 1 >= argv.size()) throw UsageError(option + " needs a value");
                return argv[++i];
            }
            if (starts_with(word, option + "=")) return word.substr(option.size() + 1);
            return std::nullopt;
        };
        if (auto port = value("--port")) {
            options.port = *port;
        } else if (auto node = value("--node")) {
            // The range 0..247 fits the uint8_t.
            options.node = static_cast<std::uint8_t>(whole_number(*node, 0, 247, "--node"));
        } else if (word == "--json") {
            options.json = true;
        } else if (word == "--yes") {
            options.yes = true;
        } else if (word == "--help" || word == "-h") {
            help = true;
        } else {
            rest.push_back(word);
        }
    }
    return rest;
}

// "/dev/ttyUSB0" as given; "3" the third entry of the port list.
std::string device_for(const std::string& port, PortList& list) {
    if (port.empty()) throw UsageError("no port given: use --port PATH or --port N");
    // A name made only of digits counts as a 1-based index, so "0" is rejected by whole_number.
    // "3" with two ports found throws and reports the count.
    if (std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const long n = whole_number(port, 1, 9999, "--port");
        const std::vector<std::string> ports = list.ports();
        if (n > static_cast<long>(ports.size()))
            throw ToolError("there is no serial port number " + port + " (" +
                            std::to_string(ports.size()) + " found)");
        return ports[static_cast<std::size_t>(n - 1)];
    }
    return port;
}

// The shortest text that reads back as the same value. The controller's values
// and the fits are floats: a double that a float holds exactly is written as
// that float (3.7, not 3.7000000476837158).
std::string number_text(double value) {
    char text[64];
    const auto as_float = static_cast<float>(value);
    // NaN and infinity fail the isfinite test and are written through the double path. For 3.7f
    // widened to a double the comparison holds, and shortest to_chars gives "3.7".
    const bool is_float = std::isfinite(value) && static_cast<double>(as_float) == value;
    const std::to_chars_result r = is_float ? std::to_chars(text, text + sizeof text, as_float)
                                            : std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

// Texts from outside (a file name, a device's own strings) need not be UTF-8:
// what is not prints as U+FFFD rather than failing the command.
std::string json_text(const std::string& text) {
    // The dump is compact (indent -1) and leaves non-ASCII characters as they are (ensure_ascii
    // false). The replace handler turns bytes that are not valid UTF-8 into U+FFFD instead of
    // throwing.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Args -------------------------------------------------------------------------

Args::Args(std::vector<std::string> words) : words_(std::move(words)), taken_(words_.size()) {}

// Words already taken are skipped, so a second call with the same option returns its next
// occurrence. The separate-word form takes the following word whatever it looks like.
std::optional<std::string> Args::value(const std::string& option) {
    for (std::size_t i = 0; i < words_.size(); ++i) {
        if (taken_[i]) continue;
        if (words_[i] == option) {
            if (i + 1 >= words_.size()) throw UsageError(option + " needs a value");
            taken_[i] = taken_[i + 1] = true;
            return words_[i + 1];
        }
        if (starts_with(words_[i], option + "=")) {
            taken_[i] = true;
            return words_[i].substr(option.size() + 1);
        }
    }
    return std::nullopt;
}

bool Args::flag(const std::string& option) {
    for (std::size_t i = 0; i < words_.size(); ++i)
        if (!taken_[i] && words_[i] == option) return taken_[i] = true;
    return false;
}

// When the option is absent, low and high keep their values, so the caller's values act as
// defaults.
void Args::range(const std::string& option, double& low, double& high) {
    const auto text = value(option);
    if (text && !models::parse_range(*text, low, high))
        throw UsageError(option + " wants MIN:MAX, not \"" + *text + "\"");
}

// Any option value must already be taken by value(), or it would be returned here as a positional
// word. Words starting with "--" are left untaken so that finish() reports them, while "-" or "-x"
// counts as positional.
std::vector<std::string> Args::positional() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < words_.size(); ++i)
        if (!taken_[i] && !starts_with(words_[i], "--")) {
            taken_[i] = true;
            out.push_back(words_[i]);
        }
    return out;
}

void Args::finish() {
    for (std::size_t i = 0; i < words_.size(); ++i)
        if (!taken_[i]) throw UsageError("unexpected argument '" + words_[i] + "'");
}

// Number parsing -----------------------------------------------------------------

long whole_number(const std::string& text, long low, long high, const std::string& option) {
    // errno is cleared because strtol only sets it on overflow, and a stale ERANGE would reject a
    // valid number.
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // strtol would accept leading spaces or '+'. This check rejects both and allows only a leading
    // '-'. A lone "-" passes here, but strtol leaves end at the '-', so the *end test rejects it.
    const bool digits_only =
        !text.empty() && std::all_of(text.begin() + (text[0] == '-'), text.end(),
                                     [](unsigned char c) { return std::isdigit(c); });
    if (!digits_only || *end != '\0' || errno == ERANGE || n < low || n > high)
        throw UsageError(option + " takes a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
    return n;
}

double real_number(const std::string& text, const std::string& option) {
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(text.c_str(), &end);
    // strtod reads "nan" and "inf", so isfinite rejects them after the parse.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(x))
        throw UsageError(option + " takes a number, not '" + text + "'");
    return x;
}

double float_number(const std::string& text, const std::string& option) {
    const double x = real_number(text, option);
    // 3.5e38 is a finite double, yet it is larger than FLT_MAX, so it is refused.
    if (std::fabs(x) > std::numeric_limits<float>::max())
        throw UsageError(option + " takes a number the controller can hold as a float, not '" +
                         text + "'");
    return x;
}

std::vector<int> number_list(const std::string& text, int low, int high,
                             const std::string& option) {
    std::vector<int> out;
    std::size_t start = 0;
    // The loop runs while start <= size, so an empty text or a trailing comma produces an empty
    // item that whole_number rejects. For "1,3,5" the loop takes 1 and 3, then find returns npos,
    // which is clamped to 5, so it takes "5"; start becomes 6 and the loop ends. Duplicate numbers
    // are kept.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        out.push_back(
            static_cast<int>(whole_number(text.substr(start, comma - start), low, high, option)));
        start = comma + 1;
    }
    return out;
}

// Context ------------------------------------------------------------------------

Context::Context(Options options, std::vector<std::string> words, Environment& env)
    : options_(std::move(options)),
      args_(std::move(words)),
      env_(env),
      ui_(*env.err, "kqr_tool", options_.yes),
      own_clock_(env.clock ? nullptr : std::make_unique<SystemClock>()),
      clock_(env.clock ? env.clock : own_clock_.get()) {}

// link_ is declared after own_port_, so it is destroyed first and never outlives the port it uses.
Context::~Context() {
    if (link_ && link_->is_open()) link_->port().close();
}

// Opened once and then cached. If opening fails, link_ stays empty and the next call tries again.
Link& Context::link() {
    if (link_) return *link_;
    SerialPort* port = env_.port;
    // An injected port is opened under the name "sim", and device() then reports that name.
    std::string device = "sim";
    if (!port) {
        device = device_for(options_.port, ports());
        auto qt_port = std::make_unique<QtSerialPort>();
        if (!qt_port->open(device)) {
            // The utility's own explanation, folded onto the one error line.
            std::string why = open_failure_text(qt_port->last_failure());
            // The failure text can span several lines; replacing the newlines keeps the error on
            // the single line run_tool prints.
            std::replace(why.begin(), why.end(), '\n', ' ');
            throw ToolError("cannot open " + device + (why.empty() ? "" : ": " + why));
        }
        own_port_ = std::move(qt_port);
        port = own_port_.get();
    } else if (!port->open(device)) {
        throw ToolError("cannot open the port");
    }
    device_ = device;
    link_ = std::make_unique<Link>(*port, *clock_);
    // The node comes from --node (default 1).
    link_->set_active_node(options_.node);
    return *link_;
}

void Context::result(const std::string& name, const std::string& value) {
    results_.push_back({name, value, json_text(value)});
}

void Context::result(const std::string& name, double value) {
    // JSON gets the line's text, so both outputs show the same value.
    const std::string text = number_text(value);
    // A finite number is a bare JSON number. NaN or infinity becomes a quoted string such as
    // "nan", because JSON has no such numbers.
    results_.push_back({name, text, std::isfinite(value) ? text : json_text(text)});
}

void Context::result(const std::string& name, long value) {
    results_.push_back({name, std::to_string(value), std::to_string(value)});
}

void Context::result(const std::string& name, const std::string& text,
                     const nlohmann::ordered_json& value) {
    results_.push_back(
        {name, text, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void Context::progress(double fraction, const std::string& what) {
    // The fraction is clamped and truncated, so 0.999 shows as 99%. The bar and its final newline
    // appear only once 1.0 is reached.
    const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
    std::ostream& err = *env_.err;
    // The bar is drawn only when err is the real std::cerr and stderr is a terminal. Injected
    // streams and redirected stderr get plain lines.
    const bool tty = env_.err == &std::cerr && ::isatty(STDERR_FILENO);
    if (tty) {
        if (percent == shown_percent_ && what == shown_what_) return;
        // Each '#' stands for 5%: at 47% the bar is 9 '#' and 11 '.'. The "\033[K" clears whatever
        // an earlier, longer label left on the line.
        const int filled = percent / 5;
        err << "\r[" << std::string(filled, '#') << std::string(20 - filled, '.') << "] " << percent
            << "% " << what << "\033[K" << (percent >= 100 ? "\n" : "") << std::flush;
    } else {
        // Prints only when the decile changes or the label changes, so 0..100% gives about eleven
        // lines.
        if (percent / 10 == shown_percent_ / 10 && what == shown_what_) return;
        err << percent << "% " << what << "\n";
    }
    shown_percent_ = percent;
    shown_what_ = what;
}

void Context::flush_results() {
    print_results(*env_.out);
    *env_.out << std::flush;
    results_.clear();
    // This tells print_results that an empty list has already been reported. The final print in
    // run_tool then adds no empty "{}" after the last round.
    flushed_ = true;
}

void Context::print_results(std::ostream& out) const {
    // If nothing has been flushed, an empty result list still prints "{}" with --json.
    if (results_.empty() && flushed_) return;  // all said already
    if (!options_.json) {
        for (const Result& r : results_) out << r.name << ": " << r.text << "\n";
        return;
    }
    out << '{';
    for (std::size_t i = 0; i < results_.size(); ++i) {
        const Result& r = results_[i];
        out << (i ? "," : "") << json_text(r.name) << ':' << r.json;
    }
    out << "}\n";
}

// Interruptions ---------------------------------------------------------------------

namespace {

constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP};
// sig_atomic_t is the type a signal handler may write. The value outlives the guard until the next
// guard resets it, so caught() still reports a signal after the guard is gone.
volatile std::sig_atomic_t caught_signal = 0;

// The first signal names the stop; a second one while a job ends changes nothing.
extern "C" void note_signal(int number) {
    // C linkage gives the handler the calling convention std::signal expects.
    if (caught_signal == 0) caught_signal = number;
}

}  // namespace

InterruptGuard::InterruptGuard() {
    // Clearing the value first means a guard reports only signals caught after it was made.
    caught_signal = 0;
    // The previous handlers are saved in the same order as kCaughtSignals, so the destructor can
    // put each one back.
    for (int i = 0; i < 3; ++i) old_[i] = std::signal(kCaughtSignals[i], note_signal);
}

InterruptGuard::~InterruptGuard() {
    for (int i = 0; i < 3; ++i) std::signal(kCaughtSignals[i], old_[i]);
}

int InterruptGuard::caught() {
    return caught_signal;
}

std::string InterruptGuard::caught_name() {
    switch (caught_signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(caught_signal);
    }
}

void InterruptGuard::hold(std::ostream& err, const std::string& what) {
    // told_ belongs to this guard, so each guard says it once, however many steps call hold.
    if (caught_signal == 0 || told_) return;
    told_ = true;
    err << "\nkqr_tool: " << caught_name() << " caught: " << what << "\n" << std::flush;
}

bool sleep_unless_interrupted(Clock& clock, std::uint64_t ms) {
    constexpr std::uint64_t kStepMs = 100;
    const std::uint64_t due = clock.now_ms() + ms;
    // Steps of at most 100 ms let a signal end the wait soon after it arrives: 250 ms sleeps 100,
    // 100, then 50. With ms = 0 it does not sleep and only reports whether a signal has been
    // caught.
    for (std::uint64_t now = clock.now_ms(); now < due && caught_signal == 0; now = clock.now_ms())
        clock.sleep_ms(static_cast<int>(std::min(due - now, kStepMs)));
    return caught_signal == 0;
}

bool wait_until(Clock& clock, std::uint64_t due) {
    const std::uint64_t now = clock.now_ms();
    // A due time already past still reports a caught signal, so a loop that is behind schedule can
    // still stop.
    return now >= due ? caught_signal == 0 : sleep_unless_interrupted(clock, due - now);
}

// Commands ------------------------------------------------------------------------

Command::Command(const char* name, const char* usage, const char* what, CommandFn run) {
    // A second command with the same name replaces the first.
    commands()[name] = CommandInfo{usage, what, run};
}

int run_tool(const std::vector<std::string>& argv, Environment& env) {
    std::ostream& out = env.out ? *env.out : std::cout;
    std::ostream& err = env.err ? *env.err : std::cerr;
    // The copy has both streams set, so the Context and everything it calls can dereference out
    // and err without a null check.
    Environment io = env;
    io.out = &out;
    io.err = &err;
    const CommandInfo* command = nullptr;
    try {
        Options options;
        bool help = false;
        // Only a sole --version counts. With other words it falls through and is reported as an
        // unexpected argument.
        if (argv.size() == 1 && argv[0] == "--version") {
            out << "kqr_tool " << kToolsetVersion << "\n";
            return 0;
        }
        std::vector<std::string> words = take_global_options(argv, options, help);
        if (words.empty()) {
            // Asking for help with no command is a success on stdout; no words at all is a usage
            // error on stderr.
            print_usage(help ? out : err);
            return help ? 0 : 2;
        }
        const auto found = commands().find(words.front());
        if (found == commands().end()) throw UsageError("unknown command '" + words.front() + "'");
        // Set before the command runs, so a UsageError thrown inside it prints this command's
        // usage rather than the global one.
        command = &found->second;
        if (help) {
            print_command_usage(out, *command);
            return 0;
        }
        words.erase(words.begin());
        // The Context lives until the try block ends, so its destructor closes the port after the
        // results are printed.
        Context context(options, std::move(words), io);
        int code = 1;
        try {
            code = command->run(context);
        } catch (const UsageError&) {
            throw;  // nothing ran: no results, not even an empty object
        } catch (const ToolError& e) {
            // Results the command reported before the failure are still printed, ahead of the
            // error.
            if (context.has_results()) context.print_results(out);  // found before the failure
            const auto& shown = context.ui().messages();
            // The console UI has already shown this text as a message, so it is not printed a
            // second time.
            if (!shown.empty() && shown.back() == e.what()) return 1;  // said once already
            throw;
        } catch (...) {
            // Exceptions not derived from std::exception are rethrown here and pass out of
            // run_tool, because the outer catches do not handle them.
            if (context.has_results()) context.print_results(out);
            throw;
        }
        context.print_results(out);
        return code;
    } catch (const UsageError& e) {
        err << "kqr_tool: " << e.what() << "\n";
        err << "usage: " << (command ? "kqr_tool [global options] " + command->usage : kGlobalUsage)
            << "\n";
        return 2;
    } catch (const std::exception& e) {
        err << "kqr_tool: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace kqr::tool
