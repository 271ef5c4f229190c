// The plant behind the registers: constant-temperature control, the other
// modes, profiles, auto-tune, push lines, faults.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "link/text_helpers.h"
#include "sim_rig.h"

namespace kqr::sim::test {
namespace {

// Returns field k of a comma-separated push line as a std::string through csv_field's C-string
// interface; a field past the end comes back empty, which the one-channel check in the push test
// relies on.
std::string field(const std::string& line, int k) {
    char out[200];
    csv_field(line.c_str(), k, out);
    return out;
}

// CH1 goes to 40 C at 1 C/s and CH4 to 10 C at 0.5 C/s; the ramped target is checked after 10 s
// and the settled state after 240 s in all.
TEST(SimPlant, SettlesAtTheSetPointUnderConstantTemperature) {
    SimRig rig;
    constant_temperature(rig, 0, 40.0f, 1.0f);
    constant_temperature(rig, 3, 10.0f, 0.5f);
    rig.run_s(10.0);
    // With the plate starting near the 25 C air, 10 s at 1 C/s puts the target near 25 + 10 = 35
    // C, hence the 30–40 window.
    const float ramping = rig.f32(r::kSegChannelAnalysis, r::analysis::kTargetPoint);
    EXPECT_GT(ramping, 30.0f);  // ramp-limited at 1 C/s
    EXPECT_LT(ramping, 40.0f);
    // 10 + 230 = 240 s lets both channels settle; CH4's 15 C drop at 0.5 C/s takes about 30 s of
    // ramp alone.
    rig.run_s(230.0);
    // As this test reads the live block, floats 0–5 are channel voltages, 6 onward currents, 12
    // onward temperatures, 20 the total power and 21–26 the heat-sink temperatures.
    float live[27];
    ASSERT_TRUE(rig.read(r::kSegLive, 0, r::kLiveBlockCount, live));
    EXPECT_NEAR(live[12], 40.0, 0.1);       // CH1 temperature
    EXPECT_NEAR(live[15], 10.0, 0.1);       // CH4 cooled below the air
    EXPECT_LT(live[0], 0.0f);               // heating takes a negative voltage
    EXPECT_GT(live[3], 0.0f);               // cooling a positive one
    EXPECT_GT(live[20], 1.0f);              // total power, W
    EXPECT_GT(live[21 + 3], live[21 + 1]);  // CH4's heat sink runs warmer than idle CH2's
    // Two lamp bits per channel, CH1 in the lowest pair; this test reads 2 as green and 0 as off,
    // and the over-temperature test reads 3 for a shut-down channel.
    const std::uint16_t lamps = rig.u16(0x00, r::kChannelLamps.offset);
    EXPECT_EQ(lamps & 3, 2);         // CH1 green (stable)
    EXPECT_EQ((lamps >> 2) & 3, 0);  // CH2 off
    EXPECT_EQ((lamps >> 6) & 3, 2);  // CH4 green
    EXPECT_GT(rig.f32(r::kSegChannelAnalysis, r::analysis::kSwingTime), 5.0f);
    // The object follows the plate; the controller's model estimates it.
    EXPECT_NEAR(rig.ctl->plant(0).object, 39.0, 1.5);  // a little below: it loses heat to the air
    // Sensor-temperature slot 16 + 6 holds the controller's estimate of CH1's object, which must
    // agree with the simulated object to within 0.6 C.
    EXPECT_NEAR(rig.f32(r::kSegSensorTemperatures, r::sensor_temperature_offset(16 + 6)),
                rig.ctl->plant(0).object, 0.6);
}

// CH2 runs at a constant -2 V, CH3 at a constant 1.5 A and CH4 follows sensor index 7 with a 5 s
// auto-off; segments 0x41–0x43 are CH2–CH4, and each set point is written before its mode.
TEST(SimPlant, VoltageCurrentFollowAndOff) {
    SimRig rig;
    ASSERT_TRUE(rig.put_f32(0x41, r::channel::kVoltageSetPoint, -2.0f));
    ASSERT_TRUE(rig.put(0x41, r::channel::kMode, r::mode::kConstantVoltage));
    ASSERT_TRUE(rig.put_f32(0x42, r::channel::kCurrentSetPoint, 1.5f));
    ASSERT_TRUE(rig.put(0x42, r::channel::kMode, r::mode::kConstantCurrent));
    ASSERT_TRUE(rig.put(0x43, r::channel::kMode, r::mode::kFollowSensor + 7));  // follow A8 (air)
    ASSERT_TRUE(rig.put(0x43, r::channel::kAutoOff,
                        51));  // 5 s, written after the mode as the Operation page does
    rig.run_s(2.0);
    float live[27];
    ASSERT_TRUE(rig.read(r::kSegLive, 0, r::kLiveBlockCount, live));
    // live[1] is CH2's voltage and live[6 + 2] CH3's current; CH4, following the air, must drive
    // some nonzero voltage.
    EXPECT_NEAR(live[1], -2.0, 0.01);
    EXPECT_NEAR(live[6 + 2], 1.5, 0.01);
    EXPECT_NE(live[3], 0.0f);
    EXPECT_EQ(rig.u16(0x43, r::channel::kMode), r::mode::kFollowSensor + 7);
    // 2 + 4 = 6 s of bus time passes the 5 s auto-off, so CH4's mode falls back to off.
    rig.run_s(4.0);
    EXPECT_EQ(rig.u16(0x43, r::channel::kMode), r::mode::kOff);  // auto-off
    rig.run_s(60.0);
    EXPECT_GT(rig.f32(r::kSegSensorTemperatures, 2), 30.0f);  // CH2 heated by -2 V
}

// Member mask 0x0005 holds bits 0 and 2, so the group trigger changes CH1 (0x40) and CH3 (0x42)
// and leaves CH2 off; the all-channels trigger then switches all six channels.
TEST(SimPlant, SeveralChannelCommandAndGroup) {
    SimRig rig;
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kGroupMembers, 0x0005));
    ASSERT_TRUE(rig.put_f32(r::kMultiTemperature.segment, r::kMultiTemperature.offset, 33.0f));
    ASSERT_TRUE(rig.put_f32(r::kMultiRamp.segment, r::kMultiRamp.offset, 2.0f));
    ASSERT_TRUE(rig.put(r::kMultiAutoOff.segment, r::kMultiAutoOff.offset, 0));
    ASSERT_TRUE(
        rig.put(r::kMultiMode.segment, r::kMultiMode.offset, r::mode::kConstantTemperature));
    // Temperature, ramp, auto-off and mode are only staged; this trigger write applies them, so it
    // has to come last.
    ASSERT_TRUE(rig.put(r::kMultiTrigger.segment, r::kMultiTrigger.offset, r::kMultiGroup));
    EXPECT_EQ(rig.u16(0x40, r::channel::kMode), r::mode::kConstantTemperature);
    EXPECT_EQ(rig.u16(0x41, r::channel::kMode), r::mode::kOff);
    EXPECT_EQ(rig.u16(0x42, r::channel::kMode), r::mode::kConstantTemperature);
    EXPECT_EQ(rig.f32(0x42, r::channel::kTemperatureSetPoint), 33.0f);
    ASSERT_TRUE(rig.put_f32(r::kMultiVoltage.segment, r::kMultiVoltage.offset, 0.0f));
    ASSERT_TRUE(rig.put(r::kMultiMode.segment, r::kMultiMode.offset, r::mode::kConstantVoltage));
    ASSERT_TRUE(rig.put(r::kMultiTrigger.segment, r::kMultiTrigger.offset, r::kMultiAllChannels));
    // The six channel segments run from 0x40 to 0x45.
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(rig.u16(static_cast<std::uint8_t>(0x40 + c), r::channel::kMode),
                  r::mode::kConstantVoltage);
}

// The 35 C shutdown limit lies below the 50 C set point, and 60 s at up to 5 C/s carries the plate
// past 35 C, so the channel trips: its mode becomes kShutdownB and its lamp pair reads 3.
TEST(SimPlant, OverTemperatureShutsTheChannelDown) {
    SimRig rig;
    ASSERT_TRUE(rig.put_f32(r::kSegSystem, r::sys::kTecShutdownTemperature, 35.0f));
    constant_temperature(rig, 0, 50.0f, 5.0f);
    rig.run_s(60.0);
    EXPECT_EQ(rig.u16(0x40, r::channel::kMode), r::mode::kShutdownB);
    EXPECT_EQ(rig.u16(0x00, r::kChannelLamps.offset) & 3, 3);
    EXPECT_EQ(rig.u16(0x00, r::kSystemStatus.offset) & (1u << 12), 0u);
}

TEST(SimPlant, ProfileRunsWithStatusRecordsPauseAndStop) {
    SimRig rig;
    ASSERT_TRUE(rig.put(0x40, r::channel::kProfileIndex, 1));  // profile 2, "Ramp and soak"
    ASSERT_TRUE(rig.put(0x40, r::channel::kMode, r::mode::kProfile));
    // 0x0001 starts the profile; the pause (0xFE01) and stop (0xFF01) commands below keep the same
    // low byte and differ only in the high byte.
    ASSERT_TRUE(rig.put(r::kProfileCommand.segment, r::kProfileCommand.offset, 0x0001));
    rig.run_s(30.0);
    std::uint8_t rec[28];
    // The channel's profile index is zero-based (1 selects profile 2), while profile_status_record
    // takes the profile number 2.
    const auto at = r::profile_status_record(2);
    // The record size register reports 28 bytes, which is why 14 registers are read into rec.
    EXPECT_EQ(rig.u16(0x00, r::kProfileStatusRecordSize.offset), 28);
    ASSERT_TRUE(rig.read(at.segment, at.offset, 14, rec));
    // As the checks read the record, bytes 0–3 hold a float temperature (40 C in step 0), byte 12
    // the running flag, byte 13 the step and bytes 16–19 a uint32 counter; memcpy keeps those
    // reads free of alignment and aliasing trouble.
    float tm0;
    std::memcpy(&tm0, rec, 4);
    EXPECT_EQ(rec[12], 1);  // running
    EXPECT_EQ(rec[13], 0);  // step 0
    EXPECT_NEAR(tm0, 40.0, 0.01);
    std::uint32_t half;
    std::memcpy(&half, rec + 16, 4);
    // After 30 s the counter reads about 60, that is 30 s × 2 half-second ticks.
    EXPECT_NEAR(half, 60, 2);
    EXPECT_EQ(rig.u16(0x00, r::kProfileRunStates.offset) >> 8, 1);  // profile 2 is the high byte
    ASSERT_TRUE(rig.put(r::kProfileCommand.segment, r::kProfileCommand.offset, 0xFE01));
    rig.run_s(10.0);
    EXPECT_EQ(rig.u16(0x00, r::kProfileRunStates.offset) >> 8, r::kRunStatePaused);
    ASSERT_TRUE(rig.read(at.segment, at.offset, 14, rec));
    std::uint32_t paused_half;
    std::memcpy(&paused_half, rec + 16, 4);
    // Ten seconds paused leave the counter within 1 of its earlier value instead of about 20 ticks
    // higher.
    EXPECT_NEAR(paused_half, half, 1);  // time stands still while paused
    ASSERT_TRUE(rig.put(r::kProfileCommand.segment, r::kProfileCommand.offset, 0x0001));
    rig.run_s(60.0);
    ASSERT_TRUE(rig.read(at.segment, at.offset, 14, rec));
    EXPECT_EQ(rec[13], 1);  // now in step 1 (60 C ramp)
    EXPECT_GT(rig.f32(r::kSegLive, r::live::kTemperature), 45.0f);
    // Stop needs no bus time: the very next read already shows the record and the run state
    // cleared.
    ASSERT_TRUE(rig.put(r::kProfileCommand.segment, r::kProfileCommand.offset, 0xFF01));
    ASSERT_TRUE(rig.read(at.segment, at.offset, 14, rec));
    EXPECT_EQ(rec[12], 0);
    EXPECT_EQ(rig.u16(0x00, r::kProfileRunStates.offset) >> 8, 0);
}

// Starts auto-tune and polls its status once per simulated second, for at most 1200 s, until it
// reads 5; seen counts each change of value, the first read from -1 included.
TEST(SimPlant, AutoTuneReportsKuTuVdt) {
    SimRig rig;
    ASSERT_TRUE(
        rig.put(r::kAutoTuneCommand.segment, r::kAutoTuneCommand.offset, r::kAutoTuneStart | 0x01));
    int last = -1, seen = 0;
    for (int k = 0; k < 1200 && last != 5; ++k) {
        rig.run_s(1.0);
        const int s = rig.u16(r::kAutoTuneStatus.segment, r::kAutoTuneStatus.offset);
        if (s != last) ++seen, last = s;
    }
    ASSERT_EQ(last, 5);
    EXPECT_GE(seen, 4);  // went through the stages
    float status[21];
    // 42 registers make 21 floats; the results begin 6 registers (12 bytes) in, and f[0], f[6] and
    // f[12] are CH1's Ku, Tu and Vdt, which fits blocks of six per quantity: 6 + 3 × 6 × 2 = 42.
    ASSERT_TRUE(rig.read(r::kAutoTuneStatus.segment, r::kAutoTuneStatus.offset, 42, status));
    const float* f =
        reinterpret_cast<const float*>(reinterpret_cast<const std::uint16_t*>(status) + 6);
    EXPECT_GT(f[0], 0.5f);  // Ku CH1, V/C
    EXPECT_GT(f[6], 0.2f);  // Tu CH1, s
    EXPECT_LT(f[6], 60.0f);
    // Vdt is negative because heating takes a negative voltage, as the constant-temperature test
    // shows.
    EXPECT_LT(f[12], -0.05f);  // Vdt CH1, V/C
    EXPECT_GT(f[12], -1.0f);
}

TEST(SimPush, LinesParseAsTheLogReadersExpect) {
    SimRig rig;
    constant_temperature(rig, 0, 30.0f, 1.0f);
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kPushInterval, 5));
    ASSERT_TRUE(rig.put(r::kPushControl.segment, r::kPushControl.offset, 0x0001));
    // 2.6 s at 0.5 s per line yields a header plus about five data lines, hence at least 6.
    rig.run_s(2.6);
    auto lines = rig.pushes();
    ASSERT_GE(lines.size(), 6u);
    // TEC model dialog: header x node, mask; fields 10 V, 11 Tc, 12 Th, 14 I, 16 Ta.
    EXPECT_EQ(field(lines[0], 0), "x01");
    EXPECT_EQ(std::strtol(field(lines[0], 1).c_str(), nullptr, 16), 1);
    EXPECT_EQ(field(lines[0], 10), " CH1_V");
    EXPECT_EQ(field(lines[0], 11), " CH1_PLATE");
    EXPECT_EQ(field(lines[0], 16), " CH1_AMB");
    // Field 2 of a data line is its time stamp in seconds.
    const double t1 = std::atof(field(lines[1], 2).c_str()),
                 t2 = std::atof(field(lines[2], 2).c_str());
    EXPECT_NEAR(t2 - t1, 0.5, 1e-6);
    EXPECT_LT(std::atof(field(lines[3], 10).c_str()), 0.0);  // heating voltage
    EXPECT_NEAR(std::atof(field(lines[3], 16).c_str()), 25.0, 0.5);
    EXPECT_NEAR(std::atof(field(lines[3], 12).c_str()), 25.0, 1.0);
    EXPECT_NE(std::atof(field(lines[3], 14).c_str()), 0.0);
    // Three leading fields plus 14 for the one channel fill fields 0–16, so field 17 is absent.
    EXPECT_EQ(field(lines[3], 17), "");  // one channel: 3 + 14 fields

    // ADC coefficient dialog: system temperature + A1-A8 temperature.
    ASSERT_TRUE(rig.put(r::kPushControl.segment, r::kPushControl.offset, 0));
    // Drains lines queued under the old mask before the new mask is set.
    rig.pushes();
    ASSERT_TRUE(rig.put(r::kPushControl.segment, r::kPushControl.offset,
                        r::push::kSystemTemperature | r::push::kAnalogTemperature));
    rig.run_s(1.1);
    lines = rig.pushes();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(field(lines[0], 19), " T_ADC_C");
    EXPECT_EQ(field(lines[0], 20), " E_ADC_1");
    EXPECT_EQ(field(lines[0], 27), " E_ADC_8");
    // Field 20 is the raw reading behind E_ADC_1, which must lie between 0 and 2^24.
    const long raw = std::atol(field(lines[1], 20).c_str());
    EXPECT_GT(raw, 0);
    EXPECT_LT(raw, 16777216);
    EXPECT_NEAR(std::atof(field(lines[1], 19).c_str()), 31.0, 3.0);

    // Sample model dialog: two channels, blocks of 14 from field 3.
    ASSERT_TRUE(rig.put(r::kPushControl.segment, r::kPushControl.offset, 0x0005));
    rig.run_s(1.1);
    lines = rig.pushes();
    ASSERT_GE(lines.size(), 3u);
    while (!lines.empty() && field(lines[0], 1) != "05") lines.erase(lines.begin());
    ASSERT_GE(lines.size(), 2u);
    // CH3's plate sits at 3 + 14 + 8, the same place in its block as CH1's plate at field 11 = 3 +
    // 8.
    EXPECT_EQ(field(lines[0], 3 + 14 + 8), " CH3_PLATE");
    EXPECT_EQ(field(lines[0], 3 + 1), " CH1_MODEL");
    EXPECT_EQ(field(lines[0], 3 + 4), " CH1_OBJ");
    EXPECT_EQ(field(lines[0], 3 + 5), " CH1_LID");
    EXPECT_EQ(field(lines[0], 3 + 9), " CH1_HS");
    EXPECT_EQ(field(lines[0], 3 + 13), " CH1_AMB");

    // Every push bit at once still fits the readers' 1900-character line.
    ASSERT_TRUE(rig.put(r::kPushControl.segment, r::kPushControl.offset, 0x8FFF));
    rig.run_s(1.1);
    lines = rig.pushes();
    ASSERT_GE(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_LT(l.size(), 1900u);
}

// f refers to the controller's own fault settings, so assigning FaultConfig{} clears them and each
// read below runs with one fault alone; modbus_read returns the answering node (1 here) or 0 on
// failure.
TEST(SimFaults, EachFaultAsTheLinkSeesIt) {
    SimRig rig;
    FaultConfig& f = rig.ctl->faults();
    std::uint16_t v = 0;
    f.slow_ms = 40.0;
    EXPECT_EQ(rig.link.modbus_read(1, 0, 2, 1, &v), 1);
    f = FaultConfig{};
    // Garbage bytes and a split reply, both with probability 1.0, still yield a good read of the
    // expected value.
    f.garbage = 1.0;
    f.split_ms = 4.0;
    EXPECT_EQ(rig.link.modbus_read(1, 0, 2, 1, &v), 1);
    EXPECT_EQ(v, 0x0426);
    f = FaultConfig{};
    f.exception = 1.0;
    EXPECT_EQ(rig.link.modbus_read(1, 0, 2, 1, &v), 0);
    f = FaultConfig{};
    f.wrong_count = 1.0;
    // The wrong_count fault only shows on this 2-register read, which fails.
    EXPECT_EQ(rig.link.modbus_read(1, 0, 2, 2, &v), 0);
    f = FaultConfig{};
    f.silence = true;
    EXPECT_EQ(rig.link.modbus_read(1, 0, 2, 1, &v), 0);
    f = FaultConfig{};
    EXPECT_EQ(rig.link.modbus_read(1, 0, 2, 1, &v), 1);
    // The port vanishes 10 ms from now for 1000 ms: at 0.1 s it is closed and will not reopen, and
    // at 1.1 s, past 1.01 s, it opens again and reads work.
    rig.bus.schedule_disappear(rig.bus.now_ms() + 10.0, 1000.0);
    rig.run_s(0.1);
    EXPECT_FALSE(rig.port.is_open());
    EXPECT_FALSE(rig.port.open("sim"));
    rig.run_s(1.0);
    EXPECT_TRUE(rig.port.open("sim"));
    EXPECT_EQ(rig.link.modbus_read(1, 0, 2, 1, &v), 1);
}

}  // namespace
}  // namespace kqr::sim::test
