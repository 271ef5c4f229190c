// The modelling dialogs and their kqr_tool commands against the in-process
// simulator: operations with a scripted user, the tool's output, and a
// picture of each dialog in the build folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "dialog_rig.h"
#include "log_writer.h"
#include "sim_recorder.h"
#include "tests/profile/test_folder.h"
#include "utility/pages/models/sample_model_dialog.h"
#include "utility/pages/models/tcoef_dialog.h"
#include "utility/pages/models/tec_model_dialog.h"
#include "utility/tool/tool.h"

namespace kqr::test {
namespace {

std::string folder() {
    const auto dir = std::filesystem::temp_directory_path() / "kqr_models_dialogs";
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

std::string tec_log(const std::string& name, int n) {
    LogWriter w(folder() + name, 1, 0x01);
    const auto samples = tec_samples(TecTruth{}, n, 0.5, 22.5f);
    for (int k = 0; k < n; ++k) w.line(k * 0.5, {samples[static_cast<std::size_t>(k)]});
    w.write();
    return w.path();
}

std::string two_channel_log(const std::string& name, int n) {
    LogWriter w(folder() + name, 2, 0x05);
    const auto a = sample_samples(SampleTruth{}, n, 0.5);
    const auto b = sample_samples(SampleTruth{30, 2500, 1000, 45, 1800, 0.3, 0.42}, n, 0.5);
    for (int i = 0; i < n; ++i)
        w.line(i * 0.5, {a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)]});
    w.write();
    return w.path();
}

// ---- TEC modelling -----------------------------------------------------------------------

TEST(TecModelDialog, TooFewRecordsThenFitExportAndPicture) {
    SimBench bench;
    TestShell shell(bench.link, bench.ui, folder());
    TecModelDialog dialog(shell);
    TecModelActions& a = dialog.actions();
    bench.ui.choices.push_back(tec_log("tec_short.csv", 13));  // 10 records, 9 after the drop
    a.browse();
    ASSERT_TRUE(a.has_log());
    models::FitObserver none;
    EXPECT_FALSE(a.calculate(none));
    EXPECT_EQ(a.values.status, "Total record:9 , EXIT");

    ASSERT_TRUE(a.load(tec_log("tec_fit.csv", 120)));
    a.values.fit.delay_min = a.values.fit.delay_max = 1.05;
    ASSERT_TRUE(a.calculate(none));
    EXPECT_EQ(a.values.status.rfind("Finished task in  ", 0), 0u) << a.values.status;
    EXPECT_EQ(a.values.heatsink_text.rfind("Heatsink thermal resistance:", 0), 0u);
    EXPECT_EQ(a.values.voltage_text.rfind("Voltage per DT:", 0), 0u);

    const std::string out = folder() + "tec_model.CSV";
    std::filesystem::remove(out);
    bench.ui.choices.push_back(out);
    ASSERT_TRUE(a.export_model());
    EXPECT_EQ(file_text(out).rfind("TEC model Generated using KQR utility\r\n", 0), 0u);
    EXPECT_EQ(bench.ui.messages.back().caption, "info");
    // An existing file is only replaced when the user says Yes.
    bench.ui.choices.push_back(out);
    bench.ui.answers.push_back(false);
    EXPECT_FALSE(a.export_model());
    EXPECT_EQ(bench.ui.questions.back().text, "Do you want overwrite " + out + " ?");

    // A refused log keeps the loaded one.
    LogWriter slow(folder() + "tec_slow.csv", 1, 1);
    for (int k = 0; k < 8; ++k) slow.line(k * 45.0, {ChannelSample{}});
    slow.write();
    EXPECT_FALSE(a.load(slow.path()));
    EXPECT_EQ(bench.ui.messages.back().text,
              "Time interval is out of range ( 0.1 second to 30 second), please Check.");
    EXPECT_EQ(a.log().size(), 116);

    dialog.show_values();
    picture(dialog, "tec_model_dialog.png");
}

// Runs `act` once, at the fit's first yield step, where the window
// dispatches the clicks that are waiting.
class ClickDuringFit : public models::FitObserver {
  public:
    explicit ClickDuringFit(std::function<void()> act) : act_(std::move(act)) {}
    bool keep_going() override {
        if (act_) std::exchange(act_, nullptr)();
        return true;
    }

  private:
    std::function<void()> act_;
};

// Nothing the dialog offers may change the log, the bounds or the result a
// running fit reads: each is refused until it ends, and the fit comes out as
// an undisturbed one (before, Browse freed the log under the engine).
TEST(TecModelDialog, ActionsDuringAFitAreRefusedAndTheFitIsUndisturbed) {
    SimBench bench;
    TestShell shell(bench.link, bench.ui, folder());
    const std::string path = tec_log("tec_busy.csv", 120);
    const auto fit = [&](TecModelActions& a, models::FitObserver& o) {
        ASSERT_TRUE(a.load(path));
        a.values.fit.delay_min = a.values.fit.delay_max = 1.05;
        ASSERT_TRUE(a.calculate(o));
    };
    TecModelDialog quiet_dialog(shell);
    models::FitObserver none;
    fit(quiet_dialog.actions(), none);
    const models::TecFitResult undisturbed = quiet_dialog.actions().result();

    TecModelDialog dialog(shell);
    TecModelActions& a = dialog.actions();
    const std::string other = tec_log("tec_other.csv", 300);
    const std::string out = folder() + "tec_busy_model.CSV";
    std::filesystem::remove(out);
    bool loaded = true, exported = true;
    ClickDuringFit clicks([&] {
        a.values.sheet.dt_max = 20;  // an estimate would narrow the bounds
        a.estimate();
        bench.ui.choices.push_back(other);
        a.browse();
        loaded = a.load(other);
        bench.ui.choices.push_back(out);
        exported = a.export_model();
    });
    fit(a, clicks);
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(exported);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(bench.ui.choices.size(), 2u);  // no file was asked for
    EXPECT_EQ(a.log().size(), quiet_dialog.actions().log().size());
    EXPECT_EQ(a.result().p, undisturbed.p);
    EXPECT_EQ(a.result().delay, undisturbed.delay);
    EXPECT_EQ(a.result().error, undisturbed.error);
}

// "Refine": the check box reaches the operation, the bar runs to its end and
// the report names the refined error beside the grid's and each spread.
TEST(TecModelDialog, RefineReportsTheRefinedErrorAndSpreads) {
    SimBench bench;
    TestShell shell(bench.link, bench.ui, folder());
    TecModelDialog dialog(shell);
    TecModelActions& a = dialog.actions();
    ASSERT_TRUE(a.load(tec_log("tec_refine.csv", 240)));
    dialog.findChild<QCheckBox*>("refine")->setChecked(true);
    ASSERT_TRUE(dialog.take_values());
    EXPECT_TRUE(a.values.refine);
    models::FitObserver none;
    ASSERT_TRUE(a.calculate(none));
    EXPECT_TRUE(a.result().refined);
    EXPECT_LT(a.result().error, a.result().grid_error);
    EXPECT_EQ(a.values.progress, 1.0);
    EXPECT_EQ(a.values.refine_text.rfind("Refined error ", 0), 0u) << a.values.refine_text;
    EXPECT_NE(a.values.refine_text.find("1 % more error at:  P1 ±"), std::string::npos)
        << a.values.refine_text;
    EXPECT_EQ(a.values.status.rfind("Finished task in  ", 0), 0u) << a.values.status;
    dialog.show_values();
    EXPECT_FALSE(dialog.findChild<QLabel*>("refine_report")->isHidden());
    picture(dialog, "tec_model_dialog_refined.png");
    // Without the check box the next fit is the grid's alone.
    dialog.findChild<QCheckBox*>("refine")->setChecked(false);
    ASSERT_TRUE(dialog.take_values());
    ASSERT_TRUE(a.calculate(none));
    EXPECT_FALSE(a.result().refined);
    EXPECT_EQ(a.values.refine_text, "");
}

TEST(TecModelDialog, EstimateFillsBounds) {
    SimBench bench;
    TestShell shell(bench.link, bench.ui, folder());
    TecModelDialog dialog(shell);
    dialog.actions().estimate();
    dialog.show_values();
    EXPECT_EQ(dialog.actions().values.estimates[0], "   1.231");
    EXPECT_EQ(dialog.findChild<QLineEdit*>("maximum_1")->text(), "4.92");
}

// ---- Sample modelling --------------------------------------------------------------------

// "Refine" shows the delay's bounds (the grid holds it at their midpoint) and
// searches it with the rest.
TEST(SampleModelDialog, RefineShowsTheDelayBoundsAndReports) {
    SimBench bench;
    TestShell shell(bench.link, bench.ui, folder());
    SampleModelDialog dialog(shell);
    SampleModelActions& a = dialog.actions();
    bench.ui.choices.push_back(two_channel_log("sample_refine.csv", 400));
    a.browse();
    dialog.show_values();
    auto* refine = dialog.findChild<QCheckBox*>("refine");
    EXPECT_TRUE(dialog.findChild<QLineEdit*>("minimum_Delay")->isHidden());
    refine->setChecked(true);
    EXPECT_FALSE(dialog.findChild<QLineEdit*>("minimum_Delay")->isHidden());
    ASSERT_TRUE(dialog.take_values());
    a.values.fit.minimum = {4, 2000, 200, 30, 1500, 0.2};
    a.values.fit.maximum = {76, 2000, 1400, 90, 1500, 0.8};
    models::FitObserver none;
    ASSERT_TRUE(a.calculate(none));
    EXPECT_TRUE(a.result().refined);
    EXPECT_LT(a.result().error, a.result().grid_error);
    EXPECT_NE(a.values.refine_text.find("R1 ±"), std::string::npos) << a.values.refine_text;
    // Equal bounds hold R2 and R5 in the refinement too.
    EXPECT_EQ(a.result().r[1], 2000.0f);
    EXPECT_EQ(a.result().r[4], 1500.0f);
    dialog.show_values();
    picture(dialog, "sample_model_dialog_refined.png");
}

TEST(SampleModelDialog, ChannelsFitExportAndPicture) {
    SimBench bench;
    TestShell shell(bench.link, bench.ui, folder());
    SampleModelDialog dialog(shell);
    SampleModelActions& a = dialog.actions();
    bench.ui.choices.push_back(two_channel_log("sample_two.csv", 160));
    a.browse();
    EXPECT_EQ(a.values.channels, (std::vector<std::string>{"CH1", "CH3"}));
    ASSERT_FALSE(bench.ui.messages.empty());
    EXPECT_EQ(bench.ui.messages.back().text, "Log Data include CH1 CH3 ");
    EXPECT_EQ(bench.ui.messages.back().caption, "Info");
    EXPECT_EQ(a.records().size(), 159);
    a.select_channel(1);
    EXPECT_NE(a.values.status.find("NODE 2, CH3  Step:0.5 second  Total record:159"),
              std::string::npos)
        << a.values.status;

    // A test-sized search: R2 and R5 held by equal bounds.
    a.values.fit.minimum = {4, 2500, 200, 30, 1800, 0.2};
    a.values.fit.maximum = {76, 2500, 1400, 90, 1800, 0.8};
    models::FitObserver none;
    ASSERT_TRUE(a.calculate(none));
    EXPECT_EQ(a.values.r_texts[1], "R2= 2500.00");
    EXPECT_NE(a.values.status.find("in 159 point"), std::string::npos) << a.values.status;

    const std::string out = folder() + "object_model.CSV";
    std::filesystem::remove(out);
    a.values.export_full = true;
    bench.ui.choices.push_back(out);
    ASSERT_TRUE(a.export_model());
    const std::string text = file_text(out);
    EXPECT_NE(text.find("\r\nR2,2500.000\r\n"), std::string::npos);
    EXPECT_NE(text.find("obj_temp_no_delay\r\n"), std::string::npos);
    EXPECT_EQ(bench.ui.messages.back().text, "Model file store as " + out);

    dialog.show_values();
    picture(dialog, "sample_model_dialog.png");
}

TEST(SampleModelDialog, ActionsDuringAFitAreRefusedAndTheFitIsUndisturbed) {
    SimBench bench;
    TestShell shell(bench.link, bench.ui, folder());
    const std::string path = two_channel_log("sample_busy.csv", 160);
    const auto fit = [&](SampleModelActions& a, models::FitObserver& o) {
        ASSERT_TRUE(a.open_log(path));
        a.values.fit.minimum = {4, 2500, 200, 30, 1800, 0.2};
        a.values.fit.maximum = {76, 2500, 1400, 90, 1800, 0.8};
        ASSERT_TRUE(a.calculate(o));
    };
    SampleModelDialog quiet_dialog(shell);
    models::FitObserver none;
    fit(quiet_dialog.actions(), none);
    const models::SampleFitResult undisturbed = quiet_dialog.actions().result();

    SampleModelDialog dialog(shell);
    SampleModelActions& a = dialog.actions();
    const std::string other = two_channel_log("sample_other.csv", 400);
    const std::string out = folder() + "sample_busy_model.CSV";
    std::filesystem::remove(out);
    bool opened = true, exported = true;
    ClickDuringFit clicks([&] {
        a.select_channel(1);
        bench.ui.choices.push_back(other);
        a.browse();
        opened = a.open_log(other);
        bench.ui.choices.push_back(out);
        exported = a.export_model();
    });
    fit(a, clicks);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(exported);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(bench.ui.choices.size(), 2u);
    EXPECT_EQ(a.values.channel, 0);
    EXPECT_EQ(a.records().size(), quiet_dialog.actions().records().size());
    EXPECT_EQ(a.result().r, undisturbed.r);
    EXPECT_EQ(a.result().delay, undisturbed.delay);
    EXPECT_EQ(a.result().error, undisturbed.error);
}

TEST(SampleModelDialog, TooFewRecordsAndFineTuneFields) {
    SimBench bench;
    TestShell shell(bench.link, bench.ui, folder());
    SampleModelDialog dialog(shell);
    SampleModelActions& a = dialog.actions();
    ASSERT_TRUE(a.open_log(two_channel_log("sample_short.csv", 10)));
    models::FitObserver none;
    EXPECT_FALSE(a.calculate(none));
    EXPECT_EQ(a.values.status, "Total record:9 , EXIT");
    // The fine tune's points show only while it is ticked.
    dialog.show();
    auto* point = dialog.findChild<QLineEdit*>("model_point_1");
    ASSERT_NE(point, nullptr);
    EXPECT_FALSE(point->isVisible());
    a.values.fine_tune = true;
    dialog.show_values();
    EXPECT_TRUE(point->isVisible());
}

// ---- ADC temperature coefficient ---------------------------------------------------------

float coefficient(sim::Controller& c, int k) {
    return c.reg_f32(reg::kSegBoard,
                     static_cast<std::uint8_t>(reg::board::kAdcTempCoefficients + 2 * k));
}

TEST(TcoefDialog, DefaultsStoredForTickedChannelsAndCompensationApplied) {
    SimBench bench;
    TestShell shell(bench.link, bench.ui, folder());
    TcoefDialog dialog(shell);
    TcoefActions& a = dialog.actions();
    a.load();
    EXPECT_DOUBLE_EQ(a.values.pull_high_ohm, 16200);
    EXPECT_NEAR(a.values.tcr_ppm, 5.0, 1e-9);
    EXPECT_TRUE(a.values.auto_compensation);

    for (int k = 0; k < 8; ++k)
        bench.controller.set_reg_f32(
            reg::kSegBoard, static_cast<std::uint8_t>(reg::board::kAdcTempCoefficients + 2 * k),
            0.0f);
    a.save_to_eeprom();  // nothing ticked: warned, nothing written
    EXPECT_EQ(bench.ui.messages.back().text, "No any channel be selected! Nothing to do. ");
    EXPECT_EQ(coefficient(bench.controller, 0), 0.0f);

    a.load_default();
    a.values.channels.fill(true);
    a.save_to_eeprom();
    const float expected[] = {0.000012f, 0.00001f, 0.000012f, 0.00001f,
                              0.00001f,  0.00001f, 0.00001f,  0.000011f};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(coefficient(bench.controller, k), expected[k]) << k;
    EXPECT_EQ(a.values.stored_text,
              " 0.0000120, 0.0000100, 0.0000120, 0.0000100, 0.0000100, 0.0000100, 0.0000100, "
              "0.0000110");

    a.values.auto_compensation = false;
    a.values.compensation_temperature = 30;
    a.values.tcr_ppm = 7.5;
    a.apply();
    EXPECT_EQ(bench.controller.reg(reg::kSegBoard, reg::board::kPullUpTempCoefficient), 75);
    EXPECT_EQ(
        bench.controller.reg(reg::kSegSystem, reg::sys::kFlags) & reg::sys::kFlagAutoCompensation,
        0);
    EXPECT_EQ(bench.controller.reg_f32(reg::kSegSystem, reg::sys::kCompensationTemperature), 30.0f);
    EXPECT_EQ(bench.ui.messages.back().text, "New settings are stored to EEPROM.");

    dialog.show_values();
    picture(dialog, "tcoef_dialog.png");
}

// The fields hold the dialog's defaults until a load has read them all: Apply
// writes nothing before, whatever the controller holds.
TEST(TcoefDialog, ApplyWritesNothingBeforeALoad) {
    SimBench bench;
    TcoefActions a(&bench.link, bench.ui, [] { return std::string(); });
    bench.controller.set_reg_f32(reg::kSegSystem, reg::sys::kCompensationTemperature, 25.0f);
    bench.controller.set_reg(reg::kSegBoard, reg::board::kPullUpTempCoefficient, 80);
    const char* not_loaded = "The compensation settings were not loaded; nothing was applied.";
    a.apply();
    bench.controller.faults().silence = true;
    a.load();
    bench.controller.faults().silence = false;
    a.apply();
    EXPECT_EQ(bench.ui.message_texts(), (std::vector<std::string>{not_loaded, not_loaded}));
    EXPECT_EQ(bench.controller.reg_f32(reg::kSegSystem, reg::sys::kCompensationTemperature), 25.0f);
    EXPECT_EQ(bench.controller.reg(reg::kSegBoard, reg::board::kPullUpTempCoefficient), 80);

    a.load();
    a.values.compensation_temperature = 31;
    a.apply();
    EXPECT_EQ(bench.controller.reg_f32(reg::kSegSystem, reg::sys::kCompensationTemperature), 31.0f);
    EXPECT_EQ(bench.controller.reg(reg::kSegBoard, reg::board::kPullUpTempCoefficient), 80);
}

// ---- kqr_tool ----------------------------------------------------------------------------

struct ToolRun {
    int code;
    std::string out, err;
};

ToolRun run(SimBench& bench, const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    tool::Environment env;
    env.port = &bench.port;
    env.clock = &bench.clock;
    env.out = &out;
    env.err = &err;
    const int code = tool::run_tool(argv, env);
    return {code, out.str(), err.str()};
}

// A `name: value` line of the tool's output; -1 when missing.
double result_value(const std::string& out, const std::string& name) {
    const std::size_t at = ("\n" + out).find("\n" + name + ": ");
    return at == std::string::npos ? -1 : std::stod(out.substr(at + name.size() + 2));
}

TEST(ModelTool, FitTecFitSampleAndTcoef) {
    SimBench bench;
    const std::string tec = tec_log("tool_tec.csv", 120);
    const std::string exported = folder() + "tool_tec_model.CSV";
    std::filesystem::remove(exported);
    ToolRun r = run(bench, {"fit-tec", tec, "--delay", "1.05:1.05", "--export", exported});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* name : {"p1: ", "p2: ", "p3: ", "p4: ", "delay: ", "error: ", "heatsink_rth: ",
                             "voltage_per_degree: "})
        EXPECT_NE(("\n" + r.out).find(std::string("\n") + name), std::string::npos)
            << name << r.out;
    EXPECT_TRUE(std::filesystem::exists(exported));

    r = run(bench, {"--json", "fit-sample", two_channel_log("tool_sample.csv", 120), "--channel",
                    "CH3", "--r2", "2500:2500", "--r3", "1000:1000", "--r5", "1800:1800"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"r1\":", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"r2\":2500"), std::string::npos) << r.out;

    // --refine adds the grid's error and each value's spread.
    r = run(bench, {"fit-tec", tec, "--refine"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_LT(result_value(r.out, "error"), result_value(r.out, "grid_error")) << r.out;
    for (const char* name : {"p1_spread", "p4_spread", "delay_spread"})
        EXPECT_NE(("\n" + r.out).find(std::string("\n") + name + ": "), std::string::npos) << r.out;
    r = run(bench, {"--json", "fit-sample", two_channel_log("tool_sample.csv", 120), "--channel",
                    "CH3", "--r2", "2500:2500", "--r5", "1800:1800", "--refine"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"c2_spread\":"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"grid_error\":"), std::string::npos) << r.out;

    r = run(bench, {"fit-sample", two_channel_log("tool_sample.csv", 120), "--channel", "CH2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("CH2 is not in the log"), std::string::npos) << r.err;
    r = run(bench, {"fit-tec", tec, "--p1", "1..5"});
    EXPECT_EQ(r.code, 2);

    // push-log: a push item it does not know, and a log it would replace unasked.
    r = run(bench, {"push-log", "--items", "ch1,ch7", "--seconds", "5", "--out", tec});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no push item \"ch7\""), std::string::npos) << r.err;
    r = run(bench, {"push-log", "--items", "ch1", "--seconds", "5", "--out", tec});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(tec + " exists; give --yes to replace it"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(tec));

    // tcoef on a log that is not an ADC log: the dialog's status text.
    r = run(bench, {"tcoef", tec});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Only support push data"), std::string::npos) << r.err;
}

// The true drift coefficient of input k (1..8) from the simulator's snapshot.
double true_tco(sim::Controller& c, int k) {
    const std::string s = c.snapshot();
    const std::string key = " a" + std::to_string(k) + ".tco=";
    const std::size_t at = s.find(key);
    return at == std::string::npos ? 0 : std::stod(s.substr(at + key.size()));
}

// The calibration as the procedure has it: every sensor removed, the board
// warmed (here by the air) until its temperature stands, then cooled to a
// standing temperature while kqr_tool push-log records "system temperature" +
// "A1-A8 temperature"; kqr_tool tcoef then gives back each input's own drift.
// With nothing attached an input at x1 reads about 96 % of full scale; at the
// factory's x64 (A1-A6) and x8 (A7) it over-ranges, and tcoef says so.
TEST(ModelTool, TcoefOfALogRecordedFromTheSimulator) {
    struct Case {
        bool factory_gains;
        std::string warning;
        int measured_from;  // first input whose coefficient comes back, 1-based
    };
    const Case cases[] = {
        {false, "", 1},
        {true,
         "Warning: Full scale (over range) in the last 100 records: A1 A2 A3 A4 A5 A6 A7. Their "
         "results are not coefficients; record them again at a lower gain.",
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factory_gains ? "factory gains" : "gain x1");
        SimBench bench;
        for (int i = 0; i < 8; ++i) {
            bench.controller.attach_analog(i, {sim::AnalogAttachment::Kind::Open, 0});
            if (!c.factory_gains)
                bench.link.modbus_write_single_reg(
                    1, reg::kSegAnalogInputs,
                    static_cast<std::uint8_t>(reg::kAnalogInputRecordRegisters * i +
                                              reg::analog_input::kGainIndex),
                    0);
        }
        bench.controller.ramp_ambient(45, 0);
        bench.bus.advance_ms(700000);  // the board (time constant 120 s) stands at 51 C
        bench.controller.ramp_ambient(20, 0);
        const std::string path = folder() + "adc_cooling.csv";
        std::filesystem::remove(path);
        ToolRun r = run(bench, {"push-log", "--items", "system-temperature,a-temperature",
                                "--interval", "1", "--seconds", "900", "--out", path});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_GT(result_value(r.out, "lines"), 880) << r.out;

        r = run(bench, {"tcoef", path});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(c.warning.empty(), r.err.find("Full scale") == std::string::npos) << r.err;
        if (!c.warning.empty()) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
        for (int k = c.measured_from; k <= 8; ++k) {
            // 0.4e-6 (4 % of a typical 1e-5) covers what the maths leaves to the
            // pull-high resistor: the simulator's truly drifts 6 ppm/C against
            // the 5 ppm/C the correction assumes, and its share through the
            // input's 387 kohm (0.04 of it with nothing attached) is not in the
            // correction: about 0.22e-6 low on every input. The inputs' own
            // coefficients differ by up to 4e-6, so a mixed-up input or a wrong
            // base fails.
            const double truth = true_tco(bench.controller, k);
            const double found = result_value(r.out, "a" + std::to_string(k));
            std::printf("a%d: simulator %.4e, tcoef %.4e\n", k, truth, found);
            EXPECT_NEAR(found, truth, 0.4e-6) << "a" << k;
        }
    }
}

}  // namespace
}  // namespace kqr::test
