// The modelling dialogs and their kqr_tool commands against the in-process
// simulator: operations with a scripted user, the tool's output, and a
// picture of each dialog in the build folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QProgressBar>
#include <QSet>

#include "log_writer.h"
#include "sim_recorder.h"
#include "utility/app/shell.h"
#include "utility/pages/sample_model_dialog.h"
#include "utility/pages/tcoef_dialog.h"
#include "utility/pages/tec_model_dialog.h"
#include "utility/tool/tool.h"

namespace kqr::test {
namespace {

std::string folder() {
    const auto dir = std::filesystem::temp_directory_path() / "kqr_models_dialogs";
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

class TestShell : public Shell {
  public:
    explicit TestShell(SimBench& bench) : bench_(bench) {}
    Link& link() override { return bench_.link; }
    UiServices& ui() override { return bench_.ui; }
    std::uint8_t active_node() const override { return 1; }
    void set_active_node(std::uint8_t) override {}
    bool pause_polling() const override { return false; }
    void set_pause_polling(bool) override {}
    QProgressBar& progress_bar() override { return bar_; }
    std::string log_folder() const override { return folder(); }
    void connect_port() override {}
    void disconnect_port() override {}
    void load_pages() override {}

  private:
    SimBench& bench_;
    QProgressBar bar_;
};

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

std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A picture of the dialog in the build folder; a blank grab fails.
void picture(QWidget& dialog, const char* name) {
    dialog.show();
    QApplication::processEvents();
    const QImage image = dialog.grab().toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 10) << name;
    const std::string path = std::string(SCREENSHOT_FOLDER) + "/" + name;
    ASSERT_TRUE(image.save(QString::fromStdString(path))) << path;
    std::printf("picture: %s\n", path.c_str());
}

// ---- TEC modelling -----------------------------------------------------------------------

TEST(TecModelDialog, TooFewRecordsThenFitExportAndPicture) {
    SimBench bench;
    TestShell shell(bench);
    Ctec_model dialog(shell);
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

TEST(TecModelDialog, EstimateFillsBounds) {
    SimBench bench;
    TestShell shell(bench);
    Ctec_model dialog(shell);
    dialog.actions().estimate();
    dialog.show_values();
    EXPECT_EQ(dialog.actions().values.estimates[0], "   1.231");
    EXPECT_EQ(dialog.findChild<QLineEdit*>("maximum_1")->text(), "4.92");
}

// ---- Sample modelling --------------------------------------------------------------------

TEST(SampleModelDialog, ChannelsFitExportAndPicture) {
    SimBench bench;
    TestShell shell(bench);
    Cs_model dialog(shell);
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

TEST(SampleModelDialog, TooFewRecordsAndFineTuneFields) {
    SimBench bench;
    TestShell shell(bench);
    Cs_model dialog(shell);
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
    TestShell shell(bench);
    Ctcoef dialog(shell);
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

    r = run(bench, {"fit-sample", two_channel_log("tool_sample.csv", 120), "--channel", "CH2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("CH2 is not in the log"), std::string::npos) << r.err;
    r = run(bench, {"fit-tec", tec, "--p1", "1..5"});
    EXPECT_EQ(r.code, 2);

    // tcoef on a log that is not an ADC log: the dialog's status text.
    r = run(bench, {"tcoef", tec});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Only support push data"), std::string::npos) << r.err;
}

TEST(ModelTool, TcoefOfALogRecordedFromTheSimulator) {
    SimBench bench;
    // System temperature + A1-A8 temperature while the board warms up.
    const std::string path = bench.record(folder() + "adc/", {6, 8}, 0.5, 150, [&](int t) {
        if (t == 0) bench.controller.ramp_ambient(40, 100);
    });
    ToolRun r = run(bench, {"tcoef", path});
    ASSERT_EQ(r.code, 0) << r.err;
    for (int k = 1; k <= 8; ++k)
        EXPECT_NE(r.out.find("a" + std::to_string(k) + ": "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kqr::test
