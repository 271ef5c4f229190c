// module_sim: stand-ins for the modules other than the controller on a
// pseudo-terminal. Usage in docs/module_sim.md.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kqr_version.h"
#include "sim/bus.h"
#include "sim/control_server.h"
#include "sim/modules/module_control.h"
#include "sim/modules/module_line.h"
#include "sim/pty_server.h"

namespace {

// Written by the signal handler and read by the serve loop; atomic so the write is seen there.
std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
}

const char* kUsage =
    "usage: module_sim --model DLQ|HXR|ZOK|JND|WIB|YOL|GEQ|NAX [--node N]... [--link PATH]\n"
    "                  [--fault F]... [--reenumerate-ms MS] [--control PATH] [--seed N]\n"
    "                  [--quiet] [--help] [--version]\n"
    "\n"
    "Simulates one module on a pseudo-terminal. The first line of standard output is the\n"
    "pty's path, and the new path each time the module re-enumerates; serve until SIGINT or\n"
    "SIGTERM.\n"
    "\n"
    "  --model M          DLQ syringe pump, JND motion controller, a board of the HXR family\n"
    "                     (HXR WIB YOL GEQ NAX), or a ZOK with its Z axis (node 01), filter\n"
    "                     wheel (02), lens changer (03) and LED controller board (04)\n"
    "  --node N           a board per --node (decimal), the first on USB and the others on\n"
    "                     RS-485 (default 1; ZOK: its own node, default 5)\n"
    "  --link PATH        also make the port reachable as the symlink PATH (follows the\n"
    "                     port when it comes back)\n"
    "  --fault F          silence | garbage[=P] | slow[=MS] | disappear[=AFTER_MS[:DOWN_MS]] |\n"
    "                     hang-at=BLOCK[:MS] (the bootloader goes silent at that block and\n"
    "                     restarts into itself MS later, default 2000)\n"
    "  --reenumerate-ms M how long the port is away when a board restarts on USB (400)\n"
    "  --control PATH     take control commands (below) on the local socket PATH (and on\n"
    "                     standard input when it is a terminal), answered ok or error:\n"
    "  --seed N           seed of the garbage fault (default 1)\n"
    "  --quiet            print nothing but the path\n";

// Exit code 2 marks a usage error, unlike 1 for a port or socket that fails to open.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "module_sim: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

void apply_fault(const std::string& spec, kqr::sim::modules::ModuleLine& module,
                 kqr::sim::Bus& bus) {
    const auto eq = spec.find('=');
    const std::string name = spec.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : spec.substr(eq + 1);
    // No "=" or an empty value gives -1, meaning the fault's default; atof stops at a colon, so
    // "300:500" gives 300.
    const double number = value.empty() ? -1.0 : std::atof(value.c_str());
    const auto colon = value.find(':');
    // The part after a colon, e.g. 500 for "300:500"; -1 when there is none.
    const double after_colon =
        colon == std::string::npos ? -1.0 : std::atof(value.c_str() + colon + 1);
    if (name == "disappear") {
        // For disappear the first number is the delay before the port vanishes (5000 ms by
        // default) and the colon part is how long it stays away.
        bus.schedule_disappear(number >= 0 ? number : 5000.0, after_colon);
    } else if (kqr::sim::modules::set_module_fault(module.faults(), name, number, true)) {
        // "hang-at=3:1500" stops at block 3 and restarts 1500 ms later; "hang-at" without a block
        // is refused and ends in the usage error.
        if (name == "hang-at" && after_colon >= 0) module.faults().hang_ms = after_colon;
    } else {
        usage_error("unknown fault " + spec);
    }
}

}  // namespace

int main(int argc, char** argv) {
    kqr::sim::modules::ModuleOptions options;
    kqr::sim::PtyOptions pty;
    std::vector<std::string> faults;
    double reenumerate_ms = -1.0;
    std::string control_path;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing i, exiting with a usage error when none is left.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        // Handled where met: options after --version or --help are never read.
        if (a == "--version") {
            std::printf("%s %s\n", "module_sim", kToolsetVersion);
            return 0;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs("\nControl commands:\n", stdout);
            std::fputs(kqr::sim::modules::ModuleControl::help().c_str(), stdout);
            return 0;
        } else if (a == "--model") {
            options.model = value();
        } else if (a == "--node") {
            // Non-numeric text reads as 0 and so fails the range check.
            const int n = std::atoi(value().c_str());
            if (n < 1 || n > 247) usage_error("node must be 1..247");
            options.nodes.push_back(n);
        } else if (a == "--link") {
            pty.link_path = value();
        } else if (a == "--fault") {
            faults.push_back(value());
        } else if (a == "--reenumerate-ms") {
            // Kept aside and applied only if >= 0, so a negative value leaves the module's
            // default.
            reenumerate_ms = std::atof(value().c_str());
        } else if (a == "--control") {
            control_path = value();
        } else if (a == "--seed") {
            // Base 0, so "0x10" is read as hex and "010" as octal.
            options.seed = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 0));
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            usage_error("unknown option " + a);
        }
    }
    kqr::sim::Bus bus;
    auto module = kqr::sim::modules::make_module(options, bus);
    // A null module ends in a usage error that tells a missing --model from an unknown one.
    if (!module)
        usage_error(options.model.empty() ? "--model is needed" : "unknown model " + options.model);
    // Applied in command-line order after the module exists, so a later switch of the same fault
    // overrides an earlier one.
    for (const auto& f : faults) apply_fault(f, *module, bus);
    if (reenumerate_ms >= 0) module->reenumerate_ms = reenumerate_ms;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    // Ignored so writing to a closed peer returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    kqr::sim::PtyServer server(bus, pty);
    std::string error;
    if (!server.open(&error)) {
        std::fprintf(stderr, "module_sim: %s\n", error.c_str());
        return 1;
    }
    // Listening before the path is printed: whoever reads it may connect at once.
    kqr::sim::modules::ModuleControl control(bus, *module);
    kqr::sim::ControlServer control_server(
        [&control](const std::string& line) { return control.execute(line); });
    // The control socket is opened only when --control was given.
    if (!control_path.empty() && !control_server.open(control_path, true, &error)) {
        std::fprintf(stderr, "module_sim: %s\n", error.c_str());
        return 1;
    }
    // The path is the first line of standard output, flushed so a reader on a pipe sees it now.
    std::printf("%s\n", server.path().c_str());
    std::fflush(stdout);
    if (!quiet)
        std::fprintf(stderr, "module_sim: %s on %s\n", module->describe().c_str(),
                     server.path().c_str());
    server.serve(
        g_stop,
        [&](const std::string& path) {
            std::printf("%s\n", path.c_str());
            std::fflush(stdout);
            if (!quiet) std::fprintf(stderr, "module_sim: the port is back at %s\n", path.c_str());
        },
        [&] { control_server.poll(); },
        [&](std::vector<pollfd>& fds) { control_server.add_poll_fds(fds); });
    if (!quiet) std::fprintf(stderr, "module_sim: stopped\n");
    return 0;
}
