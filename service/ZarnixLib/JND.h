#pragma once

// Driver of the JND motion controller: plain lines, no node id. Its
// operations wait for the module's answer like the pump's, so that clients
// reach them one-shot and discovery can read its firmware version.

#include <map>
#include <string>

#include "ZarnixLib/text_module.h"

namespace kelm {

class JND : public ZarnixSerialComm {
  public:
    JND(std::optional<std::string> port_path, SerialOpener opener,
        std::shared_ptr<SerialLine> connection = nullptr);

    std::string get_module_name() const override { return "JND"; }
    const OperationTable& operations() const override;

    // Status, result and status text as the pump's replies carry them.
    ZarnixReturnStruct parse_reply(const std::string& line) override;
    bool reply_fits(const std::string& request, const std::string& reply) const override;
    bool answers_clash(const std::string& a, const std::string& b) const override;
    bool moves_hardware(const std::string& line) const override;
    std::string format_reply(const std::string& module_id, const std::string& function,
                             const std::string& status,
                             const std::optional<ZarnixReturnStruct>& record) const override;
};

}  // namespace kelm
