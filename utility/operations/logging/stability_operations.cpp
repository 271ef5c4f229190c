/*
 * Turns the waveform history into the stability dialog's figures and into two CSV exports.
 * calculate asks stability_figures for the chosen channel and period and shows the result as text.
 * Each start_export_ method first runs calculate, reads the control parameters over the link,
 * builds the file's head and copies the samples it needs, then hands a body to the FileExport,
 * which writes the lines on its own thread. finish_export then takes the outcome and opens the
 * file or warns.
 */
#include "utility/operations/logging/stability_operations.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "link/link.h"
#include "link/side_file.h"
#include "link/text_helpers.h"
#include "utility/operations/logging/waveform_operations.h"
#include "utility/operations/settings/settings_block.h"

namespace kqr {

const char* const kPeriods[kPeriodCount] = {"6 Minutes", "12 Minutes", "30 Minutes", "1 Hour",
                                            "8 Hours",   "24 Hours",   "48 Hours",   "72 Hours"};

namespace {

// Windows-1252 degree sign: the exports are read by spreadsheet programs that expect it.
#define DEG "\xB0"

std::string ambient_line(const StabilityFigures& f) {
    return format_text("Ambient temperature: highest %8.4f" DEG "C   lowest %8.4f" DEG
                       "C   average %8.4f" DEG "C \r\n",
                       f.ambient_highest, f.ambient_lowest, f.ambient_average);
}

// The pattern must take a text, five floats (passed as doubles through the varargs) and an int, in
// that order.
std::string parameter_line(const char* pattern, const std::string& name,
                           const std::array<float, 5>& p, int interval_ms) {
    return format_text(pattern, name.c_str(), p[0], p[1], p[2], p[3], p[4], interval_ms);
}

// The export's clock: starts at start and steps one second after every even sample.
class SampleClock {
  public:
    explicit SampleClock(std::time_t start) : time_(start) {}
    // Gives the time before stepping, so indexes 0, 1, 2, 3, 4 from T read T, T+1, T+1, T+2, T+2:
    // two samples a second, paired by the index's parity.
    std::string next(int index) {
        const std::tm t = local_time(time_);
        if (index % 2 == 0) ++time_;
        return format_text("%02d:%02d:%02d,", t.tm_hour, t.tm_min, t.tm_sec);
    }

  private:
    std::time_t time_;
};

// The channels of the data list: six channel temperatures and seven sources.
constexpr int kDataChannels = 13;

// Values `indexes` of the history's records from `first` on, a row a record.
std::vector<float> history_rows(const WaveformHistory& h, int first,
                                const std::vector<int>& indexes) {
    std::vector<float> rows;
    // Rows follow one another in a flat vector, indexes.size() values a row; the reserve clamps at
    // 0 when first lies past the end.
    rows.reserve(static_cast<std::size_t>(std::max(0, h.count() - first)) * indexes.size());
    for (int i = first; i < h.count(); ++i) {
        const float* record = h.record(i);
        for (int index : indexes) rows.push_back(record[index]);
    }
    return rows;
}

// head, then count lines made by `line`, written in pieces of about 64 KiB;
// the progress is told and the cancel looked at between pieces.
bool write_lines(SideFile& file, ExportProgress& progress, const std::string& head, long count,
                 const std::function<void(long, std::string&)>& line) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::string piece = head;
    for (long i = 0; i < count; ++i) {
        line(i, piece);
        // Cancel and progress are looked at only when a piece reaches 64 KiB, so a short export is
        // written in one piece at the end.
        if (piece.size() < kPiece) continue;
        if (progress.cancelled() || !file.write(piece)) return false;
        piece.clear();
        progress.set(i + 1, count);
    }
    // The rest, which is still the head when count is 0, is written only if no cancel came.
    return !progress.cancelled() && file.write(piece);
}

}  // namespace

ControlParameters read_control_parameters(Link& link) {
    ControlParameters p;
    const std::uint8_t node = link.active_node();
    for (int c = 0; c < reg::kChannels; ++c) {
        // Kp 08 .. Vdt 10: five floats in one read.
        std::uint16_t words[10] = {};
        const reg::Address a = reg::channel_register(c, reg::channel::kKp);
        // A read that returns 0 leaves the channel's five values at 0; the ten words hold five
        // floats of two words each, decoded from offset 2*i.
        if (link.modbus_read(node, a.segment, a.offset, 10, words) == 0) continue;
        for (int i = 0; i < 5; ++i) p.channel[c][i] = block_float(words, 2 * i);
    }
    std::uint16_t interval = 0;
    if (link.modbus_read(node, reg::kSegSystem, reg::sys::kPidInterval, 1, &interval) != 0)
        p.interval_ms = interval;
    return p;
}

StabilityActions::StabilityActions(WaveformActions& waveform, Link& link, UiServices& ui,
                                   std::string log_folder)
    : waveform_(waveform), link_(link), ui_(ui), log_folder_(std::move(log_folder)) {}

void StabilityActions::calculate() {
    const WaveformHistory& h = waveform_.history();
    values.logging_start = calendar_text(h.start_time());
    // With no samples, figures and analysis_start keep what they held; only the logging start is
    // updated.
    if (h.count() == 0) return;
    figures =
        stability_figures(h.column(data_channel_index(values.channel)),
                          h.column(waveform::kAmbient), h.count(), period_samples(values.period));
    // Two samples a second: 720 samples used put the analysis start 360 s before now.
    analysis_start = waveform_.now() - figures.count / 2;
    show_figures();
}

void StabilityActions::show_figures() {
    const StabilityFigures& f = figures;
    values.used = seconds_to_text(f.count / 2);
    values.mean = format_text("%.4f", f.mean);
    values.deviation = format_text("%.5f", f.deviation);
    values.highest = format_text("%.4f", f.highest);
    values.lowest = format_text("%.4f", f.lowest);
    values.stability = format_text("%.5f", f.stability);
    values.ambient_average = format_text("%.4f", f.ambient_average);
    values.ambient_highest = format_text("%.4f", f.ambient_highest);
    values.ambient_lowest = format_text("%.4f", f.ambient_lowest);
}

void StabilityActions::finish_export() {
    // The path is copied first; take_outcome waits for the thread and gives the outcome only once,
    // so a second call finds None.
    const std::string path = export_.path();
    switch (export_.take_outcome()) {
        case FileExport::Outcome::Written:
            last_file = path;
            open(path);
            break;
        case FileExport::Outcome::Failed:
            // problem() is set only when the body threw; a false return from the body, open or
            // commit gives the bare message.
            ui_.message(export_.problem().empty()
                            ? format_text("Can't open and write  File: %s ", path.c_str())
                            : format_text("Can't open and write  File: %s (%s)", path.c_str(),
                                          export_.problem().c_str()),
                        "Warning", MessageIcon::Warning);
            break;
        case FileExport::Outcome::Cancelled:
        case FileExport::Outcome::None:
            break;
    }
}

void StabilityActions::open(const std::string& path) {
    if (!ui_.open_with(path, values.viewer))
        ui_.message(format_text("%s was written, but no program could be started to open it.",
                                path.c_str()),
                    "Warning", MessageIcon::Warning);
}

void StabilityActions::export_analysis() {
    // Nothing is finished when an export is already running; otherwise this blocks until the file
    // is written.
    if (start_export_analysis()) finish_export();
}

void StabilityActions::export_raw() {
    if (start_export_raw()) finish_export();
}

bool StabilityActions::start_export_analysis() {
    if (export_.busy()) return false;
    // calculate refreshes figures and analysis_start, which the name, the head and the rows below
    // use.
    calculate();
    const WaveformHistory& h = waveform_.history();
    const std::array<std::string, 13> names = waveform_.data_channel_names();
    const std::string& name = names[values.channel];
    const std::tm start = local_time(analysis_start);
    // Minutes from analysis_start to now plus the start's day, hour, minute and second name the
    // file: 1800 s gives 30Mins.
    std::string path =
        format_text("%s%s_Stability_%dMins_start%02dD %02dH %02dM %02dS.CSV", log_folder_.c_str(),
                    name.c_str(), static_cast<int>((waveform_.now() - analysis_start) / 60),
                    start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
    // Read on the calling thread before the export starts; parameters that do not answer print as
    // 0.
    const ControlParameters parameters = read_control_parameters(link_);
    const int first = figures.first;
    const int n = h.count() - first;

    std::string head = "Calculation start from " + calendar_text(analysis_start) + "\n";
    // The first head line ends in \n only, the rest in \r\n; n records make n/2 seconds.
    head += format_text("Total Duration %s  Total %-d data sets\r\n", seconds_to_text(n / 2), n);
    // Channels 0 to 5 are channel temperatures with control parameters; sources get their name
    // alone.
    if (values.channel <= 5)
        head += parameter_line(
            "%s   Kp=%-8.3f  Ti=%-8.3f Td=%-8.3f Bkt=%-8.3f Vdt=%-8.3f Control "
            "interval=%dmS\r\n",
            name, parameters.channel[values.channel], parameters.interval_ms);
    else
        head += name + " \r\n";
    head += ambient_line(figures);
    head += format_text(" Object temperature: highest %8.4f" DEG "C   lowest %8.4f" DEG
                        "C   average %8.4f" DEG "C \r\n",
                        figures.highest, figures.lowest, figures.mean);
    head += format_text(" Standard deviation: %f" DEG "C   Stability:%8.5f" DEG "C \r\n\r\n",
                        figures.deviation, figures.stability);
    head += "Time,Time Stamp(s),Object Temperature(" DEG "C ),Temperature-AVG(" DEG
            "C ),Ambient Temperature(" DEG "C )\r\n";

    // The samples are copied here: the history goes on growing while the file is written.
    std::vector<float> rows =
        history_rows(h, first, {data_channel_index(values.channel), waveform::kAmbient});
    const double mean = figures.mean;
    // The lambda owns its head, rows and clock; it is mutable because the clock steps.
    return export_.start(std::move(path), [head = std::move(head), rows = std::move(rows), mean,
                                           clock = SampleClock(analysis_start), first](
                                              SideFile& file, ExportProgress& progress) mutable {
        return write_lines(file, progress, head, static_cast<long>(rows.size() / 2),
                           [&](long i, std::string& out) {
                               // Two floats a row, object then ambient; the time stamp is i*0.5 s
                               // and the third column is the deviation from the analysis mean.
                               const float* r = &rows[2 * i];
                               // The clock gets the record's index in the history, first + i, so
                               // its steps follow the record's parity, not the line's.
                               out += clock.next(static_cast<int>(first + i));
                               out += format_text("%6.2f,%8.4f,%8.5f,%8.4f\r\n", i * 0.5, r[0],
                                                  r[0] - mean, r[1]);
                           });
    });
}

bool StabilityActions::start_export_raw() {
    if (export_.busy()) return false;
    calculate();
    const WaveformHistory& h = waveform_.history();
    const std::array<std::string, 13> names = waveform_.data_channel_names();
    // Every record is exported, unlike the analysis export, which starts at figures.first.
    const int n = h.count();
    const std::tm start = local_time(h.start_time());
    std::string path =
        format_text("%sInfo_Waveform_%dMins_start%02dD %02dH %02dM %02dS.CSV", log_folder_.c_str(),
                    n / 120, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
    const ControlParameters parameters = read_control_parameters(link_);

    std::string head = "Data Logging start from " + calendar_text(h.start_time()) + "\n";
    head += format_text("Total Duration %s  Total %-d data sets\r\n", seconds_to_text(n / 2), n);
    // Every channel's parameters, then the source names numbered from Data 7 on.
    for (int c = 0; c < reg::kChannels; ++c)
        head += parameter_line(
            "%s Kp=%-8.3f  Ti=%-8.3f Td=%-8.3f Bkt=%-8.3f Vdt=%-8.3f Control interval=%dmS\r\n",
            names[c], parameters.channel[c], parameters.interval_ms);
    for (int s = 0; s < waveform::kSelectors; ++s)
        head += format_text("Data %d: %s \r\n", s + 7, names[reg::kChannels + s].c_str());
    // The ambient line uses the figures calculate just made for the chosen channel and period, not
    // the whole history.
    head += ambient_line(figures);
    head += "Time,CH 1,CH 2,CH 3,CH 4,CH 5,CH 6";
    for (int s = 0; s < waveform::kSelectors; ++s)
        head += format_text(",%10s", names[reg::kChannels + s].c_str());
    head += ",Ambient\r\n";

    // Every data channel, then the ambient temperature.
    std::vector<int> indexes;
    for (int c = 0; c < kDataChannels; ++c) indexes.push_back(data_channel_index(c));
    indexes.push_back(waveform::kAmbient);
    std::vector<float> rows = history_rows(h, 0, indexes);
    return export_.start(std::move(path), [head = std::move(head), rows = std::move(rows),
                                           clock = SampleClock(h.start_time())](
                                              SideFile& file, ExportProgress& progress) mutable {
        constexpr int kRow = kDataChannels + 1;
        return write_lines(file, progress, head, static_cast<long>(rows.size() / kRow),
                           [&](long i, std::string& out) {
                               const float* r = &rows[kRow * i];
                               out += clock.next(static_cast<int>(i));
                               // Each data value goes through this buffer with a trailing comma;
                               // the ambient ends the line instead.
                               char value[32];
                               for (int c = 0; c < kDataChannels; ++c) {
                                   std::snprintf(value, sizeof value, "%8.4f,", r[c]);
                                   out += value;
                               }
                               std::snprintf(value, sizeof value, "%8.4f \r\n", r[kDataChannels]);
                               out += value;
                           });
    });
}

}  // namespace kqr
