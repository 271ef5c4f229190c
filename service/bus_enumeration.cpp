// Discovery of a bus of node-addressed boards: one device-info round on node
// 00 through the probe, a driver object per answering board on the shared
// connection, and the port's one receive and transmit task for the whole bus.

#include <spdlog/spdlog.h>

#include "ZarnixLib/HXR.h"
#include "ZarnixLib/driver_models.h"
#include "kelm_manager.h"

namespace kelm {

asio::awaitable<bool> KelmService::enumerate_bus(std::shared_ptr<ZarnixSerialComm> probe_driver,
                                                 PortInfo port, std::shared_ptr<PortTasks> tasks,
                                                 int counter) {
    auto probe = std::dynamic_pointer_cast<HXR>(probe_driver);
    if (!probe) co_return false;
    probe->connected = true;
    probe->identity.node_id = "00";
    probe->identity.iom_id = "KXR-00";
    bool composite = false;
    std::vector<std::string> node_list;
    std::vector<std::shared_ptr<ZarnixSerialComm>> nodes;
    // The object whose tasks serve the bus: the last board reached over USB.
    std::shared_ptr<ZarnixSerialComm> owner;
    auto records = co_await probe->enumerate_bus(settings_.bus_enumeration_limit,
                                                 settings_.bus_enumeration_lines);
    for (const auto& record : records) {
        if (!record.access_id || record.access_id->empty()) {
            // No node addressing on this bus: the probe is the module.
            probe->identity.node_id.reset();
            auto version = co_await probe->call("GetFWVersion", {});
            if (version && version->status && version->retval.size() > 1)
                probe->identity.fw_ver = value_text(version->retval[1]);
            const std::string id = counter_id(counter);
            register_module(probe, id, port);
            log_->info("{} [{}] connected without DID.", id, port.hwid);
            nodes.assign(1, probe);
            owner = probe;
            break;
        }
        const auto& values = record.retval;
        auto value = [&](std::size_t i) {
            return values.is_array() && i < values.size() ? value_text(values[i]) : std::string();
        };
        const std::string id = "KXR-" + *record.access_id;
        if (!record.status) {
            log_->warn("{} [{}] answered {}: not registered.", id, port.hwid,
                       record.fw_error.value_or("None"));
            continue;
        }
        if (id_taken(id)) {
            log_->warn("{} [{}]: another module holds this id: not registered.", id, port.hwid);
            continue;
        }
        std::string model = value(1);
        const DriverModel& kind = model_of_board(model);
        composite = composite || kind.composite;
        auto board = kind.make(port.device, opener_, probe->connection());
        board->share_port(*probe);
        board->identity.model = composite ? model.substr(0, model.find('-')) : model;
        board->identity.board_rev = value(2);
        board->identity.uuid = value(3);
        board->identity.fw_ver = value(4);
        if (values.size() > 5) board->identity.node = value(5);
        board->rxl = probe->rxl;
        board->identity.node_id = *record.access_id;
        register_module(board, id, port);
        nodes.push_back(board);
        if (board->identity.node == "RS485" && composite) {
            board->identity.node = "SUBM-" + *record.access_id;
            node_list.push_back(*record.access_id);
            log_->info("{} connected as submodule with RS-485 bus.", id);
        } else if (board->identity.node == "RS485") {
            log_->info("{} connected with RS-485 bus.", id);
        } else if (board->identity.node == "USB") {
            node_list.push_back(*record.access_id);
            owner = board;
            log_->info("{} [{}] connected with USB.", id, port.hwid);
        } else {
            owner = board;
            log_->info("{} [{}] connected.", id, port.hwid);
        }
    }
    if (nodes.empty()) {
        log_->warn("Device [{}] connected without reply.", port.hwid);
        co_return false;
    }
    if (!owner) owner = nodes.front();
    if (composite)
        for (const auto& node : nodes)
            if (node->identity.node_id == owner->identity.node_id)
                node->identity.node_list = node_list;
    // Every board of the bus talks through the port's channel and tasks, which
    // answer by the owner's rules.
    speak_for(*tasks, owner);
    for (const auto& node : nodes) node->channel = owner->channel;
    co_return true;
}

}  // namespace kelm
