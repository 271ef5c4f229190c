// The Factory Tools operations against the in-process controller: register
// types, the external ADC mailbox, I2C requests, task timing, EEPROM view,
// segments, board information and Correct_VDD, the commands.

#include <gtest/gtest.h>

#include <cstring>

#include "advanced_fixture.h"
#include "link/link_settings.h"
#include "link/text_helpers.h"
#include "sim/controller.h"

namespace kqr::test {
namespace {

// Each test builds its own rig, so request logs, messages and controller registers start fresh.
// The members are declared in construction order because host and tools take references into sim,
// which must already exist.
struct FactoryRig {
    SimController sim;
    RecordingHost host{sim.link};
    FactoryToolsActions tools{sim.link, sim.ui, sim.clock, host};
};

// Two-register values are stored low word first. A Long of {0xFFFB, 0xFFFF} is 0xFFFFFFFB, which
// is -5, and {0x0000, 0x0001} is 0x00010000, which is 65536.
TEST(FactoryRegisters, ReadsInFourTypes) {
    struct Case {
        RegisterType type;
        std::vector<std::uint16_t> stored;
        int count;  // registers read
        std::string shown;
    };
    const std::vector<Case> cases = {
        {RegisterType::Hex16, {0xFFFB, 0xFFFF}, 1, "0xFFFB"},
        {RegisterType::Signed16, {0xFFFB, 0xFFFF}, 1, "-5"},
        {RegisterType::Long, {0xFFFB, 0xFFFF}, 2, "-5"},
        {RegisterType::Long, {0x0000, 0x0001}, 2, "65536"},
        {RegisterType::Float, float_words(25.5f), 2, "25.500000"},
    };
    // A new rig for each case keeps requests.back() the read of that case alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        FactoryRig rig;
        rig.sim.controller.set_reg(0x30, 0x40, c.stored[0]);
        rig.sim.controller.set_reg(0x30, 0x41, c.stored[1]);
        // The four hex digits split into segment and offset: "3040" becomes segment 0x30, offset
        // 0x40, as the request checks below expect.
        rig.tools.values.read_address = "3040";
        rig.tools.values.read_type = c.type;
        rig.tools.read();
        EXPECT_EQ(rig.tools.values.read_result, c.shown);
        const Request& r = rig.sim.port.requests.back();
        EXPECT_EQ(r.segment, 0x30);
        EXPECT_EQ(r.offset, 0x40);
        EXPECT_EQ(r.function, reg::kFnRead);
    }
    // 0F2E as hex reads one register, as float two.
    FactoryRig rig;
    rig.tools.values.read_type = RegisterType::Float;
    rig.tools.values.read_address = "0F2E";
    rig.tools.read();
    // Only the offset of the last request is checked here, not how many registers it asks for.
    EXPECT_EQ(rig.sim.port.requests.back().offset, 0x2E);
}

// Hex16 and Signed16 go out with the single-register write function. Long and Float use the
// multiple-register one, with two words low word first.
TEST(FactoryRegisters, WritesInFourTypes) {
    struct Case {
        RegisterType type;
        std::string text;
        std::vector<std::uint16_t> written;
        std::uint8_t function;
    };
    const std::vector<Case> cases = {
        {RegisterType::Hex16, "1a2B", {0x1A2B}, reg::kFnWriteSingle},
        {RegisterType::Signed16, "-5", {0xFFFB}, reg::kFnWriteSingle},
        {RegisterType::Long, "-5", {0xFFFB, 0xFFFF}, reg::kFnWriteMultiple},
        {RegisterType::Float, "25.5", float_words(25.5f), reg::kFnWriteMultiple},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FactoryRig rig;
        rig.tools.values.write_address = "3000";
        // Hex text is taken in either case: "1a2B" writes 0x1A2B.
        rig.tools.values.write_value = c.text;
        rig.tools.values.write_type = c.type;
        rig.tools.write();
        ASSERT_EQ(rig.sim.port.requests.size(), 1u);
        EXPECT_EQ(rig.sim.port.requests[0].function, c.function);
        EXPECT_EQ(rig.sim.port.writes_to(0x30, 0x00)[0], c.written);
    }
    // Not a number of the type: refused with the standard text, nothing written.
    FactoryRig rig;
    rig.tools.values.write_type = RegisterType::Signed16;
    // 40000 is above the 16-bit signed range, so the write is refused before any request is sent.
    rig.tools.values.write_value = "40000";
    rig.tools.write();
    EXPECT_TRUE(rig.sim.port.requests.empty());
    EXPECT_EQ(rig.sim.ui.message_texts(),
              std::vector<std::string>{"Enter an integer between -32768 and 32767."});
}

TEST(FactoryRegisters, ExternalAdcMailbox) {
    FactoryRig rig;
    rig.tools.values.read_type = RegisterType::Float;
    // Switching the mailbox on drops a Float read type back to Hex16.
    rig.tools.set_ext_adc(true);
    EXPECT_EQ(rig.tools.values.read_type, RegisterType::Hex16);
    rig.tools.values.read_address = "0000";
    rig.tools.read();
    EXPECT_EQ(rig.tools.values.read_result, "0x2800");  // the ADC's id register
    // The read goes through the mailbox, so the read command word lands in the command register.
    EXPECT_EQ(rig.sim.port.writes_to(reg::kExtAdcCommand)[0][0], reg::kExtAdcRead);
    rig.tools.values.write_address = "0003";
    rig.tools.values.write_value = "00F0";
    rig.tools.write();
    // A write puts the address and the data into their mailbox registers and the write command
    // into the command register. Only the last value of each is checked, not their order.
    EXPECT_EQ(rig.sim.port.writes_to(reg::kExtAdcAddress).back()[0], 3);
    EXPECT_EQ(rig.sim.port.writes_to(reg::kExtAdcData).back()[0], 0xF0);
    EXPECT_EQ(rig.sim.port.writes_to(reg::kExtAdcCommand).back()[0], reg::kExtAdcWrite);
}

TEST(FactoryI2c, RequestBytes) {
    // The bytes are bus, id, count of address plus data bytes, read length, then the address high
    // byte first (two bytes when the flag is set), then the data. In the second call, one address
    // byte and two data bytes give the count 3.
    EXPECT_EQ(i2c_request(2, 0x90, 0x0102, true, {}, 4),
              (std::vector<std::uint8_t>{0x02, 0x90, 0x02, 0x04, 0x01, 0x02}));
    EXPECT_EQ(i2c_request(1, 0x90, 0x10, false, {0xAB, 0xCD}, 0),
              (std::vector<std::uint8_t>{0x01, 0x90, 0x03, 0x00, 0x10, 0xAB, 0xCD}));
}

TEST(FactoryI2c, WriteSendsFourRegistersAndReports) {
    FactoryRig rig;
    rig.tools.values.i2c_id = "90";
    rig.tools.values.i2c_address = "10";
    rig.tools.values.i2c_data = "AB CD";
    rig.tools.i2c_write();
    // The request bytes 01 90 03 00 10 AB CD are packed two to a word, low byte first, with the
    // odd last byte padded with zero.
    EXPECT_EQ(rig.sim.port.writes_to(reg::kI2cMailbox)[0],
              (std::vector<std::uint16_t>{0x9001, 0x0003, 0xAB10, 0x00CD}));
    EXPECT_EQ(rig.tools.values.i2c_result, "Write 2 Bytes data to Bus 1 ID 90");
    // Text holding no hex byte sends nothing. Requests are cleared first so the check sees only
    // this call.
    rig.tools.values.i2c_data = "zz";  // no byte: nothing happens
    rig.sim.port.requests.clear();
    rig.tools.i2c_write();
    EXPECT_TRUE(rig.sim.port.requests.empty());
}

TEST(FactoryI2c, ReadFromTheSimulatedSensorAndFromNobody) {
    FactoryRig rig;
    rig.tools.values.i2c_id = "90";
    rig.tools.values.i2c_address = "0F";  // TMP117 id register
    rig.tools.values.i2c_read_length = 2;
    rig.tools.i2c_read();
    // Each byte read shows as two hex digits followed by a space.
    EXPECT_EQ(rig.tools.values.i2c_result, "01 17 ");
    // i2c_bus is reported plus one, so index 2 shows as Bus 3; id 20 on it gives the no-device
    // text.
    rig.tools.values.i2c_bus = 2;
    rig.tools.values.i2c_id = "20";
    rig.tools.i2c_read();
    EXPECT_EQ(rig.tools.values.i2c_result, "No device detected on Bus 3 ID 20");
}

TEST(FactoryTiming, TaskIntervalTexts) {
    struct Case {
        int task;
        std::string interval;
    };
    // Each chosen task number is written to system offset 0x17. Tasks 1 and 12 show "100", and
    // tasks 9 and 10 show "----".
    for (const Case& c : std::vector<Case>{{1, "100"}, {12, "100"}, {9, "----"}, {10, "----"}}) {
        FactoryRig rig;
        rig.tools.choose_task(c.task);
        EXPECT_EQ(rig.tools.values.task_interval, c.interval) << c.task;
        EXPECT_EQ(rig.sim.port.writes_to(reg::kSegSystem, 0x17)[0][0], c.task);
    }
    FactoryRig rig;
    rig.tools.choose_task(3);
    // Task 3 reads its interval from offset 0x2C + 16 + 3 of segment 0x01 and shows it in
    // thousands. A stored 1500 would show as " 1.500" under "%6.3f".
    const std::uint16_t interval = rig.sim.controller.reg(0x01, 0x2C + 16 + 3);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%6.3f", interval * 0.001);
    EXPECT_EQ(rig.tools.values.task_interval, expected);
    // The duty is the register at 0x2C + 3, shown as a plain integer.
    EXPECT_EQ(rig.tools.values.task_duty, std::to_string(rig.sim.controller.reg(0x01, 0x2C + 3)));
}

TEST(FactoryEeprom, BlockDumpSegmentsAndErase) {
    FactoryRig rig;
    // Names carry a two-wide block number and a colon. Profile blocks add the profile number, with
    // block 0 being profile 1.
    EXPECT_EQ(eeprom_block_name(17), "17:Board INFO");
    EXPECT_EQ(eeprom_block_name(0), " 0:T_Profile( 1)");
    EXPECT_EQ(eeprom_block_name(19), "19:Reserve");
    EXPECT_EQ(eeprom_block_name(45), "45:Service-record[3]");
    rig.tools.choose_eeprom_block(17);
    // Block 17 maps to segment 49, that is 0x31, the same segment the 0xBB31 store command names
    // in the board test.
    EXPECT_EQ(rig.tools.values.segment, 49);
    EXPECT_EQ(rig.tools.values.eeprom_view, hex_dump(rig.sim.controller.eeprom_block(17)));

    rig.sim.port.requests.clear();
    // Segment 80 is refused, and no request is sent.
    rig.tools.values.segment = 80;
    rig.tools.eeprom_to_ram();
    EXPECT_TRUE(rig.sim.port.requests.empty());
    rig.tools.values.segment = 0x46;
    rig.tools.ram_to_eeprom();
    // RAM-to-EEPROM sends 0xBB followed by the segment byte, so segment 0x46 gives 0xBB46.
    EXPECT_EQ(rig.sim.port.writes_to(reg::kSegmentCommand).back()[0], 0xBB46);

    rig.tools.values.eeprom_block = 44;
    // Each queued true answers the confirmation the erase asks for.
    rig.sim.ui.answers.push_back(true);
    rig.tools.erase_eeprom();
    const std::uint8_t* erased = rig.sim.controller.eeprom_block(44);
    // An erased block holds 0xFF in all 256 bytes.
    EXPECT_TRUE(std::all_of(erased, erased + 256, [](auto b) { return b == 0xFF; }));
    // With the controller silent, the erase fails and shows only the write-error text.
    rig.sim.controller.faults().silence = true;
    rig.sim.ui.answers.push_back(true);
    rig.tools.erase_eeprom();
    EXPECT_EQ(rig.sim.ui.message_texts(), std::vector<std::string>{"EEPROM write Error"});
}

TEST(FactoryBoard, LoadSaveAndCorrectVdd) {
    // The factor is true supply over shown supply: 24.0 / 24.6 ≈ 0.9756. A shown 4.9 V, or a true
    // 30 V against a shown 24 V, gives no factor.
    EXPECT_NEAR(*corrected_supply_factor(24.6, 24.0, 1.0f), 24.0 / 24.6, 1e-6);
    EXPECT_FALSE(corrected_supply_factor(4.9, 24.0, 1.0f));
    EXPECT_FALSE(corrected_supply_factor(24.0, 30.0, 1.0f));

    FactoryRig rig;
    ASSERT_TRUE(rig.tools.load_board());
    EXPECT_EQ(rig.tools.values.board.name, "KQR-6CH TEC Controller");
    EXPECT_EQ(rig.tools.values.board.hardware_id, 0x23);
    rig.tools.values.board.name = "Bench 7";
    // Installed flags map to bits from the first channel upward, so channels one and three give
    // 0x05 in the low six bits.
    rig.tools.values.board.installed = {true, false, true, false, false, false};
    rig.host.supply_voltage = 24.6;
    rig.tools.values.true_supply = 24.0;
    rig.tools.correct_vdd();
    EXPECT_NEAR(rig.sim.controller.reg_f32(reg::kSegBoard, reg::board::kSupplyCorrection),
                24.0 / 24.6, 1e-6);
    EXPECT_EQ(rig.sim.controller.reg(reg::kSegBoard, reg::board::kInstalledChannels) & 0x3F, 0x05);
    // The board name sits in registers 0 to 31 of the record, and the same text ends up at the
    // start of EEPROM block 17.
    EXPECT_EQ(board_text(rig.tools.values.board.registers.data(), 0, 31), "Bench 7");
    // Correct_VDD also saves the record: settings are applied, segment 0x31 is stored, and the
    // host is asked once to refresh its board view.
    EXPECT_EQ(rig.sim.port.writes_to(reg::kApply).back()[0], reg::kApplySettings);
    EXPECT_EQ(rig.sim.port.writes_to(reg::kSegmentCommand).back()[0], 0xBB31);
    // Stored in EEPROM block 17.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.sim.controller.eeprom_block(17))),
              "Bench 7");
    EXPECT_EQ(rig.host.board_refreshes, 1);

    // Below 5 V shown: nothing at all.
    rig.sim.port.requests.clear();
    // A shown supply under 5 V leaves Correct_VDD without sending any request.
    rig.host.supply_voltage = 4.9;
    rig.tools.correct_vdd();
    EXPECT_TRUE(rig.sim.port.requests.empty());

    rig.sim.controller.faults().silence = true;
    // A silent controller makes the load fail with the no-response text.
    EXPECT_FALSE(rig.tools.load_board());
    EXPECT_EQ(
        rig.sim.ui.message_texts().back(),
        "Device no response, please make sure NODE ID is correct and serial port is connected");
}

// Opened while the controller did not answer, the dialog holds no record:
// Save and Correct_VDD write nothing into the board block.
TEST(FactoryBoard, NothingIsSavedFromARecordNeverRead) {
    FactoryRig rig;
    // Silence is lifted after the failed load, so any write by save or Correct_VDD would reach the
    // controller and show. Messages and requests are cleared so only those two calls are checked.
    rig.sim.controller.faults().silence = true;
    EXPECT_FALSE(rig.tools.load_board());
    rig.sim.controller.faults().silence = false;
    rig.sim.ui.messages.clear();
    rig.sim.port.requests.clear();
    rig.tools.values.board.name = "Bench 7";
    rig.host.supply_voltage = 24.6;
    rig.tools.values.true_supply = 24.0;
    rig.tools.save_board();
    rig.tools.correct_vdd();
    const std::string not_loaded = "The board information was not loaded; nothing was saved.";
    EXPECT_EQ(rig.sim.ui.message_texts(), (std::vector<std::string>{not_loaded, not_loaded}));
    // Neither board registers from offset 0 nor a segment store command were sent.
    EXPECT_TRUE(rig.sim.port.writes_to(reg::kSegBoard, 0).empty());
    EXPECT_TRUE(rig.sim.port.writes_to(reg::kSegmentCommand).empty());
    EXPECT_EQ(rig.host.board_refreshes, 0);
}

// What another window stored into the record after the load stays: the ADC
// coefficient dialog's coefficients and the pull-up's temperature coefficient.
TEST(FactoryBoard, SaveKeepsWhatOtherWindowsWroteSinceTheLoad) {
    FactoryRig rig;
    ASSERT_TRUE(rig.tools.load_board());
    const auto coefficient = static_cast<std::uint8_t>(reg::board::kAdcTempCoefficients + 2);
    // These values are written directly into the controller after the load, as another window
    // would. The save must keep them while replacing the name.
    rig.sim.controller.set_reg_f32(reg::kSegBoard, coefficient, 0.0000125f);
    rig.sim.controller.set_reg(reg::kSegBoard, reg::board::kPullUpTempCoefficient, 75);
    rig.tools.values.board.name = "Bench 8";
    rig.tools.save_board();
    EXPECT_EQ(rig.sim.controller.reg_f32(reg::kSegBoard, coefficient), 0.0000125f);
    EXPECT_EQ(rig.sim.controller.reg(reg::kSegBoard, reg::board::kPullUpTempCoefficient), 75);
    EXPECT_EQ(board_text(rig.tools.values.board.registers.data(), 0, 31), "Bench 8");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.sim.controller.eeprom_block(17))),
              "Bench 8");
}

TEST(FactoryCommands, RebootBootloaderLoggingAndLifeTest) {
    FactoryRig rig;
    const int restarts = rig.sim.controller.restarts();
    // The reboot writes the unlock reset word, counts one controller restart, and disconnects and
    // reconnects the host once each. It also lets at least 1000 ms pass on the simulated clock.
    rig.tools.hard_reboot();
    EXPECT_EQ(rig.sim.controller.restarts(), restarts + 1);
    EXPECT_EQ(rig.sim.port.writes_to(reg::kUnlock).back()[0], unlock_words().reset);
    EXPECT_EQ(rig.host.disconnects, 1);
    EXPECT_EQ(rig.host.connects, 1);
    EXPECT_GE(rig.sim.clock.now_ms(), 1000u);

    rig.tools.set_life_test(true);
    // Turning the life test on sets the push-control word to 0x8000 and the push interval to 5.
    // Turning it off clears the push-control word.
    EXPECT_EQ(rig.sim.controller.reg(reg::kPushControl.segment, reg::kPushControl.offset), 0x8000);
    EXPECT_EQ(rig.sim.controller.reg(reg::kSegSystem, reg::sys::kPushInterval), 5);
    rig.tools.set_life_test(false);
    EXPECT_EQ(rig.sim.controller.reg(reg::kPushControl.segment, reg::kPushControl.offset), 0);

    TempFolder folder("factory");
    // The command log file is written into the host's folder.
    rig.host.folder = folder.folder();
    rig.tools.set_command_logging(true);
    EXPECT_TRUE(rig.sim.link.command_log_on());
    std::uint16_t word;
    // One read while logging is on gives the log something to hold. Afterwards the folder holds
    // exactly one file, named with the CMD_LOG_ prefix.
    rig.sim.link.modbus_read(1, 0, 2, 1, &word);
    rig.tools.set_command_logging(false);
    EXPECT_FALSE(rig.sim.link.command_log_on());
    const auto names = folder.names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("CMD_LOG_", 0), 0u);

    // A declined confirmation sends nothing. An accepted one writes the factory-bootloader word to
    // the firmware control register.
    rig.sim.ui.answers.push_back(false);
    rig.sim.port.requests.clear();
    rig.tools.update_bootloader();
    EXPECT_TRUE(rig.sim.port.requests.empty());
    rig.sim.ui.answers.push_back(true);
    rig.tools.update_bootloader();
    EXPECT_EQ(rig.sim.port.writes_to(reg::kFirmwareControl).back()[0],
              reg::kFirmwareFactoryBootloader);
    rig.sim.clock.sleep_ms(1000);  // the restart into the bootloader
    EXPECT_EQ(rig.sim.controller.run_mode(), sim::RunMode::Bootloader);
}

}  // namespace
}  // namespace kqr::test
