// kqr_tool sensor: the analog sensor database dialog's jobs from a shell. "fit"
// builds the twelve stored parameters of an NTC type from a seven-point table
// (no controller needed); "export" and "import" move one type between a
// controller and a ".SEN" file.

#include <algorithm>
#include <string>
#include <vector>

#include "utility/operations/sensors/analog_sensor_database_operations.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

constexpr const char* kUsage =
    "sensor fit T1 R1 ... T7 R7 | sensor export TYPE FILE.SEN | sensor import FILE.SEN TYPE";
// The exact message the import must show, after it starts, for the type to count as stored in
// EEPROM.
constexpr const char* kStored = "New settings are stored to EEPROM.";

int fit(Context& ctx, const std::vector<std::string>& words) {
    // Expects 2 × kTablePoints words, read in order as T1 R1 T2 R2 and so on.
    if (words.size() != 2 * kTablePoints)
        throw UsageError("sensor fit takes seven temperature and resistance pairs");
    AnalogDatabaseValues v;
    v.method = AnalogDatabaseValues::kMethodNtcView;
    for (int k = 0; k < kTablePoints; ++k) {
        v.temperatures[k] = real_number(words[2 * k], "T" + std::to_string(k + 1));
        v.resistances[k] = real_number(words[2 * k + 1], "R" + std::to_string(k + 1));
    }
    SensorParameters p{};
    // An empty reason means the fit succeeded and p holds the parameters. Any other text is the
    // reason for the refusal.
    const std::string refused = model_parameters(v, p);
    if (!refused.empty()) throw ToolError(refused);
    // Prints p0 up to the last stored parameter, then the worst difference between the table
    // points and the fitted parameters.
    for (int i = 0; i < reg::kSensorTypeParameters; ++i)
        ctx.result("p" + std::to_string(i), static_cast<double>(p[i]));
    ctx.result("worst_difference_c", worst_table_difference(table_points(v), p));
    return 0;
}

// The dialog as it opens, with the type chosen.
void open_type(AnalogDatabaseActions& dialog, int type) {
    if (!dialog.load()) throw ToolError("the controller did not answer");
    // TYPE is 1-based on the command line and zero-based in the dialog.
    dialog.values.type = type - 1;
    if (!dialog.select_type()) throw ToolError("the controller did not answer");
}

// The reason an operation gave up: its last message, else what was declined.
[[noreturn]] void fail(Context& ctx, std::size_t messages_before, const std::string& otherwise) {
    // Only messages added after messages_before count, so an older message is never taken as this
    // operation's reason.
    const std::vector<std::string>& shown = ctx.ui().messages();
    throw ToolError(shown.size() > messages_before ? shown.back() : otherwise);
}

int move_type(Context& ctx, const std::string& file, const std::string& type_text, bool out) {
    const int type = static_cast<int>(whole_number(type_text, 1, reg::kAnalogSensorTypes, "TYPE"));
    AnalogDatabaseActions dialog(ctx.link(), ctx.ui(), [] { return std::string(); });
    open_type(dialog, type);
    const std::size_t before = ctx.ui().messages().size();
    // The file name is queued as the answer to the file choice the dialog asks for.
    ctx.ui().queue_choice(file);
    if (out ? !dialog.export_type() : !dialog.import_type())
        fail(ctx, before, file + " exists: give --yes to overwrite it");
    if (!out) {
        const std::vector<std::string>& shown = ctx.ui().messages();
        // The search starts at before, so a stored message left by an earlier step does not count
        // for this import.
        if (std::find(shown.begin() + static_cast<long>(before), shown.end(), kStored) ==
            shown.end())
            throw ToolError("the controller did not store the type in its EEPROM");
    }
    ctx.result("type", static_cast<long>(type));
    ctx.result("name", dialog.values.names[type - 1]);
    ctx.result("file", file);
    return 0;
}

int run_sensor(Context& ctx) {
    std::vector<std::string> words = ctx.args().positional();
    ctx.args().finish();
    if (words.empty()) throw UsageError("sensor needs fit, export or import");
    const std::string job = words.front();
    // With the job word removed, export gets TYPE FILE and import gets FILE TYPE, which is why the
    // arguments are swapped in the two calls below.
    words.erase(words.begin());
    if (job == "fit") return fit(ctx, words);
    if ((job == "export" || job == "import") && words.size() != 2)
        throw UsageError("sensor " + job + " takes two arguments");
    if (job == "export") return move_type(ctx, words[1], words[0], true);
    if (job == "import") return move_type(ctx, words[0], words[1], false);
    throw UsageError("unknown sensor job '" + job + "'");
}

const Command sensor{
    "sensor", kUsage,
    "fit: the twelve stored parameters of an NTC type from seven temperature and resistance "
    "points; export, import: one analog sensor type between the controller and a .SEN file.",
    run_sensor};

}  // namespace
