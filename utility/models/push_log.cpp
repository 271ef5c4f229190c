/*
 * Reads the push-data CSV logs into column series for the TEC, sample and ADC models. Each reader
 * reports failure through an outcome value plus status and warning text rather than throwing.
 * Every reader opens the path itself, takes node and channel mask from the header line, and for
 * TEC and sample logs derives the interval from field 2 of the first three data lines. The TEC and
 * sample readers also rescan the whole file through line_beyond_float before accepting it.
 * read_sample_header yields the ascending channel list, and read_sample_records takes a position
 * in that list as its block. Blank lines are skipped everywhere by next_line.
 */
#include "utility/models/push_log.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link/text_helpers.h"
#include "utility/models/model_text.h"

namespace kqr::models {

namespace {

constexpr int kLineBuffer = 2048;  // read_text_line keeps at most 1900 characters
constexpr int kFieldBuffer = 192;  // csv_field keeps at most 190

// Lets unique_ptr close the FILE on every early return of the readers below.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The next line that holds anything: a CR LF file gives an empty line between
// two CR LF pairs when a line is blank, and a blank line is not a record.
bool next_line(std::FILE* file, char* line) {
    // Keeps reading until a line has content, so a blank line is never returned.
    while (read_text_line(line, file))
        if (line[0] != '\0') return true;
    // Once reading fails the buffer is set to an empty string, so it never keeps whatever the
    // failed read left.
    line[0] = '\0';
    return false;
}

// Field 2 of the next non-blank line; 0 when the file has ended or the field is not a finite
// number.
double time_of(std::FILE* file, char* line) {
    double t = 0;
    if (next_line(file, line)) field_number(line, 2, t);
    return t;
}

// Rounds to the nearest tenth, halves going up for positive values: 2.96 gives trunc(30.1) / 10 =
// 3.0, and 0.04 gives trunc(0.9) = 0.
double to_tenths(double dt) {
    return std::trunc(dt * 10 + 0.5) / 10;
}

// Each pass clears the lowest set bit, so the loop runs once per set bit: 0b101 becomes 0b100,
// then 0, which counts 2.
int count_bits(unsigned mask) {
    int n = 0;
    for (; mask != 0; mask &= mask - 1) ++n;
    return n;
}

// A number, or 0 when the field is not one.
float number_or_zero(const char* line, int k) {
    // Starts at 0 because field_number leaves the value untouched when it refuses the field.
    double value = 0;
    field_number(line, k, value);
    return static_cast<float>(value);
}

// A field that is one number, blanks after it allowed; inf when too large for a double.
bool whole_field_number(const char* field, double& value) {
    // When strtod consumes nothing (an empty field or text), end stays at field. Trailing blanks
    // are allowed, but any other trailing character such as "12abc" fails.
    char* end = nullptr;
    value = std::strtod(field, &end);
    if (end == field) return false;
    while (*end == ' ' || *end == '\t') ++end;
    return *end == '\0';
}

// The first line (1 = the header, blank lines not counted) holding a number
// that a float cannot hold; 0 when none. The fits compute in float, where
// such a value becomes inf and every error nan.
int line_beyond_float(const std::string& path) {
    // A file that cannot be opened is reported as having no such line.
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return 0;
    auto line = std::make_unique<char[]>(kLineBuffer);
    char field[kFieldBuffer];
    for (int number = 1; next_line(file.get(), line.get()); ++number) {
        // The field count is the number of commas plus one; each field is then fetched through
        // csv_field.
        const int fields =
            1 + static_cast<int>(std::count(line.get(), line.get() + std::strlen(line.get()), ','));
        for (int k = 0; k < fields; ++k) {
            csv_field(line.get(), k, field);
            double value = 0;
            // Only fields that are wholly one number are tested, so text columns pass. A value
            // such as 1e39, or the inf that strtod gives on overflow, exceeds FLT_MAX.
            if (whole_field_number(field, value) && std::fabs(value) > FLT_MAX) return number;
        }
    }
    return 0;
}

// A log refused for a number beyond float; false when it has none.
template <typename Result>
bool refuse_beyond_float(const std::string& path, Result& result) {
    const int bad = line_beyond_float(path);
    if (bad == 0) return false;
    // The status is copied into the warning so that both the status line and the message box show
    // the line number.
    result.outcome = LogOutcome::BadFormat;
    result.status = format_text("Line %d of the log holds a number too large for the model", bad);
    result.warning = result.status;
    return true;
}

}  // namespace

// The node is set only when field 0 starts with 'x' and otherwise stays 0. The mask is field 1
// read as hex.
PushHeader parse_push_header(const char* line) {
    char field[kFieldBuffer];
    PushHeader header;
    csv_field(line, 0, field);
    if (field[0] == 'x') header.node = hex_to_u16(field + 1);
    csv_field(line, 1, field);
    header.mask = hex_to_u16(field);
    return header;
}

bool field_number(const char* line, int k, double& value) {
    char field[kFieldBuffer];
    csv_field(line, k, field);
    double parsed = 0;
    // The result is parsed into a local first. Non-finite results are refused as well, whether
    // from overflow or from "nan" or "inf" text, which strtod accepts.
    if (!whole_field_number(field, parsed) || !std::isfinite(parsed)) return false;
    value = parsed;
    return true;
}

// Takes t3 - t2 unless that gap is not positive or is larger than a positive t4 - t3, in which
// case it takes the next gap. For t2 = 10, t3 = 10.5, t4 = 11.5 it keeps 0.5; for t2 = 0, t3 = 5,
// t4 = 6 it takes 1.
double tec_interval(double t2, double t3, double t4) {
    double dt = t3 - t2;
    const double next = t4 - t3;
    if (dt <= 0 || (next > 0 && dt > next)) dt = next;
    return to_tenths(dt);
}

// Same choice one line earlier: for t1 = 0, t2 = 2, t3 = 3 the gap 2 is replaced by the smaller
// gap 1, giving 1.0.
double sample_interval(double t1, double t2, double t3) {
    double dt = t2 - t1;
    const double next = t3 - t2;
    if (dt <= 0)
        dt = next;
    else if (next > 0 && next <= dt)
        dt = next;
    return to_tenths(dt);
}

// ---- TEC log -------------------------------------------------------------------

namespace {

// Field numbers of the one logged channel's block.
constexpr int kVoltsField = kFirstChannelField + 7;
constexpr int kPlateField = kFirstChannelField + 8;
constexpr int kSinkField = kFirstChannelField + 9;
constexpr int kProfileField = kFirstChannelField + 10;
constexpr int kCurrentField = kFirstChannelField + 11;
constexpr int kAmbientField = kFirstChannelField + 13;

// Stops at kTecMaxRecords or at the end of the file. A field that is not a number reads as 0.
void read_tec_records(std::FILE* file, char* line, TecLog& log) {
    bool started = false;
    while (log.size() < kTecMaxRecords && next_line(file, line)) {
        const float v = number_or_zero(line, kVoltsField);
        const float tc = number_or_zero(line, kPlateField);
        const float th = number_or_zero(line, kSinkField);
        // Lines before the first nonzero voltage are not records.
        if (!started && v == 0) continue;
        started = true;
        // After the start, only lines whose voltage, plate and sink are all zero are skipped.
        if (v == 0 && tc == 0 && th == 0) continue;
        log.volts.push_back(v);
        log.plate.push_back(tc);
        log.sink.push_back(th);
        log.profile.push_back(number_or_zero(line, kProfileField));
        log.current.push_back(number_or_zero(line, kCurrentField));
        log.ambient.push_back(number_or_zero(line, kAmbientField));
    }
}

// Pops one value from each of the six series, so they stay the same length. The caller does this
// only with more than four records.
void drop_last(TecLog& log) {
    for (auto* series :
         {&log.volts, &log.plate, &log.sink, &log.profile, &log.current, &log.ambient})
        series->pop_back();
}

}  // namespace

TecLogResult read_tec_log(const std::string& path) {
    TecLogResult result;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        result.status = format_text("%s not exist!", path.c_str());
        return result;
    }
    auto line = std::make_unique<char[]>(kLineBuffer);
    // Reading continues from this position, so the three lines read for the interval are consumed
    // and records start at the fourth data line.
    next_line(file.get(), line.get());
    const PushHeader header = parse_push_header(line.get());
    TecLog& log = result.log;
    log.node = header.node;
    const double t2 = time_of(file.get(), line.get());
    const double t3 = time_of(file.get(), line.get());
    const double t4 = time_of(file.get(), line.get());
    log.dt = tec_interval(t2, t3, t4);
    // The range check uses the rounded interval from tec_interval.
    if (log.dt < 0.1 || log.dt > 30) {
        result.outcome = LogOutcome::BadInterval;
        result.status = format_text("Log NODE:%d  data inerval:%4.1fS, (must >=0.1S and <=30S)",
                                    log.node, log.dt);
        result.warning = "Time interval is out of range ( 0.1 second to 30 second), please Check.";
        return result;
    }
    // Only the low six bits (channels 1..6) count, and exactly one of them must be set.
    const unsigned mask = header.mask & 0x3F;
    if (count_bits(mask) != 1) {
        result.outcome = LogOutcome::BadChannels;
        result.warning = "Please only log one channel data for analysis";
        return result;
    }
    // Finds the position of that bit: mask 0b000100 gives channel 3. The loop ends because exactly
    // one bit is set.
    for (log.channel = 1; (mask & (1u << (log.channel - 1))) == 0; ++log.channel) {
    }
    // This reopens the path and scans the whole file, independent of the position of the open
    // file.
    if (refuse_beyond_float(path, result)) return result;
    read_tec_records(file.get(), line.get(), log);
    result.outcome = LogOutcome::Loaded;
    // With four or fewer records the log still counts as Loaded, but nothing is dropped and the
    // status stays empty.
    if (log.size() > 4) {
        drop_last(log);
        // The status shows the size and the last record after dropping.
        const int last = log.size() - 1;
        result.status = format_text(
            "NODE %d, CH%d  Step:%f second  Total record:%d   last record:voltage=%.3fV "
            "plate_temp=%.3fC  heatsink_temp=%.3fC  current=%.3fA  Tamb=%.3fC",
            log.node, log.channel, log.dt, log.size(), log.volts[last], log.plate[last],
            log.sink[last], log.current[last], log.ambient[last]);
    }
    return result;
}

// ---- Sample log ----------------------------------------------------------------

SampleLogHeader read_sample_header(const std::string& path) {
    SampleLogHeader result;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        result.status = format_text("%s not exist!", path.c_str());
        return result;
    }
    auto line = std::make_unique<char[]>(kLineBuffer);
    next_line(file.get(), line.get());
    const PushHeader header = parse_push_header(line.get());
    result.node = header.node;
    const double t1 = time_of(file.get(), line.get());
    const double t2 = time_of(file.get(), line.get());
    const double t3 = time_of(file.get(), line.get());
    result.dt = sample_interval(t1, t2, t3);
    // The limits differ from the TEC log: up to 180 s, and any nonzero mask is accepted.
    if (result.dt < 0.1 || result.dt > 180) {
        result.outcome = LogOutcome::BadInterval;
        result.status =
            format_text("Log NODE:%d  data interval:%5.1fS, (must >=0.1S and <=180 second)",
                        result.node, result.dt);
        result.warning = "Time interval is out of range ( 0.1 second to 180 second), please Check.";
        return result;
    }
    result.mask = header.mask & 0x3F;
    if (result.mask == 0) {
        result.outcome = LogOutcome::BadChannels;
        result.warning = "Please log at least one channel data for analysis";
        return result;
    }
    if (refuse_beyond_float(path, result)) return result;
    // Lists the set bits in ascending order: mask 0b100101 gives {1, 3, 6}.
    for (int c = 1; c <= 6; ++c)
        if (result.mask & (1u << (c - 1))) result.channels.push_back(c);
    result.outcome = LogOutcome::Loaded;
    return result;
}

// Piecewise linear through (m0,t0), (m1,t1), (m2,t2), with the end segments extended beyond m0 and
// m2. With model {30,60,90} and truth {31,62,90}, x = 45 gives 31 + 0.5 × 31 = 46.5, and x = 75
// gives 62 + 0.5 × 28 = 76.
double fine_tune(double x, const FineTune& p) {
    const auto& m = p.model;
    const auto& t = p.truth;
    if (!(m[0] < m[1] && m[1] < m[2])) return x;
    if (x <= m[1]) return t[0] + (x - m[0]) / (m[1] - m[0]) * (t[1] - t[0]);
    return t[1] + (x - m[1]) / (m[2] - m[1]) * (t[2] - t[1]);
}

bool read_sample_records(const std::string& path, int block, const FineTune* tune,
                         SampleRecords& records) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    // The records are cleared only after the file opens, so a failed open leaves the caller's
    // records as they were.
    records = {};
    auto line = std::make_unique<char[]>(kLineBuffer);
    next_line(file.get(), line.get());
    // Start of the requested channel block: block 1 gives 3 + 14 = 17.
    const int b = kFirstChannelField + kChannelBlockFields * block;
    // A field that is not a number keeps the value of the line before.
    double p = 0, o = 0, l = 0, h = 0, a = 0;
    while (records.size() < kSampleMaxRecords && next_line(file.get(), line.get())) {
        field_number(line.get(), b + 8, p);
        // With a fine tune, the object temperature is read from offset 1 instead of offset 4 of
        // the block.
        field_number(line.get(), b + (tune ? 1 : 4), o);
        field_number(line.get(), b + 5, l);
        field_number(line.get(), b + 9, h);
        field_number(line.get(), b + 13, a);
        const double object = tune ? fine_tune(o, *tune) : o;
        // A line is skipped when plate, the (mapped) object and lid are all zero, judged after
        // carrying over the previous values.
        if (p == 0 && object == 0 && l == 0) continue;
        records.plate.push_back(static_cast<float>(p));
        records.object.push_back(static_cast<float>(object));
        records.lid.push_back(static_cast<float>(l));
        records.sink.push_back(static_cast<float>(h));
        records.ambient.push_back(static_cast<float>(a));
    }
    // Counts the records before the last one is dropped.
    records.stored = records.size();
    if (records.size() > 4)
        for (auto* series :
             {&records.plate, &records.object, &records.lid, &records.sink, &records.ambient})
            series->pop_back();
    return true;
}

// ---- ADC log -------------------------------------------------------------------

namespace {
constexpr int kChipField = 19;
constexpr int kFirstReadingField = 20;
constexpr int kAdcMinRecords = 200;
}  // namespace

AdcLogResult read_adc_log(const std::string& path) {
    AdcLogResult result;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        result.status = format_text("%s not exist!", path.c_str());
        return result;
    }
    auto line = std::make_unique<char[]>(kLineBuffer);
    char field[kFieldBuffer];
    next_line(file.get(), line.get());
    result.log.node = parse_push_header(line.get()).node;
    csv_field(line.get(), kChipField, field);
    // The comparisons include the leading blank of the header names.
    const bool chip = std::strcmp(field, " T_ADC_C") == 0;
    csv_field(line.get(), kFirstReadingField, field);
    if (!chip || std::strcmp(field, " E_ADC_1") != 0) {
        result.outcome = LogOutcome::BadFormat;
        result.status = "Only support push data \"system temperature\" + \"A1-A8 temperature\" !";
        return result;
    }
    AdcLog& log = result.log;
    // The number of records is capped at kAdcMaxRecords.
    while (static_cast<int>(log.chip.size()) < kAdcMaxRecords &&
           next_line(file.get(), line.get())) {
        double t = 0;
        // The chip temperature is 0 when its field is not a number.
        field_number(line.get(), kChipField, t);
        log.chip.push_back(t);
        for (int k = 0; k < kAdcInputs; ++k) {
            csv_field(line.get(), kFirstReadingField + k, field);
            // strtol reads base 10, stops at the first non-digit, and gives 0 for text. Pushing
            // once per line keeps the chip series and all eight reading series the same length.
            log.readings[k].push_back(std::strtol(field, nullptr, 10));
        }
    }
    const int count = static_cast<int>(log.chip.size());
    // The count is taken before the last record is dropped.
    if (count < kAdcMinRecords) {
        result.outcome = LogOutcome::TooFew;
        result.status = format_text("Total %d record item, must >200.", count);
        return result;
    }
    // count is at least kAdcMinRecords here, so every series has a record to drop.
    log.chip.pop_back();
    for (auto& r : log.readings) r.pop_back();
    result.outcome = LogOutcome::Loaded;
    return result;
}

}  // namespace kqr::models
