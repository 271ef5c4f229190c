// kqr_tool set: what the Operation page's Apply does for one channel, in
// Constant Temperature, Constant Voltage or Constant current; the channel's
// other settings stay as the controller holds them.

#include "utility/tool/channel_results.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

constexpr const char* kUsage =
    "set --channel N (--temperature C [--ramp C/S] | --voltage V | --current A) [--auto-off S]";

// channel is zero-based, as required_channel gives it. ConstantVoltage is the default because
// --voltage is the only branch that leaves mode unchanged.
struct Request {
    int channel = 0;
    OperationMode mode = OperationMode::ConstantVoltage;
    double set_point = 0;
    std::optional<double> ramp, auto_off;
};

Request read_request(Args& args) {
    Request r;
    r.channel = required_channel(args);
    const auto temperature = args.value("--temperature"), voltage = args.value("--voltage"),
               current = args.value("--current"), ramp = args.value("--ramp"),
               auto_off = args.value("--auto-off");
    args.finish();
    // Each `!!` turns an optional into 0 or 1, so the sum is the number of modes given, and
    // exactly one is required.
    if (!!temperature + !!voltage + !!current != 1)
        throw UsageError("give one of --temperature C, --voltage V or --current A");
    if (ramp && !temperature) throw UsageError("--ramp goes with --temperature");
    if (temperature) {
        r.mode = OperationMode::ConstantTemperature;
        r.set_point = float_number(*temperature, "--temperature");
    } else if (voltage) {
        r.set_point = float_number(*voltage, "--voltage");
    } else {
        r.mode = OperationMode::ConstantCurrent;
        r.set_point = float_number(*current, "--current");
    }
    if (ramp) r.ramp = float_number(*ramp, "--ramp");
    if (auto_off) {
        r.auto_off = real_number(*auto_off, "--auto-off");
        // Auto-off runs from 0 to kMaxAutoOffSeconds, and 0 means never.
        if (*r.auto_off < 0 || *r.auto_off > kMaxAutoOffSeconds)
            throw UsageError("--auto-off takes 0 to 6553.4 seconds, not '" + *auto_off + "'");
    }
    return r;
}

int run_set(Context& ctx) {
    const Request r = read_request(ctx.args());
    OperationActions actions(ctx.link(), ctx.ui(), ctx.clock());
    // The fields show what the channel runs; only the mode's own value changes.
    actions.values.target = r.channel;
    if (!actions.load()) throw ToolError(ctx.ui().messages().back());
    OperationValues& v = actions.values;
    v.mode = r.mode;
    if (r.mode == OperationMode::ConstantTemperature) v.temperature = r.set_point;
    if (r.mode == OperationMode::ConstantVoltage) v.voltage = r.set_point;
    if (r.mode == OperationMode::ConstantCurrent) v.current = r.set_point;
    // Ramp and auto-off are written only when given, otherwise the loaded values stay.
    if (r.ramp) v.ramp_limit = *r.ramp;
    if (r.auto_off) v.auto_off = *r.auto_off;
    actions.apply();
    const ChannelSetting now = actions.channel_setting(r.channel);
    channel_results(ctx, r.channel, now);
    // Both sides are compared as float, so a double such as 25.1 matches the value the channel
    // reports at float precision.
    const bool taken =
        now.mode == r.mode && static_cast<float>(now.set_point) == static_cast<float>(r.set_point);
    if (!taken)
        throw ToolError("CH" + std::to_string(r.channel + 1) +
                        " does not run the new setting; it shows: " + now.status);
    return 0;
}

const Command set{
    "set", kUsage,
    "Sets one channel's mode and set point as the Operation page's Apply does, and prints its "
    "setting.\n  --temperature C [--ramp C/S], --voltage V, --current A  the mode and its set "
    "point\n  --auto-off S  switches the channel off after S seconds (0: never)",
    run_set};

}  // namespace
