/*
 * Turns one channel's Operation-page setting, and optionally its live readings, into results named
 * with a chN_ prefix, and parses the --channel option that status and set share. channel_option
 * turns the user's 1-based number into a 0-based index, and required_channel refuses its absence.
 * read_channels is the step before printing: it runs the page's status refresh and then, only when
 * an array is passed, the read of live values, throwing ToolError if either goes unanswered. Its
 * array is what channel_results takes as readings.
 */
#include "utility/tool/channel_results.h"

#include "link/link.h"

namespace kqr::tool {

namespace {

// A temperature as a number, or the sensor's state ("OPEN", "SHORT", "N.A").
void temperature_result(Context& ctx, const std::string& name, float value) {
    // An empty text means an ordinary reading, which is printed as a number; any other text stands
    // in its place.
    const std::string special = sensor_special(value);
    if (special.empty())
        ctx.result(name, static_cast<double>(value));
    else
        ctx.result(name, special);
}

}  // namespace

std::optional<int> channel_option(Args& args) {
    const std::optional<std::string> text = args.value("--channel");
    if (!text) return std::nullopt;
    // The range check runs on the number the user typed, and the index is one less, e.g.
    // "--channel 3" gives 2.
    return static_cast<int>(whole_number(*text, 1, reg::kChannels, "--channel")) - 1;
}

int required_channel(Args& args) {
    const std::optional<int> channel = channel_option(args);
    if (!channel) throw UsageError("give the channel: --channel N (1 to 6)");
    return *channel;
}

void channel_results(Context& ctx, int channel, const ChannelSetting& setting,
                     const ChannelReadings* readings) {
    const std::string prefix = "ch" + std::to_string(channel + 1) + "_";
    // A channel without a mode is printed as "off", and chN_target is still written as empty text
    // so the name is present.
    if (!setting.mode) {
        ctx.result(prefix + "mode", std::string("off"));
        ctx.result(prefix + "target", std::string());
    } else {
        ctx.result(prefix + "mode",
                   std::string(kOperationModeNames[static_cast<int>(*setting.mode)]));
        // The target's form follows the mode: an integer profile number for Profile, the followed
        // sensor for FollowSensor, and the set point as it is for any other mode.
        switch (*setting.mode) {
            case OperationMode::Profile:
                ctx.result(prefix + "target", static_cast<long>(setting.set_point));
                break;
            case OperationMode::FollowSensor:
                ctx.result(prefix + "target", setting.sensor);
                break;
            default:
                ctx.result(prefix + "target", setting.set_point);
        }
        if (*setting.mode == OperationMode::ConstantTemperature)
            ctx.result(prefix + "ramp", setting.ramp_limit);
    }
    ctx.result(prefix + "status", setting.status);
    // Without readings the results stop at mode, target, ramp and status.
    if (!readings) return;
    temperature_result(ctx, prefix + "temperature", readings->temperature);
    ctx.result(prefix + "voltage", static_cast<double>(readings->voltage));
    ctx.result(prefix + "current", static_cast<double>(readings->current));
    temperature_result(ctx, prefix + "heatsink", readings->heat_sink);
}

void read_channels(Context& ctx, OperationActions& actions,
                   std::array<ChannelReadings, 6>* readings) {
    // The page has said that the controller did not answer.
    if (!actions.refresh_status()) throw ToolError(ctx.ui().messages().back());
    Link& link = ctx.link();
    // The live values come from the link's active node, and they are read only after the status
    // refresh has answered.
    if (readings && !read_channel_readings(link, link.active_node(), *readings))
        throw ToolError("the controller did not answer the read of its live values");
}

}  // namespace kqr::tool
