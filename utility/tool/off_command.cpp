// kqr_tool off: the Operation page's OFF for one channel (Constant Voltage 0 V).

#include "utility/tool/channel_results.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

// The channel index is zero-based: CH is printed as channel + 1. After OFF, the channels are read
// back and the channel's setting is printed before it is judged, so a failed OFF still shows what
// the channel runs.
int run_off(Context& ctx) {
    const int channel = required_channel(ctx.args());
    ctx.args().finish();
    OperationActions actions(ctx.link(), ctx.ui(), ctx.clock());
    actions.values.target = channel;
    actions.off();
    read_channels(ctx, actions);
    const ChannelSetting now = actions.channel_setting(channel);
    channel_results(ctx, channel, now);
    // A channel counts as off when the controller reports no mode, or Constant Voltage with a set
    // point of exactly 0. Any other reading fails the command, quoting the channel's status text.
    const bool idle =
        !now.mode || (*now.mode == OperationMode::ConstantVoltage && now.set_point == 0);
    if (!idle)
        throw ToolError("CH" + std::to_string(channel + 1) +
                        " is not off; it shows: " + now.status);
    return 0;
}

const Command off{"off", "off --channel N",
                  "Switches a channel off as the Operation page's OFF does (Constant Voltage 0 V) "
                  "and prints its setting.",
                  run_off};

}  // namespace
