// The model maths on logs written from the models' own equations: readers and
// their refusals, the fits' known answers, and the engines against the
// sequential reference bit for bit.
#include <gtest/gtest.h>

#include <mutex>

#include <map>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fit_threads.h"
#include "log_writer.h"
#include "utility/models/adc_coefficient.h"
#include "utility/models/fit_engine.h"
#include "utility/models/fit_kernels.h"
#include "utility/models/push_log.h"
#include "utility/models/sample_model.h"
#include "utility/models/tec_model.h"

namespace kqr::test {
namespace {

using namespace kqr::models;

// Each call makes sure the shared temporary folder exists and returns a path inside it; files keep
// their names between runs, so every test overwrites its own file rather than relying on a clean
// folder.
std::string temp_path(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / "kqr_models_test";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

// Opened in binary mode so the "\r\n" line ends the readers expect are written byte for byte on
// every platform; an existing file is truncated.
void write_text(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// ---- Readers -------------------------------------------------------------------------

TEST(PushLog, IntervalsFromThreeTimeStamps) {
    // One row: three consecutive time stamps, then the interval each reader is expected to derive
    // from them.
    struct Case {
        double t1, t2, t3, tec, sample;
    };
    // Worked through: gaps 0.5 and 0.6 give the shorter, 0.5; gaps 0 and 1 skip the zero and give
    // 1; gaps 0.55 and 0.65 give 0.55, rounded to one decimal as 0.6; gaps 2 and -1 drop the
    // negative and give 2.
    const Case cases[] = {
        {10.0, 10.5, 11.1, 0.5, 0.5},   // the shorter of the two gaps
        {10.0, 10.0, 11.0, 1.0, 1.0},   // a zero gap takes the next
        {10.0, 10.55, 11.2, 0.6, 0.6},  // 0.55 rounds to 0.6
        {10.0, 12.0, 11.0, 2.0, 2.0},   // a negative next gap is ignored
    };
    // Both readers must agree on these rows; streaming t2 names the failing row, since it differs
    // in each.
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(tec_interval(c.t1, c.t2, c.t3), c.tec) << c.t2;
        EXPECT_DOUBLE_EQ(sample_interval(c.t1, c.t2, c.t3), c.sample) << c.t2;
    }
}

// The node follows the leading "x"; without it the parse yields node 0, and an empty mask field
// yields mask 0.
TEST(PushLog, HeaderNodeAndMask) {
    EXPECT_EQ(parse_push_header("x1A,05, Time_S").node, 0x1A);
    EXPECT_EQ(parse_push_header("x1A,05, Time_S").mask, 5u);
    EXPECT_EQ(parse_push_header("1A,05").node, 0);  // no leading "x"
    EXPECT_EQ(parse_push_header("x02,").mask, 0u);
}

// A TEC log of n data lines at interval dt with the given mask.
std::string tec_log(const std::string& name, int n, double dt, unsigned mask) {
    // Node 3 is fixed, so the status and node checks below can expect it; every line carries a
    // single channel block whatever the mask says, so only the header decides which channels the
    // reader thinks were logged.
    LogWriter w(temp_path(name), 3, mask);
    const auto samples = tec_samples(TecTruth{}, n, dt, 22.5f);
    for (int k = 0; k < n; ++k) w.line(k * dt, {samples[static_cast<std::size_t>(k)]});
    w.write();
    return w.path();
}

TEST(TecLog, LoadsOneChannelAndDropsTheLastRecord) {
    // Mask 0x04 is bit 2, so the one logged channel is CH3, and the 0.5 s spacing becomes the
    // log's step.
    const std::string path = tec_log("tec_ok.csv", 20, 0.5, 0x04);
    const TecLogResult r = read_tec_log(path);
    ASSERT_EQ(r.outcome, LogOutcome::Loaded);
    EXPECT_EQ(r.log.node, 3);
    EXPECT_EQ(r.log.channel, 3);
    EXPECT_DOUBLE_EQ(r.log.dt, 0.5);
    // Lines 2-4 give the interval; records start at line 5; the last is dropped.
    EXPECT_EQ(r.log.size(), 20 - 3 - 1);
    // 20 lines minus the three interval lines and the dropped last record give the 16 in the
    // status text.
    EXPECT_NE(r.status.find("NODE 3, CH3  Step:0.500000 second  Total record:16"),
              std::string::npos)
        << r.status;
}

TEST(TecLog, RefusesIntervalAndMaskWithTheirTexts) {
    // A 45 s spacing is above the 30 s limit; the status and warning are compared verbatim, so any
    // change to their wording fails here.
    const TecLogResult slow = read_tec_log(tec_log("tec_slow.csv", 20, 45, 0x01));
    EXPECT_EQ(slow.outcome, LogOutcome::BadInterval);
    EXPECT_EQ(slow.status, "Log NODE:3  data inerval:45.0S, (must >=0.1S and <=30S)");
    EXPECT_EQ(slow.warning,
              "Time interval is out of range ( 0.1 second to 30 second), please Check.");
    // Mask 0 logs no channel, 0x03 logs CH1 and CH2, 0x05 logs CH1 and CH3: all three break the
    // one-channel rule. The same file name is reused for each mask.
    for (unsigned mask : {0x00u, 0x03u, 0x05u}) {
        const TecLogResult two = read_tec_log(tec_log("tec_mask.csv", 20, 0.5, mask));
        EXPECT_EQ(two.outcome, LogOutcome::BadChannels) << mask;
        EXPECT_EQ(two.warning, "Please only log one channel data for analysis");
    }
    // Bits above the six channels do not count.
    EXPECT_EQ(read_tec_log(tec_log("tec_high.csv", 20, 0.5, 0x41)).outcome, LogOutcome::Loaded);
    // A path that was never written must be reported as not opened, with the path in the status.
    const TecLogResult missing = read_tec_log(temp_path("no_such.csv"));
    EXPECT_EQ(missing.outcome, LogOutcome::NotOpened);
    EXPECT_EQ(missing.status, temp_path("no_such.csv") + " not exist!");
}

TEST(TecLog, SkipsLeadingIdleAndAllZeroLines) {
    // Node 1, CH1. The six leading lines have plate and sink but no voltage, so they are idle and
    // must not become records.
    LogWriter w(temp_path("tec_idle.csv"), 1, 1);
    ChannelSample idle;  // no voltage yet
    idle.plate = 25;
    idle.sink = 25;
    for (int k = 0; k < 6; ++k) w.line(k * 0.5, {idle});
    ChannelSample on = idle;
    on.volts = 3;
    for (int k = 6; k < 12; ++k) w.line(k * 0.5, {on});
    // Its time goes back to 6.0, but it is the all-zero fields that get it skipped.
    w.line(6.0, {ChannelSample{}});  // all zero: skipped
    // A line whose time field is not a number, with empty channel fields, placed between valid
    // lines.
    w.raw("x01,99,not a number,,,,,,,,,,,,,,,");
    w.line(6.5, {on});
    w.write();
    // Only the six 3 V lines written at 3.0 to 5.5 s, plus the final one at 6.5 s, are candidates;
    // the idle, zero and malformed lines add nothing.
    const TecLogResult r = read_tec_log(w.path());
    ASSERT_EQ(r.outcome, LogOutcome::Loaded);
    // 6 + 1 records with voltage, the last dropped.
    EXPECT_EQ(r.log.size(), 6);
    // Every kept record must carry the 3 V, which shows no idle, zero or malformed line slipped in
    // as a record.
    for (float v : r.log.volts) EXPECT_EQ(v, 3.0f);
}

TEST(SampleLog, HeaderChecksAndChannelBlocks) {
    // Mask 0x05 logs CH1 and CH3, so each line carries two blocks in channel order: `a` for CH1
    // and `b` for CH3.
    LogWriter w(temp_path("sample_mask5.csv"), 2, 0x05);
    for (int i = 0; i < 12; ++i) {
        ChannelSample a, b;
        a.plate = 10 + i;
        a.object = 11;
        a.lid = 12;
        b.plate = 50 + i;
        b.object = 51;
        b.lid = 52;
        b.sink = 53;
        b.ambient = 54;
        b.model = 70;
        // Lines two seconds apart starting at 100 s, so the header reader must derive a 2.0 s
        // step.
        w.line(100 + i * 2.0, {a, b});
    }
    w.write();
    // The header reader lists the logged channels by number from the mask bits.
    const SampleLogHeader h = read_sample_header(w.path());
    ASSERT_EQ(h.outcome, LogOutcome::Loaded);
    EXPECT_EQ(h.channels, (std::vector<int>{1, 3}));
    EXPECT_DOUBLE_EQ(h.dt, 2.0);
    SampleRecords r;
    // Block index 1 is the second logged block; with node, sequence and time in fields 0 to 2 and
    // 14 fields per block, CH1 takes fields 3 to 16 and CH3 17 to 30.
    ASSERT_TRUE(read_sample_records(w.path(), 1, nullptr, r));  // "CH3": fields 17 to 30
    // `stored` counts all twelve lines while the record arrays hold one fewer.
    EXPECT_EQ(r.stored, 12);
    ASSERT_EQ(r.size(), 11);
    EXPECT_EQ(r.plate[0], 50.0f);
    EXPECT_EQ(r.object[0], 51.0f);
    EXPECT_EQ(r.sink[0], 53.0f);
    EXPECT_EQ(r.ambient[10], 54.0f);
    // With the fine tune the object is the model temperature mapped.
    FineTune tune;
    // The expected value interpolates the model field 70, not the object field 51, on the segment
    // whose model ends 60 and 90 map to truth 60 and 88: 60 + 10/30 * 28, about 69.33.
    tune.truth = {31, 60, 88};
    ASSERT_TRUE(read_sample_records(w.path(), 1, &tune, r));
    EXPECT_NEAR(r.object[0], 60 + 10.0 / 30 * 28, 1e-4);

    // Mask 0xC0 sets only bits 7 and 8, above the six channels, so the log counts as having no
    // channel at all.
    LogWriter none(temp_path("sample_none.csv"), 2, 0xC0);
    for (int i = 0; i < 5; ++i) none.line(i, {});
    none.write();
    const SampleLogHeader n = read_sample_header(none.path());
    EXPECT_EQ(n.outcome, LogOutcome::BadChannels);
    EXPECT_EQ(n.warning, "Please log at least one channel data for analysis");
    LogWriter fast(temp_path("sample_fast.csv"), 2, 0x01);
    for (int i = 0; i < 5; ++i) fast.line(i * 0.04, {ChannelSample{}});
    fast.write();
    const SampleLogHeader f = read_sample_header(fast.path());
    EXPECT_EQ(f.outcome, LogOutcome::BadInterval);
    EXPECT_EQ(f.status, "Log NODE:2  data interval:  0.0S, (must >=0.1S and <=180 second)");
}

// All five fields the records keep are set to distinct values, so any shift in field order would
// show in the records.
TEST(SampleLog, NonNumbersKeepTheValueBeforeAndZeroLinesAreSkipped) {
    LogWriter w(temp_path("sample_gaps.csv"), 1, 0x01);
    ChannelSample s;
    s.plate = 20;
    s.object = 21;
    s.lid = 22;
    s.sink = 23;
    s.ambient = 24;
    w.line(0, {s});
    // A hand-written line whose one non-empty channel field is not a number; the reader must keep
    // the previous record's value rather than store zero.
    w.raw("x01,1,0.5,,,,,,,,oops,,,,,,");  // plate field not a number: kept
    w.line(1.0, {ChannelSample{}});        // plate, object, lid all 0: skipped
    w.line(1.5, {s});
    w.line(2.0, {s});
    w.line(2.5, {s});
    w.write();
    SampleRecords r;
    ASSERT_TRUE(read_sample_records(w.path(), 0, nullptr, r));
    // As in the block test, the record count is one less than `stored`; the zero line is the one
    // not stored.
    EXPECT_EQ(r.stored, 5);
    ASSERT_EQ(r.size(), 4);
    // The second record comes from the malformed line and carries the first record's plate, 20.
    EXPECT_EQ(r.plate[1], 20.0f);
}

// The results fit model points 30, 60, 90: below the first point the first segment extends, 31 +
// (15 - 30) * 29/30 = 16.5; above the last, the last segment extends, 88 + 10 * 28/30 = 97.33.
TEST(FineTune, MapsThroughThreePointsAndLeavesBadPointsAlone) {
    FineTune t;
    t.truth = {31, 60, 88};
    EXPECT_NEAR(fine_tune(15, t), 16.5, 1e-9);
    EXPECT_NEAR(fine_tune(100, t), 97.333333, 1e-5);
    // With model points not strictly rising the map is refused and the input comes back unchanged.
    t.model = {30, 30, 90};  // not strictly rising
    EXPECT_EQ(fine_tune(15, t), 15);
}

// ---- TEC model -----------------------------------------------------------------------

TEST(TecModel, DatasheetEstimateAndBounds) {
    // The default datasheet's estimate: P2 and P3 must come out bit-identical, and each
    // parameter's search bounds are fixed to 1e-9.
    const TecEstimate e = estimate_from_datasheet(TecDatasheet{});
    EXPECT_NEAR(e.p[0], 1.231, 0.0005);
    EXPECT_NEAR(e.p[1], 0.0686, 0.00005);
    EXPECT_EQ(e.p[1], e.p[2]);
    EXPECT_NEAR(e.p[3], 0.517, 0.0005);
    const double expected_min[] = {1.10, 0.020, 0.020, 0.465};
    const double expected_max[] = {4.92, 0.075, 0.075, 2.585};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(e.minimum[k], expected_min[k], 1e-9) << k;
        EXPECT_NEAR(e.maximum[k], expected_max[k], 1e-9) << k;
    }
    // A zero maximum voltage gives all parameters 1 instead of estimates.
    TecDatasheet none;
    none.v_max = 0;
    EXPECT_EQ(estimate_from_datasheet(none).p, (std::array<double, 4>{1, 1, 1, 1}));
}

TEST(TecModel, CompensationUndoesAndAppliesTheSensorLag) {
    const std::vector<float> plate = {20, 20, 30, 30, 30};
    // A positive delay undoes the sensor lag and a negative one applies it. With dt 1 and delay 1,
    // a = 1 - 10^-1 = 0.9: the step of 10 at index 2 becomes 20 + 10/0.9, about 31.1, when undone,
    // and 20 + 9 = 29 when applied.
    const std::vector<float> undone = compensate_plate(plate, 1.0, 1.0f);
    const float a = 1.0f - std::pow(10.0f, -1.0f);
    EXPECT_NEAR(undone[2], 20 + 10 / a, 1e-3);
    const std::vector<float> lagged = compensate_plate(plate, 1.0, -1.0f);
    EXPECT_NEAR(lagged[2], 20 + a * 10, 1e-3);
    // The first sample has no predecessor and passes through unchanged.
    EXPECT_EQ(lagged[0], 20.0f);
}

// The capacity comes from the default fit settings at the log's step, so the simulated plate moves
// by the same heat per step that the fit assumes; profile is zero and ambient 25 throughout.
TecLog model_log(int n, const TecTruth& truth = TecTruth{}) {
    TecLog log;
    log.node = 1;
    log.channel = 1;
    log.dt = 0.5;
    TecFitSettings defaults;
    const float c = plate_step_capacity(defaults, log.dt);
    for (const ChannelSample& s : tec_samples(truth, n, log.dt, c)) {
        log.volts.push_back(static_cast<float>(s.volts));
        log.plate.push_back(static_cast<float>(s.plate));
        log.sink.push_back(static_cast<float>(s.sink));
        log.profile.push_back(0);
        log.current.push_back(static_cast<float>(s.current));
        log.ambient.push_back(25);
    }
    return log;
}

// Known answer: each bound pair is chosen so the grid passes through the truth, and each tolerance
// equals that parameter's grid step.
TEST(TecModel, KnownAnswerComesBackWithinOneGridStep) {
    const TecLog log = model_log(500);
    TecFitSettings s;
    // Bounds whose phase B grid holds the truth: steps 0.1, 0.004, 0.01 (P3's
    // smallest), 0.1.
    s.minimum = {0.6, 0.007, 0.005, 0.2};
    s.maximum = {3.0, 0.103, 0.245, 2.6};
    // Equal delay bounds fix the delay at the truth's 1.05, so it must come back within 1e-6.
    s.delay_min = s.delay_max = 1.05;
    s.ignore_current = true;
    const TecFitResult r = fit_tec(log, s, FitMethod::Engine);
    EXPECT_FALSE(r.current_used);
    EXPECT_NEAR(r.p[0], 1.2, 0.1);
    EXPECT_NEAR(r.p[1], 0.055, 0.004);
    EXPECT_NEAR(r.p[2], 0.055, 0.01);
    EXPECT_NEAR(r.p[3], 0.6, 0.1);
    EXPECT_NEAR(r.delay, 1.05, 1e-6);
    EXPECT_LT(r.error, 0.001);
}

TEST(TecModel, PhaseASkippedWithoutCurrentAndUsedWithIt) {
    // The unmodified log has current on every record, so the current is used unless it is ignored.
    TecLog log = model_log(40);
    EXPECT_TRUE(tec_ambient(log, false).current_used);
    EXPECT_FALSE(tec_ambient(log, true).current_used);
    // Current on fewer than half of records 1..N-2.
    for (std::size_t k = 0; k < log.current.size(); ++k)
        if (k % 2 == 0 || k > 30) log.current[k] = 0;
    // Of records 1..38 only odd indices up to 29 keep current: 15 records, fewer than half of 38,
    // so the current is not used.
    EXPECT_FALSE(tec_ambient(log, false).current_used);
    // A zero ambient followed by a zero counts as 25; one followed by a value stays 0.
    log.ambient.assign(log.ambient.size(), 0.0f);
    // Every record in 1..38 is a zero followed by a zero, so each counts as 25 and the average is
    // 25.
    EXPECT_DOUBLE_EQ(tec_ambient(log, false).average, 25.0);
    log.ambient[20] = 30;
    // Record 19 is now a zero followed by 30 and stays 0, record 20 is 30 and the other 36 count
    // as 25: (25 * 36 + 0 + 30) / 38.
    EXPECT_DOUBLE_EQ(tec_ambient(log, false).average, (25.0 * 36 + 0 + 30) / 38);
}

TEST(TecModel, ExportTextLines) {
    const TecLog log = model_log(12);
    TecFitResult r;
    r.p = {1.25f, 0.05f, 0.06f, 0.7f};
    r.delay = 1.1f;
    r.heatsink_rth = 0.5;
    r.ambient = 25;
    // A fixed time structure, with year counted from 1900, a zero-based month and the weekday
    // given, so the header's time text is predictable.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 5;
    t.tm_wday = 6;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    const std::string text = tec_export_text(log, TecFitSettings{}, r, t);
    // rfind from position 0 tests that the text starts with this header; the result and log fields
    // printed are set above.
    EXPECT_EQ(text.rfind("TEC model Generated using KQR utility\r\n\r\n"
                         "NODE 1 ,channel 1, Sat Dec  5 09:03:07 2026\n\r\n"
                         "p1 (Resistance @ 27C ),1.250,Ohm\r\n",
                         0),
              0u)
        << text.substr(0, 200);
    // The parallel module count printed comes from the default settings.
    EXPECT_NE(text.find("Parallel  TEC,6,Pcs\r\n"), std::string::npos);
    // Records 1 .. N-2.
    const std::size_t table = text.find("Logged Current\r\n");
    ASSERT_NE(table, std::string::npos);
    // Counts line ends from the table header on: one for the header and one per record 1..N-2, ten
    // for twelve records.
    int lines = 0;
    for (std::size_t i = table; i < text.size(); ++i) lines += text[i] == '\n';
    EXPECT_EQ(lines, 1 + 10);
}

TEST(TecModel, VoltagePerDegreeOfTheFactoryPlant) {
    // Only the sign and range are checked: negative and above -1 for the factory parameters.
    const double v = voltage_per_degree({1.2f, 0.055f, 0.055f, 0.6f});
    EXPECT_LT(v, 0);
    EXPECT_GT(v, -1);
}

// ---- Engine against reference --------------------------------------------------------

void expect_same(const TecFitResult& a, const TecFitResult& b) {
    // The engine must reproduce the reference exactly, so every result is compared with == rather
    // than a tolerance.
    EXPECT_EQ(a.p, b.p);
    EXPECT_EQ(a.delay, b.delay);
    EXPECT_EQ(a.error, b.error);  // bit for bit
    EXPECT_EQ(a.heatsink_rth, b.heatsink_rth);
    EXPECT_EQ(a.voltage_per_degree, b.voltage_per_degree);
}

TEST(TecEngine, EqualsTheReferenceBitForBit) {
    struct Case {
        int n;
        TecTruth truth;
        bool ignore_current;
        float noise;
    };
    // Three logs: the default truth without noise, and two other truths with plate noise, one
    // ignoring the current.
    const Case cases[] = {{60, {}, false, 0},
                          {90, {1.6f, 0.04f, 0.07f, 1.1f, 2.0f}, true, 0.02f},
                          {45, {0.9f, 0.08f, 0.03f, 0.4f, 0.7f}, false, 0.05f}};
    for (const Case& c : cases) {
        TecLog log = model_log(c.n, c.truth);
        // A fixed seed and fixed multiplier make the noise identical on every run; (seed >> 16 &
        // 1023) / 512 - 1 lies in [-1, 1) and is scaled by the case's amplitude.
        unsigned seed = 7;
        for (float& t : log.plate) {
            seed = seed * 1103515245u + 12345u;
            t += c.noise * (static_cast<float>(seed >> 16 & 1023) / 512.0f - 1.0f);
        }
        TecFitSettings s;
        s.delay_min = 0.5;
        s.delay_max = 1.6;  // three delays keep the reference short
        s.ignore_current = c.ignore_current;
        const TecFitResult ref = fit_tec(log, s, FitMethod::Reference);
        const TecFitResult eng = fit_tec(log, s, FitMethod::Engine);
        SCOPED_TRACE(c.n);
        expect_same(ref, eng);
        // Readying fits the log's first records: nothing of that fit may
        // reach the next one (90 records: the head is shorter than the log).
        ready_tec_fit(log);
        expect_same(ref, fit_tec(log, s, FitMethod::Engine));
    }
}

TEST(TecEngine, StopsAtTheNextP1ValueWithTheBestSoFar) {
    const TecLog log = model_log(60);
    TecFitSettings s;
    s.delay_min = s.delay_max = 1.0;
    // keep_going answers false on its n-th call, so the fit is asked to stop at that point.
    struct StopAfter : TecFitObserver {
        int left;
        explicit StopAfter(int n) : left(n) {}
        bool keep_going() override { return --left > 0; }
    };
    StopAfter stop(3);
    // With a stop on the third call, the result must still be the best found so far and be marked
    // stopped.
    const TecFitResult r = fit_tec(log, s, FitMethod::Reference, &stop);
    EXPECT_TRUE(r.stopped);
    // The error is below the starting value, so at least one candidate was recorded before the
    // stop.
    EXPECT_LT(r.error, 99999997952.0);  // two P1 values were searched
    StopAfter at_once(1);
    // The engine, asked to stop on its first check, must still report the stop.
    const TecFitResult e = fit_tec(log, s, FitMethod::Engine, &at_once);
    EXPECT_TRUE(e.stopped);
}

// ---- Sample model --------------------------------------------------------------------

SampleRecords sample_records(int n, const SampleTruth& truth = SampleTruth{}, double dt = 0.5) {
    // Only the five fields the sample fit reads are copied; dt defaults to 0.5 like the calls
    // below.
    SampleRecords r;
    for (const ChannelSample& s : sample_samples(truth, n, dt)) {
        r.plate.push_back(static_cast<float>(s.plate));
        r.object.push_back(static_cast<float>(s.object));
        r.lid.push_back(static_cast<float>(s.lid));
        r.sink.push_back(static_cast<float>(s.sink));
        r.ambient.push_back(static_cast<float>(s.ambient));
    }
    return r;
}

TEST(SampleModel, DelayCorrection) {
    const std::vector<float> o = {20, 20, 30, 30};
    // A zero delay returns the series as it was.
    EXPECT_EQ(remove_sensor_delay(o, 1.0, 0.0f), o);  // bounds -4..4: D equals O
    // With delay 2 and dt 1, k = 1 - 10^-0.5, about 0.684: undoing the lag turns the step of 10
    // into 20 + 10/k, about 34.6, and applying it gives 20 + 6.84.
    const float k = 1.0f - std::pow(10.0f, -0.5f);
    EXPECT_NEAR(remove_sensor_delay(o, 1.0, 2.0f)[2], 20 + 10 / k, 1e-3);
    EXPECT_NEAR(remove_sensor_delay(o, 1.0, -2.0f)[2], 20 + k * 10, 1e-3);
}

TEST(SampleModel, ErrorRulesAndBound) {
    const SampleRecords rec = sample_records(200);
    // The heat capacity 0.42 equals the truth's c1, so the truth's own parameters should fit
    // almost exactly.
    const SampleData d = sample_data(rec, 0.5, 0.42, 0.0f);
    const std::array<float, 6> truth = {40, 2000, 800, 60, 1500, 0.5f};
    EXPECT_LT(sample_error(d, truth, 1e6f), 0.05f);
    // R1 not above zero is refused with twice the bound: bound 10 gives 20.
    EXPECT_EQ(sample_error(d, {0, 2000, 800, 60, 1500, 0.5f}, 10.0f), 20.0f);  // R1 <= 0
    const std::array<float, 6> off = {10, 2000, 800, 60, 1500, 0.5f};
    const float full = sample_error(d, off, 1e6f);
    // With bound 1 the evaluation gives up once past the bound, so its value lies above 1.1 yet
    // below the full sum.
    const float cut = sample_error(d, off, 1.0f);
    EXPECT_GT(cut, 1.1f);
    EXPECT_LT(cut, full);         // gave up early
    // 200 records give 199 terms, each limited to 5.
    EXPECT_LE(full, 5.0f * 199);  // each term limited to 5
}

SampleFitSettings grid_on_truth() {
    // Each truth value lies on the first pass's grid: 4 + 9*4 = 40, 500 + 3*500 = 2000, 200 +
    // 3*200 = 800, 30 + 3*10 = 60, 900 + 3*200 = 1500, 0.2 + 3*0.1 = 0.5.
    SampleFitSettings s;  // coarse pass 0 steps: 4, 500, 200, 10, 200, 0.1
    s.minimum = {4, 500, 200, 30, 900, 0.2};
    s.maximum = {76, 3500, 1400, 90, 2100, 0.8};
    return s;
}

TEST(SampleModel, KnownAnswerComesBackWithinOneGridStep) {
    const SampleRecords rec = sample_records(300);
    // Tolerances are one coarse step; the mean error per term over 299 terms must stay below 0.01.
    const SampleFitResult r = fit_sample(rec, 0.5, grid_on_truth(), FitMethod::Engine);
    EXPECT_NEAR(r.r[0], 40, 4);
    EXPECT_NEAR(r.r[1], 2000, 500);
    EXPECT_NEAR(r.r[2], 800, 200);
    EXPECT_NEAR(r.r[3], 60, 10);
    EXPECT_NEAR(r.r[4], 1500, 200);
    EXPECT_NEAR(r.r[5], 0.5, 0.1);
    EXPECT_EQ(r.delay, 0.0f);
    EXPECT_LT(r.error / 299, 0.01);
}

TEST(SampleEngine, EqualsTheReferenceBitForBit) {
    struct Case {
        int n;
        SampleFitSettings s;
    };
    // Equal bounds pin an axis to one value, shrinking the grid so the reference run stays short.
    SampleFitSettings fixed = grid_on_truth();
    fixed.minimum[1] = fixed.maximum[1] = 2000;  // equal bounds hold R2 and R5
    fixed.minimum[4] = fixed.maximum[4] = 1500;
    // Adds a delay scan from 0 to 3 in steps of 1 and also pins R4.
    SampleFitSettings lagged = fixed;
    lagged.delay_min = 0;
    lagged.delay_max = 3;
    lagged.minimum[3] = lagged.maximum[3] = 60;
    lagged.scan_step = 1;
    // Default bounds with R2 and R3 pinned: the widest grid of the three.
    SampleFitSettings wide = SampleFitSettings{};
    wide.minimum[1] = wide.maximum[1] = 2500;
    wide.minimum[2] = wide.maximum[2] = 1000;
    const Case cases[] = {{80, fixed}, {120, lagged}, {60, wide}};
    for (const Case& c : cases) {
        // The truth differs from the grid's so neither search lands on an exact zero.
        SampleRecords rec = sample_records(c.n, SampleTruth{30, 2500, 1000, 45, 1800, 0.3, 0.42});
        const SampleFitResult ref = fit_sample(rec, 0.5, c.s, FitMethod::Reference);
        const SampleFitResult eng = fit_sample(rec, 0.5, c.s, FitMethod::Engine);
        SCOPED_TRACE(c.n);
        EXPECT_EQ(ref.r, eng.r);
        EXPECT_EQ(ref.error, eng.error);
        EXPECT_EQ(ref.delay, eng.delay);
    }
}

TEST(SampleEngine, StopDuringTheCoarseGridSkipsTheRefinement) {
    const SampleRecords rec = sample_records(60);
    SampleFitSettings s = grid_on_truth();
    // Counts keep_going calls and answers false on the stop_at-th.
    struct Counting : SampleFitObserver {
        int calls = 0;
        int stop_at;
        explicit Counting(int n) : stop_at(n) {}
        bool keep_going() override { return ++calls < stop_at; }
    };
    Counting stop(20);  // within the first pass's R3 values
    const SampleFitResult r = fit_sample(rec, 0.5, s, FitMethod::Reference, &stop);
    EXPECT_TRUE(r.stopped);
    // Exactly 20 calls means no check happened after the stop, so no refinement pass ran.
    EXPECT_EQ(stop.calls, 20);  // no further yield: the refinement did not run
    // The kept error beats the grid's lowest corner, so the stopped search still returned a better
    // candidate than its first.
    EXPECT_LT(r.error,
              sample_error(sample_data(rec, 0.5, 0.42, 0.0f), {4, 500, 200, 30, 900, 0.2f}, 1e6f));
}

// ---- Engine scheduler against a sequential scan ------------------------------------
// The kernels and the parallel search on grids that stress the lane scheduler:
// nothing below the start, every candidate tied, a single candidate, repeated
// axis values (ties that only the candidate order decides), R values the
// sample model refuses; on every lane width this processor runs and on one to
// three threads.

// The nested loops the engine must reproduce: the first strict minimum below
// the start, each evaluation given up against the best so far.
template <typename Error>
SearchOutcome sequential_scan(std::int64_t size, double start, Error error) {
    // When no error beats `start`, `o` keeps its default; the cases expecting index -1 rely on
    // that default.
    SearchOutcome o;
    double best = start;
    for (std::int64_t i = 0; i < size; ++i) {
        // Passing the best so far lets the error function give up early, as the kernels do.
        const double e = error(i, best);
        // Strict comparison: among tied errors the lowest index stays, the rule the engine must
        // match.
        if (e < best) {
            best = e;
            o.index = i;
            o.error = e;
        }
    }
    return o;
}

// Runs `check` under each lane width and thread count, naming the setting.
template <typename Check>
void for_each_engine_setting(Check check) {
    // Lifting the limit first lets fit_lanes report the widest width this processor runs.
    limit_fit_lanes(0);
    const int widest = fit_lanes();
    for (int lanes : {4, 8, 16}) {
        // Widths the processor cannot run are skipped rather than failed.
        if (lanes > widest) continue;
        limit_fit_lanes(lanes);
        for (const char* threads : {"1", "2", "3"}) {
            set_fit_threads(threads);
            SCOPED_TRACE(std::string("lanes ") + std::to_string(lanes) + " threads " + threads);
            check();
        }
    }
    // Resets the thread count and the lane limit so later tests run with the defaults.
    set_fit_threads(nullptr);
    limit_fit_lanes(0);
}

// Distinct from -1, which means no candidate beat the start.
constexpr std::int64_t kAnyIndex = -2;

// `expected`: the candidate the case is built to pick (-1: none), or kAnyIndex.
void expect_same_outcome(const SearchOutcome& scan, const SearchOutcome& engine,
                         std::int64_t expected) {
    if (expected != kAnyIndex) {
        EXPECT_EQ(scan.index, expected);
    }
    // The engine must pick the same index as the scan, ties included.
    EXPECT_EQ(scan.index, engine.index);
    // Without a winner there is no error to compare.
    if (scan.index >= 0) {
        EXPECT_EQ(scan.error, engine.error);  // bit for bit
    }
    EXPECT_FALSE(engine.stopped);
}

// Noise with its own seed and amplitude 0.03 on the default plant; one series per delay, all from
// the same noisy log.
std::vector<TecSeries> noisy_series(int n, std::initializer_list<float> delays) {
    TecLog log = model_log(n);
    unsigned seed = 3;
    for (float& t : log.plate) {
        seed = seed * 1103515245u + 12345u;
        t += 0.03f * (static_cast<float>(seed >> 16 & 1023) / 512.0f - 1.0f);
    }
    std::vector<TecSeries> series;
    for (float d : delays) series.push_back(tec_series(log, d));
    return series;
}

TEST(EngineScheduler, PlateKernelEqualsTheScanOnStressGrids) {
    // Series 1 and 2 are the same delay: ties across the outermost axis. The
    // first axis holds series numbers, 0 .. n - 1.
    const std::vector<TecSeries> series = noisy_series(300, {0.8f, 1.05f, 1.05f});
    // The same capacity as model_log's, matching the plant the series come from.
    const float c = plate_step_capacity(TecFitSettings{}, 0.5);
    struct Case {
        const char* name;
        std::vector<std::vector<float>> axes;  // series index, P1..P4
        double start;
        std::int64_t expected = kAnyIndex;
    };
    const Case cases[] = {
        {"wide grid, exits spread",
         {{0, 1},
          float_range(0.8f, 1.6f, 0.1f),
          float_range(0.03f, 0.08f, 0.01f),
          {0.04f, 0.055f, 0.07f},
          float_range(0.3f, 1.0f, 0.05f)},
         99999997952.0},
        {"nothing below the start",
         {{0, 1}, {1.0f, 1.2f}, {0.05f, 0.055f}, {0.055f}, {0.5f, 0.6f}},
         1e-3,
         -1},
        {"every candidate tied",
         {{0}, {1.2f, 1.2f, 1.2f}, {0.055f}, {0.055f, 0.055f}, std::vector<float>(21, 0.6f)},
         99999997952.0,
         0},
        {"a single candidate", {{0}, {1.2f}, {0.055f}, {0.055f}, {0.6f}}, 99999997952.0, 0},
        {"repeated values decide by order",
         {{0, 1, 2},
          {1.1f, 1.2f, 1.2f},
          {0.055f, 0.05f, 0.055f},
          {0.055f, 0.055f},
          {0.7f, 0.6f, 0.6f, 0.5f, 0.6f}},
         99999997952.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The kernel enumerates every combination of the axes; decode turns a flat index back into
        // one position per axis.
        const TecPlateKernel kernel(series, c, Grid(k.axes));
        const SearchOutcome scan =
            sequential_scan(kernel.size(), k.start, [&](std::int64_t i, double bound) {
                int d[5];
                kernel.grid().decode(i, d);
                // The first axis holds series numbers stored as floats, used below as an index
                // into `series`.
                auto v = [&](int a) { return k.axes[a][static_cast<std::size_t>(d[a])]; };
                return plate_error(series[static_cast<std::size_t>(v(0))], c, v(1), v(2), v(3),
                                   v(4), bound);
            });
        for_each_engine_setting([&] {
            // Every lane width and thread count must give the scan's answer on each grid.
            expect_same_outcome(scan, parallel_search(kernel, k.start, 7, nullptr), k.expected);
        });
    }
}

TEST(EngineScheduler, PlateKernelOnALongLogCompletesWithTheScalarErrors) {
    // 2000 records: a run's terms are formed in a window of steps that moves
    // on with the run and starts again for its second lone survivor (the
    // second grid's near twins in P4 survive side by side). Every candidate
    // the kernel completes must carry its scalar error, whatever the start
    // bound (which decides who survives how long).
    const std::vector<TecSeries> series = noisy_series(2000, {0.8f, 1.05f});
    const float c = plate_step_capacity(TecFitSettings{}, 0.5);
    const std::vector<std::vector<float>> grids[] = {
        {{0, 1},
         float_range(1.0f, 1.4f, 0.1f),
         {0.045f, 0.055f, 0.065f},
         {0.045f, 0.055f, 0.065f},
         float_range(0.4f, 0.8f, 0.05f)},
        {{0}, {1.2f}, {0.055f}, {0.055f}, {0.2f, 0.6f, 0.6001f, 4.0f}},
    };
    for (const auto& axes : grids) {
        const TecPlateKernel kernel(series, c, Grid(axes));
        // The scalar errors use a bound of 1e300, so none gives up and each is the full error.
        std::vector<double> scalar(static_cast<std::size_t>(kernel.size()));
        for (std::int64_t i = 0; i < kernel.size(); ++i) {
            int d[5];
            kernel.grid().decode(i, d);
            auto v = [&](int a) { return axes[a][static_cast<std::size_t>(d[a])]; };
            scalar[static_cast<std::size_t>(i)] = plate_error(
                series[static_cast<std::size_t>(v(0))], c, v(1), v(2), v(3), v(4), 1e300);
        }
        const double least = *std::min_element(scalar.begin(), scalar.end());
        // Starts just above, three times and far above the least error change how long candidates
        // survive.
        for (double start : {1.01 * least, 3 * least, 99999997952.0}) {
            SCOPED_TRACE(start);
            for_each_engine_setting([&] {
                // Shared with the kernel across batches; completed candidates lower it, so after
                // the last batch it must equal the least error exactly.
                std::atomic<double> bound{start};
                std::vector<double> errors(BatchKernel::kMaxBatch);
                std::unique_ptr<bool[]> complete(new bool[BatchKernel::kMaxBatch]);
                int completed = 0;
                // Batches of kMaxBatch; the last is shorter when the size is not a multiple.
                for (std::int64_t first = 0; first < kernel.size();
                     first += BatchKernel::kMaxBatch) {
                    const int count = static_cast<int>(
                        std::min<std::int64_t>(BatchKernel::kMaxBatch, kernel.size() - first));
                    kernel.evaluate(first, count, bound, errors.data(), complete.get());
                    for (int i = 0; i < count; ++i) {
                        // A candidate given up against the bound has no full error to compare.
                        if (!complete[i]) continue;
                        ++completed;
                        EXPECT_EQ(errors[static_cast<std::size_t>(i)],
                                  scalar[static_cast<std::size_t>(first + i)]);
                    }
                }
                EXPECT_GT(completed, 0);
                EXPECT_EQ(bound.load(), least);
            });
        }
    }
}

// Series 1 and 2 share a delay, making ties on the series axis, as in the plate test.
TEST(EngineScheduler, CurrentKernelEqualsTheScanOnStressGrids) {
    const std::vector<TecSeries> series = noisy_series(400, {0.5f, 1.05f, 1.05f});
    struct Case {
        const char* name;
        std::vector<std::vector<float>> axes;  // series index, P1, P2
        double start;
        std::int64_t expected = kAnyIndex;
    };
    const Case cases[] = {
        {"wide grid",
         {{0, 1, 2}, float_range(0.5f, 2.5f, 0.02f), float_range(0.01f, 0.1f, 0.002f)},
         99999997952.0},
        {"nothing below the start", {{0, 1}, {1.2f, 1.3f}, {0.05f, 0.055f}}, 1e-6, -1},
        {"repeated values",
         {{0, 1, 2}, {1.2f, 1.2f, 1.1f}, {0.055f, 0.055f, 0.06f}},
         99999997952.0},
        {"a single candidate", {{0}, {1.2f}, {0.055f}}, 99999997952.0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const TecCurrentKernel kernel(series, Grid(k.axes));
        const SearchOutcome scan =
            sequential_scan(kernel.size(), k.start, [&](std::int64_t i, double bound) {
                int d[3];
                kernel.grid().decode(i, d);
                auto v = [&](int a) { return k.axes[a][static_cast<std::size_t>(d[a])]; };
                return current_error(series[static_cast<std::size_t>(v(0))], v(1), v(2), bound);
            });
        for_each_engine_setting([&] {
            expect_same_outcome(scan, parallel_search(kernel, k.start, 5, nullptr), k.expected);
        });
    }
}

TEST(EngineScheduler, SampleKernelEqualsTheScanOnStressGrids) {
    const SampleRecords rec = sample_records(150);
    const SampleData data = sample_data(rec, 0.5, 0.42, 0.0f);
    struct Case {
        const char* name;
        std::vector<std::vector<float>> axes;  // R1..R5, C2
        float start;
        std::int64_t expected = kAnyIndex;
    };
    // R1 values -5 and 0 are refused, 40 repeats, and R2 0 appears as well.
    const Case cases[] = {
        {"refused R values and repeats",
         {{-5, 0, 30, 40, 40, 50},
          {0, 1000, 2000},
          {800, 800},
          {40, 60},
          {1500},
          {0.3f, 0.5f, 0.5f}},
         1e6f},
        {"nothing below the start",
         {{30, 40}, {2000}, {800}, {60}, {1500, 1800}, {0.5f}},
         1e-4f,
         -1},
        {"every candidate tied",
         {std::vector<float>(40, 40.0f), {2000}, {800}, {60}, {1500}, {0.5f}},
         1e6f,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const SampleKernel kernel(data, Grid(k.axes));
        const SearchOutcome scan =
            sequential_scan(kernel.size(), k.start, [&](std::int64_t i, double bound) {
                int d[6];
                kernel.grid().decode(i, d);
                std::array<float, 6> r;
                for (int a = 0; a < 6; ++a)
                    r[static_cast<std::size_t>(a)] = k.axes[a][static_cast<std::size_t>(d[a])];
                // The sample error takes a float bound, so the scan narrows and widens around it
                // as the kernel does.
                return static_cast<double>(sample_error(data, r, static_cast<float>(bound)));
            });
        for_each_engine_setting([&] {
            expect_same_outcome(scan, parallel_search(kernel, k.start, 3, nullptr), k.expected);
        });
    }
}

// Candidate i's error is |i - 50|; from candidate `throw_at` on, the kernel
// throws, as an allocation failure in a worker would. A batch takes `pause`.
class FailingKernel : public BatchKernel {
  public:
    // The kernel ignores the bound; errors |i - 50| put the single minimum, 0, at candidate 50.
    explicit FailingKernel(std::int64_t throw_at,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : throw_at_(throw_at), pause_(pause) {}
    std::int64_t size() const override { return 400; }
    void evaluate(std::int64_t first, int count, std::atomic<double>&, double* errors,
                  bool* complete) const override {
        // The pause applies once per batch, before any candidate is evaluated.
        std::this_thread::sleep_for(pause_);
        for (int i = 0; i < count; ++i) {
            if (first + i >= throw_at_) throw std::runtime_error("no memory for the batch");
            errors[i] = static_cast<double>(std::llabs(first + i - 50));
            complete[i] = true;
        }
    }

  private:
    std::int64_t throw_at_;
    std::chrono::milliseconds pause_;
};

TEST(EngineScheduler, AWorkersExceptionReachesTheCallerAndTheNextSearchRuns) {
    for (const char* threads : {"1", "2", "3"}) {
        SCOPED_TRACE(threads);
        set_fit_threads(threads);
        // Candidates from 300 on throw, so every thread count must pass the exception to the
        // caller.
        EXPECT_THROW(parallel_search(FailingKernel(300), 1e9, 400, nullptr), std::runtime_error);
        // A seed that throws: the first worker evaluates the seeds while the
        // others wait for them, and none may wait for ever.
        EXPECT_THROW(parallel_search(FailingKernel(300), 1e9, 400, nullptr, {350}),
                     std::runtime_error);
        // A poll that throws while the workers run (batches of 100 ms, polls
        // every 40) ends the search, and the exception goes on once they are
        // done with the search's memory.
        int polls = 0;
        EXPECT_THROW(parallel_search(FailingKernel(1000, std::chrono::milliseconds(100)), 1e9, 400,
                                     [&](double) -> bool {
                                         // The first poll succeeds and the second throws, so the
                                         // search is already running when it fails.
                                         if (++polls > 1) throw std::logic_error("window gone");
                                         return true;
                                     }),
                     std::logic_error);
        EXPECT_GT(polls, 1);
        // After the failures a search on a kernel that never throws within its 400 candidates
        // finds 50 with error 0.
        const SearchOutcome o = parallel_search(FailingKernel(1000), 1e9, 400, nullptr);
        EXPECT_EQ(o.index, 50);
        EXPECT_EQ(o.error, 0.0);
    }
    set_fit_threads(nullptr);
}

TEST(EngineScheduler, EveryWorkerRunsTheReadyingJobOnceAndSearchesStillAgree) {
    for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(threads);
        set_fit_threads(threads);
        std::mutex mutex;
        std::map<std::thread::id, int> runs;
        // Records, per thread id, how often the job ran.
        on_every_worker([&] {
            std::lock_guard<std::mutex> lock(mutex);
            ++runs[std::this_thread::get_id()];
        });
        // One run on each of `threads` distinct workers, none on the caller.
        EXPECT_EQ(runs.size(), static_cast<std::size_t>(std::atoi(threads)));
        EXPECT_EQ(runs.count(std::this_thread::get_id()), 0u);
        for (const auto& [id, n] : runs) EXPECT_EQ(n, 1);
        // The readying job leaves the workers able to search.
        const SearchOutcome o = parallel_search(FailingKernel(1000), 1e9, 400, nullptr);
        EXPECT_EQ(o.index, 50);
    }
    set_fit_threads(nullptr);
}

// Minima (error 1) at 37, 137, 237 and 337, everything else 10 or more; a
// candidate above the bound is given up, as the kernels do.
class TiedMinimaKernel : public BatchKernel {
  public:
    std::int64_t size() const override { return 400; }
    void evaluate(std::int64_t first, int count, std::atomic<double>& bound, double* errors,
                  bool* complete) const override {
        for (int i = 0; i < count; ++i) {
            const std::int64_t c = first + i;
            // Candidates 37, 137, 237 and 337 score 1; others 10 plus c % 7, at least 10.
            errors[i] = c % 100 == 37 ? 1.0 : 10.0 + static_cast<double>(c % 7);
            // A candidate equal to the bound still completes; only one above it is given up.
            complete[i] = !(errors[i] > bound.load());
            if (complete[i]) lower_bound(bound, errors[i]);
        }
    }
};

TEST(EngineScheduler, SeedsOrderTheUnitsButTheFirstMinimumWins) {
    // Seeds in the last units: they are handed out first, and find a tie of
    // the minimum long before candidate 37's unit is reached.
    for (const char* threads : {"1", "2", "3"}) {
        SCOPED_TRACE(threads);
        set_fit_threads(threads);
        const SearchOutcome o =
            parallel_search(TiedMinimaKernel(), 1e9, 40, nullptr, {250, 337, 399});
        EXPECT_EQ(o.index, 37);
        EXPECT_EQ(o.error, 1.0);
    }
    set_fit_threads(nullptr);
}

TEST(SampleModel, ObjectModelFileLines) {
    const SampleRecords rec = sample_records(20);
    SampleFitResult r;
    r.r = {40, 2000, 800, 60, 1500, 0.5f};
    r.delay = 0;
    // The brief text: one line of all values, then labelled lines; R and C2 carry three decimals,
    // the delay two.
    const std::string brief = object_model_text(rec, 0.5, SampleFitSettings{}, r, false);
    EXPECT_EQ(brief,
              "0.100,4.200,40.000,2000.000,800.000,60.000,1500.000,0.500,0.000\r\n"
              "Weight of object,0.100000\r\nObject heat capacity,4.200000\r\n"
              "R1,40.000\r\nR2,2000.000\r\nR3,800.000\r\nR4,60.000\r\nR5,1500.000\r\n"
              "C2,0.500\r\nSensor Delay,0.00\r\n");
    const std::string full = object_model_text(rec, 0.5, SampleFitSettings{}, r, true);
    EXPECT_NE(full.find("plate_temp,obj_temp, Lid_temp,heatsink,Ambient Temp,cal_obj,error,"
                        "obj_temp_no_delay\r\n"),
              std::string::npos);
    int lines = 0;
    for (char ch : full) lines += ch == '\n';
    // Eleven lines besides one per record for the 20 records.
    EXPECT_EQ(lines, 11 + 20);
}

// ---- ADC coefficient -----------------------------------------------------------------

// Readings that drift by `tco` per C of chip temperature around the base.
std::string adc_log(const std::string& name, int records, double tco) {
    // A header of 16 placeholder fields, the chip temperature and eight inputs E_ADC_1..8.
    std::string text = "x01,0140, Time_S";
    for (int f = 3; f < 19; ++f) text += ", X" + std::to_string(f);
    text += ", T_ADC_C";
    for (int k = 1; k <= 8; ++k) text += ", E_ADC_" + std::to_string(k);
    text += "\r\n";
    for (int i = 0; i < records; ++i) {
        // Heated to 47, then cooled to and held at 30 for the base window.
        const double t = i < records / 2 ? 30 + 17.0 * i / (records / 2) : 30;
        char line[512];
        // Node, sequence and time every half second, then the 16 placeholder fields as zeros.
        int n = std::snprintf(line, sizeof line, "x01,%d,%.1f", i, i * 0.5);
        for (int f = 3; f < 19; ++f) n += std::snprintf(line + n, sizeof line - n, ",0");
        n += std::snprintf(line + n, sizeof line - n, ",%.3f", t);
        for (int k = 0; k < 8; ++k) {
            // Each input reads a different base: 4,000,000 plus 100,000 per input.
            const double base = 4000000 + 100000 * k;
            // reading = base / (1 - tco (t - tb)) makes (r - base) / r = tco (t - tb).
            long reading = std::lround(base / (1 - tco * (t - 30)));
            if (k == 7) reading = 0;  // an input that never reads
            n += std::snprintf(line + n, sizeof line - n, ",%ld", reading);
        }
        text += line;
        text += "\r\n";
    }
    const std::string path = temp_path(name);
    write_text(path, text);
    return path;
}

TEST(AdcCoefficient, RecoversAKnownDrift) {
    const AdcLogResult r = read_adc_log(adc_log("adc_ok.csv", 400, 0.000012));
    ASSERT_EQ(r.outcome, LogOutcome::Loaded);
    // 400 records written, 399 kept.
    EXPECT_EQ(r.log.chip.size(), 399u);
    const AdcCoefficients c = adc_coefficients(r.log, 16200, 5.0);
    for (int k = 0; k < 7; ++k) {
        // The sum of result and pull-high share recovers the drift to within 2e-8 on the seven
        // reading inputs.
        EXPECT_NEAR(c.result[k] + c.pull_high[k], 0.000012, 2e-8) << k;
        EXPECT_LT(c.pull_high[k], 0);  // the pull-high resistor's share
    }
    // No valid reading: base 100000, no term, the result is -RH.
    EXPECT_EQ(c.result[7], -c.pull_high[7]);
    // Seven decimals each, comma separated; a positive value takes a leading space where a
    // negative takes its sign.
    EXPECT_EQ(coefficients_text({0.000012, 0.00001, 0, 0, 0, 0, 0, -0.0000001}),
              " 0.0000120, 0.0000100, 0.0000000, 0.0000000, 0.0000000, 0.0000000, 0.0000000,"
              "-0.0000001");
}

TEST(AdcCoefficient, RefusesTooFewRecordsAndOtherSelections) {
    // 200 records load and 199 are refused, which fixes the boundary.
    EXPECT_EQ(read_adc_log(adc_log("adc_200.csv", 200, 0.00001)).outcome, LogOutcome::Loaded);
    const AdcLogResult few = read_adc_log(adc_log("adc_199.csv", 199, 0.00001));
    EXPECT_EQ(few.outcome, LogOutcome::TooFew);
    EXPECT_EQ(few.status, "Total 199 record item, must >200.");
    // A header logging a channel temperature instead of the chip and input temperatures is refused
    // as a different format.
    write_text(temp_path("adc_other.csv"), "x01,01, Time_S, CH1_T\r\nx01,1,0.5,20\r\n");
    const AdcLogResult other = read_adc_log(temp_path("adc_other.csv"));
    EXPECT_EQ(other.outcome, LogOutcome::BadFormat);
    EXPECT_EQ(other.status,
              "Only support push data \"system temperature\" + \"A1-A8 temperature\" !");
    // An empty file is refused as a bad format, not as unopened.
    write_text(temp_path("adc_empty.csv"), "");
    EXPECT_EQ(read_adc_log(temp_path("adc_empty.csv")).outcome, LogOutcome::BadFormat);
}

}  // namespace
}  // namespace kqr::test
