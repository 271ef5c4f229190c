// The digital sensor page and the digital sensor database: record byte
// layouts, and what each operation writes to the simulated controller.

#include <gtest/gtest.h>

#include <cstring>

#include "sim_fixture.h"
#include "utility/pages/sensors/digital_sensor_page.h"

namespace kqr {
namespace {

namespace ds = reg::digital_sensor;
using test::float_words;
using Values = DigitalDatabaseValues;

// The message both the page and the database expect after a successful store; the database save
// follows it with "Done".
constexpr const char* kStored = "New settings are stored to EEPROM.";

// Record layouts ---------------------------------------------------------------

TEST(DigitalRecord, SixteenBitInitialWriteAndOneByteIdentifier) {
    // Layout checked below: the name in bytes 0 to 31, the ratio float at 32, and identifier data
    // at 36, low byte first. The identifier and measurement reads sit at 40 and 46, each as
    // address length, data byte count, then the address high byte first. Four six-byte command
    // slots follow from byte 52.
    Values v;
    v.name = "Test chip";
    v.ratio = 0.0078125;
    v.mode = Values::kMode16Bit;
    v.rows[Values::kIdentifier] = {"0F", 1, "A5"};
    v.rows[Values::kMeasurement] = {"2400", 6, ""};
    v.rows[Values::kRestart] = {"30A2", 2, "1234"};
    v.rows[Values::kInitial1] = {"", 0, ""};
    v.rows[Values::kInitial3] = {"ABCD", 2, "EF01"};
    DigitalRecord r{};
    // Prefilling with 0xEE shows which bytes build_record leaves alone; byte 76 must keep it.
    r.fill(0xEE);
    build_record(v, r);

    EXPECT_EQ(record_name(r), "Test chip");
    EXPECT_EQ(r[9], 0) << "the name is NUL-padded";
    float ratio;
    std::memcpy(&ratio, r.data() + 32, 4);
    EXPECT_EQ(ratio, 0.0078125f);
    // The single identifier data byte A5 lands at 36 and byte 37 is zeroed, so the expected value
    // is held as a 16-bit number low byte first.
    EXPECT_EQ(r[36], 0xA5);
    EXPECT_EQ(r[37], 0x00);
    // In 16-bit mode the address takes two bytes, so the length byte is 2; the second byte is the
    // identifier's data byte count, 1.
    const std::vector<std::uint8_t> identifier(r.begin() + 40, r.begin() + 44);
    EXPECT_EQ(identifier, (std::vector<std::uint8_t>{2, 1, 0x00, 0x0F}));
    const std::vector<std::uint8_t> measurement(r.begin() + 46, r.begin() + 50);
    EXPECT_EQ(measurement, (std::vector<std::uint8_t>{2, 6, 0x24, 0x00}));
    // A command slot counts address plus data bytes in its first byte (2 + 2 = 4), keeps 0 in its
    // second, and puts the data right after the address.
    const std::vector<std::uint8_t> restart(r.begin() + 52, r.begin() + 58);
    EXPECT_EQ(restart, (std::vector<std::uint8_t>{4, 0, 0x30, 0xA2, 0x12, 0x34}));
    EXPECT_EQ(r[58], 0) << "no initial command 1";
    const std::vector<std::uint8_t> initial3(r.begin() + 70, r.begin() + 76);
    EXPECT_EQ(initial3, (std::vector<std::uint8_t>{4, 0, 0xAB, 0xCD, 0xEF, 0x01}));
    EXPECT_EQ(r[76], 0xEE) << "bytes past the commands stay as they were";

    // And shown again as they were entered.
    Values shown;
    // shown starts empty, so the 16-bit mode and four-digit addresses it gets back come from the
    // record alone.
    show_record(r, shown);
    EXPECT_EQ(shown.name, "Test chip");
    EXPECT_EQ(shown.mode, Values::kMode16Bit);
    EXPECT_DOUBLE_EQ(shown.ratio, 0.0078125);
    EXPECT_EQ(shown.rows[Values::kIdentifier].address, "000F") << "four digits in 16-bit mode";
    EXPECT_EQ(shown.rows[Values::kIdentifier].data_bytes, 1);
    EXPECT_EQ(shown.rows[Values::kIdentifier].data, "A5");
    EXPECT_EQ(shown.rows[Values::kMeasurement].address, "2400");
    EXPECT_EQ(shown.rows[Values::kMeasurement].data_bytes, 6);
    EXPECT_EQ(shown.rows[Values::kRestart].address, "30A2");
    EXPECT_EQ(shown.rows[Values::kRestart].data, "1234");
    EXPECT_EQ(shown.rows[Values::kInitial1].data_bytes, 0);
    EXPECT_EQ(shown.rows[Values::kInitial1].address, "");
    EXPECT_EQ(shown.rows[Values::kInitial3].address, "ABCD");
    EXPECT_EQ(shown.rows[Values::kInitial3].data, "EF01");
}

TEST(DigitalRecord, EightBitRecordWithTwoByteIdentifier) {
    Values v;
    // A 40-character name checks the cut, and lowercase "0f" checks that hex is read in either
    // case.
    v.name = std::string(40, 'N');
    v.rows[Values::kIdentifier] = {"0f", 2, "0117"};
    v.rows[Values::kMeasurement] = {"00", 2, ""};
    v.rows[Values::kInitial2] = {"01", 1, "60"};
    DigitalRecord r{};
    build_record(v, r);
    EXPECT_EQ(record_name(r), std::string(31, 'N')) << "cut to 31 characters";
    // "0117" as two identifier data bytes is stored low byte first: 0x17, then 0x01.
    EXPECT_EQ(r[36], 0x17);
    EXPECT_EQ(r[37], 0x01);
    // In 8-bit mode each address is one byte, so the identifier's length byte is 1.
    EXPECT_EQ((std::vector<std::uint8_t>(r.begin() + 40, r.begin() + 43)),
              (std::vector<std::uint8_t>{1, 2, 0x0F}));
    // Initial command 2 takes the slot at 64, between 58 and 70: one address byte plus one data
    // byte gives length 2.
    EXPECT_EQ((std::vector<std::uint8_t>(r.begin() + 64, r.begin() + 68)),
              (std::vector<std::uint8_t>{2, 0, 0x01, 0x60}));
    Values shown;
    show_record(r, shown);
    // v never set a mode, and the record reads back as 8-bit.
    EXPECT_EQ(shown.mode, Values::kMode8Bit);
    EXPECT_EQ(shown.rows[Values::kIdentifier].address, "0F");
    EXPECT_EQ(shown.rows[Values::kIdentifier].data, "0117");
    EXPECT_EQ(shown.rows[Values::kInitial2].data, "60");
    EXPECT_EQ(shown.rows[Values::kMeasurement].data_bytes, 2);
}

// hex_field_error returns an empty string on success and sets value. It accepts surrounding spaces
// but refuses inner spaces, a 0x prefix, an empty field and non-hex digits. It also refuses
// anything above max, such as 1FF against FF or five digits against FFFF.
TEST(DigitalRecord, HexFieldsAreCheckedAgainstTheirBytes) {
    struct Case {
        const char* text;
        unsigned max;
        bool ok;
        unsigned value;
    } cases[] = {
        {"90", 0xFF, true, 0x90},       {" 9a ", 0xFF, true, 0x9A}, {"1FF", 0xFF, false, 0},
        {"30A2", 0xFFFF, true, 0x30A2}, {"1 2", 0xFF, false, 0},    {"0x90", 0xFF, false, 0},
        {"", 0xFF, false, 0},           {"zz", 0xFF, false, 0},     {"12345", 0xFFFF, false, 0}};
    for (const Case& c : cases) {
        unsigned value = 0;
        const std::string error = hex_field_error(c.text, c.max, value);
        EXPECT_EQ(error.empty(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    unsigned value = 0;
    // The error text gives the allowed range with max written in hex.
    EXPECT_EQ(hex_field_error("G", 0xFF, value), "Enter a hexadecimal number between 0 and FF.");
}

TEST(DigitalPageRules, ListTextsWordAndRawBytes) {
    // Type and port numbers are shown 1-based: type index 0 is "Type: 1" and port index 9 is D10.
    // An empty name means not installed, worded differently in the two lists.
    EXPECT_EQ(digital_type_item(0, "TMP117"), "Type: 1 : TMP117");
    EXPECT_EQ(digital_type_item(9, ""), "Not install");
    EXPECT_EQ(digital_port_item(9, 2, "LM75A"), "D10: Type: 3 : LM75A");
    EXPECT_EQ(digital_port_item(11, 9, ""), "D12: Not installed");
    // The bus address goes to the high byte and the bus to the low byte: 0x90 and 1 give 0x9001.
    EXPECT_EQ(bus_address_word(0x90, 1), 0x9001);
    const std::uint16_t raw[3] = {0x3412, 0x7856, 0xBC9A};
    // Each raw word is shown low byte first, so 0x3412 reads "1234".
    EXPECT_EQ(raw_data_text(raw), "123456789ABC");
}

// Digital sensor page ----------------------------------------------------------

struct DigitalPageTest : testing::Test {
    test::SimController sim;
    DigitalSensorActions page{sim.link, sim.ui};

    // Each segment holds eight ports of 14 registers. Port 9 (D10), for example, lies in the next
    // segment at register 14 plus offset.
    std::uint16_t port_reg(int k, int offset) {
        return sim.controller.reg(reg::kSegDigitalSensors + k / 8, 14 * (k % 8) + offset);
    }
    void load() {
        // Lets 300 ms of simulated time pass before loading. Clearing requests and messages
        // afterwards means each test sees only what its own steps send and show.
        sim.bus.advance_ms(300);
        page.load();
        sim.port.requests.clear();
        sim.ui.messages.clear();
    }
};

TEST_F(DigitalPageTest, LoadShowsPortsAndD1) {
    // Raw values go into D2's block and into D11's block, which is in the next segment at 14 × 2 =
    // 28. The lists must show D2 as type 2 and D11 as not installed.
    sim.controller.set_reg(reg::kSegDigitalSensors, 14 * 1, 0x0201);
    sim.controller.set_reg(reg::kSegDigitalSensors + 1, 14 * 2, 12);
    load();
    const DigitalSensorValues& v = page.values;
    EXPECT_TRUE(v.save_enabled);
    EXPECT_EQ(v.type_items[0], "Type: 1 : TMP117 (TI)");
    EXPECT_EQ(v.type_items[9], "Not install");
    EXPECT_EQ(v.port_items[1], "D2: Type: 2 : LM75A (NXP)");
    EXPECT_EQ(v.port_items[10], "D11: Not installed");
    EXPECT_EQ(v.port, 0);
    EXPECT_EQ(v.sensor_type, 0);
    EXPECT_EQ(v.bus, 0);
    // D1's settings are shown after load; the reading only has to fall between 15 and 35 degrees.
    EXPECT_EQ(v.address, "90");
    EXPECT_EQ(v.ratio, 1.0f);
    EXPECT_NEAR(v.reported_temperature, 25, 10);
}

TEST_F(DigitalPageTest, ReportWritesTheFieldsAndShowsRawBytes) {
    load();
    // Selecting a port reads its bus and address back from the controller; bus index 1 is the
    // second bus.
    page.values.port = 9;  // D10: LM75A on bus 2 at 9E
    page.select_port();
    EXPECT_EQ(page.values.bus, 1);
    EXPECT_EQ(page.values.address, "9E");
    page.values.address = "90";
    page.values.ratio = 1.01f;
    page.values.offset = -0.25f;
    // report writes each field once into D10's block, which starts at register 14 of the second
    // segment.
    page.report();
    const std::uint8_t seg = reg::kSegDigitalSensors + 1;
    EXPECT_EQ(sim.port.writes_to(seg, 14 + ds::kBusAddress),
              (std::vector<std::vector<std::uint16_t>>{{0x9001}}));
    EXPECT_EQ(sim.port.writes_to(seg, 14 + ds::kRatio),
              (std::vector<std::vector<std::uint16_t>>{float_words(1.01f)}));
    EXPECT_EQ(sim.port.writes_to(seg, 14 + ds::kOffset),
              (std::vector<std::vector<std::uint16_t>>{float_words(-0.25f)}));
    EXPECT_EQ(sim.port.writes_to(seg, 14 + ds::kType),
              (std::vector<std::vector<std::uint16_t>>{{1}}));
    // Six raw words come back as twelve hex digits.
    EXPECT_EQ(page.values.raw_data.size(), 12u);

    // The calibration applies to the port's reading.
    page.values.address = "9E";
    page.values.ratio = 1.0f;
    page.values.offset = 0.0f;
    // Each setting is reported, then 300 ms pass and it is reported again, so the compared
    // temperature is read after the written offset. An offset of 3 must raise it by about 3.
    page.report();
    sim.bus.advance_ms(300);
    page.report();
    const float plain = page.values.reported_temperature;
    page.values.offset = 3.0f;
    page.report();
    sim.bus.advance_ms(300);
    page.report();
    EXPECT_NEAR(page.values.reported_temperature, plain + 3.0f, 0.3);
}

TEST_F(DigitalPageTest, SaveWritesAndStoresOnlyTheHalfOfTheSelectedPort) {
    load();
    page.values.port = 9;  // D10
    page.select_port();
    // select_type writes the new type at once, so D10 holds 9 in the controller before any save.
    page.values.sensor_type = 9;
    page.select_type();
    EXPECT_EQ(sim.port.writes_to(reg::kSegDigitalSensors + 1, 14 + ds::kType),
              (std::vector<std::vector<std::uint16_t>>{{9}}));
    EXPECT_EQ(page.values.port_items[9], "D10: Not installed");

    page.values.port = 1;  // D2
    page.select_port();
    sim.port.requests.clear();
    // Saving with D2 selected writes its whole segment in one 112-word request (eight ports of
    // 14). The second segment is left alone, and one store command is sent.
    ASSERT_TRUE(page.save());
    const auto low = sim.port.writes_to(reg::kSegDigitalSensors, 0);
    ASSERT_EQ(low.size(), 1u);
    EXPECT_EQ(low[0].size(), 112u);
    EXPECT_TRUE(sim.port.writes_to(reg::kSegDigitalSensors + 1, 0).empty());
    EXPECT_EQ(sim.port.writes_to(reg::kSegmentCommand),
              (std::vector<std::vector<std::uint16_t>>{{0xBB37}}));
    EXPECT_EQ(sim.ui.message_texts(), std::vector<std::string>{kStored});
    // D10's change stays volatile: a power cycle brings its type back.
    sim.controller.power_cycle();
    sim.bus.advance_ms(1000);
    EXPECT_EQ(port_reg(9, ds::kType), 1);
}

// Digital sensor database ------------------------------------------------------

struct DigitalDatabaseTest : testing::Test {
    test::SimController sim;
    DigitalDatabaseActions dialog{sim.link, sim.ui};
};

TEST_F(DigitalDatabaseTest, LoadShowsTheFactoryTypes) {
    ASSERT_TRUE(dialog.load());
    const Values& v = dialog.values;
    EXPECT_TRUE(v.save_enabled);
    // Database entries differ from the page lists: a space comes before the 1-based number and
    // none after the colon.
    EXPECT_EQ(digital_type_entry(0, record_name(v.records[0])), " 1 :TMP117 (TI)");
    EXPECT_EQ(v.name, "TMP117 (TI)");
    EXPECT_EQ(v.mode, Values::kMode8Bit);
    EXPECT_EQ(v.rows[Values::kIdentifier].address, "0F");
    EXPECT_EQ(v.rows[Values::kIdentifier].data, "0117");
    EXPECT_DOUBLE_EQ(v.ratio, 0.0078125);
    // Choosing another type loads that record's fields; type 3 is a 16-bit one.
    dialog.values.type = 3;
    dialog.select_type();
    EXPECT_EQ(dialog.values.mode, Values::kMode16Bit);
    EXPECT_EQ(dialog.values.rows[Values::kMeasurement].address, "2400");
    EXPECT_EQ(dialog.values.rows[Values::kMeasurement].data_bytes, 6);
}

TEST_F(DigitalDatabaseTest, SaveWritesTheRecordStoresItAndShowsItAgain) {
    ASSERT_TRUE(dialog.load());
    dialog.values.type = 5;
    dialog.select_type();
    dialog.values.name = "My chip";
    dialog.values.ratio = 0.0625;
    dialog.values.mode = Values::kMode16Bit;
    dialog.values.rows[Values::kMeasurement] = {"E000", 2, ""};
    dialog.values.rows[Values::kInitial1] = {"30A2", 2, "1234"};
    sim.port.requests.clear();
    // One save writes type 5's whole 80-byte record as 40 words in one request and sends one store
    // command. It then shows the stored message and "Done".
    ASSERT_TRUE(dialog.save());
    EXPECT_EQ(sim.ui.message_texts(), (std::vector<std::string>{kStored, "Done"}));
    const reg::Address a = reg::digital_sensor_type(5);
    const auto writes = sim.port.writes_to(a);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].size(), 40u);
    // Words pair bytes low byte first. Bytes 58 and 59 are the slot's length 4 and 0, bytes 60 and
    // 61 the address 30 A2, and word 31 holds data 12 34 as 0x3412.
    EXPECT_EQ(writes[0][29], 0x0004) << "bytes 58, 59: length 4, then 0";
    EXPECT_EQ(writes[0][30], 0xA230) << "bytes 60, 61: the address high byte first";
    EXPECT_EQ(writes[0][31], 0x3412);
    EXPECT_EQ(sim.port.writes_to(reg::kSegmentCommand),
              (std::vector<std::vector<std::uint16_t>>{{0xBB49}}));
    // After saving, the fields still show what was entered.
    EXPECT_EQ(dialog.values.name, "My chip");
    EXPECT_EQ(dialog.values.rows[Values::kInitial1].address, "30A2");

    sim.ui.messages.clear();
    // With the controller silent, save returns false and shows the no-response message. The cached
    // record 5 keeps the earlier name rather than "Lost".
    sim.controller.faults().silence = true;
    dialog.values.name = "Lost";
    EXPECT_FALSE(dialog.save());
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Device no response, please makesure NODE ID is correct "
                                       "and serial port is connected"});
    EXPECT_EQ(record_name(dialog.values.records[5]), "My chip");
}

TEST_F(DigitalDatabaseTest, SilentControllerLeavesSaveDisabled) {
    sim.controller.faults().silence = true;
    // A failed load leaves save disabled and, unlike a failed save, shows no message.
    EXPECT_FALSE(dialog.load());
    EXPECT_FALSE(dialog.values.save_enabled);
    EXPECT_TRUE(sim.ui.messages.empty());
}

}  // namespace
}  // namespace kqr
