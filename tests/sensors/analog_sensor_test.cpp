// The analog sensor page and the analog sensor database against the simulated
// controller: what each operation writes, what the controller then converts
// with, and the ".SEN" files.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim_fixture.h"
#include "utility/operations/operation/dashboard.h"
#include "utility/pages/sensors/analog_sensor_page.h"

namespace kqr {
namespace {

namespace fs = std::filesystem;
namespace in = reg::analog_input;
using test::float_words;

// The message shown after each successful store to EEPROM; the tests compare whole message lists
// against it, so its wording must match exactly.
constexpr const char* kStored = "New settings are stored to EEPROM.";

// Turns the simulated controller's noise off, so two readings taken in a row agree and the tests
// can use tolerances as tight as 0.05 degrees.
sim::ControllerConfig quiet_controller() {
    sim::ControllerConfig config;
    config.noise = false;
    return config;
}

// Reads sensor `code`'s live temperature as a float from the sensor temperature segment; a failed
// read records a non-fatal failure and returns 0, so the caller's own comparison fails as well.
float live_temperature(test::SimController& sim, int code) {
    float t = 0;
    EXPECT_TRUE(read_float(sim.link,
                           {reg::kSegSensorTemperatures, reg::sensor_temperature_offset(code)}, t));
    return t;
}

// A folder of its own under the system's temporary folder, removed afterwards.
struct TempFolder {
    fs::path path;
    // The name joins the run's random seed with the current test's name, so each test gets its own
    // folder; it must be built while a test is running because it asks gtest for that test's info.
    TempFolder() {
        path = fs::temp_directory_path() /
               ("kqr_sensors_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(path);
    }
    ~TempFolder() {
        // The error_code overload of remove_all is used so that a folder that cannot be removed
        // never throws from the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Full path of `name` inside the folder, as the string the scripted UI hands back as a chosen
    // file.
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Analog sensor page -----------------------------------------------------------

struct AnalogPageTest : testing::Test {
    // Members are built in declaration order, so the controller and its link and UI exist before
    // the page that binds to them.
    test::SimController sim{quiet_controller()};
    AnalogSensorActions page{sim.link, sim.ui};

    // Each analog input occupies 14 registers of the segment, so input 3's type register is 42 +
    // in::kType.
    std::uint16_t input_reg(int i, int offset) {
        return sim.controller.reg(reg::kSegAnalogInputs, 14 * i + offset);
    }
    void load() {
        // 200 ms of simulated time gives the controller readings; clearing requests and messages
        // after the load leaves each test only what its own operations send and show.
        sim.bus.advance_ms(200);
        ASSERT_TRUE(page.load());
        sim.port.requests.clear();
        sim.ui.messages.clear();
    }
};

TEST_F(AnalogPageTest, LoadListsTypesAndInputsAndTakesOnlyTheLowByte) {
    // A2's type register gets 0x0103 and A3's gets 25; the lists below show A2 as type 4 (index 3,
    // the low byte) and A3, outside the range, as not installed.
    sim.controller.set_reg(reg::kSegAnalogInputs, 14 * 1 + in::kType, 0x0103);
    sim.controller.set_reg(reg::kSegAnalogInputs, 14 * 2 + in::kType, 25);
    load();
    const AnalogSensorValues& v = page.values;
    EXPECT_EQ(v.type_items[0], "Type: 1 : PT100 IEC 60751");
    EXPECT_EQ(v.type_items[17], "Type:18 : NTC 2K B3560");
    EXPECT_EQ(v.type_items[18], "Type:19 : Murata NCP15WF104 100K B4334");
    EXPECT_EQ(v.type_items[19], "Not install");
    EXPECT_EQ(v.port_items[0], "A1: Type: 1 : PT100 IEC 60751");
    EXPECT_EQ(v.port_items[1], "A2: Type: 4 : NTC 10K B3435");
    EXPECT_EQ(v.port_items[2], "A3: Not installed");
    EXPECT_EQ(v.input, 0);
    EXPECT_EQ(v.sensor_type, 0);
    // Gain 6 and a 0.3 ohm cable are what the quiet controller holds for A1 after the load.
    EXPECT_EQ(v.gain, 6);
    EXPECT_DOUBLE_EQ(v.cable_resistance, 0.3);
    EXPECT_TRUE(v.save_enabled);
    EXPECT_NEAR(v.reported_temperature, 25, 3) << "A1 sits on the CH1 plate at rest";
    // The reported resistance is checked against the IEC curve of a 100 ohm RTD at the reported
    // temperature, within 0.2 ohm.
    EXPECT_NEAR(v.sensor_resistance,
                rtd_resistance(100, kIecA, kIecB, kIecC, v.reported_temperature), 0.2);

    // "Save Setting" on A1 writes A3's 25 back as 19.
    EXPECT_TRUE(page.save());
    // Save writes back the page's copy of every input, so A3's out-of-range 25 becomes
    // in::kNotInstalled and A2 keeps only the low byte 3.
    EXPECT_EQ(input_reg(2, in::kType), in::kNotInstalled);
    EXPECT_EQ(input_reg(1, in::kType), 3);
}

TEST_F(AnalogPageTest, SilentControllerStopsTheLoadWithTheWarning) {
    load();
    // After one good load, a silent controller makes the next load fail: save is disabled again,
    // while the lists built earlier stay on screen.
    sim.controller.faults().silence = true;
    EXPECT_FALSE(page.load());
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Device no response, please make sure NODE ID is correct "
                                       "and serial port is connected"});
    EXPECT_FALSE(page.values.save_enabled);
    EXPECT_EQ(page.values.port_items[0], "A1: Type: 1 : PT100 IEC 60751") << "lists stay";
}

TEST_F(AnalogPageTest, TypeAndGainAreWrittenAtOnce) {
    load();
    // Selecting an input and then a type writes that type register at once, as one single-register
    // write.
    page.values.input = 3;
    page.select_input();
    page.values.sensor_type = 19;  // "Not install"
    page.select_type();
    EXPECT_EQ(sim.port.writes_to(reg::kSegAnalogInputs, 14 * 3 + in::kType),
              (std::vector<std::vector<std::uint16_t>>{{19}}));
    EXPECT_EQ(page.values.port_items[3], "A4: Not installed");
    page.values.sensor_type = 18;  // the built-in thermistor
    page.select_type();
    // List index 18 is not written as 18: the register ends up holding in::kBuiltInThermistor.
    EXPECT_EQ(input_reg(3, in::kType), in::kBuiltInThermistor);

    page.values.gain = 2;
    page.select_gain();
    EXPECT_EQ(sim.port.writes_to(reg::kSegAnalogInputs, 14 * 3 + in::kGainIndex),
              (std::vector<std::vector<std::uint16_t>>{{2}}));
    // The gain change is followed by exactly one write of 0 to reg::kGainApply.
    EXPECT_EQ(sim.port.writes_to(reg::kGainApply), (std::vector<std::vector<std::uint16_t>>{{0}}));
    // A save made while another input is selected keeps the new gain.
    page.values.input = 0;
    page.select_input();
    page.save();
    // select_gain already stored input 3's gain in the page's copy, so a save made from A1 writes
    // 2 rather than the older gain.
    EXPECT_EQ(input_reg(3, in::kGainIndex), 2);
}

TEST_F(AnalogPageTest, ReportSendsTheCableInMilliohmAndSubtractsItAsSent) {
    load();
    struct Case {
        double ohm;
        std::uint16_t sent;
    } cases[] = {{0.3, 300}, {0.0005, 0}, {1.2349, 1234}, {65.535, 65535}};
    // Each case gives the cable in ohms and the milliohm value sent: 1.2349 sends 1234 and 0.0005
    // sends 0, so the part below one milliohm is dropped, and 65.535 sends 65535, the largest
    // value one 16-bit register holds.
    for (const Case& c : cases) {
        sim.port.requests.clear();
        page.values.cable_resistance = c.ohm;
        page.report();
        EXPECT_EQ(sim.port.writes_to(reg::kSegAnalogInputs, in::kCableMilliohm),
                  (std::vector<std::vector<std::uint16_t>>{{c.sent}}))
            << c.ohm;
        const float measured = sim.controller.reg_f32(reg::kSegAnalogInputs, in::kResistance);
        // The page shows the measured resistance minus what was sent, not what was typed: for
        // 1.2349 it subtracts 1.234 ohm.
        EXPECT_DOUBLE_EQ(page.values.sensor_resistance, measured - c.sent * 0.001);
    }
}

TEST_F(AnalogPageTest, CalibrationMovesTheRatioSavesAndTheReadingFollows) {
    load();
    page.values.input = 7;  // A8: the NTC in the air
    page.select_input();
    // A8 is selected; the target is 1.5 degrees above its reading, close enough for the controller
    // to accept.
    const float before = page.values.reported_temperature;
    page.values.real_temperature = before + 1.5;
    sim.port.requests.clear();
    ASSERT_TRUE(page.calibrate());
    // Calibration writes the target as float words to reg::kCalibrationTarget, then one command
    // word to reg::kBaseResistanceCalibration.
    EXPECT_EQ(sim.port.writes_to(reg::kCalibrationTarget),
              (std::vector<std::vector<std::uint16_t>>{float_words(before + 1.5f)}));
    EXPECT_EQ(sim.port.writes_to(reg::kBaseResistanceCalibration),
              (std::vector<std::vector<std::uint16_t>>{{0x07CA}}));
    // Two messages, in order: the Info about the ratio change, then the store confirmation.
    ASSERT_EQ(sim.ui.messages.size(), 2u);
    EXPECT_EQ(sim.ui.messages[0].text.substr(0, 55),
              "The sensor base resistance calibration ratio change fro");
    EXPECT_EQ(sim.ui.messages[0].caption, "Info");
    EXPECT_EQ(sim.ui.messages[1].text, kStored);
    EXPECT_NE(page.values.ratio, 1.0f);
    // The store shows up as one block write starting at offset 0 of the analog input segment.
    EXPECT_EQ(sim.port.writes_to(reg::kSegAnalogInputs, 0).size(), 1u) << "saved";
    sim.bus.advance_ms(200);
    // Once 200 ms have passed, the live reading sits at the target, so the new ratio is what the
    // controller converts with.
    EXPECT_NEAR(live_temperature(sim, 7), before + 1.5, 0.05);

    // Too far from the reading: the controller keeps the ratio and nothing is saved.
    sim.port.requests.clear();
    sim.ui.messages.clear();
    // A target 40 degrees off is refused: calibrate returns false, the caption is Error, and no
    // block write happens.
    page.values.real_temperature = before + 40;
    EXPECT_FALSE(page.calibrate());
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{
                  "No calibration is done, The reported temperature is too different from the "
                  "target temperature.Please check the sensor."});
    EXPECT_EQ(sim.ui.messages[0].caption, "Error");
    EXPECT_TRUE(sim.port.writes_to(reg::kSegAnalogInputs, 0).empty());

    // Reset: ratio 1.0 written, reported and saved.
    page.reset_ratio();
    EXPECT_EQ(sim.port.writes_to(reg::kSegAnalogInputs, 14 * 7 + in::kBaseRatio),
              (std::vector<std::vector<std::uint16_t>>{float_words(1.0f)}));
    EXPECT_EQ(page.values.ratio, 1.0f);
    EXPECT_EQ(sim.controller.reg_f32(reg::kSegAnalogInputs, 14 * 7 + in::kBaseRatio), 1.0f);
    EXPECT_EQ(sim.ui.message_texts().back(), kStored);
}

TEST_F(AnalogPageTest, SaveWritesAllEightInputsAndStoresTheSegment) {
    load();
    // Cable 1.5 ohm and gain 5 go into A1, the selected input.
    page.values.cable_resistance = 1.5;
    page.values.gain = 5;
    ASSERT_TRUE(page.save());
    const auto blocks = sim.port.writes_to(reg::kSegAnalogInputs, 0);
    ASSERT_EQ(blocks.size(), 1u);
    // 112 registers are the 8 inputs of 14 registers each, sent as one block; A1's cable register
    // holds 1500 milliohm.
    EXPECT_EQ(blocks[0].size(), 112u);
    EXPECT_EQ(blocks[0][in::kCableMilliohm], 1500);
    EXPECT_EQ(blocks[0][in::kGainIndex], 5);
    // The block is followed by a single command word to reg::kSegmentCommand.
    EXPECT_EQ(sim.port.writes_to(reg::kSegmentCommand),
              (std::vector<std::vector<std::uint16_t>>{{0xBB34}}));
    // The store reached the EEPROM page of segment 34.
    const std::uint8_t* page34 = sim.controller.eeprom_block(reg::kSegAnalogInputs - 0x20);
    EXPECT_EQ(page34[2 * in::kCableMilliohm] | page34[2 * in::kCableMilliohm + 1] << 8, 1500);
    EXPECT_EQ(sim.ui.message_texts(), std::vector<std::string>{kStored});

    // No acknowledgement, no message.
    sim.ui.messages.clear();
    // With the controller silent, save returns false and shows no message at all, unlike load,
    // which shows the no-response warning.
    sim.controller.faults().silence = true;
    EXPECT_FALSE(page.save());
    EXPECT_TRUE(sim.ui.messages.empty());
}

TEST_F(AnalogPageTest, WireEstimate) {
    // calculate works locally from wire gauge and length: the defaults give 0.2968 ohm, gauge 8 at
    // length 2 gives 1.076 ohm, and nothing reaches the port.
    page.calculate();
    EXPECT_FLOAT_EQ(page.values.wire_resistance, 0.2968f);
    page.values.wire_gauge = 8;
    page.values.wire_length = 2;
    page.calculate();
    EXPECT_FLOAT_EQ(page.values.wire_resistance, 1.076f);
    EXPECT_TRUE(sim.port.requests.empty());
}

// Analog sensor database -------------------------------------------------------

struct DatabaseTest : testing::Test {
    // The folder is declared before the dialog, so it already exists when the dialog asks for the
    // folder and outlives it; the callback returns its path with a trailing "/".
    TempFolder folder;
    test::SimController sim{quiet_controller()};
    AnalogDatabaseActions dialog{sim.link, sim.ui, [this] { return folder.path.string() + "/"; }};

    // A type's parameters start 16 registers into its block, two registers per float, so parameter
    // 3 is at offset 22; parameter 0 holds the method value the tests compare against 1.0 and 3.0.
    float parameter(int type, int k) {
        const reg::Address a = reg::analog_sensor_type(type);
        return sim.controller.reg_f32(a.segment, a.offset + 16 + 2 * k);
    }
    void load() {
        ASSERT_TRUE(dialog.load());
        sim.port.requests.clear();
        sim.ui.messages.clear();
    }
    void select(int type) {
        // A failed select_type ends only this helper, not the calling test.
        dialog.values.type = type;
        ASSERT_TRUE(dialog.select_type());
    }
};

TEST_F(DatabaseTest, LoadShowsTypeTwoWithTheControllersConversionOfTheTable) {
    // Save stays disabled until a load succeeds.
    EXPECT_FALSE(dialog.values.save_enabled);
    ASSERT_TRUE(dialog.load());
    const AnalogDatabaseValues& v = dialog.values;
    EXPECT_TRUE(v.save_enabled);
    EXPECT_EQ(analog_type_entry(0, v.names[0]), " 1 :PT100 IEC 60751");
    // Load selects index 1, the second type (PT1000), writes 1 to reg::kConverterSensorType, and
    // fills the table with the controller's conversions, which lie within 0.01 ohm of the IEC
    // curve for R0 = 1000.
    EXPECT_EQ(v.type, 1);
    EXPECT_EQ(v.name, "PT1000 IEC 60751");
    EXPECT_EQ(v.method, AnalogDatabaseValues::kMethodRtdView);
    EXPECT_EQ(v.r0, 1000);
    EXPECT_FLOAT_EQ(v.rtd_a, 3.9083e-3f);
    EXPECT_EQ(sim.port.writes_to(reg::kConverterSensorType),
              (std::vector<std::vector<std::uint16_t>>{{1}}));
    for (int k = 0; k < kTablePoints; ++k)
        EXPECT_NEAR(v.resistances[k], rtd_resistance(1000, kIecA, kIecB, kIecC, v.temperatures[k]),
                    0.01);
}

TEST_F(DatabaseTest, ConverterAgreesWithIec60751BothWays) {
    load();
    select(0);  // PT100
    struct Case {
        double t, r;
    } cases[] = {{-200, 18.52}, {-100, 60.26}, {0, 100.00},
                 {100, 138.51}, {400, 247.09}, {850, 390.48}};
    // For PT100 each case converts temperature to resistance within 0.006 ohm and back within 0.02
    // degrees, across the IEC range from -200 to 850.
    for (const Case& c : cases) {
        dialog.values.convert_temperature = c.t;
        dialog.temperature_to_resistance();
        EXPECT_NEAR(std::stod(dialog.values.converted_resistance), c.r, 0.006) << c.t;
        dialog.values.convert_resistance = c.r;
        dialog.resistance_to_temperature();
        EXPECT_NEAR(std::stod(dialog.values.converted_temperature), c.t, 0.02) << c.r;
    }
    dialog.values.convert_temperature = 0;
    dialog.temperature_to_resistance();
    EXPECT_EQ(dialog.values.converted_resistance, "100.00000");
    dialog.values.convert_resistance = 138.51;
    dialog.resistance_to_temperature();
    const std::string& text = dialog.values.converted_temperature;
    // Resistances are shown with five decimals; temperatures with six, so the text from the dot to
    // the end is 7 characters long.
    EXPECT_EQ(text.size() - text.find('.'), 7u) << text << ": six decimals";
}

TEST_F(DatabaseTest, NewNtcFromATableIsStoredAndConvertedByTheController) {
    load();
    select(17);
    dialog.values.name = "NTC 10K B3435 table";
    dialog.values.method = AnalogDatabaseValues::kMethodNtcView;
    // Type index 17 is switched to the NTC view and its table filled from the beta value and R25;
    // model_parameters must return an empty string, which means it fitted a model from that table.
    dialog.cal_r_from_beta();
    const std::array<double, kTablePoints> table = dialog.values.resistances;
    SensorParameters expected{};
    ASSERT_EQ(model_parameters(dialog.values, expected), "");
    ASSERT_TRUE(dialog.save_model());
    EXPECT_EQ(sim.ui.message_texts(), std::vector<std::string>{kStored});
    // The stored model is method 3.0, with table points 2 and 4 as parameters 1 and 2, and
    // parameters 3 to 11 as model_parameters computed them.
    EXPECT_EQ(parameter(17, 0), 3.0f);
    EXPECT_EQ(parameter(17, 1), static_cast<float>(table[2]));
    EXPECT_EQ(parameter(17, 2), static_cast<float>(table[4]));
    for (int k = 3; k < 12; ++k) EXPECT_EQ(parameter(17, k), expected[k]) << k;
    EXPECT_EQ(dialog.values.names[17], "NTC 10K B3435 table");
    // The table shown again is the controller's conversion with the new type.
    for (int k = 0; k < kTablePoints; ++k)
        EXPECT_NEAR(dialog.values.resistances[k], table[k], table[k] * 1e-4) << k;
    EXPECT_EQ(sim.port.writes_to(reg::kSegmentCommand),
              (std::vector<std::vector<std::uint16_t>>{{0xBB3F}}));
}

TEST_F(DatabaseTest, TypeWithAnUnknownMethodIsShownAsNtcAndSavedAsOne) {
    const reg::Address a = reg::analog_sensor_type(5);
    // Parameter 0 of type index 5 is set to 2.0, a method the dialog shows in the NTC view; saving
    // then writes a method 3.0 model fitted to the table the controller converted.
    sim.controller.set_reg_f32(a.segment, a.offset + 16, 2.0f);
    load();
    select(5);
    EXPECT_EQ(dialog.values.method, AnalogDatabaseValues::kMethodNtcView);
    // The table is what the controller converts with, so saving rebuilds a like model.
    ASSERT_TRUE(dialog.save_model());
    EXPECT_EQ(parameter(5, 0), 3.0f);
    EXPECT_NEAR(dialog.values.resistances[3], 100000, 100);
}

TEST_F(DatabaseTest, RtdSaveIgnoresTheTable) {
    load();
    select(2);
    dialog.values.r0 = 500;
    dialog.values.rtd_a = 3.9e-3;
    // In the RTD method only R0 and A are saved: the table filled with 7s has no effect, and point
    // 2 of the reread table is 500 ohm.
    dialog.values.resistances.fill(7);
    ASSERT_TRUE(dialog.save_model());
    EXPECT_EQ(parameter(2, 0), 1.0f);
    EXPECT_EQ(parameter(2, 1), 500.0f);
    EXPECT_EQ(parameter(2, 2), 3.9e-3f);
    EXPECT_NEAR(dialog.values.resistances[2], 500, 0.001) << "the controller's conversion at 0 C";
}

TEST_F(DatabaseTest, TableWithoutFiniteSolutionIsRefusedAndNothingSent) {
    load();
    select(4);
    sim.port.requests.clear();
    const SensorParameters before = dialog.values.parameters[4];
    dialog.values.method = AnalogDatabaseValues::kMethodNtcView;
    // Points at indexes 2, 3 and 4 all hold 10000 ohm, so the message names them one-based as
    // points 3 to 5; no request is sent and the parameter copy is unchanged.
    dialog.values.resistances = {30000, 20000, 10000, 10000, 10000, 2000, 900};
    EXPECT_FALSE(dialog.save_model());
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Points 3 to 5 give no Steinhart-Hart solution: their "
                                       "resistances must be above 0 and differ."});
    EXPECT_EQ(sim.ui.messages[0].caption, "Warning");
    EXPECT_TRUE(sim.port.requests.empty());
    EXPECT_EQ(dialog.values.parameters[4], before);
}

TEST_F(DatabaseTest, ControllerThatStopsAnsweringLeavesTheCopyAsItWas) {
    load();
    select(6);
    const std::string name = dialog.values.names[6];
    dialog.values.name = "renamed";
    sim.controller.faults().silence = true;
    // A silent controller fails the save and leaves the name copy as it was; the save and
    // select_type warnings differ by one word and each is matched exactly.
    EXPECT_FALSE(dialog.save_model());
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Device no response, please makesure NODE ID is correct "
                                       "and serial port is connected"});
    EXPECT_EQ(dialog.values.names[6], name);
    sim.ui.messages.clear();
    EXPECT_FALSE(dialog.select_type());
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Device no response, please make sure NODE ID is correct "
                                       "and serial port is connected"});
}

TEST_F(DatabaseTest, ExportAndImportMoveOneType) {
    load();
    select(3);  // NTC 10K B3435
    const SensorParameters ntc = dialog.values.parameters[3];
    const std::string path = folder.file("NTC 10K B3435.SEN");
    // The scripted UI returns queued choices in order, so a path is pushed before every export or
    // import.
    sim.ui.choices.push_back(path);
    ASSERT_TRUE(dialog.export_type());
    EXPECT_EQ(sim.ui.message_texts().back(),
              "Type 4: Sensor NTC 10K B3435  stored at " + path + ".");
    std::ifstream in_file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in_file), {}};
    EXPECT_EQ(bytes, sensor_file_bytes(ntc));

    // An existing file is overwritten only on Yes.
    sim.ui.messages.clear();
    sim.ui.choices.push_back(path);
    // Answering No to the overwrite question makes export return false, show no message and leave
    // the file at its old size.
    sim.ui.answers.push_back(false);
    select(0);
    EXPECT_FALSE(dialog.export_type());
    ASSERT_EQ(sim.ui.questions.size(), 1u);
    EXPECT_EQ(sim.ui.questions[0].text, "Do you want overwrite " + path + " ?");
    EXPECT_TRUE(sim.ui.messages.empty());
    EXPECT_EQ(fs::file_size(path), bytes.size());

    // Imported into type 13: parameters, name from the file, stored.
    select(12);
    sim.ui.messages.clear();
    sim.port.requests.clear();
    sim.ui.choices.push_back(path);
    // Importing into index 12 takes the name from the file, reports "Update 13" one-based, then
    // stores.
    ASSERT_TRUE(dialog.import_type());
    EXPECT_EQ(sim.ui.message_texts(),
              (std::vector<std::string>{"Update 13 :NTC 10K B3435.", kStored}));
    EXPECT_EQ(dialog.values.names[12], "NTC 10K B3435");
    std::string stored;
    ASSERT_TRUE(read_name(sim.link, reg::analog_sensor_type(12), stored));
    EXPECT_EQ(stored, "NTC 10K B3435");
    EXPECT_EQ(parameter(12, 0), 3.0f);
    // Method and parameter 1 match exactly; the other fitted parameters are rebuilt from the
    // controller's converted table, so they are compared within 0.2 percent, and temperatures at
    // five resistances within 0.01 degrees.
    EXPECT_EQ(parameter(12, 1), ntc[1]);
    // Saved again from the table the controller converted it to: the same curve.
    for (int k : {3, 4, 6, 7, 9, 10})
        EXPECT_NEAR(parameter(12, k), ntc[k], std::fabs(ntc[k]) * 2e-3) << k;
    for (double ohm : {300000.0, 30000.0, 10000.0, 2000.0, 700.0}) {
        SensorParameters imported{};
        for (int k = 0; k < 12; ++k) imported[k] = parameter(12, k);
        EXPECT_NEAR(type_temperature(imported, ohm), type_temperature(ntc, ohm), 0.01) << ohm;
    }
}

TEST_F(DatabaseTest, BadSensorFilesAreRefusedAndChangeNothing) {
    load();
    select(9);
    const SensorParameters before = dialog.values.parameters[9];
    const std::string name_before = dialog.values.names[9];
    // Writes the bytes to a file in the test folder and returns its path.
    auto write = [this](const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(folder.file(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        return folder.file(name);
    };
    SensorParameters wrong_method = rtd_parameters(100, kIecA, kIecB, kIecC);
    wrong_method[0] = 2.0f;
    const std::vector<std::uint8_t> good =
        sensor_file_bytes(rtd_parameters(100, kIecA, kIecB, kIecC));
    // Refused files: 3 bytes, the first 40 bytes of a good file, a good layout with method 2.0,
    // and good bytes under the bare name ".SEN"; each gives the same message and sends nothing.
    const std::string cases[] = {
        write("short.SEN", {1, 2, 3}),
        write("truncated.SEN", std::vector<std::uint8_t>(good.begin(), good.begin() + 40)),
        write("method2.SEN", sensor_file_bytes(wrong_method)),
        write(".SEN", good),
    };
    for (const std::string& path : cases) {
        sim.ui.messages.clear();
        sim.port.requests.clear();
        sim.ui.choices.push_back(path);
        EXPECT_FALSE(dialog.import_type()) << path;
        EXPECT_EQ(sim.ui.message_texts(),
                  std::vector<std::string>{"This is invalid sensor data file."})
            << path;
        EXPECT_TRUE(sim.port.requests.empty()) << path;
    }
    sim.ui.messages.clear();
    sim.ui.choices.push_back(folder.file("missing.SEN"));
    EXPECT_FALSE(dialog.import_type());
    // A file that does not exist gets its own message, with a trailing space after the path.
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Can't open File: " + folder.file("missing.SEN") + " "});
    EXPECT_EQ(dialog.values.parameters[9], before);
    EXPECT_EQ(dialog.values.names[9], name_before);

    // A folder that cannot be written to: the message, and no file left behind.
    sim.ui.messages.clear();
    // Its parent folders do not exist, so the file cannot be opened for writing.
    const std::string unwritable = folder.file("no/such/folder/x.SEN");
    sim.ui.choices.push_back(unwritable);
    EXPECT_FALSE(dialog.export_type());
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Can't open and write  File: " + unwritable + " "});
}

// A port to a controller that stops answering after a number of requests.
struct FailingPort : sim::InProcessPort {
    FailingPort(sim::Bus& bus, sim::Controller& controller)
        : InProcessPort(bus), controller(controller) {}
    // Each request decrements the counter; once it was already 0 or less, the controller is
    // silenced before the request goes out, so answered = 1 lets one request through and silences
    // the second.
    int write(const std::uint8_t* bytes, int length) override {
        if (answered-- <= 0) controller.faults().silence = true;
        return InProcessPort::write(bytes, length);
    }
    sim::Controller& controller;
    // 1 << 30 keeps the controller answering in any of these tests until a test lowers it.
    int answered = 1 << 30;
};

TEST(DatabaseMidSave, NameTakenParametersNotLeavesTheCopyAndStoresNothing) {
    sim::Bus bus;
    sim::Controller& controller = bus.add(quiet_controller());
    // The controller, port, clock and link are assembled by hand so the test can reach the
    // counting port.
    FailingPort port(bus, controller);
    sim::SimClock clock(bus);
    Link link(port, clock);
    port.open("sim");
    ScriptedUi ui;
    AnalogDatabaseActions dialog(link, ui, [] { return std::string(); });
    ASSERT_TRUE(dialog.load());
    dialog.values.type = 8;
    ASSERT_TRUE(dialog.select_type());
    const std::string name = dialog.values.names[8];
    const SensorParameters parameters = dialog.values.parameters[8];
    dialog.values.name = "half written";
    dialog.values.resistances = {200000, 60000, 20000, 6000, 3500, 1200, 500};
    // Only the name write gets an answer; the parameter writes that follow find the controller
    // silent.
    port.answered = 1;  // the name
    EXPECT_FALSE(dialog.save_model());
    EXPECT_EQ(ui.message_texts(),
              std::vector<std::string>{"Device no response, please makesure NODE ID is correct "
                                       "and serial port is connected"});
    EXPECT_EQ(dialog.values.names[8], name);
    EXPECT_EQ(dialog.values.parameters[8], parameters);
    // Register 80 of the type's EEPROM block, byte 160, still holds the old name, so nothing
    // reached EEPROM.
    const std::uint8_t* page = controller.eeprom_block(reg::analog_sensor_type(8).segment - 0x20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page) + 2 * 80), name)
        << "the EEPROM keeps the old type";
}

// What the dashboard needs of the main window.
struct QuietHost : DashboardHost {
    // Fixed answers for the dashboard: polling not paused, node 1, group 0, ambient sensor index
    // 7; the other actions do nothing.
    bool pause_polling() const override { return false; }
    std::uint8_t active_node() const override { return 1; }
    int digital_group() const override { return 0; }
    int ambient_sensor() const override { return 7; }
    void disconnect_port() override {}
    void flush_push_log() override {}
    void rescan_nodes() override {}
    void show_fields() override {}
};

// The A8 line of the dashboard after a poll, as a number.
double dashboard_a8(Link& link) {
    // A fresh dashboard polls once; stod reads the number after "A8 " and ignores any text after
    // it.
    QuietHost host;
    Dashboard dashboard(link, host);
    dashboard.poll();
    const std::string& line = dashboard.values().analog[7];
    EXPECT_EQ(line.substr(0, 3), "A8 ") << line;
    return std::stod(line.substr(3));
}

// The whole path of a new sensor: table, store, assign, calibrate, read.
TEST(SensorEndToEnd, NewNtcAssignedCalibratedAndFollowed) {
    TempFolder folder;
    test::SimController sim{quiet_controller()};
    AnalogDatabaseActions dialog{sim.link, sim.ui, [] { return std::string(); }};
    AnalogSensorActions page{sim.link, sim.ui};
    // 500 ms of simulated time lets A8 settle before its reading under the factory type is kept.
    sim.bus.advance_ms(500);
    const float factory_reading = live_temperature(sim, 7);  // A8, its factory NTC type

    ASSERT_TRUE(dialog.load());
    dialog.values.type = 16;
    ASSERT_TRUE(dialog.select_type());
    dialog.values.name = "Air NTC";
    dialog.values.method = AnalogDatabaseValues::kMethodNtcView;
    // Type index 16 becomes an NTC built from B = 3435 and R25 = 10000 ohm, then it is stored.
    dialog.values.b_value = 3435;
    dialog.values.r25 = 10000;
    dialog.cal_r_from_beta();
    ASSERT_TRUE(dialog.save_model());

    ASSERT_TRUE(page.load());
    // A page loaded after the store lists the new name at index 16, shown as "Type:17".
    EXPECT_EQ(page.values.type_items[16], "Type:17 : Air NTC");
    page.values.input = 7;
    page.select_input();
    page.values.sensor_type = 16;
    page.select_type();
    sim.bus.advance_ms(200);
    // Switching A8 to the new type leaves its reading within 0.05 degrees, so both types give the
    // same curve.
    EXPECT_NEAR(live_temperature(sim, 7), factory_reading, 0.05) << "the same curve";

    page.values.real_temperature = factory_reading - 2.0;
    ASSERT_TRUE(page.calibrate());
    sim.bus.advance_ms(200);
    EXPECT_NEAR(live_temperature(sim, 7), factory_reading - 2.0, 0.05);
    // The calibrated reading shows up both in the live register and in the dashboard's A8 line.
    EXPECT_NEAR(dashboard_a8(sim.link), factory_reading - 2.0, 0.05) << "the dashboard follows";
    EXPECT_EQ(sim.controller.reg(reg::kSegAnalogInputs, 14 * 7 + in::kType), 16);
    // Both are in the EEPROM: a power cycle keeps the type and the calibration.
    sim.controller.power_cycle();
    // After the power cycle and 1000 ms, the type and the ratio come back from EEPROM; the
    // tolerance widens to 0.1 degrees.
    sim.bus.advance_ms(1000);
    EXPECT_EQ(sim.controller.reg(reg::kSegAnalogInputs, 14 * 7 + in::kType), 16);
    EXPECT_NEAR(live_temperature(sim, 7), factory_reading - 2.0, 0.1);
}

}  // namespace
}  // namespace kqr
