// The Operation page and the profile editor as widgets: field checks, what the
// controls send, and screenshots for a person to look at.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "sim_fixture.h"
#include "test_folder.h"
#include "tests/shared/test_shell.h"
#include "utility/app/ui_services.h"
#include "utility/pages/operation/operation_page.h"

namespace kqr {
namespace {

using test::TestShell;

// A control by its object name.
template <typename T>
T& named(QWidget& parent, const char* name) {
    // findChild searches all descendants by object name; throwing with the name makes a renamed
    // control fail the test with that name instead of dereferencing null.
    T* found = parent.findChild<T*>(name);
    if (found == nullptr) throw std::runtime_error(std::string("no control ") + name);
    return *found;
}

// Returns the first child of type T whose text() equals the caption exactly, or null. Callers
// dereference the result, so captions must match character for character, trailing comma included.
template <typename T>
T* control(QWidget& parent, const QString& caption) {
    for (T* c : parent.findChildren<T*>())
        if (c->text() == caption) return c;
    return nullptr;
}

// adjustSize first so the grab covers the widget's size hint. A failed save fails the test and
// prints the path; ASSERT inside this void helper returns only from the helper.
void save_screenshot(QWidget& widget, const char* name) {
    widget.adjustSize();
    const QString path = QString(SCREENSHOT_FOLDER) + "/" + name;
    ASSERT_TRUE(widget.grab().save(path)) << path.toStdString();
}

// Members are built in declaration order: the simulator, then the shell that refers to it, then
// the page on the shell. Each test therefore starts with a fresh controller, request log and
// scripted user.
struct OperationWidgetTest : testing::Test {
    test::SimController sim;
    TestShell shell{sim};
    OperationPage page{shell};
};

// The refused click must produce exactly one message and no frame. The valid click afterwards
// proves the same button still works once the field holds a number, with the target on index 3.
TEST_F(OperationWidgetTest, ANonNumberIsRefusedAndNothingIsSent) {
    page.temperature_field().setText("hot");
    // Frames sent while the page was built are dropped, so the emptiness check sees only what the
    // click sent.
    sim.port.requests.clear();
    named<QPushButton>(page, "apply").click();
    EXPECT_EQ(sim.ui.message_texts(), std::vector<std::string>{"Enter a number."});
    EXPECT_TRUE(sim.port.requests.empty());
    EXPECT_EQ(page.temperature_field().text(), "hot") << "the text stays for correction";

    page.temperature_field().setText("31.5");
    page.target_combo().setCurrentIndex(3);
    named<QPushButton>(page, "apply").click();
    EXPECT_EQ(sim.ui.message_texts().back(), "New settings have been sent to the controller.");
    EXPECT_EQ(page.channel_status_field(3).text().toStdString(), "Voltage setpoint:    0.000V");
}

// load fills a status line for every channel, so none may stay empty. The fixed 1200x700 size
// keeps successive screenshots comparable.
TEST_F(OperationWidgetTest, CheckCurrentStatusFillsTheStatusLinesAndScreenshot) {
    page.load();
    for (int c = 0; c < reg::kChannels; ++c)
        EXPECT_FALSE(page.channel_status_field(c).text().isEmpty()) << c;
    page.actions().read_profile_status();
    page.profile_editor();  // owned by the page for the whole run
    page.resize(1200, 700);
    save_screenshot(page, "operation_page.png");
}

TEST_F(OperationWidgetTest, ProfileEditorPagesAndScreenshot) {
    // The dialog is a view over the page's editor actions and reports through the same scripted
    // user.
    ProfileEditorDialog editor(page.profile_editor(), sim.ui);
    editor.open_profile();
    EXPECT_TRUE(editor.save_button().isEnabled());
    EXPECT_EQ(editor.row_label(0).text(), "Step  0-->");
    editor.row_field(2, 0).setText("12.33");
    // setCurrentIndex alone does not emit activated, which Qt sends only for a user's choice, so
    // the test emits it to run the page change. Page 2 starts at step 18, so each page shows 9
    // steps (2 x 9 = 18).
    editor.page_combo().setCurrentIndex(2);
    emit editor.page_combo().activated(2);
    EXPECT_EQ(editor.row_label(0).text(), "Step 18-->");
    editor.page_combo().setCurrentIndex(0);
    emit editor.page_combo().activated(0);
    EXPECT_EQ(editor.row_field(2, 0).text(), "12.33") << "the edit survived the page change";

    // Column 3 is checked against 0 to 32767.5. The refusal must leave the combo on page 0 even
    // though activated(1) was sent.
    editor.row_field(1, 3).setText("ten");
    emit editor.page_combo().activated(1);
    EXPECT_EQ(sim.ui.message_texts().back(), "Enter a number between 0 and 32767.5.");
    EXPECT_EQ(editor.page_combo().currentIndex(), 0) << "a refused field keeps the page";
    editor.row_field(1, 3).setText("10");

    // The message numbers the profile from 1, so index 0 reads No:1. The estimate is the same
    // total that the actions test expects for the default generator settings.
    editor.name_field().setText("Sweep test");
    named<QPushButton>(editor, "generate").click();
    EXPECT_EQ(sim.ui.message_texts().back(),
              "Created a temperature profile No:1 --> Sweep test  and Store into EEPROM");
    EXPECT_EQ(editor.estimate_label().text(), "Total:2 hour 24 min 5 sec");
    save_screenshot(editor, "profile_editor.png");
}

TEST_F(OperationWidgetTest, APersonsSessionThroughTheControls) {
    namespace ch = reg::channel;
    // Each channel's mode word sits at the same offset in its own segment, kSegChannel plus the
    // channel index.
    auto mode_of = [this](int c) { return sim.controller.reg(reg::kSegChannel + c, ch::kMode); };
    // Every mode on CH 1.
    const std::pair<const char*, std::uint16_t> modes[] = {{"Constant Voltage", 0x55A1},
                                                           {"Constant Temperature,", 0x55B2},
                                                           {"Temperature Profile", 0x55C3},
                                                           {"Constant current", 0x55D4},
                                                           {"Follow Temperature", 0x5600}};
    // CH 1 is the target when the page starts. Each caption is checked, applied, and its mode word
    // read back from the simulated controller.
    for (const auto& [caption, code] : modes) {
        control<QRadioButton>(page, caption)->setChecked(true);
        named<QPushButton>(page, "apply").click();
        EXPECT_EQ(mode_of(0), code) << caption;
    }
    // Every channel at once.
    page.target_combo().setCurrentIndex(OperationValues::kTargetAll);
    named<QRadioButton>(page, "mode_temperature").setChecked(true);
    named<QPushButton>(page, "apply").click();
    for (int c = 0; c < reg::kChannels; ++c) EXPECT_EQ(mode_of(c), 0x55B2) << c;

    // A generated profile, run on CH 1 and CH 2.
    ProfileEditorActions& editor = page.profile_editor();
    // Generate stores a profile on the controller before either channel is switched to profile
    // mode.
    editor.load();
    editor.values.name = "Session";
    editor.generate();
    for (int c = 0; c < 2; ++c) {
        page.target_combo().setCurrentIndex(c);
        named<QRadioButton>(page, "mode_profile").setChecked(true);
        named<QPushButton>(page, "apply").click();
        EXPECT_EQ(mode_of(c), 0x55C3);
    }
    // After start, 3000 ms of simulated bus time lets the controller report a running profile.
    // Opening the popup refills the list. Items 0 and 1 are not profiles (count is 2 plus
    // kProfiles), so item 2 is profile 1, and a running profile shows no dashes.
    named<QPushButton>(page, "profile_start").click();
    EXPECT_EQ(sim.ui.message_texts().back(), "start profile 1,");
    sim.bus.advance_ms(3000);
    page.profile_status_list().showPopup();
    page.profile_status_list().hidePopup();
    EXPECT_EQ(page.profile_status_list().itemText(2).left(6), "01    ");
    EXPECT_FALSE(page.profile_status_list().itemText(2).contains("-----"));
    named<QPushButton>(page, "profile_stop").click();
    EXPECT_EQ(sim.ui.message_texts().back(), "STOP profile 1,");

    // Push data into a CSV, then open it.
    test::TestFolder folder;
    page.log_folder_field().setText(QString::fromStdString(folder.path()));
    named<QCheckBox>(page, "push_item_0").setChecked(true);
    named<QPushButton>(page, "push_start").click();
    for (int t = 0; t < 5000; t += 20) {
        sim.clock.sleep_ms(20);
        sim.link.pump_receive();
    }
    named<QPushButton>(page, "push_stop").click();
    EXPECT_EQ(named<QLabel>(page, "log_lines").text(), QString("Logs %1").arg(sim.port.push_lines));
    EXPECT_GT(sim.port.push_lines, 5);
    EXPECT_EQ(named<QLabel>(page, "log_control_word").text(), "Log control:0001");
    // rfind with position 0 is a prefix test: the opened file must be a PUSH_data_ file directly
    // in the chosen folder. folder.path() evidently ends with a separator, since names are
    // appended to it directly.
    named<QPushButton>(page, "open_log").click();
    ASSERT_EQ(sim.ui.opened.size(), 1u);
    EXPECT_EQ(sim.ui.opened[0].viewer, Viewer::Spreadsheet);
    EXPECT_EQ(sim.ui.opened[0].path.rfind(folder.path() + "PUSH_data_", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(sim.ui.opened[0].path));
}

TEST_F(OperationWidgetTest, AfterConnectTheFieldsShowWhatCh1RunsAndApplyKeepsIt) {
    // Another client has CH 1 holding 40 C at 0.5 C/s: 40.0 = 4220 0000 hex,
    // 0.5 = 3F00 0000 hex, low word first; mode 55B2 hex at 40:2D.
    const std::uint16_t forty[] = {0x0000, 0x4220}, half[] = {0x0000, 0x3F00};
    // These writes go through the link to node 1 as another client would, so load has to read the
    // values back from the controller.
    sim.link.modbus_write_multiple_reg(1, 0x40, 0x28, 2, forty);
    sim.link.modbus_write_multiple_reg(1, 0x40, 0x2A, 2, half);
    sim.link.modbus_write_single_reg(1, 0x40, 0x2D, 0x55B2);
    page.load();  // what Connect runs
    EXPECT_EQ(page.target_combo().currentText(), "CH 1");
    EXPECT_TRUE(named<QRadioButton>(page, "mode_temperature").isChecked());
    EXPECT_EQ(page.temperature_field().text(), "40");
    EXPECT_EQ(named<QLineEdit>(page, "ramp_limit").text(), "0.5");
    EXPECT_EQ(named<QLineEdit>(page, "auto_off").text(), "0");

    // Applying unchanged fields must rewrite the same float words, low word first, and the same
    // mode. It must send nothing to 40:26, the voltage set point, which temperature mode leaves
    // alone.
    sim.port.requests.clear();
    named<QPushButton>(page, "apply").click();
    EXPECT_EQ(sim.controller.reg(0x40, 0x2D), 0x55B2);
    EXPECT_EQ(sim.controller.reg(0x40, 0x28), 0x0000);
    EXPECT_EQ(sim.controller.reg(0x40, 0x29), 0x4220);
    EXPECT_EQ(sim.controller.reg(0x40, 0x2A), 0x0000);
    EXPECT_EQ(sim.controller.reg(0x40, 0x2B), 0x3F00);
    EXPECT_TRUE(sim.port.writes_to(0x40, 0x26).empty()) << "no voltage set point sent";
    EXPECT_EQ(page.channel_status_field(0).text(),
              "Temperature setpoint: 40.0000C  Ramping:0.5000C/S");
    page.resize(1200, 700);
    save_screenshot(page, "operation_page_ch1_running.png");
}

TEST_F(OperationWidgetTest, TheTargetListShowsTheChosenChannelAndStaysWhileAFieldIsRefused) {
    const std::uint16_t amps[] = {0x0000, 0x3F40};  // 0.75 A at 42:2E
    sim.link.modbus_write_multiple_reg(1, 0x42, 0x2E, 2, amps);
    sim.link.modbus_write_single_reg(1, 0x42, 0x2D, 0x55D4);
    page.load();
    QComboBox& target = page.target_combo();
    // Picking CH 3 through activated makes the page read that channel. The mode radio and current
    // field then follow the 0x55D4 mode and 0.75 written above.
    target.setCurrentIndex(2);
    emit target.activated(2);
    EXPECT_TRUE(named<QRadioButton>(page, "mode_current").isChecked());
    EXPECT_EQ(named<QLineEdit>(page, "current").text(), "0.75");

    // A refused field: CH 1 is not shown with CH 3's values, nor the reverse.
    named<QLineEdit>(page, "current").setText("lots");
    target.setCurrentIndex(0);
    emit target.activated(0);
    EXPECT_EQ(sim.ui.message_texts().back(), "Enter a number.");
    EXPECT_EQ(target.currentText(), "CH 3");
    EXPECT_EQ(named<QLineEdit>(page, "current").text(), "lots") << "kept for correction";
}

TEST_F(OperationWidgetTest, TheProfileStatusListTakesTheFieldsBeforeItIsFilled) {
    // One second of bus time lets the controller have status to report before the list is first
    // opened.
    sim.bus.advance_ms(1000);
    auto& temperature = named<QLineEdit>(page, "temperature");
    auto& list = named<QComboBox>(page, "profile_status");
    temperature.setText("55.5");
    // Opening the list fills it without reloading the fields; a typed value must survive. It then
    // holds two non-profile items plus one per profile.
    list.showPopup();
    list.hidePopup();
    EXPECT_EQ(temperature.text(), "55.5") << "a typed value survives the list";
    EXPECT_EQ(list.count(), 2 + reg::kProfiles);
    named<QRadioButton>(page, "mode_temperature").setChecked(true);
    named<QPushButton>(page, "apply").click();
    // The set point is compared as raw register words, so float_words(55.5f) must use the same
    // word order as the page.
    const auto set_point =
        sim.port.writes_to(reg::channel_register(0, reg::channel::kTemperatureSetPoint));
    ASSERT_FALSE(set_point.empty());
    EXPECT_EQ(set_point.back(), test::float_words(55.5f));

    // A refused field: one message, nothing read, the list stays shut.
    temperature.setText("hot");
    sim.port.requests.clear();
    sim.ui.messages.clear();
    list.showPopup();
    EXPECT_EQ(sim.ui.message_texts(), std::vector<std::string>{"Enter a number."});
    EXPECT_TRUE(sim.port.requests.empty());
    EXPECT_FALSE(list.view()->isVisible());
    EXPECT_EQ(temperature.text(), "hot");
}

// Sets environment variables for one test and restores them afterwards.
class Environment {
  public:
    // Only the first set of a name saves the old value, so the destructor restores what existed
    // before the test even when a name is set twice.
    void set(const char* name, const std::string& value) {
        if (!saved_.count(name)) saved_[name] = qgetenv(name);
        qputenv(name, QByteArray::fromStdString(value));
    }
    // A null saved value is taken to mean the variable was unset, so it is removed again rather
    // than set to empty.
    ~Environment() {
        for (const auto& [name, value] : saved_)
            value.isNull() ? qunsetenv(name.c_str()) : qputenv(name.c_str(), value);
    }

  private:
    std::map<std::string, QByteArray> saved_;
};

void write_file(const std::string& path, const std::string& text) {
    // Parent directories are created first. The temporary ofstream flushes and closes at the end
    // of the statement, so the file is complete before the next line.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

TEST(OpenLog, NotepadAndExcelStartTheDesktopsTextEditorAndSpreadsheet) {
    // A desktop with its own editor for text and spreadsheet for CSV.
    test::TestFolder desktop;
    Environment env;
    env.set("XDG_CONFIG_HOME", desktop.path() + "config");
    env.set("XDG_CONFIG_DIRS", desktop.path() + "none");
    env.set("XDG_DATA_HOME", desktop.path() + "data");
    env.set("XDG_DATA_DIRS", desktop.path() + "none");
    env.set("XDG_CURRENT_DESKTOP", "Lab");
    write_file(desktop.path() + "config/lab-mimeapps.list",
               "[Default Applications]\ntext/plain=missing.desktop;editor.desktop;\n");
    write_file(desktop.path() + "config/mimeapps.list",
               "[Default Applications]\ntext/plain=other.desktop\n");
    write_file(desktop.path() + "data/applications/mimeinfo.cache",
               "[MIME Cache]\ntext/csv=sheet.desktop;\n");
    write_file(desktop.path() + "data/applications/editor.desktop",
               "[Desktop Entry]\nName=Editor\nExec=lab-edit --new-window %F\n");
    write_file(desktop.path() + "data/applications/other.desktop",
               "[Desktop Entry]\nExec=other-edit %f\n");
    write_file(desktop.path() + "data/applications/sheet.desktop",
               "[Desktop Entry]\nExec=\"/opt/Lab Sheet/calc\" --calc %U\n");

    struct Started {
        std::string program;
        std::vector<std::string> arguments;
    };
    std::vector<Started> started;
    std::vector<std::string> defaults;
    QtUiServices ui;
    // The first callback records programs started with arguments; the second records paths handed
    // to the default opener. Both report success. ui is declared after the vectors they capture,
    // so it is destroyed first.
    ui.set_launcher({[&](const std::string& program, const std::vector<std::string>& arguments) {
                         started.push_back({program, arguments});
                         return true;
                     },
                     [&](const std::string& path) {
                         defaults.push_back(path);
                         return true;
                     }});

    test::SimController sim;
    TestShell shell{sim.link, ui};
    OperationPage page{shell};
    test::TestFolder logs;
    named<QLineEdit>(page, "log_folder").setText(QString::fromStdString(logs.path()));
    named<QLineEdit>(page, "log_name").setText("PUSH_data_x.CSV");
    const std::string file = logs.path() + "PUSH_data_x.CSV";

    // Notepad looks up text/plain and Excel looks up text/csv, both through the same open_log
    // button.
    named<QRadioButton>(page, "viewer_notepad").click();
    named<QPushButton>(page, "open_log").click();
    named<QRadioButton>(page, "viewer_excel").click();
    named<QPushButton>(page, "open_log").click();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].program, "lab-edit");
    EXPECT_EQ(started[0].arguments, (std::vector<std::string>{"--new-window", file}));
    EXPECT_EQ(started[1].program, "/opt/Lab Sheet/calc");
    EXPECT_EQ(started[1].arguments, (std::vector<std::string>{"--calc", file}));
    EXPECT_TRUE(defaults.empty());

    // No spreadsheet on this desktop: the default program for the file.
    std::filesystem::remove(desktop.path() + "data/applications/sheet.desktop");
    named<QPushButton>(page, "open_log").click();
    EXPECT_EQ(started.size(), 2u);
    EXPECT_EQ(defaults, std::vector<std::string>{file});
}

}  // namespace
}  // namespace kqr
