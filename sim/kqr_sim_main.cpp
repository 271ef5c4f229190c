// kqr_sim: stand-in controllers on a pseudo-terminal. Usage in docs/sim.md.

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "kqr_version.h"
#include "sim/bus.h"
#include "sim/control_server.h"
#include "sim/pty_server.h"

namespace {

// Set from the signal handler and polled by serve, which stops the server loop when it becomes
// true.
std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
}

const char* kUsage =
    "usage: kqr_sim [--link PATH] [--node N]... [--uuid HEX12]... [--eeprom FILE]\n"
    "               [--speed X] [--fault NAME[=VALUE][@NODE]]... [--seed N] [--ambient C]\n"
    "               [--no-noise] [--control PATH] [--quiet] [--help] [--version]\n"
    "\n"
    "Simulates six-channel KQR TEC controllers on a pseudo-terminal. The first line of\n"
    "standard output is the pty's path; serve until SIGINT or SIGTERM.\n"
    "\n"
    "  --link PATH       also make the port reachable as the symlink PATH (removed on exit)\n"
    "  --node N          one controller per --node on the same line (default: one, node 1);\n"
    "                    node 0 answers every request with address 0\n"
    "  --uuid HEX12      UUID of the controller of the same position (default 4B5152 00 idx node)\n"
    "  --eeprom FILE     keep the EEPROM in FILE (several controllers: FILE.<node>)\n"
    "  --speed X         run the plants X times real time (default 1)\n"
    "  --fault F         silence | garbage[=P] | split[=MS] | slow[=MS] | exception[=P] |\n"
    "                    wrong-count[=P] | disappear[=AFTER_MS[:DOWN_MS]] | drop-nth=N |\n"
    "                    late-nth=N:MS (one request lost or late); @NODE limits it\n"
    "                    to one controller (disappear applies to the port)\n"
    "  --seed N          seed of noise and faults (default 1)\n"
    "  --ambient C       air temperature (default 25)\n"
    "  --no-noise        sensors without noise\n"
    "  --control PATH    take control commands on the local socket PATH (and on standard\n"
    "                    input when it is a terminal), one a line, answered ok or error:\n"
    "  --quiet           print nothing but the path\n";

// Each pair of characters is parsed as hex with strtol, and the parse must consume the whole pair.
bool parse_hex12(const std::string& text, std::array<std::uint8_t, 6>& out) {
    if (text.size() != 12) return false;
    for (int i = 0; i < 6; ++i) {
        char* end = nullptr;
        const std::string pair = text.substr(2 * i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        out[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

// node -1 means the fault applies to every controller.
struct FaultArg {
    std::string name;
    std::string value;
    int node = -1;
};

struct Options {
    std::vector<int> nodes;
    std::vector<std::array<std::uint8_t, 6>> uuids;
    std::vector<FaultArg> faults;
    kqr::sim::PtyOptions pty;
    std::string eeprom, control_path;
    std::uint32_t seed = 1;
    double ambient = 25.0;
    bool noise = true, quiet = false;
};

// "NAME[=VALUE][@NODE]"; false for an unknown fault.
bool parse_fault(std::string f, FaultArg& fa) {
    // The "@NODE" part is removed first, then "=VALUE", so "slow=200@3" gives name "slow", value
    // "200" and node 3.
    if (const auto at = f.find('@'); at != std::string::npos) {
        fa.node = std::atoi(f.c_str() + at + 1);
        f = f.substr(0, at);
    }
    if (const auto eq = f.find('='); eq != std::string::npos) {
        fa.value = f.substr(eq + 1);
        f = f.substr(0, eq);
    }
    fa.name = f;
    // The name is checked by applying it to a throwaway config. "disappear" is accepted here
    // because it is scheduled on the bus rather than set per controller.
    kqr::sim::FaultConfig probe;
    return f == "disappear" || kqr::sim::set_fault(probe, f, -1.0, true);
}

// Fills o from the command line; returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A missing value ends the program with status 2 right away, instead of returning it.
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kqr_sim: %s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        // --version and --help return at once, so options after them are never read.
        if (a == "--version") {
            std::printf("%s %s\n", "kqr_sim", kToolsetVersion);
            return 0;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs("\nControl commands:\n", stdout);
            std::fputs(kqr::sim::ControlChannel::help().c_str(), stdout);
            return 0;
        } else if (a == "--link") {
            o.pty.link_path = value("--link");
        } else if (a == "--node") {
            const int n = std::atoi(value("--node").c_str());
            if (n < 0 || n > 247) {
                std::fprintf(stderr, "kqr_sim: node must be 0..247\n");
                return 2;
            }
            o.nodes.push_back(n);
        } else if (a == "--uuid") {
            std::array<std::uint8_t, 6> u{};
            if (!parse_hex12(value("--uuid"), u)) {
                std::fprintf(stderr, "kqr_sim: --uuid takes 12 hex digits\n");
                return 2;
            }
            o.uuids.push_back(u);
        } else if (a == "--eeprom") {
            o.eeprom = value("--eeprom");
        } else if (a == "--speed") {
            o.pty.speed = std::atof(value("--speed").c_str());
            if (!(o.pty.speed > 0.0)) {
                std::fprintf(stderr, "kqr_sim: --speed must be above 0\n");
                return 2;
            }
        } else if (a == "--fault") {
            FaultArg fa;
            if (!parse_fault(value("--fault"), fa)) {
                std::fprintf(stderr, "kqr_sim: unknown fault %s\n", fa.name.c_str());
                return 2;
            }
            o.faults.push_back(fa);
        } else if (a == "--seed") {
            // Base 0 lets the seed be given in decimal, hex with 0x, or octal.
            o.seed = static_cast<std::uint32_t>(std::strtoul(value("--seed").c_str(), nullptr, 0));
        } else if (a == "--ambient") {
            o.ambient = std::atof(value("--ambient").c_str());
        } else if (a == "--no-noise") {
            o.noise = false;
        } else if (a == "--control") {
            o.control_path = value("--control");
        } else if (a == "--quiet") {
            o.quiet = true;
        } else {
            std::fprintf(stderr, "kqr_sim: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // With no --node, the bus gets one controller at node 1.
    if (o.nodes.empty()) o.nodes.push_back(1);
    return -1;
}

void add_controllers(kqr::sim::Bus& bus, const Options& o) {
    for (std::size_t k = 0; k < o.nodes.size(); ++k) {
        kqr::sim::ControllerConfig cfg;
        const int node = o.nodes[k];
        cfg.node = static_cast<std::uint8_t>(node);
        // UUIDs pair with nodes by position. A controller without one gets three fixed bytes, a
        // zero, its index and its node, so defaults stay distinct.
        cfg.uuid = k < o.uuids.size()
                       ? o.uuids[k]
                       : std::array<std::uint8_t, 6>{0x4B,
                                                     0x51,
                                                     0x52,
                                                     0x00,
                                                     static_cast<std::uint8_t>(k),
                                                     static_cast<std::uint8_t>(node)};
        // With several controllers each gets its own EEPROM file, named FILE.<node>, so they don't
        // share one.
        if (!o.eeprom.empty())
            cfg.eeprom_file =
                o.nodes.size() == 1 ? o.eeprom : o.eeprom + "." + std::to_string(node);
        // Seeds are spaced by index: seed 1 gives 1, 7920, 15839 for the first three controllers.
        cfg.seed = o.seed + static_cast<std::uint32_t>(k) * 7919u;
        cfg.ambient = o.ambient;
        cfg.noise = o.noise;
        for (const auto& f : o.faults) {
            if (f.node >= 0 && f.node != node) continue;
            const auto colon = f.value.find(':');
            // "A:B" values give atof the whole text for the first number, which stops at the
            // colon, and the part after the colon as the second. A value without a colon passes
            // -1.0 as the second.
            kqr::sim::set_fault(
                cfg.faults, f.name, f.value.empty() ? -1.0 : std::atof(f.value.c_str()), true,
                colon == std::string::npos ? -1.0 : std::atof(f.value.c_str() + colon + 1));
        }
        bus.add(cfg);
    }
    // Disappear faults act on the whole port, so the node filter is ignored. Without a value the
    // port goes after 5000 ms, and the down time is -1.0 unless a ":DOWN_MS" part is given.
    for (const auto& f : o.faults) {
        if (f.name != "disappear") continue;
        double after = 5000.0, down = -1.0;
        if (!f.value.empty()) {
            after = std::atof(f.value.c_str());
            if (const auto colon = f.value.find(':'); colon != std::string::npos)
                down = std::atof(f.value.c_str() + colon + 1);
        }
        bus.schedule_disappear(after, down);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int status = parse_options(argc, argv, o); status >= 0) return status;
    kqr::sim::Bus bus;
    add_controllers(bus, o);
    const auto& pty = o.pty;
    const bool quiet = o.quiet;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    // With SIGPIPE ignored, a write to a closed peer returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    kqr::sim::PtyServer server(bus, pty);
    std::string error;
    if (!server.open(&error)) {
        std::fprintf(stderr, "kqr_sim: %s\n", error.c_str());
        return 1;
    }
    // The path goes to stdout as the first line and is flushed at once, so a parent process can
    // read it before any requests arrive.
    std::printf("%s\n", server.path().c_str());
    std::fflush(stdout);
    if (!quiet) {
        std::fprintf(stderr, "kqr_sim: %zu controller(s) on %s", bus.size(), server.path().c_str());
        if (!pty.link_path.empty()) std::fprintf(stderr, " (also %s)", pty.link_path.c_str());
        std::fprintf(stderr, ", nodes");
        for (int n : o.nodes) std::fprintf(stderr, " %d", n);
        std::fprintf(stderr, ", speed %gx\n", pty.speed);
    }
    kqr::sim::ControlChannel channel(bus);
    kqr::sim::ControlServer control(channel);
    // The control socket opens only when --control was given. Failing to open it ends the program
    // before serving starts.
    if (!o.control_path.empty() && !control.open(o.control_path, true, &error)) {
        std::fprintf(stderr, "kqr_sim: %s\n", error.c_str());
        return 1;
    }
    // serve runs until g_stop is set. Whenever the port returns, its path is printed again on
    // stdout. The control server is polled on each pass and adds its descriptors to the poll set.
    server.serve(
        g_stop,
        [&](const std::string& path) {
            std::printf("%s\n", path.c_str());
            std::fflush(stdout);
            if (!quiet) std::fprintf(stderr, "kqr_sim: the port is back at %s\n", path.c_str());
        },
        [&] { control.poll(); }, [&](std::vector<pollfd>& fds) { control.add_poll_fds(fds); });
    if (!quiet) std::fprintf(stderr, "kqr_sim: stopped\n");
    return 0;
}
