// The stability analysis over a known history: figures, both export files
// byte for byte where it matters, a folder that cannot be written, and the
// dialog's exports written while its window goes on.

#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include "link/text_helpers.h"
#include "utility/pages/logging/stability_dialog.h"
#include "utility/pages/settings/settings_block.h"
#include "waveform_rig.h"

namespace kqr::test {
namespace {

using namespace waveform;

// n samples two per second from 10:00:00: CH 1 alternating 20/22, ambient 25.
struct ExportRig {
    // The sim supplies the link, ui and clock; the ui records every file it was asked to open and
    // every message shown.
    SimController sim;
    TestFolder folder;
    WaveformActions waveform{sim.link, sim.ui, sim.clock, [] { return std::string(); }};
    std::time_t start = local_at(10, 0, 0);

    // Sample i has CH 1 at 20 when i is even and 22 when i is odd, source index 1 at 0.25 * i, and
    // ambient at 25, stamped start + i / 2.
    explicit ExportRig(int n) {
        waveform.history().clear(start);
        std::array<float, kRecordValues> r{};
        for (int i = 0; i < n; ++i) {
            r[kTemperature] = i % 2 ? 22.0f : 20.0f;
            r[kSource + 1] = 0.25f * i;
            r[kAmbient] = 25.0f;
            waveform.history().append(r.data(), start + i / 2);
        }
        // For n = 1000 the wall origin is start + 500, which makes the analysis window end there.
        waveform.set_wall_origin(start + n / 2);
    }
    // Each call builds an analysis writing into the given folder.
    StabilityActions analysis(const std::string& where) {
        return StabilityActions(waveform, sim.link, sim.ui, where);
    }
};

// 1000 samples cover 500 s. The last 360 s are 720 samples at two a second, so the first one used
// is 1000 - 720 = 280, stamped start + 140. Alternating 20 and 22 gives a mean of 21 and a
// deviation of 1.
TEST(StabilityAnalysis, SixMinutesOfAThousandSamples) {
    ExportRig rig(1000);
    StabilityActions a = rig.analysis(rig.folder.path());
    a.calculate();
    EXPECT_EQ(a.figures.first, 280);
    EXPECT_EQ(a.figures.count, 720);
    EXPECT_EQ(a.values.mean, "21.0000");
    EXPECT_EQ(a.values.deviation, "1.00000");
    EXPECT_EQ(a.values.stability, "3.00000");
    EXPECT_EQ(a.values.ambient_average, "25.0000");
    EXPECT_EQ(a.values.used, seconds_to_text(360));
    EXPECT_EQ(a.analysis_start, rig.start + 500 - 360);
    EXPECT_EQ(a.values.logging_start, calendar_text(rig.start));
}

TEST(StabilityAnalysis, OneChannelExport) {
    ExportRig rig(1000);
    StabilityActions a = rig.analysis(rig.folder.path());
    a.values.viewer = Viewer::Spreadsheet;
    a.export_analysis();
    // The file name carries the analysis start, start + 140, as day, hour, minute and second.
    const std::tm s = local_time(rig.start + 140);
    const std::string path =
        rig.folder.path() + format_text("CH 1_T_Stability_6Mins_start%02dD %02dH %02dM %02dS.CSV",
                                        s.tm_mday, s.tm_hour, s.tm_min, s.tm_sec);
    ASSERT_EQ(a.last_file, path);
    ASSERT_EQ(rig.sim.ui.opened.size(), 1u);
    EXPECT_EQ(rig.sim.ui.opened[0].path, path);
    EXPECT_EQ(rig.sim.ui.opened[0].viewer, Viewer::Spreadsheet);

    const std::string text = file_text(path);
    // The degree sign is written as the single byte 0xB0, not as the UTF-8 pair C2 B0.
    EXPECT_EQ(text.find("\xC2\xB0"), std::string::npos) << "the degree sign is one byte";
    const std::vector<std::string> lines = file_lines(path);
    // Eight header lines come first, then one line for each of the 720 analysed samples.
    ASSERT_EQ(lines.size(), 8u + 720u);
    EXPECT_EQ(lines[0], "Calculation start from " + calendar_text(rig.start + 140));
    EXPECT_EQ(text.find('\n'), lines[0].size()) << "the calendar text ends with its own LF";
    EXPECT_EQ(lines[1],
              "Total Duration " + std::string(seconds_to_text(360)) + "  Total 720 data sets");
    EXPECT_EQ(lines[2],
              "CH 1_T   Kp=1.500     Ti=12.000   Td=1.500    Bkt=0.500    Vdt=-0.180   "
              "Control interval=100mS");
    EXPECT_EQ(lines[3],
              "Ambient temperature: highest  25.0000\xB0"
              "C   lowest  25.0000\xB0"
              "C   average  25.0000\xB0"
              "C ");
    EXPECT_EQ(lines[4],
              " Object temperature: highest  22.0000\xB0"
              "C   lowest  20.0000\xB0"
              "C   average  21.0000\xB0"
              "C ");
    EXPECT_EQ(lines[5],
              " Standard deviation: 1.000000\xB0"
              "C   Stability: 3.00000\xB0"
              "C ");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7],
              "Time,Time Stamp(s),Object Temperature(\xB0"
              "C ),Temperature-AVG(\xB0"
              "C ),Ambient Temperature(\xB0"
              "C )");
    auto clock = [&](int seconds) {
        const std::tm t = local_time(rig.start + 140 + seconds);
        return format_text("%02d:%02d:%02d,", t.tm_hour, t.tm_min, t.tm_sec);
    };
    // Each row holds the clock time, seconds since the analysis start in 0.5 steps, the
    // temperature, its difference from the mean of 21 (20 - 21 = -1), and ambient. Two rows share
    // each clock second.
    EXPECT_EQ(lines[8], clock(0) + "  0.00, 20.0000,-1.00000, 25.0000");
    EXPECT_EQ(lines[9], clock(1) + "  0.50, 22.0000, 1.00000, 25.0000");
    EXPECT_EQ(lines[10], clock(1) + "  1.00, 20.0000,-1.00000, 25.0000");
    EXPECT_EQ(lines[11], clock(2) + "  1.50, 22.0000, 1.00000, 25.0000");
}

TEST(StabilityAnalysis, RawExportOfAllChannels) {
    ExportRig rig(1000);
    StabilityActions a = rig.analysis(rig.folder.path());
    // Channel 7 selects the raw export of all channels.
    a.values.channel = 7;
    a.export_raw();
    const std::string path = rig.folder.path() + "Info_Waveform_8Mins_start15D 10H 00M 00S.CSV";
    ASSERT_EQ(a.last_file, path);
    EXPECT_EQ(rig.sim.ui.opened.at(0).viewer, Viewer::TextEditor) << "Notepad is the default";
    const std::vector<std::string> lines = file_lines(path);
    // Seventeen header lines come first, then one line for each of the 1000 samples.
    ASSERT_EQ(lines.size(), 17u + 1000u);
    EXPECT_EQ(lines[0], "Data Logging start from " + calendar_text(rig.start));
    EXPECT_EQ(lines[1],
              "Total Duration " + std::string(seconds_to_text(500)) + "  Total 1000 data sets");
    EXPECT_EQ(lines[2].substr(0, 20), "CH 1_T Kp=1.500     ");
    EXPECT_EQ(lines[8], "Data 7: Tpoint CH1 ");
    EXPECT_EQ(lines[14], "Data 13: Group_uniformity ");
    EXPECT_EQ(lines[15].substr(0, 28), "Ambient temperature: highest");
    EXPECT_EQ(lines[16],
              "Time,CH 1,CH 2,CH 3,CH 4,CH 5,CH 6,Tpoint CH1,T_Heatsink_1, T_tec CH1,"
              "T_Object CH1,        A1, Group_AVG,Group_uniformity,Ambient");
    EXPECT_EQ(lines[17],
              "10:00:00, 20.0000,  0.0000,  0.0000,  0.0000,  0.0000,  0.0000,  0.0000,"
              "  0.0000,  0.0000,  0.0000,  0.0000,  0.0000,  0.0000, 25.0000 ");
    EXPECT_EQ(lines[20].substr(0, 9), "10:00:02,");
    EXPECT_EQ(csv_column(lines[21], 8), "  1.0000") << "source 2 of sample 4";
    EXPECT_TRUE(rig.sim.ui.messages.empty());

    // When opening fails, the file is still written and a message tells so.
    rig.sim.ui.open_succeeds = false;
    a.export_raw();
    ASSERT_EQ(rig.sim.ui.messages.size(), 1u);
    EXPECT_EQ(rig.sim.ui.messages[0].text,
              path + " was written, but no program could be started to open it.");
}

TEST(StabilityAnalysis, AFolderThatCannotBeWrittenIsReportedAndNothingIsLeft) {
    ExportRig rig(100);
    const std::string folder = rig.folder.path() + "missing/";
    StabilityActions a = rig.analysis(folder);
    a.export_raw();
    ASSERT_EQ(rig.sim.ui.messages.size(), 1u);
    // The text is matched exactly, including the double space and the trailing space; 100 samples
    // span 50 s, so the name says 0Mins.
    EXPECT_EQ(rig.sim.ui.messages[0].text, "Can't open and write  File: " + folder +
                                               "Info_Waveform_0Mins_start15D 10H 00M 00S.CSV ");
    EXPECT_EQ(rig.sim.ui.messages[0].caption, "Warning");
    EXPECT_TRUE(rig.sim.ui.opened.empty());
    EXPECT_TRUE(a.last_file.empty());
}

// With no samples, calculate leaves the previous figures as they were, and the raw export still
// writes its 17 header lines.
TEST(StabilityAnalysis, NoSamplesLeaveTheResultsAndTheExportHasItsHeader) {
    ExportRig rig(0);
    StabilityActions a = rig.analysis(rig.folder.path());
    a.values.mean = "unchanged";
    a.calculate();
    EXPECT_EQ(a.values.mean, "unchanged");
    a.export_raw();
    ASSERT_FALSE(a.last_file.empty());
    EXPECT_EQ(file_lines(a.last_file).size(), 17u);
}

// The dialog over a full history (72 hours of samples), as the window runs it.
struct DialogRig : ExportRig {
    // The dialog is declared after the base, so it is built over a history already filled with
    // kMaxSamples samples.
    StabilityDialog dialog{waveform, sim.link, sim.ui, folder.path()};
    DialogRig() : ExportRig(kMaxSamples) {}

    void click(const char* button) { dialog.findChild<QPushButton*>(button)->click(); }
    // Runs the event loop until the dialog has taken the export's outcome.
    void run_until_taken() {
        // Spins the event loop in slices of up to 20 ms until the dialog has taken the job's
        // outcome, which ends busy().
        while (dialog.actions().file_export().busy())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
};

TEST(StabilityDialogExport, TheWindowGoesOnWhileTheRawExportIsWritten) {
    DialogRig rig;
    const FileExport& job = rig.dialog.actions().file_export();
    int ticks_while_writing = 0;
    QTimer timer;
    // The 1 ms timer counts only ticks that arrive before the job has ended, so a nonzero count
    // shows the event loop ran during the export.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!job.ended()) ++ticks_while_writing;
    });
    timer.start(1);
    rig.click("export_raw");
    EXPECT_TRUE(job.busy()) << "the click returns while the file is being written";
    rig.run_until_taken();

    EXPECT_GT(ticks_while_writing, 0) << "the event loop ran during the export";
    const std::string path = rig.dialog.actions().last_file;
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(file_lines(path).size(), 17u + kMaxSamples);
    ASSERT_EQ(rig.sim.ui.opened.size(), 1u) << "the written file opens once it is complete";
    EXPECT_EQ(rig.sim.ui.opened[0].path, path);
    // Once the outcome is taken, the button is enabled again and the progress dialog is gone.
    EXPECT_TRUE(rig.dialog.findChild<QPushButton*>("export_raw")->isEnabled());
    EXPECT_EQ(rig.dialog.findChild<QProgressDialog*>("export_progress"), nullptr);
}

TEST(StabilityDialogExport, CancelLeavesNoFile) {
    DialogRig rig;
    rig.click("export_raw");
    auto* progress = rig.dialog.findChild<QProgressDialog*>("export_progress");
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(rig.dialog.findChild<QPushButton*>("export_raw")->isEnabled())
        << "one export at a time";
    // The path is read from the job before cancelling, because last_file stays empty after a
    // cancel.
    const std::string path = rig.dialog.actions().file_export().path();
    progress->findChild<QPushButton*>()->click();  // its Cancel
    rig.run_until_taken();

    EXPECT_FALSE(std::filesystem::exists(path));
    // No ".part" side file is left behind either.
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    EXPECT_TRUE(rig.dialog.actions().last_file.empty());
    EXPECT_TRUE(rig.sim.ui.opened.empty());
    EXPECT_TRUE(rig.sim.ui.messages.empty()) << "a cancel is not a failure";
}

}  // namespace
}  // namespace kqr::test
