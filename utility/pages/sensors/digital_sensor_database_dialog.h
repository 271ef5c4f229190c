#pragma once

// The digital sensor database dialog: the nine I2C sensor types of
// the controller, each a record of 80 bytes that scripts the sensor (identifier
// read, measurement read, restart and three initial writes) and the factor that
// turns the raw measurement into degrees.

#include <array>
#include <cstdint>
#include <string>

#include <QDialog>

#include "link/register_map.h"
#include "utility/operations/sensors/digital_sensor_database_operations.h"
#include "utility/operations/ui_services.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace kqr {

class Link;

// The "    Digital Sensor Database" dialog.
class DigitalSensorDatabaseDialog : public QDialog {
  public:
    DigitalSensorDatabaseDialog(DigitalDatabaseActions& actions, UiServices& ui,
                                QWidget* parent = nullptr);

    void load();
    bool take_values();
    void show_values();

  private:
    void build();

    DigitalDatabaseActions& actions_;
    UiServices& ui_;
    QListWidget* types_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* ratio_ = nullptr;
    QComboBox* mode_ = nullptr;
    std::array<QLineEdit*, DigitalDatabaseValues::kRows> addresses_{};
    std::array<QComboBox*, DigitalDatabaseValues::kRows> data_bytes_{};
    std::array<QLineEdit*, DigitalDatabaseValues::kRows> data_{};  // none for the measurement
    QPushButton* save_ = nullptr;
};

}  // namespace kqr
