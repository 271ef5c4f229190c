/*
 * Samples a controller over the link on a page timer, keeps the samples in a ring-buffer history,
 * logs them to CSV files through a background writer thread and draws them as a per-column min/max
 * chart. The timer drives Cmenu2::tick, which calls WaveformActions::tick; take_sample reads live
 * values and the selected sources, appends a record to WaveformHistory and buffers a CSV line, and
 * every kBlockSamples samples end_block hands the buffered text and a lower/upper summary to
 * LogWriter. WaveformChart::update then reads the same history to rebuild only the chart columns
 * that changed. The widgets and the actions share one WaveformValues: take_values copies widget
 * state into it and show_values copies it back.
 */
#include "utility/pages/waveform_page.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/app/color_static_ctrl.h"
#include "utility/app/shell.h"
#include "utility/pages/fields.h"
#include "utility/pages/operation_page.h"
#include "utility/pages/settings_block.h"
#include "utility/pages/stability_dialog.h"

namespace kqr {

using namespace waveform;

// Pure rules ------------------------------------------------------------------

std::string plot_source_name(int e) {
    // Indices 0 to 3 are the group sources; every later range maps e to a 1-based channel or
    // sensor number, so e = 12 gives "T_Heatsink_3".
    static constexpr const char* kGroup[] = {"Group_Setpoint", "Group_AVG", "Group_offset",
                                             "Group_uniformity"};
    if (e < 4) return kGroup[e];
    if (e < 10) return format_text("Setpoint CH%d", e - 3);
    if (e < 16) return format_text("T_Heatsink_%d", e - 9);
    if (e < 22) return format_text("T_Object CH%d", e - 15);
    if (e < 28) return format_text("Tswing %d(S)", e - 21);
    // Checked between the swing range and the T_tec range, so it must keep this place among the
    // range tests for both functions below to agree.
    if (e == kAmbientSource) return "T_Ambient";
    if (e < 35) return format_text("T_tec CH%d", e - 28);
    if (e == 35) return "ADC_Temp";
    if (e < 42) return format_text("Tpoint CH%d", e - 35);
    if (e < 48) return format_text("Ramp CH%d", e - 41);
    if (e < 54) return format_text("TEC_SP%d", e - 47);
    // e from 54 to 61 names sensor codes 0 to 7; 62 and 63 name kSensorCodeTAdc and the code after
    // it; 64 to 79 name the digital sensors from kSensorCodeFirstDigital on.
    if (e < 62) return sensor_name(e - 54);
    if (e < 64) return sensor_name(reg::kSensorCodeTAdc + e - 62);
    if (e < 80) return sensor_name(reg::kSensorCodeFirstDigital + e - 64);
    // Every e above 79 is a profile, numbered from 1: e = 80 gives "Tprofile_1".
    return format_text("Tprofile_%d", e - 79);
}

// Uses the same index ranges as plot_source_name but with 0-based channels: e = 4 is "Setpoint
// CH1" and reads channel segment kSegChannelAnalysis + 0.
std::optional<reg::Address> plot_source_address(int e) {
    auto channel = [](int n, std::uint8_t offset) {
        return reg::Address{static_cast<std::uint8_t>(reg::kSegChannelAnalysis + n), offset};
    };
    auto sensor = [](int code) {
        return reg::Address{reg::kSegSensorTemperatures, reg::sensor_temperature_offset(code)};
    };
    if (e == 0) return reg::kGroupSetPoint;
    // Group_offset has no register of its own: it reads the group average, and read_sources
    // subtracts the group set point from it.
    if (e == 1 || e == kGroupOffsetSource) return reg::kGroupAverage;
    if (e == 3) return reg::kGroupUniformity;
    if (e < 10) return channel(e - 4, reg::analysis::kSetPoint);
    if (e < 16) return channel(e - 10, reg::analysis::kHeatSink);
    if (e < 22) return channel(e - 16, reg::analysis::kObject);
    if (e < 28) return channel(e - 22, reg::analysis::kSwingTime);
    // Ambient has no fixed address, as its sensor is chosen on the controller; read_sources copies
    // record[kAmbient] for it instead of dereferencing this result.
    if (e == kAmbientSource) return std::nullopt;
    if (e < 35) return channel(e - 29, reg::analysis::kTecTemperature);
    if (e == 35) return reg::kAdcTemperature;
    if (e < 42) return channel(e - 36, reg::analysis::kTargetPoint);
    if (e < 48) return channel(e - 42, reg::analysis::kRamp);
    if (e < 54) return channel(e - 48, reg::analysis::kTecSetPoint);
    if (e < 62) return sensor(e - 54);
    if (e < 64) return sensor(reg::kSensorCodeTAdc + e - 62);
    if (e < 80) return sensor(reg::kSensorCodeFirstDigital + e - 64);
    // e = 80 asks for profile status record 1, matching "Tprofile_1".
    return reg::profile_status_record(e - 79);
}

// Column titles of both CSV files: six fixed channel columns, the seven selector names, then
// ambient, voltages, currents and total power. waveform_line writes one value per kLoggedIndex
// entry under these titles, so the two orders have to move together.
std::string waveform_header(const std::array<std::string, kSelectors>& s) {
    return format_text(
        "Time,CH 1,CH 2,CH 3,CH 4,CH 5,CH 6,%s,%s,%s,%s,%s,%s,%s,Ambient,V(1),V(2),V(3),V(4),V(5),"
        "V(6),I(1),I(2),I(3),I(4),I(5),I(6),Total Power\r\n",
        s[0].c_str(), s[1].c_str(), s[2].c_str(), s[3].c_str(), s[4].c_str(), s[5].c_str(),
        s[6].c_str());
}

// Time prefix of each CSV line, e.g. "09:05:07,"; the date is in the file name instead.
std::string line_start(const std::tm& t) {
    return format_text("%02d:%02d:%02d,", t.tm_hour, t.tm_min, t.tm_sec);
}

// Each value is "%8.4f," so 25.5 becomes " 25.5000,"; every line ends in a comma before the CRLF,
// as the header's column count expects one value per title after Time.
std::string waveform_line(const std::string& start, const float* record) {
    std::string line = start;
    char value[64];
    for (int index : kLoggedIndex) {
        std::snprintf(value, sizeof value, "%8.4f,", record[index]);
        line += value;
    }
    return line + "\r\n";
}

// Two lines with the same time stamp: first every column's lower bound, then every upper bound, so
// the summary file holds one band per block.
std::string band_lines(const std::string& start,
                       const std::array<BlockBand, kLoggedColumns>& bands) {
    std::string lines = start;
    char value[64];
    for (const BlockBand& b : bands) {
        std::snprintf(value, sizeof value, "%8.4f,", b.lower);
        lines += value;
    }
    lines += "\r\n" + start;
    for (const BlockBand& b : bands) {
        std::snprintf(value, sizeof value, "%8.4f,", b.upper);
        lines += value;
    }
    return lines + "\r\n";
}

// The folder is prepended as given, so it has to end with a separator: "logs/" on day 3 at
// 14:05:09 gives "logs/Waveform_03D 14H 05M 09S.CSV".
std::string waveform_file_name(const std::string& folder, const std::tm& t) {
    return format_text("%sWaveform_%02dD %02dH %02dM %02dS.CSV", folder.c_str(), t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec);
}

std::string summary_file_name(const std::string& folder, const std::tm& t) {
    return format_text("%sSummary_Waveform_%02dD %02dH %02dM %02dS.CSV", folder.c_str(), t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec);
}

// localtime_r is the POSIX reentrant form; if it fails, the zeroed tm is returned.
std::tm local_time(std::time_t time) {
    std::tm t{};
    localtime_r(&time, &t);
    return t;
}

// ctime_r needs at least 26 bytes and ends its text with a newline, which is trimmed so the date
// can be followed by more status text.
std::string calendar_text(std::time_t time) {
    char text[64] = "";
    ctime_r(&time, text);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// History ---------------------------------------------------------------------

WaveformHistory::WaveformHistory()
    : records_(new float[static_cast<std::size_t>(kHistoryCapacity) * kRecordValues]) {}

// Logical index i is counted from the oldest kept record; with a capacity of 10 and start_ 8, i =
// 3 lands in slot 1.
const float* WaveformHistory::record(int i) const {
    return records_.get() +
           static_cast<std::size_t>((start_ + i) % kHistoryCapacity) * kRecordValues;
}

float* WaveformHistory::record(int i) {
    return records_.get() +
           static_cast<std::size_t>((start_ + i) % kHistoryCapacity) * kRecordValues;
}

// A view over one value index across all records, given the raw buffer, record stride, capacity
// and start so it can follow the same wrap as record().
SampleColumn WaveformHistory::column(int index) const {
    return {records_.get(), kRecordValues, kHistoryCapacity, start_, index};
}

void WaveformHistory::clear(std::time_t start) {
    start_ = 0;
    count_ = 0;
    dropped_ = 0;
    start_time_ = start;
    latest_time_ = start;
    elapsed_ = 0;
}

// Runs before each append so count_ never passes kMaxSamples; the oldest kDropSamples records go
// at once, and the start time moves by half that many seconds, matching the two samples per second
// that tick aims for.
bool WaveformHistory::make_room() {
    if (count_ + 1 <= kMaxSamples) return false;
    start_ = (start_ + kDropSamples) % kHistoryCapacity;
    count_ -= kDropSamples;
    dropped_ += kDropSamples;
    start_time_ += kDropSamples / 2;
    elapsed_ -= kDropSamples / 2;
    return true;
}

// elapsed_ counts changes of the seconds stamp after the first sample, one per change however long
// the gap: times 100, 100, 101, 103 give 2.
void WaveformHistory::append(const float* values, std::time_t time) {
    if (count_ > 0 && time != latest_time_) ++elapsed_;
    latest_time_ = time;
    std::memcpy(record(count_), values, sizeof(float) * kRecordValues);
    ++count_;
}

// Log writer ------------------------------------------------------------------

namespace {

// strerror has no text for 0, which write can meet when a failing call left errno unset.
std::string reason_text(int error) {
    return error == 0 ? "unknown error" : std::strerror(error);
}

// EDQUOT is not defined on every platform, so the quota case is only tested where it exists.
bool disk_full(int error) {
    return error == ENOSPC
#ifdef EDQUOT
           || error == EDQUOT
#endif
        ;
}

}  // namespace

// The worker starts last, in the body, after bound_ and the other members it uses are built.
LogWriter::LogWriter(std::size_t bound_per_file) : bound_(bound_per_file) {
    thread_ = std::thread([this] { run(); });
}

// run leaves its loop only once the queue is empty, so jobs queued before destruction are still
// tried once before the join returns.
LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Queued in order with appends; when the worker takes it, it replaces whatever text was still
// waiting for the path and makes the next write truncate the file.
void LogWriter::create(const std::string& path, std::string text) {
    {
        std::lock_guard lock(mutex_);
        pending_ += text.size();
        jobs_.push_back({path, std::move(text), true});
    }
    wake_.notify_all();
}

// Empty appends are skipped so they never wake the worker or create a target.
void LogWriter::append(const std::string& path, std::string text) {
    if (text.empty()) return;
    {
        std::lock_guard lock(mutex_);
        pending_ += text.size();
        jobs_.push_back({path, std::move(text), false});
    }
    wake_.notify_all();
}

// Waits until the worker has taken every job and finished its pass; run signals idle_ only when
// the queue is empty.
void LogWriter::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

std::vector<std::string> LogWriter::take_problems() {
    std::lock_guard lock(mutex_);
    return std::exchange(problems_, {});
}

std::size_t LogWriter::pending_bytes() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

// The whole queue is taken under the lock and written without it, so create and append never wait
// on disk I/O; targets_ is only touched on this thread.
void LogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        // With stop_ set and jobs still queued, the loop runs one more pass before it gets here.
        if (jobs_.empty()) break;  // stopping, and everything was tried
        std::deque<Job> jobs = std::exchange(jobs_, {});
        busy_ = true;
        lock.unlock();

        std::vector<std::string> problems;
        for (Job& job : jobs) take(job);
        // Every target with text left is tried again: a file that came back
        // (a share remounted, space freed) gets its backlog in one go.
        std::size_t left = 0;
        // Each target is written, then trimmed to the bound, and dropped from the map only when
        // nothing is left for it.
        for (auto it = targets_.begin(); it != targets_.end();) {
            write(it->first, it->second, problems);
            bound(it->first, it->second, problems);
            left += it->second.text.size();
            it = it->second.text.empty() ? targets_.erase(it) : std::next(it);
        }

        lock.lock();
        busy_ = false;
        // pending_ becomes the text still unwritten plus whatever was queued during the pass.
        for (const Job& job : jobs_) left += job.text.size();
        pending_ = left;
        for (std::string& p : problems) problems_.push_back(std::move(p));
        // If new jobs came in during the pass, idle_ waits for the pass that handles them.
        if (jobs_.empty()) idle_.notify_all();
    }
}

// Creates a Target on first use of a path; a create job discards any unwritten backlog for the
// path, since the file is being started afresh.
void LogWriter::take(Job& job) {
    Target& t = targets_[job.path];
    if (job.create) {
        t.text = std::move(job.text);
        t.truncate = true;
    } else {
        t.text += job.text;
    }
}

void LogWriter::write(const std::string& path, Target& t, std::vector<std::string>& problems) {
    if (t.text.empty()) return;
    // Cleared so a fopen failure that sets no errno is still seen, and turned into EIO below.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), t.truncate ? "wb" : "ab");
    int error = errno;
    long before = 0;
    if (file) {
        // In append mode the position is not defined until the first write, so the seek gives the
        // size to roll back to.
        std::fseek(file, 0, SEEK_END);
        before = std::ftell(file);
        // errno may be set even by a successful fopen; only failures of the calls below count.
        error = 0;
        if (std::fwrite(t.text.data(), 1, t.text.size(), file) != t.text.size()) error = errno;
        if (std::fflush(file) != 0 && error == 0) error = errno;
        if (std::fclose(file) != 0 && error == 0) error = errno;
        if (error != 0) {
            // No half line stays behind: the file goes back to where it was.
            std::error_code ignored;
            // For a truncating write before is 0, so the file is left empty and the whole text,
            // header included, stays for the next try.
            std::filesystem::resize_file(path, static_cast<std::uintmax_t>(std::max(0L, before)),
                                         ignored);
        }
    } else if (error == 0) {
        error = EIO;
    }
    // Success clears the flags, so a later failure or drop is reported again.
    if (error == 0) {
        t.text.clear();
        t.truncate = false;
        t.failing = false;
        t.dropping = false;
        return;
    }
    // Only the first failure of a streak adds a message; later passes keep retrying silently.
    if (t.failing) return;
    t.failing = true;
    if (disk_full(error))
        problems.push_back(format_text(
            "The disk is full: %s cannot grow. Logging goes on; the lines are kept in memory and "
            "written when there is space again.",
            path.c_str()));
    else
        problems.push_back(format_text(
            "Can't write the log file %s (%s). Logging goes on; the lines are kept in memory and "
            "written when the file can be written again.",
            path.c_str(), reason_text(error).c_str()));
}

// Keeps at most bound_ bytes and cuts at a line end: with bound_ 10 and 25 bytes, the search
// starts at index 14, and a newline at 17 removes 18 bytes and leaves 7. Without a newline there,
// all the text is dropped.
void LogWriter::bound(const std::string& path, Target& t, std::vector<std::string>& problems) {
    if (t.text.size() <= bound_) return;
    std::size_t cut = t.text.find('\n', t.text.size() - bound_ - 1);
    cut = cut == std::string::npos ? t.text.size() : cut + 1;
    t.text.erase(0, cut);
    if (t.dropping) return;
    t.dropping = true;
    problems.push_back(format_text(
        "%s could not be written for too long: the oldest lines waiting for it are being dropped. "
        "The samples are still in the page's history.",
        path.c_str()));
}

// Operations ------------------------------------------------------------------

WaveformActions::WaveformActions(Link& link, UiServices& ui, Clock& clock,
                                 std::function<std::string()> log_folder, std::size_t writer_bound)
    : link_(link),
      ui_(ui),
      clock_(clock),
      log_folder_(std::move(log_folder)),
      history_(std::make_unique<WaveformHistory>()),
      writer_(writer_bound),
      wall_origin_(std::time(nullptr)),
      clock_origin_(clock.now_ms()),
      block_(static_cast<std::size_t>(kLoggedColumns) * (kBlockCapacity + 1)) {
    // The history starts at construction time, and sources_changed builds the header from the
    // initial selectors.
    history_->clear(wall_origin_);
    sources_changed();
    // begin_files writes the header with the create jobs, so nothing is pending until the
    // selectors change.
    header_pending_ = false;
}

// Hands the last partial block to the writer; writer_ is destroyed after this body and drains it
// before its thread ends.
WaveformActions::~WaveformActions() {
    finish_block();
}

// Whole seconds of the monotonic clock added to a wall-clock origin, so wall-clock jumps don't
// move sample times: origin 1000 and 2500 ms elapsed give 1002.
std::time_t WaveformActions::now() {
    return wall_origin_ + static_cast<std::time_t>((clock_.now_ms() - clock_origin_) / 1000);
}

// Re-anchors both origins together, so now() returns origin at this instant.
void WaveformActions::set_wall_origin(std::time_t origin) {
    wall_origin_ = origin;
    clock_origin_ = clock_.now_ms();
}

// A non-empty path replaces the folder-and-time naming in begin_files.
void WaveformActions::set_output(const std::string& waveform_path) {
    fixed_output_ = waveform_path;
}

// The first reg::kChannels entries are channel temperatures, the next kSelectors the selected
// source names.
std::array<std::string, 13> WaveformActions::data_channel_names() const {
    std::array<std::string, 13> names;
    for (int c = 0; c < reg::kChannels; ++c) names[c] = format_text("CH %d_T", c + 1);
    for (int s = 0; s < kSelectors; ++s) names[reg::kChannels + s] = source_name(s);
    return names;
}

// Writer problems come first, then the page's own warnings; both lists are emptied.
std::vector<std::string> WaveformActions::take_warnings() {
    std::vector<std::string> all = writer_.take_problems();
    all.insert(all.end(), warnings_.begin(), warnings_.end());
    warnings_.clear();
    return all;
}

// One-shot: the next redraw rebuilds every chart column and the flag resets.
bool WaveformActions::take_history_reset() {
    return std::exchange(history_reset_, false);
}

// Toggles between paused and sampling; resuming with an empty history asks for a full redraw.
// Either way the timer is meant to run.
void WaveformActions::start_pause() {
    if (values.frozen) {
        values.frozen = false;
        if (history_->count() == 0) history_reset_ = true;
    } else {
        values.frozen = true;
    }
    values.running = true;
}

// Clears running, which makes the page stop its timer, and flushes the partial block so the files
// have every sample.
void WaveformActions::stop() {
    values.running = false;
    values.frozen = true;
    finish_block();
}

// Asks only when there is data to lose. The next answered sample finds the history empty and
// begin_files opens new files.
void WaveformActions::restart() {
    if (history_->count() > 0 &&
        !ui_.ask_ok_cancel("After Restart, all old data will be purged.", "Info"))
        return;
    finish_block();  // the old files keep their last minute
    history_->clear(now());
    values.frozen = false;
    values.running = true;
    history_reset_ = true;
}

// The new header is written into both files at the next sample, so a file can hold several
// headers, each over the lines it names.
void WaveformActions::sources_changed() {
    std::array<std::string, kSelectors> names;
    for (int s = 0; s < kSelectors; ++s) names[s] = source_name(s);
    header_ = waveform_header(names);
    header_pending_ = true;
}

// A nonzero return is success, as in read_live; the code is masked with kSensorCodeCount - 1
// before it is used as a sensor code.
void WaveformActions::read_ambient_sensor() {
    std::uint16_t code = 0;
    if (link_.modbus_read(link_.active_node(), reg::kSegSystem, reg::sys::kAmbientSensor, 1,
                          &code) != 0)
        ambient_sensor_ = code & (reg::kSensorCodeCount - 1);
}

// Takes a second sample in the same tick when the history is behind two samples per elapsed
// second: with elapsed 10 and a count of 17 after the first sample, 18 < 20 and one more is taken.
void WaveformActions::tick() {
    if (!take_sample()) return;
    if (history_->count() + 1 < 2 * history_->elapsed()) take_sample();
    show_status();
}

// The value shown is the seventh selector of the newest record, the one the source_7_value label
// sits by.
void WaveformActions::show_status() {
    values.status_text = calendar_text(history_->start_time()) +
                         "   Duration:" + seconds_to_text(history_->elapsed());
    if (history_->count() > 0)
        values.value_text =
            format_text("%8.4f", history_->record(history_->count() - 1)[kSource + 6]);
}

// Both files start at the same time stamp; with a fixed output "out/run.csv" the summary becomes
// "out/Summary_run.csv". The create jobs truncate, so an older file of the same name is
// overwritten.
void WaveformActions::begin_files() {
    const std::time_t start = now();
    history_->clear(start);
    history_reset_ = true;
    const std::tm t = local_time(start);
    if (fixed_output_.empty()) {
        const std::string folder = log_folder_ ? log_folder_() : std::string();
        values.waveform_path = waveform_file_name(folder, t);
        values.summary_path = summary_file_name(folder, t);
    } else {
        const std::filesystem::path out(fixed_output_);
        values.waveform_path = fixed_output_;
        values.summary_path = (out.parent_path() / ("Summary_" + out.filename().string())).string();
    }
    text_.clear();
    block_count_ = 0;
    sources_changed();
    writer_.create(values.waveform_path, header_);
    writer_.create(values.summary_path, header_);
    header_pending_ = false;
}

// The record starts as a copy of the last one, so values whose reads fail keep their previous
// value.
bool WaveformActions::take_sample() {
    read_live();
    std::array<float, kRecordValues> record = last_;
    for (int c = 0; c < reg::kChannels; ++c) {
        record[kVoltage + c] = live_[c];
        record[kCurrent + c] = live_[reg::kChannels + c];
        record[kTemperature + c] = live_[2 * reg::kChannels + c];
    }
    record[kTotalPower] = live_[reg::live::kPower / 2];
    record[kAmbient] = ambient_;

    // The group set point and the word after it are read straight into the record; a zero return
    // is a failed read and the sample is not taken.
    if (link_.modbus_read(link_.active_node(), reg::kGroupSetPoint.segment,
                          reg::kGroupSetPoint.offset, 2, &record[kGroupSetPoint]) == 0) {
        // failures_ counts to kFailureLimit, so the failure after that, kFailureLimit + 1 in a
        // row, stops the sampling.
        if (failures_ >= kFailureLimit) {
            values.running = false;
            values.frozen = true;
            warnings_.push_back(format_text(
                "The controller did not answer %d samples in a row: sampling stopped after %d "
                "samples. Press Start to go on.",
                kFailureLimit + 1, history_->count()));
        } else {
            ++failures_;
        }
        return false;
    }
    failures_ = 0;
    // The files begin with the first answered sample: a controller that is not
    // there leaves no empty files behind.
    if (history_->count() == 0) begin_files();
    // The header goes into the buffered waveform text and straight to the summary, ahead of this
    // sample's lines.
    if (header_pending_) {
        text_ += header_;
        writer_.append(values.summary_path, header_);
        header_pending_ = false;
    }
    // A full block is handed over before this sample is stored, so this sample opens the next
    // block.
    if (block_count_ >= kBlockSamples && block_count_ % kBlockSamples == 0) end_block();
    read_sources(record.data());

    const std::time_t time = now();
    latest_start_ = line_start(local_time(time));
    // block_ is column-major: column c starts at c * (kBlockCapacity + 1), and each sample fills
    // one slot per logged column for block_band.
    for (int c = 0; c < kLoggedColumns; ++c)
        block_[static_cast<std::size_t>(c) * (kBlockCapacity + 1) + block_count_] =
            record[kLoggedIndex[c]];
    text_ += waveform_line(latest_start_, record.data());

    // Room is made before appending so the history never holds more than kMaxSamples records.
    history_->make_room();
    history_->append(record.data(), time);
    last_ = record;
    // Capped so the next write still falls inside each column's slots.
    block_count_ = std::min(block_count_ + 1, kBlockCapacity);
    return true;
}

// Each float comes from two words, so live_[i] is read from word 2 * i; take_sample uses
// reg::live::kPower / 2 to turn a word offset into a float index.
void WaveformActions::read_live() {
    // A read that fails leaves the last values, as the dashboard keeps showing them.
    std::uint16_t words[reg::kLiveBlockCount];
    if (link_.modbus_read(link_.active_node(), reg::kLiveBlock.segment, reg::kLiveBlock.offset,
                          reg::kLiveBlockCount, words) != 0)
        for (std::size_t i = 0; i < live_.size(); ++i)
            live_[i] = block_float(words, static_cast<int>(2 * i));
    float ambient = 0;
    if (link_.modbus_read(link_.active_node(), reg::kSegSensorTemperatures,
                          reg::sensor_temperature_offset(ambient_sensor_), 2, &ambient) != 0)
        ambient_ = ambient;
}

// Each selector fills record[kSource + s] from the source chosen in values.sources[s].
void WaveformActions::read_sources(float* record) {
    for (int s = 0; s < kSelectors; ++s) {
        const int e = values.sources[s];
        float& value = record[kSource + s];
        if (e == kAmbientSource) {
            value = record[kAmbient];
            continue;
        }
        // Failed reads are not reported: the source keeps its last logged value,
        // which for "Group_offset" is already an offset. The read goes to a
        // scratch float so a failed one cannot touch the kept value.
        const reg::Address a = *plot_source_address(e);
        float read = 0;
        if (link_.modbus_read(link_.active_node(), a.segment, a.offset, 2, &read) == 0) continue;
        // Group_offset is average minus set point: an average of 25.3 with a set point of 25.0
        // logs 0.3.
        value = e == kGroupOffsetSource ? read - record[kGroupSetPoint] : read;
    }
}

// With Auto_Logging off, the block's text and bands are discarded; the samples stay in the
// history.
void WaveformActions::end_block() {
    if (block_count_ == 0 && text_.empty()) return;
    if (values.auto_logging) {
        writer_.append(values.waveform_path, std::move(text_));
        if (block_count_ > 0) {
            std::array<BlockBand, kLoggedColumns> bands;
            for (int c = 0; c < kLoggedColumns; ++c)
                bands[c] = block_band(&block_[static_cast<std::size_t>(c) * (kBlockCapacity + 1)],
                                      block_count_);
            // One lower/upper pair per block, stamped with the time of its latest sample.
            writer_.append(values.summary_path, band_lines(latest_start_, bands));
        }
    }
    text_.clear();
    block_count_ = 0;
}

// An empty history means no files were begun, so there is nothing to hand over.
void WaveformActions::finish_block() {
    if (history_->count() > 0) end_block();
}

// Chart -----------------------------------------------------------------------

namespace {

// Band of each chart series and the record index it shows.
constexpr int kTemperatureSeries = 12;
// Series 0 to 11 are the temperature band (channel temperatures, then sources), 12 to 17 voltages,
// 18 to 23 currents, and series 24 is total power.
constexpr int kVoltageSeries = 12;
constexpr int kCurrentSeries = 18;
constexpr int kPowerSeries = 24;

// Maps a chart series to the record value it plots.
int series_index(int s) {
    if (s < reg::kChannels) return kTemperature + s;
    if (s < kTemperatureSeries) return kSource + s - reg::kChannels;
    if (s < kCurrentSeries) return kVoltage + s - kVoltageSeries;
    if (s < kPowerSeries) return kCurrent + s - kCurrentSeries;
    return kTotalPower;
}

// Band 0 holds temperatures and sources, 1 voltages, 2 currents, 3 power.
int series_band(int s) {
    return s < kVoltageSeries ? 0 : s < kCurrentSeries ? 1 : s < kPowerSeries ? 2 : 3;
}

// The series that a trace mask shows in a band.
bool series_visible(int s, std::uint16_t mask) {
    // Total power is always shown; temperature series use their own bit, voltage and current
    // series bit (s - kVoltageSeries) % reg::kChannels.
    if (s == kPowerSeries) return true;
    const int trace = s < kTemperatureSeries ? s : (s - kVoltageSeries) % reg::kChannels;
    return ((mask >> trace) & 1) != 0;
}

void widen(float& bottom, float& top, double step) {
    const double b = std::floor(bottom / step) * step;
    double t = std::ceil(top / step) * step;
    if (t <= b) t = b + step;  // a flat trace still gets a band to sit in
    bottom = static_cast<float>(b);
    top = static_cast<float>(t);
}

// Linear map from value to row, top value at band_top: with rows 10 to 110 and values 20 to 30, 25
// maps to row 60. An empty column (NaN) sits on the band's bottom row.
std::int16_t pixel(float value, int band_top, int band_bottom, float top_value,
                   float bottom_value) {
    if (!std::isfinite(value)) return static_cast<std::int16_t>(band_bottom);
    double span = static_cast<double>(top_value) - bottom_value;
    if (span == 0) span = 1;
    double y =
        band_bottom - (static_cast<double>(value) - bottom_value) * (band_bottom - band_top) / span;
    y = std::clamp(std::trunc(y), static_cast<double>(band_top), static_cast<double>(band_bottom));
    return static_cast<std::int16_t>(y);
}

}  // namespace

WaveformChart::WaveformChart() = default;

// first_column_offset at kMaxColumns draws no column, and columns_ 0 makes the next update rebuild
// the cache.
void WaveformChart::initialise(ChartModel& model, int width, int height) {
    model.load_page_defaults(width, height);
    model.first_column_offset = ChartModel::kMaxColumns;
    model.grid_x.fill(0);
    columns_ = 0;
}

// Each column holds k samples, k set by the view window; the cache keeps a min/max per series and
// column, so only changed columns are scanned.
void WaveformChart::update(const WaveformHistory& history, const WaveformValues& values,
                           ChartModel& model, bool full) {
    const int columns =
        std::clamp(model.plot_right - model.plot_left + 1, 1, ChartModel::kMaxColumns);
    const int k = kPeriodSamplesPerColumn[values.view_window];
    if (full || columns != columns_ || k != per_column_) {
        columns_ = columns;
        per_column_ = k;
        cache_.assign(static_cast<std::size_t>(kSeries) * columns, Range{NAN, NAN});
        newest_group_ = -1;
    }
    // Bit t of the mask is trace t's check box.
    std::uint16_t mask = 0;
    for (int t = 0; t < kTraces; ++t)
        if (values.traces[t]) mask |= static_cast<std::uint16_t>(1u << t);
    model.trace_mask = mask;
    if (history.count() == 0) {
        first_column_ = columns_;
        model.first_column_offset = ChartModel::kMaxColumns;
        return;
    }

    // Absolute index of the group holding the newest sample: 250 samples in total with k 12 give
    // group 20.
    const long newest = (history.total() - 1) / k;
    const long dropped = history.dropped();
    int from = 0;
    // When the newest group moved forward by less than the width and nothing was put back, the
    // rows shift left and only the old newest column and the new ones are scanned: with 721
    // columns and a shift of 1, scanning starts at 719.
    if (newest_group_ >= 0 && newest >= newest_group_ && newest - newest_group_ < columns_ &&
        dropped >= dropped_) {
        const int shift = static_cast<int>(newest - newest_group_);
        for (int s = 0; s < kSeries && shift > 0; ++s) {
            Range* row = &cache_[static_cast<std::size_t>(s) * columns_];
            std::copy(row + shift, row + columns_, row);
        }
        from = columns_ - 1 - shift;  // the old newest column may have grown
    }
    newest_group_ = newest;
    rescan(history, from, columns_);
    // Samples dropped since the last update emptied the oldest columns; only those, up to where
    // the scan above began, are scanned again.
    if (from > 0 && dropped > dropped_) {
        // The oldest samples went: only the columns that held them change.
        const int first = static_cast<int>(columns_ - 1 - (newest - dropped_ / k));
        const int last = static_cast<int>(columns_ - 1 - (newest - (dropped - 1) / k));
        rescan(history, first, std::min(last + 1, from));
    }
    dropped_ = dropped;
    // Columns left of the oldest kept group have no data and are not drawn.
    const long oldest = dropped / k;
    first_column_ = static_cast<int>(std::max(0L, columns_ - 1 - (newest - oldest)));
    model.first_column_offset = first_column_;

    scale(values, model);
    to_pixels(model);
    time_grid(history, model);
}

// Column c shows the group newest_group_ - (columns_ - 1 - c); its sample range is clipped to the
// samples still kept, and a column with none gets NaN.
void WaveformChart::rescan(const WaveformHistory& history, int from_column, int end_column) {
    const long dropped = history.dropped();
    const long total = history.total();
    for (int c = std::max(0, from_column); c < end_column; ++c) {
        const long group = newest_group_ - (columns_ - 1 - c);
        const long first = std::max(group * per_column_, dropped);
        const long end = std::min((group + 1) * per_column_, total);
        std::array<Range, kSeries> r;
        r.fill(Range{INFINITY, -INFINITY});
        for (long a = first; a < end; ++a) {
            // Absolute sample indices minus the dropped count give the history's logical index.
            const float* record = history.record(static_cast<int>(a - dropped));
            for (int s = 0; s < kSeries; ++s) {
                const float v = record[series_index(s)];
                if (v < r[s].lo) r[s].lo = v;
                if (v > r[s].hi) r[s].hi = v;
            }
        }
        for (int s = 0; s < kSeries; ++s)
            cache_[static_cast<std::size_t>(s) * columns_ + c] =
                r[s].lo <= r[s].hi ? r[s] : Range{NAN, NAN};
    }
}

// Only visible series and drawn columns set a band's range; NaN columns drop out because every
// comparison with NaN is false.
void WaveformChart::scale(const WaveformValues& values, ChartModel& model) const {
    std::array<float, ChartModel::kBands> lo, hi;
    lo.fill(INFINITY);
    hi.fill(-INFINITY);
    for (int s = 0; s < kSeries; ++s) {
        if (!series_visible(s, model.trace_mask)) continue;
        const int b = series_band(s);
        const Range* row = &cache_[static_cast<std::size_t>(s) * columns_];
        for (int c = first_column_; c < columns_; ++c) {
            if (row[c].lo < lo[b]) lo[b] = row[c].lo;
            if (row[c].hi > hi[b]) hi[b] = row[c].hi;
        }
    }
    static constexpr double kSteps[] = {0.0005, 0.001, 0.01, 0.01};
    for (int b = 0; b < ChartModel::kBands; ++b) {
        // With Auto Scale off, the temperature band uses the Max and Min typed by the user,
        // without rounding.
        if (b == 0 && !values.auto_scale) {
            model.band_top_value[0] = static_cast<float>(values.max);
            model.band_bottom_value[0] = static_cast<float>(values.min);
            continue;
        }
        if (!(lo[b] <= hi[b])) continue;  // nothing shown in the band: scale kept
        // The power band's bottom is never below zero.
        if (b == 3) lo[b] = std::max(lo[b], 0.0f);
        widen(lo[b], hi[b], kSteps[b]);
        model.band_bottom_value[b] = lo[b];
        model.band_top_value[b] = hi[b];
    }
}

// Only columns from first_column_ on are converted; the rest are left as they were.
void WaveformChart::to_pixels(ChartModel& model) const {
    for (int s = 0; s < kSeries; ++s) {
        const int b = series_band(s);
        ChartModel::Columns& out = s < kTemperatureSeries ? model.temperature[s]
                                   : s < kCurrentSeries   ? model.voltage[s - kVoltageSeries]
                                   : s < kPowerSeries     ? model.current[s - kCurrentSeries]
                                                          : model.power;
        const Range* row = &cache_[static_cast<std::size_t>(s) * columns_];
        for (int c = first_column_; c < columns_; ++c) {
            out[c].lo = pixel(row[c].lo, model.band_top[b], model.band_bottom[b],
                              model.band_top_value[b], model.band_bottom_value[b]);
            out[c].hi = pixel(row[c].hi, model.band_top[b], model.band_bottom[b],
                              model.band_top_value[b], model.band_bottom_value[b]);
        }
    }
}

void WaveformChart::time_grid(const WaveformHistory& history, ChartModel& model) const {
    // 120 columns are k minutes; the newest column is the latest sample.
    const int k = per_column_;
    const std::tm latest = local_time(history.latest_time());
    const int minute = latest.tm_hour * 60 + latest.tm_min;
    const int back = minute % k;
    const long seconds_back = back * 60L + latest.tm_sec;
    const int x0 = model.plot_right - static_cast<int>(seconds_back * 2 / k);
    for (int j = 0; j < ChartModel::kGridLines; ++j) {
        const int x = x0 - 120 * j;
        // Wraps around midnight, so a line before 00:00 reads 23:xx.
        const int m = ((minute - back - j * k) % 1440 + 1440) % 1440;
        // The unit goes on the last line, or on the first line that falls left of the plot.
        const bool unit = j == ChartModel::kGridLines - 1 || x < model.plot_left;
        model.grid_x[j] = x;
        model.grid_label[j] = format_text(unit ? "%02d:%02d [hh:mm]" : "%02d:%02d", m / 60, m % 60);
    }
}

// Widgets ---------------------------------------------------------------------

namespace {

// The view window index selects kPeriodSamplesPerColumn in the chart, so this list follows that
// table's order.
constexpr const char* kViewWindows[kPeriodCount] = {"6 Minutes", "12 Minutes", "30 Minutes",
                                                    "1 Hour",    "8 Hours",    "24 Hours",
                                                    "48 Hours",  "72 Hours"};

QString number_text(double value) {
    return QString::fromStdString(field_number_text(value));
}

// A check box whose caption has its trace's colour, so it reads as the legend.
QCheckBox* trace_box(const QString& caption, const Rgb& colour) {
    auto* box = new QCheckBox(caption);
    box->setStyleSheet(
        QString("QCheckBox { color: rgb(%1,%2,%3); }").arg(colour.r).arg(colour.g).arg(colour.b));
    return box;
}

}  // namespace

// Without a clock given, the page's own clock_ drives the sampling times.
Cmenu2::Cmenu2(Shell& shell, QWidget* parent, Clock* clock)
    : Page(shell, parent),
      actions_(std::make_unique<WaveformActions>(shell.link(), shell.ui(), clock ? *clock : clock_,
                                                 [&shell] { return shell.log_folder(); })) {
    build();
    show_values();
}

Cmenu2::~Cmenu2() = default;

void Cmenu2::build() {
    auto* layout = new QVBoxLayout(this);
    chart_ = new CColorStaticCtrl;
    chart_->setObjectName("waveform_chart");
    chart_->setMinimumSize(820, 380);  // 721 columns; bands tall enough for their labels
    chart_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(chart_, 1);
    auto* row = new QHBoxLayout;
    row->addWidget(build_sources());
    row->addWidget(build_controls());
    layout->addLayout(row);
    status_ = new QLabel;
    status_->setObjectName("status");
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);
}

QWidget* Cmenu2::build_sources() {
    // Loaded only to read the default trace colours for the check box captions.
    ChartModel colours;
    colours.load_page_defaults(0, 0);
    auto* box = new QGroupBox("Plot sources");
    auto* grid = new QGridLayout(box);
    grid->setVerticalSpacing(2);
    for (int s = 0; s < kSelectors; ++s) {
        sources_[s] = new QComboBox;
        sources_[s]->setObjectName(QString("source_%1").arg(s + 1));
        for (int e = 0; e < kSources; ++e)
            sources_[s]->addItem(QString::fromStdString(plot_source_name(e)));
        // Four selectors per column pair, each a caption or trace box and its combo box.
        const int r = s % 4, c = 2 * (s / 4);
        // Only the first reg::kChannels selectors are charted, so only they get a trace box,
        // stored after the channel boxes.
        if (s < reg::kChannels) {
            QCheckBox* t = trace_box(QString::number(s + 7), colours.trace_colour[6 + s]);
            t->setObjectName(QString("trace_source_%1").arg(s + 1));
            traces_[6 + s] = t;
            grid->addWidget(t, r, c);
        } else {
            grid->addWidget(new QLabel(QString::number(s + 7)), r, c);
        }
        grid->addWidget(sources_[s], r, c + 1);
        // A Max or Min that doesn't parse cancels the change; otherwise the header is rebuilt for
        // the next sample.
        connect(sources_[s], &QComboBox::activated, this, [this] {
            if (!take_values()) return;
            actions_->sources_changed();
            show_values();
        });
    }
    value_ = new QLabel;
    value_->setObjectName("source_7_value");
    value_->setMinimumWidth(90);
    grid->addWidget(value_, 2, 4);
    for (int t = 0; t < reg::kChannels; ++t) {
        traces_[t] = trace_box(QString("TEC_CH%1").arg(t + 1), colours.trace_colour[t]);
        traces_[t]->setObjectName(QString("TEC_CH%1").arg(t + 1));
        grid->addWidget(traces_[t], 4 + t / 3, 2 * (t % 3), 1, 2);
    }
    // Trace changes rescale from the cached columns without rescanning the history.
    for (QCheckBox* t : traces_)
        connect(t, &QCheckBox::clicked, this, [this] {
            if (take_values()) redraw(false);
        });
    return box;
}

QWidget* Cmenu2::build_controls() {
    auto* box = new QGroupBox;
    auto* grid = new QGridLayout(box);
    grid->setVerticalSpacing(2);
    grid->addWidget(new QLabel("View window"), 0, 0);
    view_window_ = new QComboBox;
    view_window_->setObjectName("view_window");
    for (const char* w : kViewWindows) view_window_->addItem(w);
    grid->addWidget(view_window_, 0, 1, 1, 2);
    auto_scale_ = new QCheckBox("Auto Scale");
    auto_scale_->setObjectName("auto_scale");
    grid->addWidget(auto_scale_, 1, 0);
    max_ = new QLineEdit;
    max_->setObjectName("max");
    min_ = new QLineEdit;
    min_->setObjectName("min");
    for (QLineEdit* e : {max_, min_}) e->setMaximumWidth(80);
    grid->addWidget(new QLabel("Max"), 1, 1);
    grid->addWidget(max_, 1, 2);
    grid->addWidget(new QLabel("Min"), 2, 1);
    grid->addWidget(min_, 2, 2);
    auto_logging_ = new QCheckBox("Auto_Logging");
    auto_logging_->setObjectName("auto_logging");
    grid->addWidget(auto_logging_, 2, 0);

    start_ = new QPushButton("Start");
    start_->setObjectName("start");
    auto* stop = new QPushButton("Stop");
    stop->setObjectName("stop");
    auto* restart = new QPushButton("Restart");
    restart->setObjectName("restart");
    auto* analysis = new QPushButton("Data analysis");
    analysis->setObjectName("data_analysis");
    auto* buttons = new QGridLayout;
    buttons->addWidget(start_, 0, 0);
    buttons->addWidget(stop, 0, 1);
    buttons->addWidget(restart, 1, 0);
    buttons->addWidget(analysis, 1, 1);
    grid->addLayout(buttons, 3, 0, 1, 3);

    // Start and Restart go through run, which also redraws, fully when the history was reset.
    connect(start_, &QPushButton::clicked, this, [this] { run(&WaveformActions::start_pause); });
    connect(stop, &QPushButton::clicked, this, [this] { this->stop(); });
    connect(restart, &QPushButton::clicked, this, [this] { run(&WaveformActions::restart); });
    connect(analysis, &QPushButton::clicked, this, [this] { open_analysis(); });
    connect(view_window_, &QComboBox::activated, this, [this] {
        if (take_values()) redraw(true);
    });
    connect(auto_scale_, &QCheckBox::clicked, this, [this] {
        if (take_values()) redraw(true);
        show_values();
    });
    // Takes effect at the next block hand-over in end_block.
    connect(auto_logging_, &QCheckBox::clicked, this, [this] { take_values(); });
    for (QLineEdit* e : {max_, min_})
        connect(e, &QLineEdit::editingFinished, this, [this] {
            if (take_values()) redraw(true);
        });
    return box;
}

// Works on a copy and stores it only when every field reads: Max and Min are parsed only with Auto
// Scale off, and a failure leaves the current values unchanged.
bool Cmenu2::take_values() {
    WaveformValues v = actions_->values;
    for (int s = 0; s < kSelectors; ++s) v.sources[s] = sources_[s]->currentIndex();
    for (int t = 0; t < kTraces; ++t) v.traces[t] = traces_[t]->isChecked();
    v.view_window = view_window_->currentIndex();
    v.auto_scale = auto_scale_->isChecked();
    v.auto_logging = auto_logging_->isChecked();
    if (!v.auto_scale) {
        FieldReader read(shell_.ui());
        read.number(*max_, v.max);
        read.number(*min_, v.min);
        if (!read.ok()) return false;
    }
    actions_->values = v;
    return true;
}

// Also starts or stops the sampling timer to match running.
void Cmenu2::show_values() {
    const WaveformValues& v = actions_->values;
    for (int s = 0; s < kSelectors; ++s) sources_[s]->setCurrentIndex(v.sources[s]);
    for (int t = 0; t < kTraces; ++t) traces_[t]->setChecked(v.traces[t]);
    view_window_->setCurrentIndex(v.view_window);
    auto_scale_->setChecked(v.auto_scale);
    max_->setText(number_text(v.max));
    min_->setText(number_text(v.min));
    max_->setEnabled(!v.auto_scale);
    min_->setEnabled(!v.auto_scale);
    auto_logging_->setChecked(v.auto_logging);
    start_->setText(v.frozen ? "Start" : "Pause");
    status_->setText(QString::fromStdString(v.status_text));
    value_->setText(QString::fromStdString(v.value_text));
    if (v.running && !timer_.isActive()) timer_.start(kTickMs, this);
    if (!v.running) timer_.stop();
}

// Redraws after every action, fully when the action reset the history.
void Cmenu2::run(void (WaveformActions::*action)()) {
    Page::act([&] { ((*actions_).*action)(); });
    redraw(actions_->take_history_reset());
}

void Cmenu2::stop() {
    run(&WaveformActions::stop);
}

// Sampling goes on while paused, as only running stops the timer; the frozen flag just keeps the
// chart still in redraw.
void Cmenu2::tick() {
    actions_->tick();
    redraw(actions_->take_history_reset());
    // Only the texts the timer changes: the user may be typing in Max or Min.
    const WaveformValues& v = actions_->values;
    start_->setText(v.frozen ? "Start" : "Pause");
    status_->setText(QString::fromStdString(v.status_text));
    value_->setText(QString::fromStdString(v.value_text));
    if (!v.running) timer_.stop();
    show_warnings();
}

void Cmenu2::redraw(bool full) {
    ChartModel& model = chart_->model();
    // A size change makes the model's geometry stale, so it is rebuilt and every column rescanned.
    if (model.band_bottom[3] != chart_->height() - 2 || model.plot_right != chart_->width() - 20) {
        chart_model_.initialise(model, chart_->width(), chart_->height());
        full = true;
    }
    chart_model_.update(actions_->history(), actions_->values, model, full);
    // While paused, the model is updated but not repainted, so the chart keeps showing the paused
    // view.
    if (!actions_->values.frozen) chart_->update();
}

void Cmenu2::show_warnings() {
    // Shown outside the sampling step: the timer keeps sampling while a box is open.
    if (warning_open_) return;
    // Set before the first box opens, so timer ticks during it skip this call and their warnings
    // wait for the next one.
    warning_open_ = true;
    for (const std::string& text : actions_->take_warnings())
        shell_.ui().message(text, "Warning", MessageIcon::Warning);
    warning_open_ = false;
}

void Cmenu2::open_analysis() {
    // The dialog gets the values as they stand in the widgets.
    if (!take_values()) return;
    Cmenu18 dialog(*actions_, shell_.link(), shell_.ui(), shell_.log_folder(), this);
    dialog.exec();
}

void Cmenu2::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    // Only the first show sets up the chart model at the widget's real size and reads which sensor
    // is ambient.
    if (shown_before_) return;
    shown_before_ = true;
    chart_model_.initialise(chart_->model(), chart_->width(), chart_->height());
    if (shell_.link().is_open()) actions_->read_ambient_sensor();
}

// Only the page timer samples; other timers go to the base class.
void Cmenu2::timerEvent(QTimerEvent* event) {
    if (event->timerId() == timer_.timerId())
        tick();
    else
        Page::timerEvent(event);
}

}  // namespace kqr
