// The object model loop: a push log recorded from the simulator, fitted and
// exported by the sample modelling dialog's operations, imported and saved by
// the TEC page's; the controller's modelled object then follows the
// simulator's measured object on a second run, and holds the real object at
// its target when the channel controls the model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <QLineEdit>

#include "dialog_rig.h"
#include "sim_recorder.h"
#include "utility/pages/models/sample_model_dialog.h"
#include "utility/pages/settings/tec_page.h"

namespace kqr::test {
namespace {

std::string folder(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / "kqr_models_loop" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

// Set points, the lid driven up and down, the heat-sink fan stopped a while:
// every path of the object model carries heat at some time.
void exercise(SimBench& bench, int t) {
    static const float set_points[] = {40, 15, 60, 30, 50, 20};
    if (t % 150 == 0) bench.constant_temperature(0, set_points[(t / 150) % 6]);
    if (t == 200) bench.controller.drive_lid(60);
    if (t == 500) bench.controller.drive_lid(30);
    if (t == 350) bench.controller.stop_fan(0, true);
    if (t == 650) bench.controller.stop_fan(0, false);
}

// RMS of the controller's modelled object (push field +1, read through an
// identity fine tune) against the measured object (+4) over a run's log.
double followed_rms(const std::string& log) {
    models::SampleRecords measured, modelled;
    const models::FineTune identity;
    EXPECT_TRUE(models::read_sample_records(log, 0, nullptr, measured));
    EXPECT_TRUE(models::read_sample_records(log, 0, &identity, modelled));
    double sum = 0;
    const int n = std::min(measured.size(), modelled.size());
    for (int i = 0; i < n; ++i) {
        const double d = static_cast<double>(measured.object[static_cast<std::size_t>(i)]) -
                         modelled.object[static_cast<std::size_t>(i)];
        sum += d * d;
    }
    EXPECT_GT(n, 500);
    return n > 0 ? std::sqrt(sum / n) : 1e9;
}

// The measured object over the last minute of five with the channel
// controlling its modelled object at 45 C (control target 2, saved by the page).
double held_object(SimBench& bench, TecActions& page, const std::string& name) {
    page.values.control_target = 1;
    EXPECT_TRUE(page.save());
    const std::string log = bench.record(folder(name), {0}, 1.0, 300, [&bench](int t) {
        if (t == 0) bench.constant_temperature(0, 45);
    });
    models::SampleRecords r;
    EXPECT_TRUE(models::read_sample_records(log, 0, nullptr, r));
    double sum = 0;
    int n = 0;
    for (int i = std::max(0, r.size() - 60); i < r.size(); ++i, ++n)
        sum += r.object[static_cast<std::size_t>(i)];
    return n > 0 ? sum / n : 0;
}

float channel_float(sim::Controller& c, std::uint8_t offset) {
    return c.reg_f32(reg::kSegChannel, offset);
}

TEST(ObjectModelLoop, LogFitExportImportSaveAndTheModelFollows) {
    SimBench bench(5);
    auto run = [&bench](const std::string& name, int seconds) {
        return bench.record(folder(name), {0}, 1.0, seconds,
                            [&bench](int t) { exercise(bench, t); });
    };
    const std::string log = run("fit", 900);

    // Sample modelling: the log's CH1 fitted with the dialog's defaults, exported.
    SampleModelActions model(bench.ui, [] { return std::string(); });
    ASSERT_TRUE(model.open_log(log)) << model.values.status;
    models::FitObserver none;
    ASSERT_TRUE(model.calculate(none)) << model.values.status;
    const models::SampleFitResult& fit = model.result();
    std::printf("fitted R1 %.2f R2 %.1f R3 %.1f R4 %.2f R5 %.1f C2 %.3f delay %.2f\n", fit.r[0],
                fit.r[1], fit.r[2], fit.r[3], fit.r[4], fit.r[5], fit.delay);
    const std::string exported = folder("export") + "Object model CH1.CSV";
    bench.ui.choices.push_back(exported);
    ASSERT_TRUE(model.export_model());

    // The factory model on a second run, for comparison.
    const double factory = followed_rms(run("factory", 600));

    // TEC page: load CH1, import the exported file, save.
    TestShell shell(bench.link, bench.ui, folder("tec"));
    TecPage tec(shell);
    TecActions& page = tec.actions();
    ASSERT_TRUE(page.load());
    bench.ui.choices.push_back(exported);
    page.import_object_model();
    EXPECT_EQ(bench.ui.messages.back().text, "All setting load from File: " + exported + " ");
    const ObjectModel& m = page.values.model;
    EXPECT_DOUBLE_EQ(m.weight, 0.1);
    EXPECT_DOUBLE_EQ(m.specific_heat, 4.2);
    ASSERT_TRUE(page.save());
    EXPECT_EQ(bench.ui.messages.back().text, "New settings are stored to EEPROM.");

    // The controller holds the fitted set, to the file's three decimals.
    namespace ch = reg::channel;
    const std::uint8_t offsets[] = {ch::kModelR1, ch::kModelR2, ch::kModelR3,
                                    ch::kModelR4, ch::kModelR5, ch::kModelC2};
    for (int k = 0; k < models::kSampleParameters; ++k)
        EXPECT_NEAR(channel_float(bench.controller, offsets[k]), fit.r[static_cast<std::size_t>(k)],
                    0.0006)
            << "parameter " << k;
    EXPECT_NEAR(channel_float(bench.controller, ch::kModelSensorDelay), fit.delay, 0.0006);
    EXPECT_NEAR(channel_float(bench.controller, ch::kObjectHeatCapacity), 0.42, 1e-6);
    EXPECT_EQ(bench.controller.reg(reg::kSegChannel, ch::kCalibrationMarker),
              ch::kCalibrationValid);

    // The page shows the imported set with the model controls (control target 2).
    page.values.control_target = 1;
    tec.show_values();
    const auto* r1 = tec.findChild<QLineEdit*>("tec_r1");
    ASSERT_NE(r1, nullptr);
    EXPECT_NEAR(r1->text().toDouble(), fit.r[0], 0.0006);
    picture(tec, "tec_page_imported_model.png");

    const double fitted = followed_rms(run("fitted", 600));
    std::printf("modelled against measured object, RMS: factory model %.3f C, imported %.3f C\n",
                factory, fitted);
    // The factory model (R1 50 .. C2 0.4) misses the plant by about 0.8 C on
    // this exercise; a fitted model must follow within 0.6 C, well inside
    // the swings of 15 to 60 C it has to follow.
    EXPECT_GT(factory, 0.6);
    EXPECT_LT(fitted, 0.6);
    EXPECT_LT(fitted, factory);

    // What the model is for: the channel controls its modelled object, and
    // the real object then stands at the target. What is left is the model's
    // steady-state error (its conductances' ratios); 0.2 C is five times the
    // object sensor's noise.
    const double held = held_object(bench, page, "held");
    std::printf("object held at 45 C on the imported model: %.3f C\n", held);
    EXPECT_NEAR(held, 45, 0.2);
}

}  // namespace
}  // namespace kqr::test
