// The Auto Tuning page: the tuning rules, a relay auto-tune run on the
// simulated controller, and the save of the tuned parameters.

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "utility/pages/settings/auto_tuning_page.h"

namespace kqr {
namespace {

namespace ch = reg::channel;

// Each row gives a method, Ku and Tu, then the expected Kp, Ti, Td and sensor delay, with rows on
// both sides of each schedule's break points. For method 0, Tu 6.2 gives g = 1 + 1.2 / 2.4 = 1.5,
// so Kp = 0.8 × 1.5 = 1.2. At Tu 5, g stays 1 and Kp stays 0.8.
TEST(TuningRules, FiveMethodsAndTheirGainSchedules) {
    // Method 1 at Tu 9 uses both factors: g = 1 + 4 / 30 = 1.1333 scales Kp, and h = 1.5 stretches
    // Ti to 1.1 × 9 × 1.5 = 14.85.
    const struct {
        int method;
        float ku, tu;
        double kp, ti, td, delay;
    } cases[] = {
        // Method 0: g steps from 1 (Tu <= 5) over 1 + (Tu - 5) / 2.4 to 2.25 (Tu > 8).
        {0, 2, 6.2f, 1.2, 1.86, 0.775, 1.0354},
        {0, 2, 5, 0.8, 1.5, 0.625, 0.835},
        {0, 2, 8, 0.8 * 2.25, 2.4, 1.0, 1.336},
        {0, 2, 9, 0.8 * 2.25, 2.7, 1.125, 1.503},
        // Method 1: g as method 2; Ti stretched by h = 2 (Tu < 3) .. 1 (Tu >= 15).
        {1, 1, 2, 0.455, 1.1 * 2 * 2, 0.16, 0.5},
        {1, 1, 3, 0.455, 1.1 * 3 * 2, 0.24, 0.75},
        {1, 1, 9, 0.455 * 1.13333333, 1.1 * 9 * 1.5, 0.72, 2.25},
        {1, 1, 15, 0.455 * (1 + 10 / 30.0), 1.1 * 15, 1.2, 3.75},
        // Method 2: g = 1 + (Tu - 5) / 30 up to 35, then 2.
        {2, 3, 5, 1.2, 2.5, 0.625, 1.25},
        {2, 3, 33, 1.2 * (1 + 28 / 30.0), 16.5, 4.125, 8.25},
        {2, 3, 35, 2.4, 17.5, 4.375, 8.75},
        {2, 3, 40, 2.4, 20, 5, 10},
        // Methods 3 and 4: no schedule; method 4 has no derivative.
        {3, 4, 40, 1.4, 20, 5, 5},
        {4, 4, 40, 1.8, 32, 0, 0},
    };
    for (const auto& c : cases) {
        // tuning_rule takes Ku and Tu as float, so the 1e-4 tolerance absorbs float rounding
        // against these double expectations.
        const PidParameters p = tuning_rule(c.method, c.ku, c.tu);
        EXPECT_NEAR(p.kp, c.kp, 1e-4) << c.method << " Tu " << c.tu;
        EXPECT_NEAR(p.ti, c.ti, 1e-4) << c.method << " Tu " << c.tu;
        EXPECT_NEAR(p.td, c.td, 1e-4) << c.method << " Tu " << c.tu;
        EXPECT_NEAR(p.sensor_delay, c.delay, 1e-4) << c.method << " Tu " << c.tu;
    }
}

// take_tune_result is given Ku 2, Tu 7 and the reported vdt. Statuses 3 and 6 leave Ku and Tu at 0
// and vdt untouched. Status 4 takes Ku and Tu but keeps vdt. Status 5 takes all three, and a
// reported vdt of 0 is stored as -0.2.
TEST(TuningRules, WhatEachStatusGivesARow) {
    const struct {
        int status;
        double vdt_reported;
        double ku, tu, vdt;  // the row afterwards
    } cases[] = {
        {3, -0.1, 0, 0, 9}, {4, -0.1, 2, 7, 9}, {5, -0.1, 2, 7, -0.1},
        {5, 0, 2, 7, -0.2}, {6, -0.1, 0, 0, 9},
    };
    for (const auto& c : cases) {
        TuneRow row;
        // 9 is a marker: a case that still expects 9 afterwards proves the status left vdt alone.
        row.vdt = 9;
        take_tune_result(row, c.status, 2, 7, c.vdt_reported);
        EXPECT_DOUBLE_EQ(row.ku, c.ku) << c.status;
        EXPECT_DOUBLE_EQ(row.tu, c.tu) << c.status;
        EXPECT_DOUBLE_EQ(row.vdt, c.vdt) << c.status;
    }
}

// Each test gets a fresh simulated controller. The page works on its link and scripted UI, and the
// tests set the page's values directly instead of going through widgets.
struct AutoTuneTest : testing::Test {
    test::Rig rig;
    AutoTuneActions page{rig.link, rig.ui};

    // The one-second poll until the page stops running (at most max_s seconds).
    int run(int max_s) {
        // Advancing the simulated clock by one poll period before each refresh lets an hour of
        // tuning pass in no wall time. The returned count includes the refresh that saw the run
        // end.
        int seconds = 0;
        while (page.values.running && seconds < max_s) {
            rig.clock.sleep_ms(AutoTuningPage::kPollMs);
            page.refresh();
            ++seconds;
        }
        return seconds;
    }
};

TEST_F(AutoTuneTest, RelayRunOnTheSimulatorEndsAtStatusFive) {
    // Rows 0 and 2 are CH1 and CH3. The widget test sends 0xAA03 for CH1 and CH2, and the
    // no-channel test sends 0xAA00. So the low byte of the start word works as a channel mask,
    // here bits 0 and 2, giving 0x05.
    page.values.rows[0].checked = true;
    page.values.rows[2].checked = true;
    ASSERT_TRUE(page.start());
    // Start clears the command register before writing the start word.
    EXPECT_EQ(rig.port.writes_to(reg::kAutoTuneCommand),
              (std::vector<std::vector<std::uint16_t>>{{0x0000}, {0xAA05}}));
    rig.clock.sleep_ms(AutoTuningPage::kPollMs);
    page.refresh();
    EXPECT_TRUE(page.values.running);
    // rfind at position 0 checks a prefix: the progress line names the channel being tuned.
    EXPECT_EQ(page.values.status_line.rfind("Channel 1 ", 0), 0u) << page.values.status_line;
    run(3600);
    ASSERT_FALSE(page.values.running) << "still tuning after an hour";
    EXPECT_EQ(page.values.status_line, "Auto Tune Stopped.");
    // At the end of a run the page writes 0 to the command register, the same word Cancel sends.
    EXPECT_EQ(rig.port.writes_to(reg::kAutoTuneCommand).back(), std::vector<std::uint16_t>{0});
    for (int c : {0, 2}) {
        const TuneRow& row = page.values.rows[c];
        // The status cell keeps the page's formatting, with a leading space before the number.
        EXPECT_EQ(row.status, " 5") << c;
        EXPECT_GT(row.ku, 0) << c;
        EXPECT_GT(row.tu, 0) << c;
        EXPECT_LT(row.vdt, 0) << c;
        // The PID columns follow from Ku and Tu by the selected rule.
        const PidParameters p =
            tuning_rule(0, static_cast<float>(row.ku), static_cast<float>(row.tu));
        EXPECT_DOUBLE_EQ(row.kp, p.kp);
        EXPECT_DOUBLE_EQ(row.ti, p.ti);
    }
    EXPECT_EQ(page.values.rows[1].status, "") << "unchecked rows are not touched";
    // A new method recomputes from the Ku and Tu kept in the rows.
    const double ku = page.values.rows[0].ku;
    // Method 4 has no derivative term, so a refresh recomputes the rows with Td 0 while Ku stays
    // as tuned.
    page.values.method = 4;
    page.refresh();
    EXPECT_DOUBLE_EQ(page.values.rows[0].ku, ku);
    EXPECT_DOUBLE_EQ(page.values.rows[0].td, 0);
}

// Row 0 is the only row this test touches. Start still writes the start word, with an empty
// channel mask (0xAA00), and the first refresh already sees the run over.
TEST_F(AutoTuneTest, NoChannelCheckedStopsAtTheFirstRefresh) {
    page.values.rows[0].checked = false;
    ASSERT_TRUE(page.start());
    EXPECT_EQ(rig.port.writes_to(reg::kAutoTuneCommand).back(), std::vector<std::uint16_t>{0xAA00});
    page.refresh();
    EXPECT_FALSE(page.values.running);
    EXPECT_EQ(page.values.status_line, "Auto Tune Stopped.");
}

TEST_F(AutoTuneTest, CancelStopsTheController) {
    // Twenty simulated seconds are too few for the relay run to finish, so Cancel meets a running
    // tune.
    ASSERT_TRUE(page.start());
    run(20);
    ASSERT_TRUE(page.values.running);
    page.cancel();
    EXPECT_FALSE(page.values.running);
    EXPECT_EQ(page.values.status_line, "Auto Tune Stopped.");
    EXPECT_EQ(rig.port.writes_to(reg::kAutoTuneCommand).back(), std::vector<std::uint16_t>{0});
}

TEST_F(AutoTuneTest, UnansweredStartIsReported) {
    // A silenced controller answers nothing, so start fails without entering the running state and
    // shows the no-response message once.
    rig.controller.faults().silence = true;
    EXPECT_FALSE(page.start());
    EXPECT_FALSE(page.values.running);
    EXPECT_EQ(
        rig.ui.message_texts(),
        std::vector<std::string>{
            "Device no response, please make sure NODE ID is correct and device is connected"});
}

// Rows 0 and 2 get PID values from method 2, while row 1 is checked with Kp 0. Save writes each
// usable row's Ku, Tu, Kp, Ti, Td, sensor delay and vdt into its channel segment and gets them
// stored. It then writes 0 to the apply register last and calls after_save.
TEST_F(AutoTuneTest, SaveStoresTheCheckedRowsWithAPid) {
    bool tec_reloaded = false;
    page.after_save = [&] { tec_reloaded = true; };
    auto set_row = [this](int c, double ku, double tu, double vdt) {
        TuneRow& row = page.values.rows[c];
        row.checked = true;
        row.ku = ku, row.tu = tu, row.vdt = vdt;
        const PidParameters p = tuning_rule(2, static_cast<float>(ku), static_cast<float>(tu));
        row.kp = p.kp, row.ti = p.ti, row.td = p.td, row.sensor_delay = p.sensor_delay;
    };
    set_row(0, 2, 10, -0.2);
    set_row(2, 3, 20, -0.15);
    page.values.rows[1].checked = true;  // Kp 0: skipped
    ASSERT_TRUE(page.save());

    for (int c : {0, 2}) {
        const TuneRow& row = page.values.rows[c];
        const int seg = reg::kSegChannel + c;
        EXPECT_FLOAT_EQ(rig.reg_f32(seg, ch::kLastKu), static_cast<float>(row.ku));
        EXPECT_FLOAT_EQ(rig.reg_f32(seg, ch::kLastTu), static_cast<float>(row.tu));
        EXPECT_FLOAT_EQ(rig.reg_f32(seg, ch::kKp), static_cast<float>(row.kp));
        EXPECT_FLOAT_EQ(rig.reg_f32(seg, ch::kTi), static_cast<float>(row.ti));
        EXPECT_FLOAT_EQ(rig.reg_f32(seg, ch::kTd), static_cast<float>(row.td));
        EXPECT_FLOAT_EQ(rig.reg_f32(seg, ch::kSensorDelay), static_cast<float>(row.sensor_delay));
        EXPECT_FLOAT_EQ(rig.reg_f32(seg, ch::kVoltsPerDegree), static_cast<float>(row.vdt));
        // The EEPROM page matching the live register shows the store reached EEPROM, not just the
        // working registers.
        EXPECT_EQ(rig.stored(seg, ch::kKp), rig.reg(seg, ch::kKp));
    }
    EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegChannel + 1, ch::kKp), 1.5f) << "factory value kept";
    EXPECT_EQ(rig.port.writes_to(reg::kApply).back(), std::vector<std::uint16_t>{0x0000});
    // The update line lists each saved channel followed by a comma, the last one included.
    EXPECT_EQ(rig.ui.message_texts(),
              (std::vector<std::string>{"New settings are stored to EEPROM.", "Update CH1,CH3,"}));
    EXPECT_TRUE(tec_reloaded);
}

TEST_F(AutoTuneTest, ControllerLostMidSaveIsReportedNotStored) {
    // Both rows are checked and carry a nonzero PID, so each is a save target.
    page.values.rows[0] = {true, "", 2, 10, -0.2, 1, 1.2, 5, 1.25};
    page.values.rows[1] = {true, "", 2, 10, -0.2, 1, 1.2, 5, 1.25};
    rig.port.cut_after(4);  // CH1's writes and store; CH2's first write is lost
    EXPECT_FALSE(page.save());
    EXPECT_EQ(
        rig.ui.message_texts(),
        std::vector<std::string>{
            "Device no response, please make sure NODE ID is correct and device is connected"});
    // Writes that passed before the cut stay: CH1's Kp holds 1.2 from its row. The failure shows
    // only as the message and the false return.
    EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegChannel, ch::kKp), 1.2f);
}

}  // namespace
}  // namespace kqr
