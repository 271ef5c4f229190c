#pragma once

// The "Analog Temperature Sensor" page: sensor type, gain, cable
// resistance and base-resistance calibration of the analog inputs A1..A8, the
// lead-wire estimator, and the way into the sensor database dialog.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/operations/sensors/analog_sensor_operations.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/page.h"
#include "utility/pages/sensors/analog_sensor_database_dialog.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kqr {

class Link;

class AnalogSensorPage : public Page {
  public:
    explicit AnalogSensorPage(Shell& shell, QWidget* parent = nullptr);
    ~AnalogSensorPage() override;

    void load() override;
    bool take_values() override;
    void show_values() override;

    AnalogSensorActions& actions() { return *actions_; }
    AnalogDatabaseActions& database() { return *database_; }
    // "Edit analog sensor database": the dialog, then the page loads again.
    void edit_database();

  private:
    void build();
    QWidget* build_selection();
    QWidget* build_calibration();
    QWidget* build_estimator();
    void run(void (AnalogSensorActions::*operation)());

    std::unique_ptr<AnalogSensorActions> actions_;
    std::unique_ptr<AnalogDatabaseActions> database_;

    QComboBox* ports_ = nullptr;
    QComboBox* types_ = nullptr;
    QComboBox* gains_ = nullptr;
    QLabel* gain_label_ = nullptr;
    QLineEdit* cable_ = nullptr;
    QGroupBox* calibration_ = nullptr;
    QLineEdit* ratio_ = nullptr;
    QLineEdit* reported_ = nullptr;
    QLineEdit* sensor_resistance_ = nullptr;
    QLineEdit* real_temperature_ = nullptr;
    QPushButton* edit_database_ = nullptr;
    QComboBox* gauges_ = nullptr;
    QLineEdit* wire_length_ = nullptr;
    QLabel* wire_resistance_ = nullptr;
    QCheckBox* expert_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace kqr
