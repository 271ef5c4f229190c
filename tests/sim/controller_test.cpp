// The simulated controller through the link's own transactions, in-process:
// identity, exceptions, unlock words, EEPROM, block window, broadcast, node
// change, command registers and the addressed text commands.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "link/link_settings.h"
#include "sim_rig.h"

namespace kqr::sim::test {
namespace {

TEST(SimController, IdentityAndLiveBlock) {
    SimRig rig;
    // The identity registers must hold firmware 0x0426 (newer than 0x0321), a bootloader version
    // whose top four bits are 0xB, node 1 in the low byte, and 0x3F, whose six low bits are all
    // set.
    EXPECT_EQ(rig.u16(0x00, r::kFirmwareVersion.offset), 0x0426);
    EXPECT_GT(rig.u16(0x00, r::kFirmwareVersion.offset), 0x0321);
    EXPECT_EQ(rig.u16(0x00, r::kBootloaderVersion.offset) & 0xF000, 0xB000);
    EXPECT_EQ(rig.u16(0x00, r::kNodeAddress.offset) & 0xFF, 1);
    EXPECT_EQ(rig.u16(0x00, r::kChannelsPresent.offset), 0x3F);
    std::uint8_t uuid[6];
    // Counts are in 16-bit registers: 3 registers fill the 6-byte UUID, and 16 registers fill 32
    // bytes of name.
    ASSERT_TRUE(rig.read(0x00, r::kUuid.offset, 3, uuid));
    EXPECT_EQ(uuid[5], 1);
    char name[32];
    ASSERT_TRUE(rig.read(r::kSegBoard, r::board::kName, 16, name));
    EXPECT_STREQ(name, "KQR-6CH TEC Controller");
    float live[27];
    ASSERT_TRUE(rig.read(r::kSegLive, 0, r::kLiveBlockCount, live));
    EXPECT_NEAR(live[19], 24.1, 0.3);  // supply voltage
    EXPECT_NEAR(live[12], 25.0, 0.5);  // CH1 temperature at the air temperature
    // Six sensor types of the database: PT100 first, with its real parameters.
    float p[12];
    // 24 registers hold 12 floats, two registers each. The first three must be type 1, 100 ohm,
    // and 3.9083e-3, the IEC 60751 A coefficient.
    ASSERT_TRUE(rig.read(0x3A, 16, 24, p));
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[1], 100.0f);
    EXPECT_FLOAT_EQ(p[2], 3.9083e-3f);
}

TEST(SimController, ExceptionAnswersEndAReadAtOnce) {
    SimRig rig;
    std::uint16_t v[2];
    // Comparing lines received before and after shows the link sent the request exactly once: an
    // exception answer ends the read without a resend.
    const auto before = rig.bus.lines_received();
    EXPECT_EQ(rig.link.modbus_read(1, 0x50, 0, 1, v), 0);     // no such segment
    EXPECT_EQ(rig.bus.lines_received() - before, 1u);         // no resend after an exception
    EXPECT_EQ(rig.link.modbus_read(1, 0x31, 0x7F, 2, v), 0);  // past the segment's end
    // The write to the identity block is refused, and the value read back is unchanged.
    EXPECT_FALSE(rig.put(0x00, 0x02, 0x1234));                // identity is read only
    EXPECT_EQ(rig.u16(0x00, 0x02), 0x0426);
}

TEST(SimController, SegmentCommandsNeedTheirUnlockWord) {
    SimRig rig;
    // EEPROM pages are numbered from the first EEPROM segment. Within a page each register takes
    // two bytes, so byte 2 * offset is the register's first byte.
    const int page = r::kSegSystem - r::kFirstEepromSegment;
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kAmbientSensor, 18));
    // Without the word (or with another write in between) the save is ignored.
    ASSERT_TRUE(rig.put(r::kSegmentCommand.segment, r::kSegmentCommand.offset, 0xBB30));
    ASSERT_TRUE(rig.put(r::kUnlock.segment, r::kUnlock.offset, unlock_words().segment));
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kFilterLevel, 16));
    ASSERT_TRUE(rig.put(r::kSegmentCommand.segment, r::kSegmentCommand.offset, 0xBB30));
    EXPECT_EQ(rig.ctl->eeprom_block(page)[2 * r::sys::kAmbientSensor], 7);
    EXPECT_EQ(rig.ctl->ignored_commands(), 2);
    // The wrong family's word does not do either.
    ASSERT_TRUE(rig.put(r::kUnlock.segment, r::kUnlock.offset, unlock_words().block_window));
    ASSERT_TRUE(rig.put(r::kSegmentCommand.segment, r::kSegmentCommand.offset, 0xBB30));
    EXPECT_EQ(rig.ctl->eeprom_block(page)[2 * r::sys::kAmbientSensor], 7);

    // Save, load, erase through AccessEEPROM.
    ASSERT_NE(rig.link.AccessEEPROM(SegmentMode::Save, r::kSegSystem), 0);
    EXPECT_EQ(rig.ctl->eeprom_block(page)[2 * r::sys::kAmbientSensor], 18);
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kAmbientSensor, 9));
    ASSERT_NE(rig.link.AccessEEPROM(SegmentMode::Load, r::kSegSystem), 0);
    EXPECT_EQ(rig.u16(r::kSegSystem, r::sys::kAmbientSensor), 18);
    ASSERT_NE(rig.link.AccessEEPROM(SegmentMode::Erase, r::kSegSystem), 0);
    EXPECT_EQ(rig.ctl->eeprom_block(page)[0], 0xFF);
    EXPECT_EQ(rig.ctl->eeprom_block(page)[255], 0xFF);
    // An erased page brings the factory defaults at the next power-on.
    rig.ctl->power_cycle();
    EXPECT_EQ(rig.u16(r::kSegSystem, r::sys::kAmbientSensor), 7);
}

TEST(SimController, BlockWindowMovesWholeBlocks) {
    SimRig rig;
    std::uint8_t buf[256];
    ASSERT_NE(rig.link.transfer_eeprom_block(buf, BlockCommand::Load, 17), 0);
    // A loaded block must match the stored bytes exactly. Block 17 starts with the board name,
    // ended by a NUL.
    EXPECT_EQ(0, std::memcmp(buf, rig.ctl->eeprom_block(17), 256));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "KQR-6CH TEC Controller");
    // The uint8_t cast wraps i * 7 + 3 modulo 256. Byte 1 is 10, which is the value checked after
    // the unlocked save.
    for (int i = 0; i < 256; ++i) buf[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ASSERT_NE(rig.link.transfer_eeprom_block(buf, BlockCommand::Save, 100), 0);
    EXPECT_EQ(0, std::memcmp(buf, rig.ctl->eeprom_block(100), 256));
    // Without the unlock word the store is ignored.
    std::uint16_t window[64] = {};
    // Filling the window and issuing the block command without an unlock word must leave block 100
    // as saved, so byte 1 stays 10.
    ASSERT_NE(rig.link.modbus_write_multiple_reg(1, 0x0E, 0x00, 64, window), 0);
    ASSERT_TRUE(rig.put(r::kBlockCommand.segment, r::kBlockCommand.offset, 0xBA64));
    EXPECT_EQ(rig.ctl->eeprom_block(100)[1], buf[1]);
}

TEST(SimController, EepromFileKeepsWhatWasSaved) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("kqr_sim_eeprom_" + std::to_string(::getpid()) + ".bin");
    // Any file left from an earlier run is removed first, so the second rig can only read what
    // this test saved.
    std::filesystem::remove(file);
    {
        auto cfg = SimRig::quiet_config();
        cfg.eeprom_file = file.string();
        SimRig rig(cfg);
        ASSERT_TRUE(rig.put_f32(r::kSegChannel + 2, r::channel::kKp, 4.25f));
        ASSERT_NE(rig.link.AccessEEPROM(SegmentMode::Save, r::kSegChannel + 2), 0);
        // Channel +3's gain is changed in RAM only, so the second rig must read the default 1.5
        // for it.
        ASSERT_TRUE(rig.put_f32(r::kSegChannel + 3, r::channel::kKp, 9.0f));  // not saved
    }
    auto cfg = SimRig::quiet_config();
    cfg.eeprom_file = file.string();
    SimRig rig(cfg);
    EXPECT_EQ(rig.f32(r::kSegChannel + 2, r::channel::kKp), 4.25f);
    EXPECT_EQ(rig.f32(r::kSegChannel + 3, r::channel::kKp), 1.5f);
    std::filesystem::remove(file);
}

TEST(SimController, BroadcastIsAnsweredByEveryNode) {
    SimRig rig;
    rig.bus.add(SimRig::quiet_config(5));
    rig.bus.add(SimRig::quiet_config(9));
    rig.link.clear_responders();
    std::uint16_t v = 0;
    // modbus_read's expected return matches the answering address: 1 for the broadcast's first
    // answer here, 5 and 12 for the addressed reads, and 0 for a node at address 0.
    EXPECT_EQ(rig.link.modbus_read(0, 0x00, r::kNodeAddress.offset, 1, &v), 1);
    // The later answers to the broadcast arrive after the first one. Running 50 ms and pumping the
    // receiver collects them, in node order 1, 5, 9.
    rig.run_s(0.05);
    rig.link.pump_receive();
    ASSERT_EQ(rig.link.responder_count(), 3);
    EXPECT_EQ(rig.link.responders()[1], 5);
    EXPECT_EQ(rig.link.responders()[2], 9);
    EXPECT_EQ(rig.link.modbus_read(5, 0x00, r::kNodeAddress.offset, 1, &v), 5);
    EXPECT_EQ(v & 0xFF, 5);
}

TEST(SimController, NodeChangeByUuid) {
    SimRig rig;
    Controller& second = rig.bus.add(SimRig::quiet_config(5));
    std::uint16_t req[4];
    // The request carries the target's six UUID bytes in three registers, with the new address in
    // the fourth. Sent to address 0, it must change only the node whose UUID matches.
    std::memcpy(req, second.uuid().data(), 6);
    req[3] = 12;
    EXPECT_NE(rig.link.modbus_write_multiple_reg(0, r::kNodeChange.segment, r::kNodeChange.offset,
                                                 4, req),
              0);
    EXPECT_EQ(second.node(), 12);
    EXPECT_EQ(rig.ctl->node(), 1);
    std::uint16_t v = 0;
    EXPECT_EQ(rig.link.modbus_read(12, 0x00, r::kNodeAddress.offset, 1, &v), 12);
}

TEST(SimController, NodeZeroAnswersWithAddressZero) {
    SimRig rig(SimRig::quiet_config(0));
    std::uint8_t a[8];
    rig.link.clear_responders();
    // A controller at address 0 answers a request meant for address 3. The read then reports 0,
    // and the only responder listed is 0.
    EXPECT_EQ(rig.link.modbus_read(3, 0x00, 0x02, 1, a), 0);  // answered, but by address 0
    EXPECT_EQ(rig.link.responder_count(), 1);
    EXPECT_EQ(rig.link.responders()[0], 0);
}

TEST(SimController, ConverterMatchesPublishedValues) {
    SimRig rig;
    // Each helper writes the sensor type, then a value, and reads the same register back. The
    // controller replaces the value with its conversion, so a temperature becomes ohms and ohms
    // become a temperature.
    auto to_ohm = [&](int type, float celsius) {
        rig.put(r::kConverterSensorType.segment, r::kConverterSensorType.offset,
                static_cast<std::uint16_t>(type));
        rig.put_f32(r::kConverterTemperature.segment, r::kConverterTemperature.offset, celsius);
        return rig.f32(r::kConverterTemperature.segment, r::kConverterTemperature.offset);
    };
    auto to_celsius = [&](int type, float ohm) {
        rig.put(r::kConverterSensorType.segment, r::kConverterSensorType.offset,
                static_cast<std::uint16_t>(type));
        rig.put_f32(r::kConverterResistance.segment, r::kConverterResistance.offset, ohm);
        return rig.f32(r::kConverterResistance.segment, r::kConverterResistance.offset);
    };
    // IEC 60751 PT100 (type 1, index 0).
    EXPECT_NEAR(to_ohm(0, 100.0f), 138.5055, 1e-3);
    EXPECT_NEAR(to_ohm(0, -40.0f), 84.2707, 1e-3);
    EXPECT_NEAR(to_ohm(0, 0.0f), 100.0, 1e-4);
    EXPECT_NEAR(to_celsius(0, 138.5055f), 100.0, 2e-3);
    EXPECT_NEAR(to_celsius(0, 84.2707f), -40.0, 2e-3);
    EXPECT_NEAR(to_ohm(1, 100.0f), 1385.055, 1e-2);  // PT1000
    // YSI 44004 by its Steinhart-Hart coefficients A 1.468e-3, B 2.383e-4, C 1.007e-7 (index 6).
    EXPECT_NEAR(to_ohm(6, 25.0f), 2252.0, 3.0);
    EXPECT_NEAR(to_ohm(6, -40.0f), 76000.0, 600.0);
    EXPECT_NEAR(to_ohm(6, 100.0f), 153.0, 1.5);
    EXPECT_NEAR(to_celsius(6, 2252.0f), 25.0, 0.05);
    // NTC 10K B3435 from its three-segment table: 10 kohm at 25 C.
    EXPECT_NEAR(to_ohm(3, 25.0f), 10000.0, 5.0);
    EXPECT_NEAR(to_celsius(3, 10000.0f), 25.0, 0.01);
}

TEST(SimController, ClockRunsFromTheValueWritten) {
    SimRig rig;
    const std::uint32_t ms = 2764799000u;  // the 31st, 23:59:59
    // The 32-bit millisecond value goes out as two registers. 2764799000 is 31 days plus 86399000
    // ms, which is 23:59:59.000.
    ASSERT_NE(rig.link.modbus_write_multiple_reg(1, r::kClock.segment, r::kClock.offset, 2, &ms),
              0);
    rig.run_s(2.0);
    std::uint32_t now = 0;
    ASSERT_TRUE(rig.read(r::kClock.segment, r::kClock.offset, 2, &now));
    // After 2 simulated seconds the clock must have advanced by 2000 to 2200 ms, so it keeps
    // counting past the end of the day.
    EXPECT_GE(now, ms + 2000);
    EXPECT_LT(now, ms + 2200);
}

TEST(SimController, I2cMailboxReachesTheSimulatedSensor) {
    SimRig rig;
    // BUS 1, id 90, 8-bit register 0F (TMP117 device id), 2 bytes.
    const std::uint8_t req[6] = {1, 0x90, 1, 2, 0x0F, 0};
    // The six request bytes go out as three registers. After the start write, a non-zero start
    // register means the device answered. The answer bytes are read from offsets 5 and 6 of the
    // 46-byte mailbox.
    ASSERT_NE(rig.link.modbus_write_multiple_reg(1, 0x0F, 0x00, 3, req), 0);
    ASSERT_TRUE(rig.put(r::kI2cStart.segment, r::kI2cStart.offset, 0));
    EXPECT_NE(rig.u16(r::kI2cStart.segment, r::kI2cStart.offset), 0);
    std::uint8_t box[46];
    ASSERT_TRUE(rig.read(0x0F, 0x00, 23, box));
    EXPECT_EQ(box[5], 0x01);
    EXPECT_EQ(box[6], 0x17);
    // Nobody at id 70.
    const std::uint8_t none[6] = {1, 0x70, 1, 2, 0x00, 0};
    rig.link.modbus_write_multiple_reg(1, 0x0F, 0x00, 3, none);
    rig.put(r::kI2cStart.segment, r::kI2cStart.offset, 0);
    // With no device at the address, the start register reads 0.
    EXPECT_EQ(rig.u16(r::kI2cStart.segment, r::kI2cStart.offset), 0);
}

TEST(SimController, ExternalAdcMailbox) {
    SimRig rig;
    rig.put(r::kExtAdcAddress.segment, r::kExtAdcAddress.offset, 0x00);
    rig.put(r::kExtAdcCommand.segment, r::kExtAdcCommand.offset, r::kExtAdcRead);
    // A read at address 0 must give 0x28 in the data register's high byte.
    EXPECT_EQ(rig.u16(r::kExtAdcData.segment, r::kExtAdcData.offset) & 0xFF00, 0x2800);
    rig.put(r::kExtAdcAddress.segment, r::kExtAdcAddress.offset, 0x04);
    rig.put(r::kExtAdcData.segment, r::kExtAdcData.offset, 0x1234);
    rig.put(r::kExtAdcCommand.segment, r::kExtAdcCommand.offset, r::kExtAdcWrite);
    // Clearing the data register before the read proves that 0x1234 came back from address 4, not
    // from the value left over from the write.
    rig.put(r::kExtAdcData.segment, r::kExtAdcData.offset, 0);
    rig.put(r::kExtAdcCommand.segment, r::kExtAdcCommand.offset, r::kExtAdcRead);
    EXPECT_EQ(rig.u16(r::kExtAdcData.segment, r::kExtAdcData.offset), 0x1234);
}

TEST(SimController, TaskTimingAndClearError) {
    SimRig rig;
    std::uint16_t timing[32];
    // 32 registers, in two halves of 16. The second half's entries 0 and 3 must be 1000 us.
    ASSERT_TRUE(rig.read(r::kTaskTiming.segment, r::kTaskTiming.offset, 32, timing));
    EXPECT_GT(timing[1], 0);          // PID service duty
    EXPECT_EQ(timing[16 + 0], 1000);  // 1 ms interrupt interval, us
    EXPECT_EQ(timing[16 + 3], 1000);  // 1 ms task
    // An injected driver fault must show in the driver status while system status bit 0x8000 stays
    // clear. The clear-error word empties the driver status, and system status then reads 0xFF3F.
    rig.ctl->inject_driver_fault(1);
    EXPECT_NE(rig.u16(r::kDriverStatusAB.segment, r::kDriverStatusAB.offset), 0);
    EXPECT_EQ(rig.u16(0x00, r::kSystemStatus.offset) & 0x8000, 0);
    ASSERT_TRUE(rig.put(r::kClearError.segment, r::kClearError.offset, r::kClearErrorWord));
    EXPECT_EQ(rig.u16(r::kDriverStatusAB.segment, r::kDriverStatusAB.offset), 0);
    EXPECT_EQ(rig.u16(0x00, r::kSystemStatus.offset), 0xFF3F);
}

TEST(SimController, ResetNeedsItsWordAndSendsNoAnswer) {
    SimRig rig;
    // Without the unlock word the reset write is answered but ignored.
    EXPECT_TRUE(rig.put(r::kReset.segment, r::kReset.offset, r::kResetWord));  // ignored, answered
    EXPECT_EQ(rig.ctl->restarts(), 0);
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kAmbientSensor, 3));  // RAM only
    ASSERT_TRUE(rig.put(r::kUnlock.segment, r::kUnlock.offset, unlock_words().reset));
    // With the word, the write gets no answer, so put reports false, and one restart is counted.
    // After 1 s the RAM-only 3 has been replaced by the stored 7.
    EXPECT_FALSE(rig.put(r::kReset.segment, r::kReset.offset, r::kResetWord));
    EXPECT_EQ(rig.ctl->restarts(), 1);
    rig.run_s(1.0);
    EXPECT_EQ(rig.u16(r::kSegSystem, r::sys::kAmbientSensor), 7);  // RAM reloaded from EEPROM
}

TEST(SimController, KelzTextCommands) {
    SimRig rig;
    Controller& c = *rig.ctl;
    std::string answer;
    // Answers echo the node as @01, then give the register number, a status word and the value.
    // The read-only register 10002 gets status 0x0004 when written.
    ASSERT_TRUE(c.handle_text("/01#GetKelzData(10002)", answer));
    EXPECT_EQ(answer, "@01#GetKelzData(10002,0x0000,0x0426)\r\n");
    ASSERT_TRUE(c.handle_text("/01#SetKelzData(34028,37.5)", answer));
    EXPECT_EQ(answer, "@01#SetKelzData(34028,0x0000)\r\n");
    ASSERT_TRUE(c.handle_text("/01#GetKelzData(34028)", answer));
    EXPECT_EQ(answer, "@01#GetKelzData(34028,0x0000,37.5)\r\n");
    ASSERT_TRUE(c.handle_text("/01#GetKelzData(43100)", answer));
    EXPECT_EQ(answer, "@01#GetKelzData(43100,0x0000,KQR-6CH TEC Controller)\r\n");
    ASSERT_TRUE(c.handle_text("/01#SetKelzData(10002,1)", answer));
    EXPECT_EQ(answer, "@01#SetKelzData(10002,0x0004)\r\n");     // read only
    // handle_text returns false for another node's address, so nothing is answered. Address 00 is
    // answered with the controller's own address 01.
    EXPECT_FALSE(c.handle_text("/02#GetFWVersion()", answer));  // another node
    ASSERT_TRUE(c.handle_text("/00#GetFWVersion()", answer));
    EXPECT_EQ(answer, "@01#GetFWVersion(0x0000,KA4.26)\r\n");
    // Over the bus, with noise before the slash.
    const std::string line = "##/01#GetKelzData(34228)\n";
    rig.bus.host_write(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    char buf[128] = {};
    rig.bus.host_read(reinterpret_cast<std::uint8_t*>(buf), sizeof buf - 1);
    EXPECT_EQ(std::string(buf), "@01#GetKelzData(34228,0x0000,25)\r\n");
}

TEST(SimController, LrcAnswersWhenIntegrityCheckIsOn) {
    SimRig rig;
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kFlags, r::sys::kFlagAutoCompensation));  // LRC on
    EXPECT_EQ(rig.u16(0x00, 0x02), 0x0426);  // the link takes plain LRC lines too
    // The LRC is the two's complement of the byte sum. 01 + 04 + 00 + 02 + 00 + 01 = 08 gives F8,
    // and the answer's 01 + 04 + 02 + 26 + 04 = 31 gives CF.
    const std::string req = ":010400020001F8\r\n";
    rig.bus.host_write(reinterpret_cast<const std::uint8_t*>(req.data()), req.size());
    char buf[64] = {};
    rig.bus.host_read(reinterpret_cast<std::uint8_t*>(buf), sizeof buf - 1);
    EXPECT_EQ(std::string(buf), ":0104022604CF\r\n");
}

}  // namespace
}  // namespace kqr::sim::test

namespace kqr::sim::test {
namespace {

TEST(SimCalibration, BaseRatioGainAndOpenResistance) {
    SimRig rig;
    rig.run_s(1.0);
    // Base resistance: the input reads the plate a little off (its PT100 is not exactly
    // 100 ohm); told the true temperature, the controller finds the ratio.
    const double truth = rig.ctl->plant(0).plate;
    const float before = rig.f32(r::kSegSensorTemperatures, 0);
    ASSERT_TRUE(rig.put_f32(r::kCalibrationTarget.segment, r::kCalibrationTarget.offset,
                            static_cast<float>(truth)));
    ASSERT_TRUE(rig.put(r::kBaseResistanceCalibration.segment, r::kBaseResistanceCalibration.offset,
                        0x00CA));
    const float ratio = rig.f32(r::kSegAnalogInputs, r::analog_input::kBaseRatio);
    EXPECT_NE(ratio, 1.0f);
    EXPECT_NEAR(ratio, 1.0, 0.002);
    rig.run_s(0.5);
    EXPECT_LT(std::fabs(rig.f32(r::kSegSensorTemperatures, 0) - truth),
              std::fabs(before - truth) + 0.01);
    // Too far from the reading: unchanged.
    ASSERT_TRUE(rig.put_f32(r::kCalibrationTarget.segment, r::kCalibrationTarget.offset,
                            static_cast<float>(truth + 20)));
    ASSERT_TRUE(rig.put(r::kBaseResistanceCalibration.segment, r::kBaseResistanceCalibration.offset,
                        0x00CA));
    EXPECT_EQ(rig.f32(r::kSegAnalogInputs, r::analog_input::kBaseRatio), ratio);

    // Gain: a 10 kohm reference on A2 at gain 1.
    rig.ctl->attach_analog(1, {AnalogAttachment::Kind::Resistor, 10000.1});
    // Each input's registers start 14 apart (A2 at 14, A3 at 28), and floats take two registers.
    // So A2's raw value sits at kRawAnalog + 2, and A3's open resistance at kOpenResistances + 4.
    ASSERT_TRUE(rig.put(r::kSegAnalogInputs, 14 + r::analog_input::kGainIndex, 0));
    ASSERT_TRUE(rig.put(r::kGainApply.segment, r::kGainApply.offset, 0));
    rig.run_s(0.2);
    ASSERT_TRUE(
        rig.put_f32(r::kReferenceResistance.segment, r::kReferenceResistance.offset, 10000.1f));
    // The calibration command adds the input's index to its base code: + 1 for A2, + 2 for A3.
    ASSERT_TRUE(rig.put(r::kAnalogCalibration.segment, r::kAnalogCalibration.offset,
                        r::kGainCalibration + 1));
    rig.run_s(0.2);
    EXPECT_NEAR(rig.f32(r::kSegLive, r::live::kRawAnalog + 2), 10000.1, 1.0);
    // Open resistance: nothing on A3.
    rig.ctl->attach_analog(2, {AnalogAttachment::Kind::Open, 0});
    ASSERT_TRUE(rig.put(r::kSegAnalogInputs, 28 + r::analog_input::kGainIndex, 0));
    rig.run_s(0.2);
    ASSERT_TRUE(rig.put(r::kAnalogCalibration.segment, r::kAnalogCalibration.offset,
                        r::kOpenCalibration + 2));
    // With nothing attached to A3, the stored open resistance must be near 387 kohm, and the input
    // must then read the open marker.
    EXPECT_NEAR(rig.f32(r::kSegBoard, r::board::kOpenResistances + 4), 387000.0, 8000.0);
    rig.run_s(0.2);
    EXPECT_NEAR(rig.f32(r::kSegSensorTemperatures, 4), r::kTempOpen, 0.5);
}

TEST(SimSensors, DigitalAndAnalogReadings) {
    SimRig rig;
    rig.run_s(1.0);
    float t[32];
    // 64 registers give 32 floats. Entries 0 to 7 are A1 to A8, and entries from 16 on are D1
    // onwards.
    ASSERT_TRUE(rig.read(r::kSegSensorTemperatures, 0, 64, t));
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(t[i], 25.5, 2.0) << "A" << i + 1;
    EXPECT_NEAR(t[16], 25.0, 0.5);           // D1, TMP117 on the CH1 heat sink
    EXPECT_NEAR(t[22], 25.0, 0.5);           // D7, LM75A on the CH1 object
    EXPECT_NEAR(t[28], 25.0, 0.5);           // D13, air
    EXPECT_EQ(t[29], r::kTempNotAvailable);  // D14 not installed
    EXPECT_EQ(t[10], r::kTempNotAvailable);
    // D7 set to the TMP117 type: an LM75A answers at its address and fails the
    // type's identifier check, so the port reads "not available".
    ASSERT_TRUE(rig.put(0x37, 14 * 6, 0));
    rig.run_s(0.2);
    EXPECT_EQ(rig.f32(r::kSegSensorTemperatures, 2 * 22), r::kTempNotAvailable);
    std::uint8_t raw[6];
    ASSERT_TRUE(rig.read(0x37, r::digital_sensor::kRawBytes, 3, raw));
    // The first two raw bytes form a big-endian signed count worth 1/128 degree each. For example,
    // 3200 counts gives 25.0.
    EXPECT_NEAR(static_cast<std::int16_t>(raw[0] << 8 | raw[1]) * 0.0078125, 25.0, 0.5);
}

}  // namespace
}  // namespace kqr::sim::test

namespace kqr::sim::test {
namespace {

TEST(SimController, WriteMultipleChecksItsCounts) {
    SimRig rig;
    auto send = [&](const std::string& line) {
        rig.bus.host_write(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
        char buf[64] = {};
        rig.bus.host_read(reinterpret_cast<std::uint8_t*>(buf), sizeof buf - 1);
        return std::string(buf);
    };
    // Count 2 with 4 bytes: fine. Count 2 with 2 bytes: exception 03.
    EXPECT_EQ(send(":(011030180002040500AAAA)\r\n"), ":(011030180002)\r\n");
    EXPECT_EQ(send(":(01103018000202AAAA)\r\n"), ":(019003)\r\n");
    // The service's regnum 200: 246 bytes of data under a count field of 00C8, echoed.
    std::string big =
        ":(01102000"
        "00C8"
        "F6";
    // 123 words of "0100" make 246 data bytes, matching the byte count F6. The register count
    // field says 00C8 (200), and the reply echoes it.
    for (int i = 0; i < 123; ++i) big += "0100";
    EXPECT_EQ(send(big + ")\r\n"), ":(0110200000C8)\r\n");
    // The last of the 123 words, at index 122, reads back as 1, so all the data sent was stored.
    EXPECT_EQ(rig.ctl->reg(0x20, 122), 1);
}

}  // namespace
}  // namespace kqr::sim::test
