// The sensor pages and dialogs as widgets: field checks, what the controls
// send, the expert option, and screenshots for a person to look at.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include "sim_fixture.h"
#include "tests/shared/test_shell.h"
#include "utility/pages/sensors/analog_sensor_page.h"
#include "utility/pages/sensors/digital_sensor_page.h"

namespace kqr {
namespace {

using test::TestShell;

// Looks up a child control by object name and throws, naming the control, if none is found. Google
// Test reports the exception as a failure of the running test instead of a null dereference.
template <typename T>
T& find(QWidget& parent, const char* object_name) {
    T* widget = parent.findChild<T*>(object_name);
    if (widget == nullptr) throw std::runtime_error(std::string("no control ") + object_name);
    return *widget;
}

// The widgets are never shown, so adjustSize gives them their preferred size before grab. A failed
// save is a fatal failure, but it only returns from this helper.
void save_screenshot(QWidget& widget, const char* name) {
    widget.adjustSize();
    const QString path = QString(SCREENSHOT_FOLDER) + "/" + name;
    ASSERT_TRUE(widget.grab().save(path)) << path.toStdString();
}

// sim is declared before shell because the shell is built on it. The constructor lets the
// simulated bus run 300 ms before any page is made.
struct SensorWidgetTest : testing::Test {
    test::SimController sim;
    TestShell shell{sim};

    SensorWidgetTest() { sim.bus.advance_ms(300); }
};

TEST_F(SensorWidgetTest, AnalogPageLoadsChecksItsFieldsAndHidesExpertControls) {
    AnalogSensorPage page(shell);
    // Save stays disabled until load() has filled the page.
    EXPECT_FALSE(find<QPushButton>(page, "save").isEnabled()) << "until a load";
    page.load();
    EXPECT_TRUE(find<QPushButton>(page, "save").isEnabled());
    EXPECT_EQ(find<QComboBox>(page, "analog_port").itemText(6), "A7: Type: 2 : PT1000 IEC 60751");
    EXPECT_EQ(find<QComboBox>(page, "sensor_type").count(), 20);
    EXPECT_TRUE(find<QGroupBox>(page, "calibration").isHidden());
    EXPECT_TRUE(find<QComboBox>(page, "gain").isHidden());

    find<QCheckBox>(page, "expert").click();
    EXPECT_FALSE(find<QGroupBox>(page, "calibration").isHidden());
    EXPECT_FALSE(find<QComboBox>(page, "gain").isHidden());

    // 70 lies outside 0 to 65.535. The requests are cleared just before the click, so the check
    // proves that the refused click sent nothing.
    find<QLineEdit>(page, "cable_resistance").setText("70");
    sim.port.requests.clear();
    find<QPushButton>(page, "report").click();
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Enter a number between 0 and 65.535."});
    EXPECT_TRUE(sim.port.requests.empty());

    // 0.45 is sent as 450, a single write to the cable register named in milliohms.
    find<QLineEdit>(page, "cable_resistance").setText("0.45");
    find<QPushButton>(page, "report").click();
    EXPECT_EQ(sim.port.writes_to(reg::kSegAnalogInputs, reg::analog_input::kCableMilliohm),
              (std::vector<std::vector<std::uint16_t>>{{450}}));
    // Calculate fills wire_resistance from the page's fields, here giving 0.2968.
    find<QPushButton>(page, "calculate").click();
    EXPECT_EQ(find<QLabel>(page, "wire_resistance").text(), "0.2968");
    save_screenshot(page, "analog_sensor_page.png");
}

TEST_F(SensorWidgetTest, AnalogDatabaseDialogViews) {
    AnalogSensorPage page(shell);
    AnalogSensorDatabaseDialog dialog(page.database(), sim.ui);
    EXPECT_FALSE(find<QPushButton>(dialog, "save_model").isEnabled());
    dialog.load();
    EXPECT_TRUE(find<QPushButton>(dialog, "save_model").isEnabled());
    auto& types = find<QListWidget>(dialog, "types");
    // After load the list holds 18 types, with row 1, an RTD type, selected. Beta calibration is
    // disabled for it.
    EXPECT_EQ(types.count(), 18);
    EXPECT_EQ(types.currentRow(), 1);
    EXPECT_TRUE(find<QRadioButton>(dialog, "method_rtd").isChecked());
    EXPECT_FALSE(find<QPushButton>(dialog, "cal_r_beta").isEnabled());
    EXPECT_EQ(find<QLineEdit>(dialog, "rtd_a").text(), "3.908300e-03");
    save_screenshot(dialog, "analog_sensor_database_rtd.png");

    // Choosing an NTC switches the method, hides the RTD fields, shows the NTC picture and enables
    // the Steinhart-Hart calculation.
    types.setCurrentRow(6);  // YSI 44004, an NTC
    EXPECT_TRUE(find<QRadioButton>(dialog, "method_ntc").isChecked());
    EXPECT_TRUE(find<QLineEdit>(dialog, "rtd_a").isHidden());
    EXPECT_FALSE(find<QLabel>(dialog, "ntc_picture").isHidden());
    EXPECT_TRUE(find<QPushButton>(dialog, "cal_r_steinhart_hart").isEnabled());
    EXPECT_EQ(find<QLineEdit>(dialog, "name").text(), "YSI 44004 2252 ohm");
    // The fourth resistance field is read as the 25 °C point and should be near 2252 ohm.
    const double r25 = find<QLineEdit>(dialog, "resistance_4").text().toDouble();
    EXPECT_NEAR(r25, 2252, 2);

    // The Steinhart-Hart calculation rewrites the table, putting the first resistance near 76000
    // ohm.
    find<QPushButton>(dialog, "cal_r_steinhart_hart").click();
    EXPECT_NEAR(find<QLineEdit>(dialog, "resistance_1").text().toDouble(), 76000, 500);
    // A word in a temperature field makes the beta calculation refuse with "Enter a number.". The
    // field is restored to -40 before the screenshot.
    find<QLineEdit>(dialog, "temperature_1").setText("cold");
    find<QPushButton>(dialog, "cal_r_beta").click();
    EXPECT_EQ(sim.ui.message_texts().back(), "Enter a number.");
    find<QLineEdit>(dialog, "temperature_1").setText("-40");
    save_screenshot(dialog, "analog_sensor_database_ntc.png");
}

// After load, the address shows as hex "90". "9G" is refused with no request sent, as on the
// analog page.
TEST_F(SensorWidgetTest, DigitalPageRefusesAnAddressThatIsNotHex) {
    DigitalSensorPage page(shell);
    page.load();
    EXPECT_EQ(find<QLineEdit>(page, "address").text(), "90");
    EXPECT_EQ(find<QComboBox>(page, "port").itemText(12), "D13: Type: 2 : LM75A (NXP)");
    find<QLineEdit>(page, "address").setText("9G");
    sim.port.requests.clear();
    find<QPushButton>(page, "report").click();
    EXPECT_EQ(sim.ui.message_texts(),
              std::vector<std::string>{"Enter a hexadecimal number between 0 and FF."});
    EXPECT_TRUE(sim.port.requests.empty());
    // Address 0x92 on bus index 2 goes out as one word, 0x9202, with the address in the high byte
    // and the bus index in the low byte.
    find<QLineEdit>(page, "address").setText("92");
    find<QComboBox>(page, "i2c_bus").setCurrentIndex(2);
    find<QPushButton>(page, "report").click();
    EXPECT_EQ(sim.port.writes_to(reg::kSegDigitalSensors, reg::digital_sensor::kBusAddress),
              (std::vector<std::vector<std::uint16_t>>{{0x9202}}));
    // After report, the raw_data field holds 12 characters.
    EXPECT_EQ(find<QLineEdit>(page, "raw_data").text().size(), 12);
    save_screenshot(page, "digital_sensor_page.png");
}

TEST_F(SensorWidgetTest, DigitalDatabaseDialog) {
    DigitalSensorPage page(shell);
    DigitalSensorDatabaseDialog dialog(page.database(), sim.ui);
    dialog.load();
    auto& types = find<QListWidget>(dialog, "types");
    // The list holds 9 types, each shown with a padded number. Row 3 uses address mode 1, with
    // 16-bit measurement address 2400 and 6 data bytes.
    EXPECT_EQ(types.count(), 9);
    EXPECT_EQ(types.item(0)->text(), " 1 :TMP117 (TI)");
    types.setCurrentRow(3);
    EXPECT_EQ(find<QComboBox>(dialog, "address_mode").currentIndex(), 1);
    EXPECT_EQ(find<QLineEdit>(dialog, "measurement_address").text(), "2400");
    EXPECT_EQ(find<QComboBox>(dialog, "measurement_data_bytes").currentText(), "6");
    save_screenshot(dialog, "digital_sensor_database.png");

    // A 16-bit register in 8-bit mode does not fit: refused, nothing sent.
    find<QComboBox>(dialog, "address_mode").setCurrentIndex(0);
    // Clearing the requests here makes the emptiness check below apply only to the save click.
    sim.port.requests.clear();
    find<QPushButton>(dialog, "save").click();
    EXPECT_EQ(sim.ui.message_texts().back(), "Enter a hexadecimal number between 0 and FF.");
    EXPECT_TRUE(sim.port.requests.empty());
}

}  // namespace
}  // namespace kqr
