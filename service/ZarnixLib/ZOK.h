#pragma once

// Driver of the ZOK composite: its own board and, by fixed node, the boards it
// commands on its RS-485 bus: 01 the Z axis, 02 the filter wheel, 03 the lens
// changer, 04 a controller board driving the red (CH2) and blue (CH3) LEDs in
// constant voltage.

#include "ZarnixLib/HXR.h"

namespace kelm {

class ZOK : public HXR {
  public:
    using HXR::HXR;
    std::string get_module_name() const override { return "ZOK"; }
    bool has_bootloader() const override { return false; }
    const OperationTable& operations() const override;

    // LED voltage text: "On" gives 1.8 V (red) or 2.4 V (blue) plus level/100,
    // with three decimals; any other state 0.0. Throws for another colour.
    static std::string led_voltage(const std::string& colour, const std::string& state,
                                   double level);

  private:
    // A fixed sub-board, or no node part when this object has no node id.
    std::optional<std::string> board(const char* node) const {
        return identity.node_id ? std::optional<std::string>(node) : std::nullopt;
    }
    OpTask Init(Args a);
    OpTask ZMove(Args a);
    OpTask ZLimit(Args a);
    OpTask Filter(Args a);
    OpTask Lens(Args a);
    OpTask LED(Args a);
    OpTask XMove(Args a);
};

}  // namespace kelm
