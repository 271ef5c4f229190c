#pragma once

// The "Digital Sensor" page: type, I2C bus and address, and the
// linear calibration of the digital ports D1..D16, with the port's temperature
// and the raw bytes last read from its sensor.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/register_map.h"
#include "utility/operations/sensors/digital_sensor_operations.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/page.h"
#include "utility/pages/sensors/digital_sensor_database_dialog.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace kqr {

class Link;

class DigitalSensorPage : public Page {
  public:
    explicit DigitalSensorPage(Shell& shell, QWidget* parent = nullptr);
    ~DigitalSensorPage() override;

    void load() override;
    bool take_values() override;
    void show_values() override;

    DigitalSensorActions& actions() { return *actions_; }
    DigitalDatabaseActions& database() { return *database_; }
    // "Edit digital sensor database"; the page's names stay until the next load.
    void edit_database();

  private:
    void build();
    void run(void (DigitalSensorActions::*operation)());

    std::unique_ptr<DigitalSensorActions> actions_;
    std::unique_ptr<DigitalDatabaseActions> database_;

    QComboBox* ports_ = nullptr;
    QComboBox* types_ = nullptr;
    QComboBox* bus_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* ratio_ = nullptr;
    QLineEdit* offset_ = nullptr;
    QLineEdit* reported_ = nullptr;
    QLineEdit* raw_data_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace kqr
