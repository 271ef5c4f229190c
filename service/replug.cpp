/*
 * Keeps each module with the port it was opened on so a USB serial device that is unplugged can be
 * found again. watch installs the module's on_port_lost callback; port_lost marks every live entry
 * at that path lost and unplugged; check, given a fresh port list, reopens lost entries whose
 * serial number appears again, possibly at a new path, and rebinds every entry of the old path to
 * one connection. holds tells a scan which ports already belong to watched entries, and any_lost
 * whether a lost entry can still come back. Entries without a serial number stay lost.
 */
#include "replug.h"

#include <spdlog/spdlog.h>

namespace kelm {

ReplugWatch::ReplugWatch() {
    log_ = spdlog::get("kelm_manager");
    if (!log_) log_ = spdlog::default_logger();
}

ReplugWatch::~ReplugWatch() {
    // The callbacks capture this, so they are cleared before this object goes while modules may
    // outlive it.
    for (auto& w : watched_) w.module->on_port_lost = nullptr;
}

void ReplugWatch::watch(std::shared_ptr<ZarnixSerialComm> module, const PortInfo& port) {
    std::weak_ptr<ZarnixSerialComm> weak = module;
    // A weak pointer keeps the callback stored in the module from holding its own module alive.
    module->on_port_lost = [this, weak] {
        if (auto lost = weak.lock()) port_lost(lost);
    };
    // Watching a module twice adds a second entry; find returns the first.
    watched_.push_back({std::move(module), port, false});
}

ReplugWatch::Watched* ReplugWatch::find(const std::shared_ptr<ZarnixSerialComm>& module) {
    for (auto& w : watched_)
        if (w.module == module) return &w;
    return nullptr;
}

bool ReplugWatch::is_lost(const std::shared_ptr<ZarnixSerialComm>& module) const {
    for (const auto& w : watched_)
        if (w.module == module) return w.lost;
    return false;
}

// A lost entry claims its serial number at any path; a port at an entry's path counts while the
// entry is live, on a matching serial number, or when the entry had none. A lost entry with serial
// "A" at /dev/ttyACM0 does not hold a new /dev/ttyACM0 with serial "B".
bool ReplugWatch::holds(const PortInfo& port) const {
    for (const auto& w : watched_) {
        const bool same_serial =
            !w.port.serial_number.empty() && w.port.serial_number == port.serial_number;
        if (w.lost && same_serial) return true;
        // At its old path another serial number is another device.
        if (w.port.device == port.device &&
            (!w.lost || same_serial || w.port.serial_number.empty()))
            return true;
    }
    return false;
}

bool ReplugWatch::any_lost() const {
    for (const auto& w : watched_)
        if (w.lost && !w.port.serial_number.empty()) return true;
    return false;
}

void ReplugWatch::port_lost(const std::shared_ptr<ZarnixSerialComm>& module) {
    // Every module on the port is gone with it.
    module->unplugged = true;
    const auto* first = find(module);
    // With no entry and no identity port the path is empty and no entry matches.
    const std::string path = first ? first->port.device : module->identity.port.value_or("");
    for (auto& w : watched_) {
        // Entries already lost are skipped, so each loss is marked and logged once.
        if (w.port.device != path || w.lost) continue;
        w.lost = true;
        w.module->unplugged = true;
        if (w.port.serial_number.empty())
            log_->warn(
                "{} [{}] unplugged: its requests end E03; it has no USB serial number to "
                "be found again by.",
                w.module->identity.iom_id.value_or("None"), w.port.hwid);
        else
            log_->warn("{} [{}] unplugged: its requests end E03 until it is back.",
                       w.module->identity.iom_id.value_or("None"), w.port.hwid);
    }
}

std::vector<std::shared_ptr<ZarnixSerialComm>> ReplugWatch::check(
    const std::vector<PortInfo>& ports) {
    std::vector<std::shared_ptr<ZarnixSerialComm>> reopened;
    for (auto& w : watched_) {
        // Only lost entries with a serial number are looked for.
        if (!w.lost || w.port.serial_number.empty()) continue;
        for (const auto& port : ports) {
            if (port.serial_number != w.port.serial_number) continue;
            // The port may already be open again through another node of its bus.
            std::shared_ptr<SerialLine> connection;
            for (const auto& other : reopened)
                if (other->identity.port == port.device) connection = other->connection();
            if (!connection) {
                w.module->identity.port = port.device;
                // The old connection is released before the port is opened at its new path.
                if (w.module->connection()) w.module->release_port(false);
                // If opening fails the entry stays lost for the next check, with its identity
                // already at the new path.
                if (!w.module->assign_port(false)) break;  // not ready yet: the next look
                connection = w.module->connection();
            }
            const std::string old_path = w.port.device;
            // Every lost entry of the old path, this one included, moves to the new path and
            // shares this connection.
            for (auto& other : watched_) {
                if (other.port.device != old_path || !other.lost) continue;
                other.module->identity.port = port.device;
                other.module->rebind(connection);
                other.module->unplugged = false;
                other.lost = false;
                other.port.device = port.device;
                other.port.hwid = port.hwid;
                reopened.push_back(other.module);
                log_->info("{} [{}] plugged back: reopened at {}.",
                           other.module->identity.iom_id.value_or("None"), port.hwid, port.device);
            }
            // Only the first port with the serial number is used.
            break;
        }
    }
    return reopened;
}

}  // namespace kelm
