#pragma once

// The analog sensor database dialog: the controller's 18 sensor types,
// each a name and twelve model parameters, edited as a platinum RTD or as a
// three-segment Steinhart-Hart NTC built from a seven-point table; the
// controller's own converter both ways; the two "Cal_R" table tools; ".SEN"
// export and import of one type.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <QDialog>

#include "link/register_map.h"
#include "utility/models/sensor_math.h"
#include "utility/operations/sensors/analog_sensor_database_operations.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/settings/settings_block.h"

class QLabel;
class QLineEdit;
class QString;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace kqr {

class Link;

// A field of the sensor pages and dialogs: at least `width` wide, a little wider at most.
QLineEdit* sensor_edit(const char* object_name, int width, bool read_only = false);

// The "    Analog Sensor Database" dialog.
class AnalogSensorDatabaseDialog : public QDialog {
  public:
    AnalogSensorDatabaseDialog(AnalogDatabaseActions& actions, UiServices& ui,
                               QWidget* parent = nullptr);

    // "Load RTD Sensor Type from MCU", run when the dialog opens.
    void load();
    bool take_values();
    void show_values();

  protected:
    // Enter and Escape on the dialog itself are discarded.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void build();
    QWidget* build_table();
    QWidget* build_method();
    QWidget* build_tools();
    template <typename Operation>
    void act(Operation operation);

    AnalogDatabaseActions& actions_;
    UiServices& ui_;
    QListWidget* types_ = nullptr;
    QLineEdit* name_ = nullptr;
    std::array<QLineEdit*, kTablePoints> temperatures_{};
    std::array<QLineEdit*, kTablePoints> resistances_{};
    QRadioButton* rtd_ = nullptr;
    QRadioButton* ntc_ = nullptr;
    QLineEdit* rtd_a_ = nullptr;
    QLineEdit* rtd_b_ = nullptr;
    QLineEdit* rtd_c_ = nullptr;
    QLineEdit* r0_ = nullptr;
    std::array<QLabel*, 6> rtd_labels_{};  // A, B, C, R0, Ohm, the equation
    QLabel* ntc_picture_ = nullptr;
    QPushButton* save_ = nullptr;
    QLineEdit* convert_temperature_ = nullptr;
    QLineEdit* convert_resistance_ = nullptr;
    QLineEdit* converted_resistance_ = nullptr;
    QLineEdit* converted_temperature_ = nullptr;
    QLineEdit* b_value_ = nullptr;
    QLineEdit* r25_ = nullptr;
    QLineEdit* sh_a_ = nullptr;
    QLineEdit* sh_b_ = nullptr;
    QLineEdit* sh_c_ = nullptr;
    QPushButton* cal_r_beta_ = nullptr;
    QPushButton* cal_r_sh_ = nullptr;
};

}  // namespace kqr
