#include <spdlog/spdlog.h>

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
#include "port_listing.h"
#include "settings.h"

int main(int argc, char** argv) {
    if (argc > 1 && (std::string(argv[1]) == "-v" || std::string(argv[1]) == "--version")) {
        std::printf("Zarnix Module Manager v%s\n", kelm::kVersion);
        return 0;
    }
    kelm::Settings settings;
    std::string log_file;
    try {
        settings = kelm::Settings::from_environment();
        std::filesystem::create_directories(settings.log_folder());
        log_file = (std::filesystem::path(settings.log_folder()) / "log.txt").string();
        kelm::setup_logging(log_file);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kelm_manager: %s\n", error.what());
        return 1;
    }
    auto log = kelm::unit_logger("kelm_manager");
    log->info("Zarnix Module Manager v{}", kelm::kVersion);
    log->info("Log saved at {}", log_file);

    int exit_code = 0;
    {
        auto io = std::make_unique<boost::asio::io_context>(1);
        kelm::FolderWatch flow_scripts(kelm::resource_path("Flows"));
        kelm::LuaFlowLoader flows(&flow_scripts);
        flows.memory_cap = settings.flow_memory_cap;
        kelm::KelmService service(*io, settings, std::make_unique<kelm::SystemPortLister>(),
                                  kelm::asio_serial_opener(io->get_executor()), &flows);
        auto signals = std::make_unique<boost::asio::signal_set>(*io, SIGINT, SIGTERM);
        signals->async_wait([&](const boost::system::error_code& ec, int number) {
            if (ec) return;
            log->info(number == SIGINT ? "Zarnix Module Manager: User Shutdown"
                                       : "Zarnix Module Manager: Program Exit");
            service.stop();
            io->stop();
        });
        exit_code = service.run();
        // Tasks end with the event loop, before the service that they refer to.
        signals.reset();
        io.reset();
    }
    spdlog::shutdown();
    return exit_code;
}
