/*
 * Samples a controller on each timer tick into a ring of 28-float records, writes each sample as a
 * CSV line, and writes a pair of lower and upper band lines to a summary file every 120 samples.
 * The free functions hold the pure rules: source names and register addresses, header and line
 * text, and file names. WaveformActions::tick drives take_sample, which reads the live values and
 * the group set point, opens the files on the first answered sample, closes a block at each
 * 120-sample boundary and appends to WaveformHistory. Block text and per-column series build up in
 * text_ and block_ until end_block hands them to the LogWriter, so Stop, Restart and destruction
 * flush them.
 */
#include "utility/operations/logging/waveform_operations.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/fields.h"
#include "utility/operations/operation/operation_operations.h"
#include "utility/operations/settings/settings_block.h"

namespace kqr {

using namespace waveform;

// Pure rules ------------------------------------------------------------------

std::string plot_source_name(int e) {
    // Entries run in bands: 0..3 are group values, then six per channel kind, 28 is ambient, 35 is
    // the ADC temperature, 54..79 are sensors and 80 and up are profiles. For example, e=31 gives
    // "T_tec CH3" and e=16 gives "T_Object CH1".
    static constexpr const char* kGroup[] = {"Group_Setpoint", "Group_AVG", "Group_offset",
                                             "Group_uniformity"};
    if (e < 4) return kGroup[e];
    if (e < 10) return format_text("Setpoint CH%d", e - 3);
    if (e < 16) return format_text("T_Heatsink_%d", e - 9);
    if (e < 22) return format_text("T_Object CH%d", e - 15);
    if (e < 28) return format_text("Tswing %d(S)", e - 21);
    if (e == kAmbientSource) return "T_Ambient";
    if (e < 35) return format_text("T_tec CH%d", e - 28);
    if (e == 35) return "ADC_Temp";
    if (e < 42) return format_text("Tpoint CH%d", e - 35);
    if (e < 48) return format_text("Ramp CH%d", e - 41);
    if (e < 54) return format_text("TEC_SP%d", e - 47);
    if (e < 62) return sensor_name(e - 54);
    if (e < 64) return sensor_name(reg::kSensorCodeTAdc + e - 62);
    if (e < 80) return sensor_name(reg::kSensorCodeFirstDigital + e - 64);
    return format_text("Tprofile_%d", e - 79);
}

// Follows plot_source_name band for band, so each name reads from its own register pair; channel
// bands map to kSegChannelAnalysis plus the channel index, e.g. e=31 reads channel index 2 (CH3).
// Group_offset shares Group_AVG's address because read_sources subtracts the set point afterwards;
// only entry 28 has no address.
std::optional<reg::Address> plot_source_address(int e) {
    auto channel = [](int n, std::uint8_t offset) {
        return reg::Address{static_cast<std::uint8_t>(reg::kSegChannelAnalysis + n), offset};
    };
    auto sensor = [](int code) {
        return reg::Address{reg::kSegSensorTemperatures, reg::sensor_temperature_offset(code)};
    };
    if (e == 0) return reg::kGroupSetPoint;
    if (e == 1 || e == kGroupOffsetSource) return reg::kGroupAverage;
    if (e == 3) return reg::kGroupUniformity;
    if (e < 10) return channel(e - 4, reg::analysis::kSetPoint);
    if (e < 16) return channel(e - 10, reg::analysis::kHeatSink);
    if (e < 22) return channel(e - 16, reg::analysis::kObject);
    if (e < 28) return channel(e - 22, reg::analysis::kSwingTime);
    if (e == kAmbientSource) return std::nullopt;
    if (e < 35) return channel(e - 29, reg::analysis::kTecTemperature);
    if (e == 35) return reg::kAdcTemperature;
    if (e < 42) return channel(e - 36, reg::analysis::kTargetPoint);
    if (e < 48) return channel(e - 42, reg::analysis::kRamp);
    if (e < 54) return channel(e - 48, reg::analysis::kTecSetPoint);
    if (e < 62) return sensor(e - 54);
    if (e < 64) return sensor(reg::kSensorCodeTAdc + e - 62);
    if (e < 80) return sensor(reg::kSensorCodeFirstDigital + e - 64);
    return reg::profile_status_record(e - 79);
}

// The seven selector names fill the columns after the six channel temperatures, in the order
// kLoggedIndex gives waveform_line.
std::string waveform_header(const std::array<std::string, kSelectors>& s) {
    return format_text(
        "Time,CH 1,CH 2,CH 3,CH 4,CH 5,CH 6,%s,%s,%s,%s,%s,%s,%s,Ambient,V(1),V(2),V(3),V(4),V(5),"
        "V(6),I(1),I(2),I(3),I(4),I(5),I(6),Total Power\r\n",
        s[0].c_str(), s[1].c_str(), s[2].c_str(), s[3].c_str(), s[4].c_str(), s[5].c_str(),
        s[6].c_str());
}

std::string line_start(const std::tm& t) {
    return format_text("%02d:%02d:%02d,", t.tm_hour, t.tm_min, t.tm_sec);
}

// Columns follow kLoggedIndex, not record order: temperatures (record 12..17) first, then sources
// 20..26, ambient 27, voltages 0..5, currents 6..11 and total power 18, matching waveform_header.
// Every value ends with a comma, the last one included.
std::string waveform_line(const std::string& start, const float* record) {
    std::string line = start;
    char value[64];
    for (int index : kLoggedIndex) {
        std::snprintf(value, sizeof value, "%8.4f,", record[index]);
        line += value;
    }
    return line + "\r\n";
}

// Two lines with the same time prefix: first every column's lower band, then every column's upper
// band, both in kLoggedIndex column order.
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

// The folder text is prefixed as it is, so it must carry its own trailing separator.
std::string waveform_file_name(const std::string& folder, const std::tm& t) {
    return format_text("%sWaveform_%02dD %02dH %02dM %02dS.CSV", folder.c_str(), t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec);
}

std::string summary_file_name(const std::string& folder, const std::tm& t) {
    return format_text("%sSummary_Waveform_%02dD %02dH %02dM %02dS.CSV", folder.c_str(), t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec);
}

// History ---------------------------------------------------------------------

WaveformHistory::WaveformHistory()
    : records_(new float[static_cast<std::size_t>(kHistoryCapacity) * kRecordValues]) {}

// Indexing wraps over the ring: with start_ 519800 and i 300 the record lies in slot (519800 +
// 300) % 520001 = 99.
const float* WaveformHistory::record(int i) const {
    return records_.get() +
           static_cast<std::size_t>((start_ + i) % kHistoryCapacity) * kRecordValues;
}

float* WaveformHistory::record(int i) {
    return records_.get() +
           static_cast<std::size_t>((start_ + i) % kHistoryCapacity) * kRecordValues;
}

// Gives the chart the ring's base, stride, capacity and current start so it can walk one value
// index across the records in age order.
SampleColumn WaveformHistory::column(int index) const {
    return {records_.get(), kRecordValues, kHistoryCapacity, start_, index};
}

// Empties the ring without touching its storage; both times restart at start and the elapsed
// seconds at zero.
void WaveformHistory::clear(std::time_t start) {
    start_ = 0;
    count_ = 0;
    dropped_ = 0;
    start_time_ = start;
    latest_time_ = start;
    elapsed_ = 0;
}

// Called before each append. Once count_ would pass kMaxSamples, the 600 oldest go in one step:
// start_ moves on, and dropped_ grows so total() keeps counting. Start time and elapsed shift by
// 300 s, matching two samples per second at the 500 ms tick.
bool WaveformHistory::make_room() {
    if (count_ + 1 <= kMaxSamples) return false;
    start_ = (start_ + kDropSamples) % kHistoryCapacity;
    count_ -= kDropSamples;
    dropped_ += kDropSamples;
    start_time_ += kDropSamples / 2;
    elapsed_ -= kDropSamples / 2;
    return true;
}

// elapsed_ counts changes of second between samples, one step per change however large the jump,
// and the first record does not step it. The record is copied into the slot after the newest.
void WaveformHistory::append(const float* values, std::time_t time) {
    if (count_ > 0 && time != latest_time_) ++elapsed_;
    latest_time_ = time;
    std::memcpy(record(count_), values, sizeof(float) * kRecordValues);
    ++count_;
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
    history_->clear(wall_origin_);
    sources_changed();
    // The header built by sources_changed is not left pending, because begin_files writes it into
    // both new files on the first answered sample.
    header_pending_ = false;
}

// Hands any partly filled block to the writer, so samples since the last 120-sample boundary reach
// the files when auto logging is on.
WaveformActions::~WaveformActions() {
    finish_block();
}

// Whole seconds only: the milliseconds since clock_origin_ are truncated, so 2500 ms after the
// origin gives wall_origin_ + 2.
std::time_t WaveformActions::now() {
    return wall_origin_ + static_cast<std::time_t>((clock_.now_ms() - clock_origin_) / 1000);
}

// Re-anchors both origins together, so now() returns origin at this instant and counts on from the
// clock.
void WaveformActions::set_wall_origin(std::time_t origin) {
    wall_origin_ = origin;
    clock_origin_ = clock_.now_ms();
}

void WaveformActions::set_output(const std::string& waveform_path) {
    fixed_output_ = waveform_path;
}

std::array<std::string, 13> WaveformActions::data_channel_names() const {
    std::array<std::string, 13> names;
    for (int c = 0; c < reg::kChannels; ++c) names[c] = format_text("CH %d_T", c + 1);
    for (int s = 0; s < kSelectors; ++s) names[reg::kChannels + s] = source_name(s);
    return names;
}

// Writer problems come first, then the sampling warnings; only the sampling list is cleared here.
std::vector<std::string> WaveformActions::take_warnings() {
    std::vector<std::string> all = writer_.take_problems();
    all.insert(all.end(), warnings_.begin(), warnings_.end());
    warnings_.clear();
    return all;
}

// Reading the flag clears it, so each reset is reported once.
bool WaveformActions::take_history_reset() {
    return std::exchange(history_reset_, false);
}

// Toggles the display freeze and leaves the timer on either way; resuming with an empty history
// asks for a full chart recompute.
void WaveformActions::start_pause() {
    if (values.frozen) {
        values.frozen = false;
        if (history_->count() == 0) history_reset_ = true;
    } else {
        values.frozen = true;
    }
    values.running = true;
}

void WaveformActions::stop() {
    values.running = false;
    values.frozen = true;
    finish_block();
}

// Asks only when there is data to lose. No files are made here: the next answered sample finds the
// history empty, and begin_files opens new files.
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

// The header goes out lazily: take_sample adds it to the block text and to the summary file just
// before its next sample.
void WaveformActions::sources_changed() {
    std::array<std::string, kSelectors> names;
    for (int s = 0; s < kSelectors; ++s) names[s] = source_name(s);
    header_ = waveform_header(names);
    header_pending_ = true;
}

// A failed read leaves the previous sensor setting in place, which is 7 until the first answered
// read.
void WaveformActions::read_ambient_sensor() {
    std::uint16_t code = 0;
    if (link_.modbus_read(link_.active_node(), reg::kSegSystem, reg::sys::kAmbientSensor, 1,
                          &code) != 0)
        ambient_sensor_ = code & (reg::kSensorCodeCount - 1);
}

// Catch-up: when fewer than two samples per elapsed second have been kept, a second sample is
// taken in the same tick. With elapsed 10 and count 18, 19 < 20 triggers one more. Status texts
// update only when the first sample was answered.
void WaveformActions::tick() {
    if (!take_sample()) return;
    if (history_->count() + 1 < 2 * history_->elapsed()) take_sample();
    show_status();
}

// value_text shows the newest record's seventh source, record index 26.
void WaveformActions::show_status() {
    values.status_text = calendar_text(history_->start_time()) +
                         "   Duration:" + seconds_to_text(history_->elapsed());
    if (history_->count() > 0)
        values.value_text =
            format_text("%8.4f", history_->record(history_->count() - 1)[kSource + 6]);
}

// Restarts the history at the current time and picks both paths: time-stamped names in the log
// folder, or, for a fixed output such as /data/run.csv, the summary /data/Summary_run.csv beside
// it. The header is rebuilt before both files are created with it, so nothing stays pending.
void WaveformActions::begin_files() {
    const std::time_t start = now();
    history_->clear(start);
    history_reset_ = true;
    const std::tm t = local_time(start);
    if (fixed_output_.empty()) {
        // Without a folder callback, the names have no folder prefix and are relative to the
        // working directory.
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

bool WaveformActions::take_sample() {
    read_live();
    // Starts from the previous record, so any value whose read fails keeps its last value; the
    // live channel values and ambient are then laid over it.
    std::array<float, kRecordValues> record = last_;
    for (int c = 0; c < reg::kChannels; ++c) {
        record[kVoltage + c] = live_[c];
        record[kCurrent + c] = live_[reg::kChannels + c];
        record[kTemperature + c] = live_[2 * reg::kChannels + c];
    }
    // live_ holds floats, so the power's register offset is halved to index it.
    record[kTotalPower] = live_[reg::live::kPower / 2];
    record[kAmbient] = ambient_;

    // The group set point float (two registers) is the sample's liveness check: a zero return
    // abandons the whole sample.
    if (link_.modbus_read(link_.active_node(), reg::kGroupSetPoint.segment,
                          reg::kGroupSetPoint.offset, 2, &record[kGroupSetPoint]) == 0) {
        // failures_ is reset only by an answered sample. Ten misses in a row are tolerated and the
        // 11th stops the timer; after Start, a single further miss stops it again until a sample
        // is answered.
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
    // A pending header goes into the block text so it comes before the next waveform line, and
    // goes straight into the summary file.
    if (header_pending_) {
        text_ += header_;
        writer_.append(values.summary_path, header_);
        header_pending_ = false;
    }
    // At each 120-sample boundary, the finished block is written before this sample starts the
    // next one.
    if (block_count_ >= kBlockSamples && block_count_ % kBlockSamples == 0) end_block();
    // Sources are read after the boundary check; their failed reads keep last_'s values.
    read_sources(record.data());

    const std::time_t time = now();
    latest_start_ = line_start(local_time(time));
    // Each logged column has its own series of kBlockCapacity + 1 floats in block_, and end_block
    // passes the first block_count_ of them to block_band.
    for (int c = 0; c < kLoggedColumns; ++c)
        block_[static_cast<std::size_t>(c) * (kBlockCapacity + 1) + block_count_] =
            record[kLoggedIndex[c]];
    text_ += waveform_line(latest_start_, record.data());

    // Room is made before appending, so the ring never holds more than kMaxSamples records.
    history_->make_room();
    history_->append(record.data(), time);
    last_ = record;
    // The cap keeps the series index inside each column's slots.
    block_count_ = std::min(block_count_ + 1, kBlockCapacity);
    return true;
}

void WaveformActions::read_live() {
    // A read that fails leaves the last values, as the dashboard keeps showing them.
    std::uint16_t words[reg::kLiveBlockCount];
    // live_[i] comes from the register pair that starts at word 2*i of the block.
    if (link_.modbus_read(link_.active_node(), reg::kLiveBlock.segment, reg::kLiveBlock.offset,
                          reg::kLiveBlockCount, words) != 0)
        for (std::size_t i = 0; i < live_.size(); ++i)
            live_[i] = block_float(words, static_cast<int>(2 * i));
    // The ambient value comes from the float of the sensor chosen by read_ambient_sensor; a failed
    // read keeps ambient_.
    float ambient = 0;
    if (link_.modbus_read(link_.active_node(), reg::kSegSensorTemperatures,
                          reg::sensor_temperature_offset(ambient_sensor_), 2, &ambient) != 0)
        ambient_ = ambient;
}

void WaveformActions::read_sources(float* record) {
    for (int s = 0; s < kSelectors; ++s) {
        const int e = values.sources[s];
        float& value = record[kSource + s];
        // The ambient entry has no register: it copies the ambient value already in the record.
        // This also keeps the address lookup below away from the one entry without an address.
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
        // Group_offset reads Group_AVG and stores it less this sample's set point, e.g. 25.3 -
        // 25.0 = 0.3.
        value = e == kGroupOffsetSource ? read - record[kGroupSetPoint] : read;
    }
}

// Nothing happens for an empty block. With auto logging off, the block's text and statistics are
// discarded. Both band lines carry the time of the block's last sample.
void WaveformActions::end_block() {
    if (block_count_ == 0 && text_.empty()) return;
    if (values.auto_logging) {
        writer_.append(values.waveform_path, std::move(text_));
        if (block_count_ > 0) {
            std::array<BlockBand, kLoggedColumns> bands;
            for (int c = 0; c < kLoggedColumns; ++c)
                bands[c] = block_band(&block_[static_cast<std::size_t>(c) * (kBlockCapacity + 1)],
                                      block_count_);
            writer_.append(values.summary_path, band_lines(latest_start_, bands));
        }
    }
    text_.clear();
    block_count_ = 0;
}

// Skipped when no sample has been kept, so a log that never began writes nothing.
void WaveformActions::finish_block() {
    if (history_->count() > 0) end_block();
}

}  // namespace kqr
