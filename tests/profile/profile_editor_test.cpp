// The profile editor's operations and the profile transfer against the simulated controller.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include "sim_fixture.h"
#include "test_folder.h"
#include "utility/pages/operation/profile_editor_dialog.h"

namespace kqr {
namespace {

// Shared by tests in which the controller stays silent.
constexpr const char* kNoResponse =
    "Device no response, please make sure NODE ID is correct and serial port is connected";

struct ProfileEditorTest : testing::Test {
    test::SimController sim;
    test::TestFolder folder;
    // folder is declared before editor, so the folder callback never runs before the folder
    // exists.
    ProfileEditorActions editor{sim.link, sim.ui, [this] { return folder.path(); }};

    // Reads the register image directly from the simulator, not through the link, so checks add no
    // requests to the port log.
    TemperatureProfile controller_profile(int p) {
        TemperatureProfile::Registers r{};
        for (int i = 0; i < reg::kProfileRegisters; ++i)
            r[i] = sim.controller.reg(reg::kSegProfile + p, i);
        return TemperatureProfile::from_registers(r);
    }
    TemperatureProfile eeprom_profile(int p) {
        TemperatureProfile::Registers r{};
        std::memcpy(r.data(), sim.controller.eeprom_block(p), sizeof r);
        return TemperatureProfile::from_registers(r);
    }
};

TEST(RowConversions, TypedValuesAndTheirRawUnits) {
    // 12.33 is kept as typed; ramps round to 0.001, durations truncate to 0.5 s.
    EXPECT_EQ(row_to_step({12.33, -12.345, 0.0015, 10.7}), (ProfileStep{1233, -1234, 2, 21}));
    EXPECT_EQ(row_to_step({0.29, 327.67, 65.534, 32767.5}), (ProfileStep{29, 32767, 65534, 65535}));
    const StepRow back = step_to_row({1233, -1234, 2, 21});
    EXPECT_DOUBLE_EQ(back.tm0, 12.33);
    EXPECT_DOUBLE_EQ(back.duration, 10.5);
    // Every seventh raw value across the int16 range must survive display and parse unchanged.
    for (int raw = -32768; raw <= 32767; raw += 7) {
        const ProfileStep step{static_cast<std::int16_t>(raw), 0, 0, 0};
        ASSERT_EQ(row_to_step(step_to_row(step)).tm0, raw) << "shown and taken back unchanged";
    }
}

TEST_F(ProfileEditorTest, LoadShowsTheProfileAndEnablesSave) {
    TemperatureProfile p;
    p.set_name("loaded");
    p.repeat_start = 3;
    p.repeat_end = 4;
    p.repeat_count = 9;
    p.heater_cover = 45;
    p.steps[1] = {-550, 1000, 1500, 41};
    p.steps[10] = {2000, 2100, 5, 0};
    // The profile is stored through the link first, so load reads it as it would from a real
    // device.
    ASSERT_TRUE(store_profile(sim.link, 5, p).written);
    editor.values.profile = 5;
    editor.load();
    EXPECT_TRUE(editor.values.save_enabled);
    EXPECT_TRUE(editor.values.generate_enabled);
    // Entries number profiles from 1, so index 5 reads Profile 6. Raw -550 shows as -5.5, ramp
    // 1500 as 1.5, and duration 41 as 20.5 s.
    EXPECT_EQ(editor.values.entries[5], "Profile  6 :loaded");
    EXPECT_EQ(editor.values.name, "loaded");
    EXPECT_EQ(editor.values.repeat_start, 3);
    EXPECT_EQ(editor.values.repeat_end, 4);
    EXPECT_EQ(editor.values.repeat_count, 9);
    EXPECT_EQ(editor.values.heater_cover, 45);
    EXPECT_DOUBLE_EQ(editor.values.rows[1].tm0, -5.5);
    EXPECT_DOUBLE_EQ(editor.values.rows[1].ramp, 1.5);
    EXPECT_DOUBLE_EQ(editor.values.rows[1].duration, 20.5);
    EXPECT_TRUE(sim.ui.messages.empty());
}

// Page 1 shows steps 9 to 17, so rows[2] there is step 11 and rows[0] is step 9. Changing page
// writes the rows into images first: 7.5 s becomes 15 half-seconds, and 12.33 becomes 1233 in step
// 2.
TEST_F(ProfileEditorTest, PageChangeKeepsEdits) {
    editor.load();
    editor.values.rows[2].tm0 = 12.33;
    editor.values.step_page = 1;
    editor.change_page();
    EXPECT_EQ(editor.shown_page(), 1);
    EXPECT_DOUBLE_EQ(editor.values.rows[2].tm0, step_to_row(editor.images[0].steps[11]).tm0);
    editor.values.rows[0].duration = 7.5;  // step 9
    editor.values.step_page = 0;
    editor.change_page();
    EXPECT_DOUBLE_EQ(editor.values.rows[2].tm0, 12.33);
    EXPECT_EQ(editor.images[0].steps[9].duration, 15);
    EXPECT_EQ(editor.images[0].steps[2].tm0, 1233);
    editor.values.step_page = 1;
    editor.change_page();
    EXPECT_DOUBLE_EQ(editor.values.rows[0].duration, 7.5);
}

// rows[1] traces to {4550, 4550, 500, 40}. The last command-segment write must be the single word
// 0xBB23, and the EEPROM block must equal the registers.
TEST_F(ProfileEditorTest, SaveStoresInControllerAndEepromAndReadsBack) {
    editor.values.profile = 3;
    editor.load();
    editor.values.name = "Stored";
    editor.values.repeat_count = 2;
    editor.values.repeat_start = 0;
    editor.values.repeat_end = 1;
    editor.values.rows[0] = {30, 31, 2, 10};
    editor.values.rows[1] = {45.5, 45.5, 0.5, 20};
    editor.values.rows[2] = {25, 25, 1, 0};
    editor.save();
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Current profile is stored to EEPROM."});
    EXPECT_EQ(sim.ui.messages[0].caption, "info");
    const TemperatureProfile stored = controller_profile(3);
    EXPECT_EQ(stored.name_text(), "Stored");
    EXPECT_EQ(stored.steps[1], (ProfileStep{4550, 4550, 500, 40}));
    EXPECT_EQ(stored.repeat_count, 2);
    EXPECT_EQ(eeprom_profile(3), stored) << "saved into the profile's EEPROM page";
    EXPECT_EQ(sim.port.writes_to(reg::kSegmentCommand).back(), std::vector<std::uint16_t>{0xBB23});

    // Another editor (the dialog of another run) reads it back.
    ProfileEditorActions other{sim.link, sim.ui, [] { return std::string(); }};
    other.values.profile = 3;
    other.load();
    EXPECT_EQ(other.images[3], stored);
    EXPECT_EQ(other.values.entries[3], "Profile  4 :Stored");
    EXPECT_DOUBLE_EQ(other.values.rows[1].tm0, 45.5);
}

// The failed load keeps the earlier list entries and turns save off. The failed save sends no
// command-segment write but leaves the edit in images[0].
TEST_F(ProfileEditorTest, ASilentControllerIsReportedAndNothingHalfDone) {
    editor.load();
    editor.values.entries[0] = "kept";
    sim.controller.faults().silence = true;
    sim.port.requests.clear();
    editor.load();
    EXPECT_EQ(sim.ui.message_texts().back(), kNoResponse);
    EXPECT_FALSE(editor.values.save_enabled);
    EXPECT_EQ(editor.values.entries[0], "kept");

    editor.values.name = "lost?";
    editor.save();
    EXPECT_EQ(sim.ui.message_texts().back(), "Device no response, Can't save to MCU.");
    EXPECT_TRUE(sim.port.writes_to(reg::kSegmentCommand).empty()) << "no EEPROM command";
    EXPECT_EQ(editor.images[0].name_text(), "lost?") << "the edit stays in the dialog";
}

// The good file holds the name, a line of three numbers (the third is the repeat count, 5), 40,
// then one line per step with a 1-based index. Step 1 traces to {3550, 3600, 1500, 21}. A
// successful load stores to the controller and EEPROM and shows no message.
TEST_F(ProfileEditorTest, FileLoadStoresTheProfileAndABadFileChangesNothing) {
    const std::string good = folder.path() + "good.TP";
    std::ofstream(good, std::ios::binary) << "From file\r\n1,2,5\r\n40\r\n"
                                             "1,35.5,36,1.5,10.7\r\n2,50,50,2,30\r\n"
                                             "3,40,40,30,0\r\n";
    editor.values.profile = 7;
    editor.load();
    sim.ui.choices = {good};
    editor.load_file();
    const TemperatureProfile stored = controller_profile(7);
    EXPECT_EQ(stored.name_text(), "From file");
    EXPECT_EQ(stored.steps[0], (ProfileStep{3550, 3600, 1500, 21}));
    EXPECT_EQ(stored.steps[2].duration, 0);
    EXPECT_EQ(stored.repeat_count, 5);
    EXPECT_EQ(eeprom_profile(7), stored);
    EXPECT_EQ(editor.values.name, "From file");
    EXPECT_TRUE(sim.ui.messages.empty()) << "no success message";

    // The refused file is rejected before any frame is sent, so profile 7 on the controller is
    // unchanged.
    const std::string bad = folder.path() + "bad.TP";
    std::ofstream(bad, std::ios::binary) << "Half\r\n1,2,5\r\n40\r\n1,35.5,36,1.5,10.7\r\n";
    sim.port.requests.clear();
    sim.ui.choices = {bad};
    editor.load_file();
    EXPECT_NE(sim.ui.message_texts().back().find("is not a valid profile file"), std::string::npos);
    EXPECT_TRUE(sim.port.requests.empty()) << "nothing stored";
    EXPECT_EQ(controller_profile(7), stored);

    sim.controller.faults().silence = true;
    sim.ui.choices = {good};
    editor.load_file();
    EXPECT_EQ(sim.ui.message_texts().back(), "Device no response, Can't save to MCU.");
}

// Save stores to the controller before writing the file. The slash in the name becomes an
// underscore in the file name, the heater value 40.7 is written as 40, and numbers are written
// with six decimals.
TEST_F(ProfileEditorTest, FileSaveStoresFirstThenWritesTheFile) {
    editor.values.profile = 1;
    editor.load();
    editor.values.name = "to/file";
    editor.values.rows[0] = {40, 40, 30, 10};
    editor.values.rows[1] = {55.5, 55.5, 2, 0};
    editor.values.repeat_start = 1;
    editor.values.repeat_end = 1;
    editor.values.repeat_count = 3;
    editor.values.heater_cover = 40.7;  // kept as a whole number
    editor.save_file();
    EXPECT_EQ(controller_profile(1).name_text(), "to/file");
    const std::string path = folder.path() + "Profile_to_file.TP";
    EXPECT_EQ(sim.ui.message_texts().back(), "Profile:to/file is saved as " + path + ".");
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(text,
              "to/file\r\n1,1,3\r\n40\r\n1,40.000000,40.000000,30.000000,10.000000\r\n"
              "2,55.500000,55.500000,2.000000,0.000000\r\n");

    // A silent controller: the file is still written.
    sim.controller.faults().silence = true;
    editor.values.name = "offline";
    editor.save_file();
    EXPECT_TRUE(std::filesystem::exists(folder.path() + "Profile_offline.TP"));
}

// The negative ramp is stored and shown as 5. Step 1 traces to 40.00, ramp 5.000 and 84
// half-seconds (42 s). The other two modes are checked against generate_test_profile over the
// profile stored before them.
TEST_F(ProfileEditorTest, GenerateStoresEachModeAndShowsTheEstimate) {
    editor.values.profile = 2;
    editor.load();
    editor.values.name = "Gen";
    editor.values.generator.ramp_down = -5;
    editor.generate();
    EXPECT_EQ(editor.values.generator.ramp_down, 5) << "the corrected input is shown";
    EXPECT_EQ(editor.values.estimate, "Total:2 hour 24 min 5 sec");
    EXPECT_EQ(sim.ui.message_texts().back(),
              "Created a temperature profile No:3 --> Gen  and Store into EEPROM");
    EXPECT_EQ(sim.ui.messages.back().caption, "Info");
    TemperatureProfile stored = controller_profile(2);
    EXPECT_EQ(stored.steps[1], (ProfileStep{4000, 4000, 5000, 84}));
    EXPECT_EQ(stored.steps[2], (ProfileStep{10000, 10000, 4500, 87}));
    EXPECT_EQ(eeprom_profile(2), stored);
    EXPECT_EQ(editor.values.entries[2], "Profile  3 :Gen");

    for (GeneratorMode mode : {GeneratorMode::RampSweep, GeneratorMode::SixLevels}) {
        editor.values.generator_mode = mode;
        editor.generate();
        const auto expected = generate_test_profile(mode, editor.values.generator, stored);
        EXPECT_EQ(controller_profile(2).steps, expected.profile.steps);
        EXPECT_EQ(controller_profile(2).repeat_end, expected.profile.repeat_end);
    }

    // A step longer than the duration register can hold is refused.
    sim.port.requests.clear();
    editor.values.generator_mode = GeneratorMode::FixedRamp;
    editor.values.generator.t1 = -50;
    editor.values.generator.t2 = 150;
    editor.values.generator.ramp_down = 0.001;
    editor.generate();
    EXPECT_NE(sim.ui.message_texts().back().find("Step 1 would last longer"), std::string::npos);
    EXPECT_TRUE(sim.port.requests.empty());
}

// Each transfer call returns false at the first unanswered read and leaves the caller's profile
// untouched.
TEST_F(ProfileEditorTest, TransferFailsAtTheFirstSilentRead) {
    ProfileSet names{};
    names[0].set_name("before");
    sim.controller.faults().silence = true;
    EXPECT_FALSE(read_profile_names(sim.link, names));
    EXPECT_EQ(names[0].name_text(), "before");
    TemperatureProfile p;
    p.set_name("x");
    EXPECT_FALSE(read_profile(sim.link, 0, p));
    EXPECT_EQ(p.name_text(), "x");
    const StoreResult result = store_profile(sim.link, 0, p);
    EXPECT_FALSE(result.written);
    EXPECT_FALSE(result.saved);
}

// The dialog itself: what its controls do with what the user typed.
struct ProfileEditorDialogTest : ProfileEditorTest {
    ProfileEditorDialog dialog{editor, sim.ui};

    // Throws with the name so a renamed control fails clearly instead of crashing on null.
    template <typename Control>
    Control& control(const char* name) {
        auto* found = dialog.findChild<Control*>(name);
        if (found == nullptr) throw std::runtime_error(std::string("no control ") + name);
        return *found;
    }
    // activated is emitted by hand because setCurrentIndex alone does not send it.
    void choose_profile(int index) {
        auto& list = control<QComboBox>("profile");
        list.setCurrentIndex(index);
        emit list.activated(index);
    }
};

TEST_F(ProfileEditorDialogTest, ARefusedFieldKeepsTheListOnTheProfileShown) {
    TemperatureProfile third;
    third.set_name("third");
    third.steps[1] = {2500, 2500, 1000, 20};
    ASSERT_TRUE(store_profile(sim.link, 2, third).written);
    // Reloaded from the controller so later comparisons use the stored form, not the one built
    // here.
    third = controller_profile(2);
    dialog.open_profile();
    control<QLineEdit>("name").setText("first");
    control<QLineEdit>("tm0_1").setText("warm");

    // The refused step field must keep the list on profile 0, because the header and rows still
    // belong to it.
    choose_profile(2);
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Enter a number between -327.68 and 327.67."});
    EXPECT_EQ(control<QComboBox>("profile").currentIndex(), 0)
        << "the list names the profile the header and rows belong to";
    EXPECT_EQ(control<QLineEdit>("name").text(), "first");

    // The user corrects the field and saves: the profile on display is stored,
    // the one picked while the field was refused is untouched.
    control<QLineEdit>("tm0_1").setText("33");
    control<QPushButton>("save").click();
    EXPECT_EQ(controller_profile(0).name_text(), "first");
    EXPECT_EQ(controller_profile(0).steps[1].tm0, 3300);
    EXPECT_EQ(controller_profile(2), third);
    EXPECT_EQ(eeprom_profile(2), third);

    // With every field accepted the pick loads the profile.
    choose_profile(2);
    EXPECT_EQ(control<QLineEdit>("name").text(), "third");
    EXPECT_EQ(control<QLineEdit>("tm0_1").text(), "25");
}

TEST_F(ProfileEditorDialogTest, EnterInAFieldPressesNoButtonAndKeepsTheEdit) {
    dialog.open_profile();
    dialog.show();
    QLineEdit& field = control<QLineEdit>("tm0_2");
    field.setText("12.5");
    field.setFocus();
    sim.port.requests.clear();
    // Both Return and Enter are sent. In a QDialog, Enter presses the default push button, so the
    // test checks that no request went out, the dialog stays open, and no button is default.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&field, &press);
    }
    EXPECT_TRUE(sim.port.requests.empty()) << "nothing was loaded or stored";
    EXPECT_EQ(field.text(), "12.5");
    EXPECT_TRUE(dialog.isVisible());
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        EXPECT_FALSE(button->isDefault()) << button->text().toStdString();

    // Saving afterwards stores the kept 12.5 as 1250 in step 2.
    control<QPushButton>("save").click();
    EXPECT_EQ(controller_profile(0).steps[2].tm0, 1250) << "the edit was kept for the save";
}

}  // namespace
}  // namespace kqr
