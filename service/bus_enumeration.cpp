// Discovery of a bus of node-addressed boards: one device-info round on node
// 00 through the probe, a driver object per answering board on the shared
// connection, and one receive and transmit task for the whole bus.

#include <spdlog/spdlog.h>

#include <cstdio>

#include "ZarnixLib/GEQ.h"
#include "ZarnixLib/HXR.h"
#include "ZarnixLib/KQR.h"
#include "ZarnixLib/NAX.h"
#include "ZarnixLib/WIB.h"
#include "ZarnixLib/YOL.h"
#include "ZarnixLib/ZOK.h"
#include "kelm_manager.h"

namespace kelm {

namespace {

// The driver of a board by the model text it reports; ZOK marks a composite.
std::shared_ptr<ZarnixSerialComm> board_driver(const std::string& model, const PortInfo& port,
                                               const std::shared_ptr<SerialLine>& connection,
                                               SerialOpener opener, bool& composite) {
    auto has = [&](const char* code) { return model.find(code) != std::string::npos; };
    if (has("ZOK")) {
        composite = true;
        return std::make_shared<ZOK>(port.device, opener, connection);
    }
    if (has("HXR")) return std::make_shared<HXR>(port.device, opener, connection);
    if (has("WIB")) return std::make_shared<WIB>(port.device, opener, connection);
    if (has("YOL")) return std::make_shared<YOL>(port.device, opener, connection);
    if (has("GEQ")) return std::make_shared<GEQ>(port.device, opener, connection);
    if (has("NAX")) return std::make_shared<NAX>(port.device, opener, connection);
    if (has("KQR")) return std::make_shared<KQR>(port.device, opener, connection);
    return std::make_shared<HXR>(port.device, opener, connection);
}

}  // namespace

void KelmService::enumerate_bus(std::shared_ptr<ZarnixSerialComm> probe_driver,
                                const PortInfo& port) {
    auto probe = std::static_pointer_cast<HXR>(probe_driver);
    probe->connected = true;
    probe->node_id = "00";
    probe->iom_id = "KXR-00";
    bool composite = false;
    std::vector<std::string> node_list;
    std::vector<std::shared_ptr<ZarnixSerialComm>> nodes;
    // The object whose tasks serve the bus: the last board reached over USB.
    std::shared_ptr<ZarnixSerialComm> owner;
    auto records = probe->enumerate_bus();
    for (const auto& record : records) {
        if (!record.access_id || record.access_id->empty()) {
            // No node addressing on this bus: the probe is the module.
            probe->node_id.reset();
            auto version = probe->call_blocking("GetFWVersion", {});
            if (version && version->status && version->retval.size() > 1)
                probe->fw_ver = value_text(version->retval[1]);
            char id[16];
            std::snprintf(id, sizeof id, "KXR-%02X", iom_device_counter_ & 0xFF);
            probe->iom_id = id;
            modules_list_.push_back({id, probe});
            log_->info("{} [{}] connected without DID.", id, port.hwid);
            nodes = {probe};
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
        auto board = board_driver(value(1), port, probe->connection(), opener_, composite);
        board->share_port(*probe);
        std::string model = value(1);
        board->model = composite ? model.substr(0, model.find('-')) : model;
        board->board_rev = value(2);
        board->uuid = value(3);
        board->fw_ver = value(4);
        if (values.size() > 5) board->node = value(5);
        board->rxl = probe->rxl;
        board->connected = true;
        board->node_id = *record.access_id;
        board->iom_id = id;
        modules_list_.push_back({id, board});
        nodes.push_back(board);
        if (board->node == "RS485" && composite) {
            board->node = "SUBM-" + *record.access_id;
            node_list.push_back(*record.access_id);
            log_->info("{} connected as submodule with RS-485 bus.", id);
        } else if (board->node == "RS485") {
            log_->info("{} connected with RS-485 bus.", id);
        } else if (board->node == "USB") {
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
        return;
    }
    if (!owner) owner = nodes.front();
    if (composite)
        for (const auto& node : nodes)
            if (node->node_id == owner->node_id) node->node_list = node_list;
    for (const auto& node : nodes) replug_.watch(node, port);
    start_module_tasks(owner);
    // Every board of the bus talks through the owner's channel and tasks.
    for (const auto& node : nodes) node->channel = owner->channel;
}

}  // namespace kelm
