// The Wave form page's sampling, history and CSV files against the simulator.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "link/frame_codec.h"
#include "link/register_map.h"
#include "utility/pages/settings/settings_block.h"
#include "waveform_rig.h"

namespace kqr::test {
namespace {

using namespace waveform;

// Keeps a controller silent to every read of one register while armed: the
// link's retries of that read all go unanswered, every other request is heard.
class DeafToRegister : public sim::LineDevice {
  public:
    // Attached to the bus as a line device, it sees each request line. While armed it switches the
    // controller's silence on for a read of the watched address and off for every other line, so
    // only that read goes unanswered.
    DeafToRegister(sim::Controller& controller, reg::Address address)
        : controller_(controller), address_(address) {}

    bool armed = false;
    // Includes every retry of the watched read.
    int silenced = 0;  // requests that went unanswered

    void handle_line(const std::string& line, std::vector<std::string>&) override {
        // The frame text starts after ':'; a line without one is ignored and leaves silence as it
        // was.
        const std::size_t start = line.find(':');
        if (start == std::string::npos) return;
        // A NUL-ended copy, since the decode works on the buffer in place and the bytes are read
        // from it afterwards.
        std::vector<char> text(line.begin() + static_cast<long>(start) + 1, line.end());
        text.push_back('\0');
        const auto* f = reinterpret_cast<const std::uint8_t*>(text.data());
        // At least six decoded bytes, with byte 1 the read function and bytes 2 and 3 the segment
        // and offset of the watched register.
        const bool hit = decode_frame_text(text.data()) >= 6 && f[1] == reg::kFnRead &&
                         f[2] == address_.segment && f[3] == address_.offset;
        controller_.faults().silence = armed && hit;
        if (armed && hit) ++silenced;
    }
    // Nothing here depends on time.
    void advance(double, std::vector<std::string>&) override {}

  private:
    sim::Controller& controller_;
    reg::Address address_;
};

TEST(WaveformSampling, ARecordHoldsTheLiveValuesAndTheSelectedSources) {
    WaveformRig rig;
    // Entry k of sources fills column kSource + k of each record; the checks below compare those
    // columns with each other and with the controller's registers.
    rig.actions.values.sources = {kGroupOffsetSource, kAmbientSource, 1, 0, 54, 63, 80};
    rig.actions.sources_changed();
    rig.ticks(4);
    ASSERT_EQ(rig.actions.history().count(), 4);
    const float* r = rig.actions.history().record(3);
    sim::Controller& c = rig.sim.controller;

    EXPECT_NEAR(r[kSource + 0], r[kSource + 2] - r[kGroupSetPoint], 0.05)
        << "Group_offset is Group_AVG minus the setpoint of the same sample";
    EXPECT_EQ(r[kSource + 1], r[kAmbient]) << "T_Ambient copies the Ambient column";
    EXPECT_EQ(r[kSource + 3], r[kGroupSetPoint]);
    EXPECT_FLOAT_EQ(r[kGroupSetPoint], c.reg_f32(0x01, 0x5E));
    for (int ch = 0; ch < reg::kChannels; ++ch) {
        EXPECT_NEAR(r[kTemperature + ch],
                    c.reg_f32(reg::kSegLive, reg::live::kTemperature + 2 * ch), 0.2);
        EXPECT_NEAR(r[kVoltage + ch], c.reg_f32(reg::kSegLive, reg::live::kVoltage + 2 * ch), 0.2);
    }
    // The ambient sensor of the system settings (A8 in the simulator's factory image).
    EXPECT_NEAR(r[kAmbient], c.reg_f32(reg::kSegSensorTemperatures, 2 * 7), 0.2);
    EXPECT_NEAR(r[kSource + 4], c.reg_f32(reg::kSegSensorTemperatures, 0), 0.2) << "A1";
    EXPECT_NEAR(r[kSource + 5], c.reg_f32(reg::kSegSensorTemperatures, 0x12), 0.5) << "T_MCU";
    // The last source's value is shown as text formatted with "%8.4f".
    EXPECT_EQ(rig.actions.values.value_text, format_text("%8.4f", r[kSource + 6]));
}

TEST(WaveformSampling, AnUnansweredSourceKeepsItsLastLoggedValue) {
    WaveformRig rig;
    sim::Controller& c = rig.sim.controller;
    // A set point far from zero, so that subtracting it twice cannot pass for an offset.
    c.set_reg_f32(reg::kGroupSetPoint.segment, reg::kGroupSetPoint.offset, 25.0f);
    // Only reads of reg::kGroupAverage go unanswered, and only while armed.
    DeafToRegister deaf(c, reg::kGroupAverage);
    rig.sim.bus.attach(deaf);
    rig.actions.values.sources = {kGroupOffsetSource, 1, 0, 54, 63, 35, 80};
    rig.actions.sources_changed();

    // Ten normal samples, one with the average unanswered and ten more make 21 records; index 10
    // is the deaf one.
    rig.ticks(10);
    deaf.armed = true;
    rig.ticks(1);
    deaf.armed = false;
    rig.ticks(10);
    ASSERT_GT(deaf.silenced, 0) << "the Group_AVG reads of one sample went unanswered";
    ASSERT_EQ(rig.actions.history().count(), 21) << "the sample itself was taken";

    const WaveformHistory& h = rig.actions.history();
    const float* kept = h.record(10);
    EXPECT_EQ(kept[kSource + 0], h.record(9)[kSource + 0]) << "Group_offset keeps the last offset";
    EXPECT_EQ(kept[kSource + 1], h.record(9)[kSource + 1]) << "Group_AVG keeps the last average";
    // The offset must be taken from the average as logged, so even record 10 holds that average
    // minus the set point.
    for (int i = 0; i < h.count(); ++i) {
        const float* r = h.record(i);
        // The true offset of the sample: Group_AVG minus the set point, both as logged.
        EXPECT_NEAR(r[kSource + 0], r[kSource + 1] - r[kGroupSetPoint], 0.05) << "sample " << i;
        EXPECT_EQ(r[kGroupSetPoint], 25.0f) << "sample " << i;
    }
}

TEST(WaveformSampling, ElevenFailedSamplesInARowStopTheTimer) {
    WaveformRig rig;
    // start_pause starts the timer; the rig's ticks call actions.tick directly.
    rig.actions.start_pause();
    rig.ticks(2);
    rig.sim.controller.faults().silence = true;
    rig.ticks(10);
    // Two answered ticks, then ten silent ones: ten failures in a row.
    EXPECT_TRUE(rig.actions.values.running) << "ten failures are tolerated";
    rig.sim.controller.faults().silence = false;
    rig.ticks(1);
    EXPECT_EQ(rig.actions.failures(), 0) << "an answered sample resets the count";
    rig.sim.controller.faults().silence = true;
    rig.ticks(10);
    EXPECT_TRUE(rig.actions.values.running);
    // The eleventh failure in a row stops sampling and turns the caption back.
    rig.ticks(1);
    EXPECT_FALSE(rig.actions.values.running);
    EXPECT_TRUE(rig.actions.values.frozen) << "caption back to Start";
    // Only the 3 answered samples are in the history.
    EXPECT_EQ(rig.actions.history().count(), 3) << "abandoned samples are not recorded";
    EXPECT_EQ(
        rig.actions.take_warnings(),
        std::vector<std::string>{"The controller did not answer 11 samples in a row: sampling "
                                 "stopped after 3 samples. Press Start to go on."});
}

TEST(WaveformSampling, NoFilesBeforeTheFirstAnsweredSample) {
    WaveformRig rig;
    rig.sim.controller.faults().silence = true;
    // Four silent ticks create no file.
    rig.ticks(4);
    rig.actions.writer().flush();
    EXPECT_TRUE(std::filesystem::is_empty(rig.folder.path()));
    rig.sim.controller.faults().silence = false;
    rig.ticks(1);
    rig.actions.writer().flush();
    // One line, the header: samples reach the file a block at a time.
    EXPECT_EQ(file_lines(rig.actions.values.waveform_path).size(), 1u);
    EXPECT_EQ(rig.actions.history().count(), 1);
}

TEST(WaveformSampling, SlowTicksCatchUpWithASecondSample) {
    WaveformRig rig;
    // Twenty ticks 500 ms apart keep pace, one sample each.
    rig.ticks(20);
    EXPECT_EQ(rig.actions.history().count(), 20) << "on time: one sample per tick";
    std::vector<int> added;
    for (int i = 0; i < 8; ++i) {
        const int before = rig.actions.history().count();
        // Each pass moves the bus a whole second before one tick, so the page falls further
        // behind. The first slow tick still adds one sample, and by the last it adds two to catch
        // up.
        rig.sim.bus.advance_ms(1000);  // a tick every second: half the samples are missing
        rig.actions.tick();
        added.push_back(rig.actions.history().count() - before);
    }
    EXPECT_EQ(added.front(), 1);
    EXPECT_EQ(added.back(), 2) << "behind: a second sample at once";
}

TEST(WaveformSampling, StartPauseStopAndRestart) {
    WaveformRig rig;
    WaveformValues& v = rig.actions.values;
    // Before any Start the page is frozen and not running.
    EXPECT_TRUE(v.frozen);
    EXPECT_FALSE(v.running);
    rig.actions.start_pause();
    EXPECT_FALSE(v.frozen);
    EXPECT_TRUE(v.running);
    rig.actions.start_pause();
    EXPECT_TRUE(v.frozen) << "Pause freezes the display only";
    EXPECT_TRUE(v.running);
    rig.ticks(5);
    rig.actions.stop();
    EXPECT_FALSE(v.running);
    // Ten samples by now: five before Stop and five after Start.
    const std::string first_file = v.waveform_path;
    rig.actions.start_pause();
    rig.ticks(5);
    EXPECT_EQ(v.waveform_path, first_file) << "Start after Stop continues the same files";

    // answers holds the reply to the next question; false is Cancel.
    rig.sim.ui.answers = {false};
    rig.actions.restart();
    ASSERT_EQ(rig.sim.ui.questions.size(), 1u);
    EXPECT_EQ(rig.sim.ui.questions[0].text, "After Restart, all old data will be purged.");
    EXPECT_EQ(rig.sim.ui.questions[0].caption, "Info");
    EXPECT_EQ(rig.actions.history().count(), 10) << "Cancel keeps everything";

    // Three simulated seconds later, so the new files get a different time-stamped name.
    rig.sim.bus.advance_ms(3000);
    rig.sim.ui.answers = {true};
    rig.actions.restart();
    EXPECT_EQ(rig.actions.history().count(), 0);
    rig.ticks(1);
    EXPECT_NE(v.waveform_path, first_file) << "Restart starts new files";
    rig.actions.writer().flush();
    // Header plus all ten samples, so the partial blocks were written out before the new files
    // took over.
    EXPECT_EQ(file_lines(first_file).size(), 11u) << "the old file keeps all ten samples";
}

TEST(WaveformFiles, HeaderLinesAndBlocksOf120) {
    WaveformRig rig;
    // 240 samples fill two blocks, which are written; the 241st waits for its block.
    rig.ticks(241);
    rig.actions.writer().flush();
    // The name comes from the wall origin of 10:07:30 set by the rig.
    const std::string wave = rig.folder.path() + "Waveform_15D 10H 07M 30S.CSV";
    const std::string summary = rig.folder.path() + "Summary_Waveform_15D 10H 07M 30S.CSV";
    EXPECT_EQ(rig.actions.values.waveform_path, wave);
    const std::string header =
        "Time,CH 1,CH 2,CH 3,CH 4,CH 5,CH 6,Tpoint CH1,T_Heatsink_1,T_tec CH1,T_Object CH1,A1,"
        "Group_AVG,Group_uniformity,Ambient,V(1),V(2),V(3),V(4),V(5),V(6),I(1),I(2),I(3),I(4),I(5),"
        "I(6),Total Power";
    std::vector<std::string> lines = file_lines(wave);
    ASSERT_EQ(lines.size(), 241u) << "header and two blocks; sample 241 waits for its block";
    EXPECT_EQ(lines[0], header);
    EXPECT_EQ(file_text(wave).substr(header.size(), 2), "\r\n");
    // Each data line is HH:MM:SS and then 27 space-padded values with four decimals, each followed
    // by a comma.
    const std::regex data(R"(\d\d:\d\d:\d\d,( *-?\d+\.\d{4},){27})");
    for (std::size_t i = 1; i < lines.size(); ++i)
        ASSERT_TRUE(std::regex_match(lines[i], data)) << i << ": " << lines[i];
    EXPECT_EQ(lines[1].substr(0, 9), "10:07:30,");

    // The band lines of the first block are m -/+ 3s of its 120 lines.
    std::vector<std::string> bands = file_lines(summary);
    ASSERT_EQ(bands.size(), 5u);
    EXPECT_EQ(bands[0], header);
    // Four columns, each recomputed by hand from the 120 logged values with the population
    // deviation; 2e-4 allows for the four-decimal rounding of what was logged.
    for (int column : {1, 8, 14, 27}) {
        double sum = 0, squares = 0;
        for (int i = 1; i <= 120; ++i) sum += std::stod(csv_column(lines[i], column));
        const double mean = sum / 120;
        for (int i = 1; i <= 120; ++i) {
            const double d = std::stod(csv_column(lines[i], column)) - mean;
            squares += d * d;
        }
        const double s = std::sqrt(squares / 120);
        EXPECT_NEAR(std::stod(csv_column(bands[1], column)), mean - 3 * s, 2e-4) << column;
        EXPECT_NEAR(std::stod(csv_column(bands[2], column)), mean + 3 * s, 2e-4) << column;
    }
    EXPECT_EQ(bands[2].substr(0, 9), lines[120].substr(0, 9))
        << "band lines carry the time of the block's last sample";

    // Stop writes the single sample of the third block, making 242 lines, and its two band lines
    // bring the summary to 7.
    rig.actions.stop();
    rig.actions.writer().flush();
    EXPECT_EQ(file_lines(wave).size(), 242u) << "Stop writes what the block holds";
    EXPECT_EQ(file_lines(summary).size(), 7u);
}

TEST(WaveformFiles, ANewSourceWritesANewHeaderToBothFiles) {
    WaveformRig rig;
    rig.ticks(10);
    // Source 0 becomes 35, a column headed ADC_Temp.
    rig.actions.values.sources[0] = 35;
    rig.actions.sources_changed();
    rig.ticks(1);
    rig.actions.writer().flush();
    const std::vector<std::string> summary = file_lines(rig.actions.values.summary_path);
    // The old header and the new one, with no bands yet because no block is complete.
    ASSERT_EQ(summary.size(), 2u) << "the summary gets it with the next sample";
    EXPECT_NE(summary[1].find(",ADC_Temp,"), std::string::npos);
    EXPECT_EQ(file_lines(rig.actions.values.waveform_path).size(), 1u);
    // 110 more make 121 samples, so the first block is written: header, ten lines, the new header,
    // then 110 lines.
    rig.ticks(110);
    rig.actions.writer().flush();
    const std::vector<std::string> wave = file_lines(rig.actions.values.waveform_path);
    ASSERT_EQ(wave.size(), 122u) << "the waveform file gets it with the block";
    EXPECT_EQ(wave[11], summary[1]);
    // Lines after the new header are as wide as those before it.
    EXPECT_EQ(wave[12].size(), wave[10].size());
}

TEST(WaveformFiles, WithoutAutoLoggingTheBlocksAreNotWritten) {
    WaveformRig rig;
    // Two whole blocks go by with the box off and are not written.
    rig.actions.values.auto_logging = false;
    rig.ticks(241);
    rig.actions.values.auto_logging = true;
    rig.ticks(120);
    rig.actions.writer().flush();
    const std::vector<std::string> wave = file_lines(rig.actions.values.waveform_path);
    ASSERT_EQ(wave.size(), 121u) << "the header, then only the block logged with the box on";
    EXPECT_EQ(file_lines(rig.actions.values.summary_path).size(), 3u);
    // The first data line is record 240, sample 241, the first of the block logged with the box
    // on; it is compared without the CR LF that waveform_line appends.
    EXPECT_EQ(wave[1], waveform_line(wave[1].substr(0, 9), rig.actions.history().record(240))
                           .substr(0, wave[1].size()));
}

TEST(WaveformFiles, AnUnwritableFolderKeepsTheLinesUntilItCanBeWritten) {
    WaveformRig rig;
    // The folder does not exist yet.
    rig.log_folder = rig.folder.path() + "later/";
    rig.ticks(121);
    rig.actions.writer().flush();
    std::vector<std::string> warnings = rig.actions.take_warnings();
    // One warning each for the waveform file and the summary file.
    ASSERT_EQ(warnings.size(), 2u) << "one warning per file";
    EXPECT_NE(warnings[0].find("Can't write the log file " + rig.log_folder), std::string::npos);
    // The unwritten text stays in memory: more than 120 × 250 bytes once the first block is due.
    EXPECT_GT(rig.actions.writer().pending_bytes(), 120u * 250);
    rig.ticks(120);
    rig.actions.writer().flush();
    // The second block fails the same way without a new warning.
    EXPECT_TRUE(rig.actions.take_warnings().empty()) << "the same trouble is told once";

    // Once the folder exists, the next write sends everything kept, the header first.
    std::filesystem::create_directory(rig.log_folder);
    rig.ticks(120);
    rig.actions.writer().flush();
    EXPECT_EQ(rig.actions.writer().pending_bytes(), 0u);
    const std::vector<std::string> wave = file_lines(rig.actions.values.waveform_path);
    // 361 = header + 3 × 120.
    ASSERT_EQ(wave.size(), 361u) << "header and every sample of three blocks";
    EXPECT_EQ(wave[0].substr(0, 5), "Time,");
    EXPECT_EQ(file_lines(rig.actions.values.summary_path).size(), 7u);
}

TEST(WaveformFiles, TheKeptTextIsBoundedAndTheNewestLinesSurvive) {
    // A bound of 20000 bytes on the kept text, far below three blocks.
    WaveformRig rig(20000);
    rig.log_folder = rig.folder.path() + "later/";
    rig.ticks(361);
    rig.actions.writer().flush();
    const std::vector<std::string> warnings = rig.actions.take_warnings();
    bool dropping = false;
    for (const std::string& w : warnings) dropping |= w.find("being dropped") != std::string::npos;
    EXPECT_TRUE(dropping);
    // The kept text stays within twice the bound.
    EXPECT_LE(rig.actions.writer().pending_bytes(), 2u * 20000);

    std::filesystem::create_directory(rig.log_folder);
    rig.ticks(120);
    rig.actions.writer().flush();
    const std::vector<std::string> wave = file_lines(rig.actions.values.waveform_path);
    // Older lines were dropped, but more than a block survived.
    EXPECT_LT(wave.size(), 481u);
    EXPECT_GT(wave.size(), 120u);
    // Blocks end as samples 121, 241, 361 and 481 begin: the file ends with sample 480.
    const float* newest = rig.actions.history().record(479);
    // The last line equals sample 480 formatted again with its own time.
    EXPECT_EQ(wave.back() + "\r\n", waveform_line(wave.back().substr(0, 9), newest));
}

TEST(WaveformFiles, AFullDiskIsSaidAsSuch) {
    // Every write to /dev/full fails for lack of space, the case the message must name.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    LogWriter writer;
    writer.append("/dev/full", "10:00:00,  1.0000,\r\n");
    writer.flush();
    const std::vector<std::string> problems = writer.take_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind("The disk is full: /dev/full", 0), 0u) << problems[0];
    EXPECT_GT(writer.pending_bytes(), 0u) << "the text is kept";
}

TEST(WaveformHistory, At520001TheOldest600SamplesGoAndTheStartMovesFiveMinutes) {
    auto h = std::make_unique<WaveformHistory>();
    const std::time_t t0 = local_at(8, 0, 0);
    h->clear(t0);
    std::array<float, kRecordValues> r{};
    // Two samples per second, so sample i is stamped t0 + i/2.
    for (int i = 0; i < kMaxSamples; ++i) {
        r[0] = static_cast<float>(i);
        // make_room stays false while there is room.
        ASSERT_FALSE(h->make_room());
        h->append(r.data(), t0 + i / 2);
    }
    EXPECT_EQ(h->count(), 520000);
    const long elapsed = h->elapsed();
    // The last stamp is t0 + 519999/2 = t0 + 259999.
    EXPECT_EQ(elapsed, 259999);
    // The 520001st sample needs room: make_room returns true and drops the oldest 600, five
    // minutes at two a second.
    ASSERT_TRUE(h->make_room());
    r[0] = 520000;
    h->append(r.data(), t0 + 260000);
    // 520000 − 600 + 1 = 519401.
    EXPECT_EQ(h->count(), 519401);
    EXPECT_EQ(h->record(0)[0], 600.0f);
    EXPECT_EQ(h->record(h->count() - 1)[0], 520000.0f);
    // The start moves 300 s, to the first sample kept.
    EXPECT_EQ(h->start_time(), t0 + 300);
    // The new end t0 + 260000 minus the new start t0 + 300 is 259700 = 259999 − 300 + 1.
    EXPECT_EQ(h->elapsed(), elapsed - 300 + 1);
    // total counts every sample appended, the dropped ones included.
    EXPECT_EQ(h->total(), 520001);
}

}  // namespace
}  // namespace kqr::test
