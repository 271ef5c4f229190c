// kqr_tool profile: "start N" sets the channels to Temperature Profile N (the
// Operation page's Apply) and starts the profile; "stop" stops the profiles the
// channels run (the page's profile Stop).

#include <set>

#include "utility/tool/channel_results.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

constexpr const char* kUsage = "profile start N --channels 1,3 | profile stop --channels 1,3";

// The profiles 1..16 ticked, as the page's boxes.
void tick_profiles(OperationValues& v, const std::set<int>& numbers) {
    // All sixteen boxes are cleared first, so only the given profiles stay ticked. Profile numbers
    // come in 1-based, so profile 1 ticks box 0.
    v.profile_boxes.fill(false);
    for (int n : numbers) v.profile_boxes[n - 1] = true;
}

// Applies Profile mode, with the zero-based profile number, to each 1-based channel in turn
// through choose_target. It then ticks only that profile and sends profile command 0 once for all
// of them.
int start(Context& ctx, OperationActions& actions, int number, const std::vector<int>& channels) {
    for (int c : channels) {
        actions.choose_target(c - 1);
        actions.values.mode = OperationMode::Profile;
        actions.values.profile_number = number - 1;
        actions.apply();
    }
    tick_profiles(actions.values, {number});
    actions.profile_command(0);
    read_channels(ctx, actions);
    std::string refused;
    // Every channel is printed before any is judged; those not in Profile mode on this number are
    // gathered, e.g. " CH1 CH3", into one error.
    for (int c : channels) {
        const ChannelSetting now = actions.channel_setting(c - 1);
        channel_results(ctx, c - 1, now);
        // The controller reports a running profile's 1-based number in set_point, which is why it
        // is compared with number and not number - 1.
        if (now.mode != OperationMode::Profile || now.set_point != number)
            refused += " CH" + std::to_string(c);
    }
    if (!refused.empty())
        throw ToolError("not running profile " + std::to_string(number) + ":" + refused);
    return 0;
}

int stop(Context& ctx, OperationActions& actions, const std::vector<int>& channels) {
    // Reads what load() fetched, before anything is written, and keeps the distinct profile
    // numbers. For example, channels 1 and 3 both running profile 2 give {2} and one stop command.
    std::set<int> numbers;
    for (int c : channels) {
        const ChannelSetting now = actions.channel_setting(c - 1);
        if (now.mode == OperationMode::Profile) numbers.insert(static_cast<int>(now.set_point));
    }
    if (numbers.empty()) throw ToolError("none of the channels runs a profile");
    tick_profiles(actions.values, numbers);
    actions.profile_command(reg::kProfileStop);
    read_channels(ctx, actions);
    std::string stopped;
    // Joins the numbers in ascending set order, e.g. {2, 5} becomes "2,5".
    for (int n : numbers) stopped += (stopped.empty() ? "" : ",") + std::to_string(n);
    ctx.result("stopped", stopped);
    for (int c : channels) channel_results(ctx, c - 1, actions.channel_setting(c - 1));
    return 0;
}

int run_profile(Context& ctx) {
    Args& args = ctx.args();
    const std::optional<std::string> list = args.value("--channels");
    const std::vector<std::string> words = args.positional();
    args.finish();
    if (!list) throw UsageError("give the channels: --channels 1,3");
    const std::vector<int> channels = number_list(*list, 1, reg::kChannels, "--channels");
    // ["start", "4"] starts profile 4, and ["stop"] stops. Any other word count or word is a usage
    // error.
    const bool starting = words.size() == 2 && words[0] == "start";
    if (!starting && !(words.size() == 1 && words[0] == "stop"))
        throw UsageError("profile takes start N or stop");
    const int number =
        starting ? static_cast<int>(whole_number(words[1], 1, reg::kProfiles, "the profile number"))
                 : 0;
    OperationActions actions(ctx.link(), ctx.ui(), ctx.clock());
    // Both jobs need the loaded channel settings: stop picks its profiles from them, and start
    // applies over them.
    if (!actions.load()) throw ToolError(ctx.ui().messages().back());
    return starting ? start(ctx, actions, number, channels) : stop(ctx, actions, channels);
}

const Command profile{"profile", kUsage,
                      "start N: sets the channels to Temperature Profile N and starts it; stop: "
                      "stops the profiles the channels run.",
                      run_profile};

}  // namespace
