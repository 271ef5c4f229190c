#pragma once

// Readers of the push-data CSV that the Operation page records: one channel
// for the TEC model, any logged channel for the sample model, and the ADC
// readings for the temperature coefficient. Each reader says what went wrong
// in the words the dialogs show; nothing is kept from a refused log.

#include <array>
#include <string>
#include <vector>

namespace kqr::models {

constexpr int kChannelBlockFields = 14;  // fields per logged channel in a push line
constexpr int kFirstChannelField = 3;

// Node after a leading "x" of field 0 (0 without it), and the channel mask of field 1.
struct PushHeader {
    int node = 0;
    unsigned mask = 0;
};
PushHeader parse_push_header(const char* line);

// A field as a number; false (value untouched) when it is empty or not a number.
bool field_number(const char* line, int k, double& value);

// Sample interval from the time stamps (field 2) of three data lines, to 0.1 s.
double tec_interval(double t2, double t3, double t4);
double sample_interval(double t1, double t2, double t3);

// ---- TEC model log: one channel with voltage, plate, heat sink, profile, current, ambient.

constexpr int kTecMaxRecords = 9001;

struct TecLog {
    int node = 0;
    int channel = 0;  // 1..6
    double dt = 0;    // s
    std::vector<float> volts, plate, sink, profile, current, ambient;
    int size() const { return static_cast<int>(volts.size()); }
};

enum class LogOutcome { Loaded, NotOpened, BadInterval, BadChannels, BadFormat, TooFew };

struct TecLogResult {
    LogOutcome outcome = LogOutcome::NotOpened;
    TecLog log;
    std::string status;   // the status line
    std::string warning;  // a message box text ("Warning"), empty when none
};
TecLogResult read_tec_log(const std::string& path);

// ---- Sample model log: header facts, then the records of one listed channel.

constexpr int kSampleMaxRecords = 10001;

struct SampleLogHeader {
    LogOutcome outcome = LogOutcome::NotOpened;
    int node = 0;
    unsigned mask = 0;  // low six bits
    double dt = 0;
    std::vector<int> channels;  // 1..6, ascending
    std::string status;
    std::string warning;
};
SampleLogHeader read_sample_header(const std::string& path);

// Maps the controller's model temperature onto the jig's through three
// points; unchanged unless m1 < m2 < m3.
struct FineTune {
    std::array<double, 3> model{30, 60, 90};
    std::array<double, 3> truth{30, 60, 90};
};
double fine_tune(double x, const FineTune& points);

struct SampleRecords {
    std::vector<float> plate, object, lid, sink, ambient;
    int stored = 0;  // records read, before the last was dropped
    int size() const { return static_cast<int>(plate.size()); }
};
// Records of the channel at list position `block` (0 = first logged channel).
// With a fine tune, the object is the controller's model temperature mapped
// through the points. False when the file cannot be opened. The last record
// stored is dropped when more than four were stored.
bool read_sample_records(const std::string& path, int block, const FineTune* tune,
                         SampleRecords& records);

// ---- ADC log: "system temperature" + "A1-A8 temperature".

constexpr int kAdcMaxRecords = 20001;
constexpr int kAdcInputs = 8;

struct AdcLog {
    int node = 0;
    std::vector<double> chip;                            // T_ADC, C
    std::array<std::vector<long>, kAdcInputs> readings;  // raw 24-bit
};
struct AdcLogResult {
    LogOutcome outcome = LogOutcome::NotOpened;
    AdcLog log;  // the last record already dropped
    std::string status;
};
AdcLogResult read_adc_log(const std::string& path);

}  // namespace kqr::models
