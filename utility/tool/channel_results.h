#pragma once

// What status and set print of a channel, and the --channel option they share.

#include <array>

#include "utility/operations/operation/dashboard.h"
#include "utility/operations/operation/operation_operations.h"
#include "utility/tool/tool.h"

namespace kqr::tool {

// --channel N as a channel index 0..5; none when not given.
std::optional<int> channel_option(Args& args);
// The same, required.
int required_channel(Args& args);

// chN_mode (the page's mode name, or "off"), chN_target (V, C or A; the
// profile number; the followed sensor), chN_ramp in Constant Temperature and
// chN_status (the page's status line); with readings also chN_temperature,
// chN_voltage, chN_current and chN_heatsink.
void channel_results(Context& ctx, int channel, const ChannelSetting& setting,
                     const ChannelReadings* readings = nullptr);

// The Operation page's status refresh and the live block; ToolError when the
// controller does not answer.
void read_channels(Context& ctx, OperationActions& actions,
                   std::array<ChannelReadings, 6>* readings = nullptr);

}  // namespace kqr::tool
