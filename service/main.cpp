/*
 * Program entry point. It answers --help and --version, reads the settings from the environment
 * and sets up logging, then builds everything on one single-threaded io_context: the watch on the
 * Flows folder, the Lua flow loader, the KelmService and, if MQTT is configured, the MqttBridge. A
 * SIGINT or SIGTERM handler stops the bridge, the service and the loop in that order. The scope
 * block fixes the teardown order: bridge, signals and loop go before the service and the folder
 * watch, which were built first.
 */
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ZarnixLib/Module.h"
#include "kelm_manager.h"
#include "logging.h"
#include "lua_flows.h"
#include "mqtt_bridge.h"
#include "port_listing.h"
#include "settings.h"

namespace {

constexpr const char* kUsage =
    "usage: kelm_manager [--help | --version]\n"
    "\n"
    "Finds the modules on the host's USB serial ports and serves local programs over a line\n"
    "protocol on TCP 127.0.0.1:58288. Settings come from the environment, for example\n"
    "KELM_PORT, KELM_HOME (log folder), KELM_SERIAL_PORTS and KELM_SERIAL_PORTS_FILE (extra\n"
    "ports), KELM_RESOURCE_DIR (flows), KELM_EXCHANGE_TIMEOUT_MS, KELM_MOVE_TIMEOUT_MS,\n"
    "KELM_FLOW_MEMORY_MB, KELM_MQTT_URL (an MQTT broker to serve through too); see\n"
    "docs/service.md. SIGINT or SIGTERM stop it.\n";

}  // namespace

int main(int argc, char** argv) {
    // Arguments are read before anything is opened: --help never starts the service.
    if (argc > 1) {
        // Exactly one argument is accepted; anything else prints the usage and exits with 2.
        const std::string word = argv[1];
        if (argc == 2 && (word == "-v" || word == "--version")) {
            std::printf("Zarnix Module Manager v%s\n", kelm::kVersion);
            return 0;
        }
        if (argc == 2 && (word == "-h" || word == "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "kelm_manager: unexpected argument '%s'\n%s", word.c_str(), kUsage);
        return 2;
    }
    kelm::Settings settings;
    std::string log_file;
    // No logger exists yet, so failures in settings or logging go to stderr, and the program exits
    // with 1.
    try {
        settings = kelm::Settings::from_environment();
        std::filesystem::create_directories(settings.log_folder());
        log_file = (std::filesystem::path(settings.log_folder()) / "log.txt").string();
        kelm::setup_logging(log_file, true, settings.log_level);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kelm_manager: %s\n", error.what());
        return 1;
    }
    auto log = kelm::unit_logger("kelm_manager");
    log->info("Zarnix Module Manager v{}", kelm::kVersion);
    log->info("Log saved at {}", log_file);

    int exit_code = 0;
    {
        // One thread runs the loop and no other touches it, so asio needs no locks.
        auto io = std::make_unique<boost::asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
        // Built before the loader, which keeps a pointer to it; the completion handler only logs
        // when the watching coroutine ends with an error.
        kelm::FolderWatch flow_scripts(kelm::resource_path("Flows"));
        boost::asio::co_spawn(*io, kelm::read_notices_in_loop(flow_scripts),
                              [&](std::exception_ptr error) {
                                  if (error) log->warn("The Flows folder is no longer watched");
                              });
        kelm::LuaFlowLoader flows(&flow_scripts);
        flows.memory_cap = settings.flow_memory_cap;
        kelm::KelmService service(*io, settings, std::make_unique<kelm::SystemPortLister>(),
                                  kelm::asio_serial_opener(io->get_executor()), &flows);
        // Declared before the signal handler, which captures it by reference and so sees the
        // bridge once it has been made.
        std::unique_ptr<kelm::MqttBridge> bridge;
        auto signals = std::make_unique<boost::asio::signal_set>(*io, SIGINT, SIGTERM);
        signals->async_wait([&](const boost::system::error_code& ec, int number) {
            // An error code means the wait was cancelled, not that a signal came.
            if (ec) return;
            log->info(number == SIGINT ? "Zarnix Module Manager: User Shutdown"
                                       : "Zarnix Module Manager: Program Exit");
            // The bridge stops first, while the loop still exists for it.
            if (bridge) bridge->stop();
            service.stop();
            io->stop();
        });
        if (settings.mqtt.enabled()) {
            try {
                bridge = std::make_unique<kelm::MqttBridge>(*io, service, settings.mqtt,
                                                            settings.client_requests_max,
                                                            settings.client_queue_max);
                bridge->start();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "kelm_manager: %s\n", error.what());
                log->error("{}", error.what());
                // A bridge that fails to start makes the exit code 1, and the service is then
                // never run.
                exit_code = 1;
            }
        }
        if (exit_code == 0) exit_code = service.run();
        // Tasks end with the event loop, before the service that they refer to.
        bridge.reset();
        // The signal set goes before the loop it was made on.
        signals.reset();
        io.reset();
    }
    // Runs after everything that logs has been destroyed.
    spdlog::shutdown();
    return exit_code;
}
