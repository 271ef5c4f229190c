#pragma once

// The Factory Tools dialog, the service bench of the utility, and
// what the maintenance operations (factory tools, firmware update, settings
// files) need of the window around them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/operations/maintenance/factory_tools_operations.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/models/model_tools.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;

namespace kqr {

class BoardInfoBox;
class Link;
class Shell;

// The "    Factory Tools" dialog, opened modally from the Advanced page. Its
// modelling buttons open the given tools (the page's, which outlive this
// dialog), or tools of its own when none are given.
class FactoryToolsDialog : public QDialog {
  public:
    FactoryToolsDialog(Shell& shell, MaintenanceHost& host, QWidget* parent = nullptr,
                       ModelTools* tools = nullptr);
    ~FactoryToolsDialog() override;

    FactoryToolsActions& actions() { return *actions_; }
    bool take_values();
    void show_values();

  private:
    template <typename Operation>
    void act(Operation&& operation) {
        if (!take_values()) return;
        operation();
        show_values();
    }
    QWidget* build_registers();
    QWidget* build_i2c();
    QWidget* build_eeprom();
    QWidget* build_board();
    QWidget* build_commands();

    Shell& shell_;
    SystemClock clock_;
    std::unique_ptr<FactoryToolsActions> actions_;
    std::unique_ptr<ModelTools> own_tools_;
    ModelTools& tools_;

    QLineEdit* read_address_ = nullptr;
    QButtonGroup* read_type_ = nullptr;
    QLineEdit* read_result_ = nullptr;
    QLineEdit* write_address_ = nullptr;
    QLineEdit* write_value_ = nullptr;
    QButtonGroup* write_type_ = nullptr;
    QCheckBox* ext_adc_ = nullptr;
    QComboBox* i2c_bus_ = nullptr;
    QLineEdit* i2c_id_ = nullptr;
    QLineEdit* i2c_address_ = nullptr;
    QComboBox* i2c_width_ = nullptr;
    QLineEdit* i2c_length_ = nullptr;
    QLineEdit* i2c_data_ = nullptr;
    QLineEdit* i2c_result_ = nullptr;
    QComboBox* task_ = nullptr;
    QLineEdit* task_interval_ = nullptr;
    QLineEdit* task_duty_ = nullptr;
    QComboBox* eeprom_choice_ = nullptr;
    QLineEdit* eeprom_block_ = nullptr;
    QLineEdit* segment_ = nullptr;
    QPlainTextEdit* eeprom_view_ = nullptr;
    BoardInfoBox* board_ = nullptr;
    QLineEdit* true_supply_ = nullptr;
    QCheckBox* command_logging_ = nullptr;
    QCheckBox* life_test_ = nullptr;
};

}  // namespace kqr
