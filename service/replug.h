#pragma once

// Modules unplugged and plugged back: a module whose port went away keeps its
// registry entry and is marked unplugged (its requests end E03 meanwhile); when
// the listing shows a port with the same USB serial number again, the port is
// reopened there and every driver of the old port (the nodes of one bus) takes
// the new connection, so the module answers under the same id without a
// restart.

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

#include "ZarnixLib/Module.h"
#include "port_listing.h"

namespace kelm {

class ReplugWatch {
  public:
    ReplugWatch();
    ~ReplugWatch();
    ReplugWatch(const ReplugWatch&) = delete;
    ReplugWatch& operator=(const ReplugWatch&) = delete;

    // A registered module and the port it was found on. A port without a USB
    // serial number cannot be recognised again: its modules stay unplugged.
    // A port the module reports lost (a reopen that failed) is lost here too.
    void watch(std::shared_ptr<ZarnixSerialComm> module, const PortInfo& port);

    // The module's port failed (its receive or transmit task saw it go): every
    // module of that port is marked unplugged.
    void port_lost(const std::shared_ptr<ZarnixSerialComm>& module);

    // One look at the port listing: each lost module whose serial number is
    // listed is reopened at the listed path. Returns the modules reopened.
    std::vector<std::shared_ptr<ZarnixSerialComm>> check(const std::vector<PortInfo>& ports);

    bool is_lost(const std::shared_ptr<ZarnixSerialComm>& module) const;
    // Whether a listed port belongs to a watched module, so that discovery
    // leaves it alone: a module works on it, or a lost module may be found
    // again there (its serial number, or its old path when it has none).
    bool holds(const PortInfo& port) const;
    // Whether a lost module may be found again (it has a serial number).
    bool any_lost() const;

  private:
    struct Watched {
        std::shared_ptr<ZarnixSerialComm> module;
        PortInfo port;
        bool lost = false;
    };
    Watched* find(const std::shared_ptr<ZarnixSerialComm>& module);

    std::vector<Watched> watched_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace kelm
