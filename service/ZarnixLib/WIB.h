#pragma once

// Driver of the WIB board: the HXR operations and "Init" on its own node.

#include "ZarnixLib/HXR.h"

namespace kelm {

class WIB : public InitBoard {
  public:
    using InitBoard::InitBoard;
    std::string get_module_name() const override { return "WIB"; }
    bool has_bootloader() const override { return false; }
    // Writes answer with the value and the module's status text.
    std::string format_reply(const std::string& module_id, const std::string& function,
                             const std::string& status,
                             const std::optional<ZarnixReturnStruct>& record) const override {
        return value_and_status_reply(module_id, function, status, record);
    }
};

}  // namespace kelm
