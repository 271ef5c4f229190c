#pragma once

// The Wave form page's values and operations: sampling, the history, block
// statistics and the waveform CSV files, with the log writer they use.

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/models/stability.h"
#include "utility/operations/logging/log_writer.h"
#include "utility/operations/ui_services.h"

namespace kqr {

class Link;
struct ChartModel;

namespace waveform {
constexpr int kRecordValues = 28;
constexpr int kHistoryCapacity = 520001;
constexpr int kMaxSamples = 520000;
constexpr int kDropSamples = 600;
constexpr int kBlockSamples = 120;
constexpr int kBlockCapacity = 2000;
constexpr int kLoggedColumns = 27;
constexpr int kSources = 96;
constexpr int kSelectors = 7;
constexpr int kTraces = 12;
constexpr int kTickMs = 500;
constexpr int kFailureLimit = 10;  // the 11th failed sample in a row stops the timer

// Record layout.
constexpr int kVoltage = 0;  // 6 channels
constexpr int kCurrent = 6;
constexpr int kTemperature = 12;
constexpr int kTotalPower = 18;
constexpr int kGroupSetPoint = 19;
constexpr int kSource = 20;  // 7 selected sources
constexpr int kAmbient = 27;

// Source entries with a rule of their own.
constexpr int kGroupOffsetSource = 2;
constexpr int kAmbientSource = 28;

// Record index of each CSV column after the time, in file order.
constexpr std::array<int, kLoggedColumns> kLoggedIndex = {12, 13, 14, 15, 16, 17, 20, 21, 22,
                                                          23, 24, 25, 26, 27, 0,  1,  2,  3,
                                                          4,  5,  6,  7,  8,  9,  10, 11, 18};
}  // namespace waveform

// Name of plot source entry 0..95 ("Group_Setpoint" .. "Tprofile_16").
std::string plot_source_name(int entry);
// The float register pair an entry is read from; none for "T_Ambient".
std::optional<reg::Address> plot_source_address(int entry);

// "Time,CH 1,...,Total Power" CR LF with the seven source names.
std::string waveform_header(const std::array<std::string, waveform::kSelectors>& sources);
// "%02d:%02d:%02d," of a local time.
std::string line_start(const std::tm& local);
// The line start, the 27 logged values of a record each "%8.4f,", CR LF.
std::string waveform_line(const std::string& start, const float* record);
// The summary file's pair of band lines for one block.
std::string band_lines(const std::string& start,
                       const std::array<BlockBand, waveform::kLoggedColumns>& bands);
// "<folder>Waveform_%02dD %02dH %02dM %02dS.CSV" and "<folder>Summary_Waveform_..." of the start.
std::string waveform_file_name(const std::string& folder, const std::tm& start);
std::string summary_file_name(const std::string& folder, const std::tm& start);

// Up to 520001 records of 28 floats in a ring, with the clock bookkeeping of
// the log. The memory is reserved once and only touched as samples arrive.
class WaveformHistory {
  public:
    WaveformHistory();

    int count() const { return count_; }
    // Record i, 0 being the oldest kept.
    const float* record(int i) const;
    float* record(int i);
    // Samples taken since the start, the dropped ones included: column
    // boundaries of the chart stay put when the oldest samples go.
    long total() const { return dropped_ + count_; }
    long dropped() const { return dropped_; }
    SampleColumn column(int index) const;

    std::time_t start_time() const { return start_time_; }
    std::time_t latest_time() const { return latest_time_; }
    long elapsed() const { return elapsed_; }

    void clear(std::time_t start);
    void set_start_time(std::time_t start) { start_time_ = start; }
    // At the limit the 600 oldest samples go (start +300 s, elapsed -300);
    // true when that happened.
    bool make_room();
    // Appends a record taken at time; the elapsed counter steps when the second changed.
    void append(const float* values, std::time_t time);

  private:
    std::unique_ptr<float[]> records_;
    int start_ = 0;
    int count_ = 0;
    long dropped_ = 0;
    std::time_t start_time_ = 0;
    std::time_t latest_time_ = 0;
    long elapsed_ = 0;
};

// The Wave form page's values ("field values").
struct WaveformValues {
    // "Tpoint CH1", "T_Heatsink_1", "T_tec CH1", "T_Object CH1", "A1", "Group_AVG",
    // "Group_uniformity".
    std::array<int, waveform::kSelectors> sources = {36, 10, 29, 16, 54, 1, 3};
    // Bits 0..5 "TEC_CH1".."TEC_CH6", 6..11 the check boxes of sources 1..6.
    std::array<bool, waveform::kTraces> traces = {true};
    int view_window = 0;  // "6 Minutes"
    bool auto_scale = true;
    double max = 100;
    double min = 0;
    bool auto_logging = true;
    bool running = false;  // the 500 ms sampling timer
    bool frozen = true;    // the display; caption "Start" while frozen, else "Pause"
    std::string status_text;
    std::string value_text;  // source 7, "%8.4f"
    std::string waveform_path;
    std::string summary_path;
};

// The Wave form page's operations: sampling, history, block statistics and
// the CSV files. They need no widgets; kqr_tool log runs them as they are.
class WaveformActions {
  public:
    WaveformActions(Link& link, UiServices& ui, Clock& clock,
                    std::function<std::string()> log_folder,
                    std::size_t writer_bound = LogWriter::kDefaultBound);
    ~WaveformActions();

    WaveformValues values;

    // "Start"/"Pause", "Stop", "Restart".
    void start_pause();
    void stop();
    void restart();
    // The 500 ms timer: one sample, a second one to catch up, the status texts.
    void tick();
    // One sample; false when it was abandoned.
    bool take_sample();
    // A source selector changed: new header, written before the next sample.
    void sources_changed();
    // Page first shown: the ambient sensor setting (30:16).
    void read_ambient_sensor();
    // Ends the block now and hands its text to the writer (Stop, closing, the
    // end of an unattended run).
    void finish_block();
    // Files at a fixed path instead of the log folder's time-stamped names;
    // the summary goes beside it as "Summary_<name>".
    void set_output(const std::string& waveform_path);

    const WaveformHistory& history() const { return *history_; }
    WaveformHistory& history() { return *history_; }
    LogWriter& writer() { return writer_; }
    int failures() const { return failures_; }
    std::array<std::string, 13> data_channel_names() const;
    std::string source_name(int selector) const {
        return plot_source_name(values.sources[selector]);
    }
    // Set when the chart must be recomputed whole (a new log began).
    bool take_history_reset();
    // What the user must be told (files that cannot be written, sampling
    // that stopped), oldest first; the page shows them outside the sampling step.
    std::vector<std::string> take_warnings();

    // Wall-clock time: the clock's milliseconds after an origin taken at
    // construction, so tests and the simulator's clock agree with the files.
    std::time_t now();
    void set_wall_origin(std::time_t origin);

  private:
    void begin_files();
    void end_block();
    void read_live();
    void read_sources(float* record);
    void show_status();

    Link& link_;
    UiServices& ui_;
    Clock& clock_;
    std::function<std::string()> log_folder_;
    std::unique_ptr<WaveformHistory> history_;
    LogWriter writer_;

    std::time_t wall_origin_ = 0;
    std::uint64_t clock_origin_ = 0;
    std::string fixed_output_;
    int ambient_sensor_ = 7;
    std::array<float, reg::kLiveBlockCount / 2> live_{};
    float ambient_ = 0;
    std::array<float, waveform::kRecordValues> last_{};
    int failures_ = 0;
    bool history_reset_ = false;
    std::vector<std::string> warnings_;

    std::string header_;
    bool header_pending_ = false;
    std::string text_;  // CSV lines of the block
    std::string latest_start_;
    std::vector<float> block_;  // 27 series of kBlockCapacity + 1
    int block_count_ = 0;
};

}  // namespace kqr
