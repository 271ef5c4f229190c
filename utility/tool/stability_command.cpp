// kqr_tool stability: the stability figures of a waveform CSV written by the
// Wave form page or by `kqr_tool log`, for logs whose window was closed.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "link/text_helpers.h"
#include "utility/models/stability.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = line.find(',', begin);
        std::string field = line.substr(begin, comma == std::string::npos ? comma : comma - begin);
        while (!field.empty() && (field.back() == ' ' || field.back() == '\r')) field.pop_back();
        while (!field.empty() && field.front() == ' ') field.erase(0, 1);
        fields.push_back(field);
        if (comma == std::string::npos) return fields;
        begin = comma + 1;
    }
}

bool number_of(const std::string& text, float& value) {
    // Checked first because strtof on "" leaves end at the terminator, which would pass as the
    // number 0.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtof(text.c_str(), &end);
    // The whole text must be a number. ERANGE from an overflowing value is refused as well.
    return errno == 0 && *end == '\0';
}

// The dialog's channel names ("CH 1_T") name the file's columns "CH 1".
std::string column_name(std::string name) {
    // "CH 1_T" becomes "CH 1". Names without both the "CH " prefix and the "_T" suffix stay as
    // they are.
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "_T") == 0 &&
        name.compare(0, 3, "CH ") == 0)
        name.resize(name.size() - 2);
    return name;
}

struct Series {
    // Each sample is stored as two floats, value then ambient, so the columns below read them with
    // step 2.
    std::vector<float> pairs;  // value, ambient
    std::string first_time, last_time;
    long skipped = 0;
    bool header_seen = false;
};

// Every data line under a header that has the column, in file order; a
// header written after a source change maps the columns anew.
Series read_series(const std::string& path, const std::string& name) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
    Series s;
    int value_at = -1, ambient_at = -1;
    std::string line;
    while (std::getline(file, line)) {
        const std::vector<std::string> f = fields_of(line);
        // A header resets both columns. The first column matching the name is used, but if Ambient
        // appears twice, the last one wins.
        if (f[0] == "Time") {
            s.header_seen = true;
            value_at = ambient_at = -1;
            for (std::size_t i = 1; i < f.size(); ++i) {
                if (f[i] == name && value_at < 0) value_at = static_cast<int>(i);
                if (f[i] == "Ambient") ambient_at = static_cast<int>(i);
            }
            continue;
        }
        // Lines before a header that has both columns are skipped. Blank lines, where f[0] is
        // empty, are not counted as skipped.
        if (value_at < 0 || ambient_at < 0) {
            if (!f[0].empty()) ++s.skipped;
            continue;
        }
        float v = 0, a = 0;
        if (static_cast<int>(f.size()) <= std::max(value_at, ambient_at) ||
            !number_of(f[value_at], v) || !number_of(f[ambient_at], a)) {
            ++s.skipped;  // a line cut short by a crash, or not data at all
            continue;
        }
        s.pairs.push_back(v);
        s.pairs.push_back(a);
        if (s.first_time.empty()) s.first_time = f[0];
        s.last_time = f[0];
    }
    return s;
}

int run_stability(Context& ctx) {
    const auto channel = ctx.args().value("--channel");
    const auto minutes_text = ctx.args().value("--minutes");
    const std::vector<std::string> files = ctx.args().positional();
    ctx.args().finish();
    if (files.size() != 1 || !channel)
        throw UsageError("stability takes one FILE and --channel NAME");
    // The default is the last 6 minutes. The range runs from 1 to 4320 minutes (three days).
    const long minutes = minutes_text ? whole_number(*minutes_text, 1, 4320, "--minutes") : 6;

    const std::string name = column_name(*channel);
    const Series s = read_series(files[0], name);
    if (!s.header_seen)
        throw ToolError(files[0] + " is not a waveform CSV: it has no \"Time,\" header line");
    const int count = static_cast<int>(s.pairs.size() / 2);
    if (count == 0) throw ToolError("no samples of \"" + name + "\" in " + files[0]);

    // Both columns share the interleaved buffer: the value is at offset 0 and the ambient at
    // offset 1.
    const SampleColumn value{s.pairs.data(), 2, count, 0, 0};
    const SampleColumn ambient{s.pairs.data(), 2, count, 0, 1};
    const StabilityFigures f =
        stability_figures(value, ambient, count, static_cast<int>(minutes * 120));
    ctx.result("channel", name);
    ctx.result("samples", static_cast<long>(f.count));
    ctx.result("duration", std::string(seconds_to_text(f.count / 2)));
    ctx.result("mean", f.mean);
    ctx.result("standard_deviation", f.deviation);
    ctx.result("stability", f.stability);
    ctx.result("highest", static_cast<double>(f.highest));
    ctx.result("lowest", static_cast<double>(f.lowest));
    ctx.result("ambient_average", f.ambient_average);
    ctx.result("ambient_highest", static_cast<double>(f.ambient_highest));
    ctx.result("ambient_lowest", static_cast<double>(f.ambient_lowest));
    ctx.result("last_time", s.last_time);
    ctx.result("skipped_lines", s.skipped);
    return 0;
}

const Command stability_command{"stability", "stability FILE --channel NAME [--minutes M]",
                                "Prints the stability figures of one channel column of a waveform "
                                "CSV file.\n  --minutes M  the last M minutes only",
                                run_stability};

}  // namespace
