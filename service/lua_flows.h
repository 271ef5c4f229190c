#pragma once

// Flows in Lua: "Flows/<m>_flows.lua" in the resource folder defines the class
// "<M>Flows". The script is read and run anew for every request in a state of
// its own with only the safe libraries; the instance is made with
// <M>Flows.new(time limit or nil, driver). An operation is a method returning
// a status code, a value and optionally the module's status text.
// driver:call(name, ...) runs a driver operation and yields to the event loop
// until the module has answered (ok, value, status text, answering node; ok
// is nil when no answer came within the exchange bound);
// driver:sleep(ms) pauses on a timer; driver:replies(text) takes the lines
// holding text that the module sent during the request and no request
// claimed; driver:info() gives model, id, node_id, node_list and exchange_ms.

#include <memory>
#include <optional>
#include <string>

#include "kelm_utils.h"

namespace kelm {

class LuaFlowLoader : public FlowLoader {
  public:
    std::unique_ptr<Flow> load(const std::string& model, std::optional<long long> timeout,
                               std::shared_ptr<ZarnixSerialComm> driver) override;
};

}  // namespace kelm
