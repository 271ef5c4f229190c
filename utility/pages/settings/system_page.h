/*
 * Declares the System settings page, a Page that owns its SystemActions and keeps non-owning
 * pointers to the widgets its build helpers create. Each helper returns one section for build to
 * place in the page's grid.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/operations/settings/system_operations.h"
#include "utility/pages/page.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kqr {

class Link;
class UiServices;

// The "System" page (first of the Configuration page's set).
class SystemPage : public Page {
  public:
    explicit SystemPage(Shell& shell, QWidget* parent = nullptr);
    ~SystemPage() override;

    void load() override;
    bool take_values() override;
    void show_values() override;

    // Sensor code of the ambient sensor (0-7 A1-A8, 8 T_ADC, 9 T_MCU, 16-31 D1-D16).
    int ambient_sensor() const { return actions_->ambient_sensor_code(); }

    // Gives callers the page's SystemActions, whose values show_values displays.
    SystemActions& actions() { return *actions_; }

  private:
    void build();
    QWidget* build_limits();
    QWidget* build_channels();
    QWidget* build_gpio();
    QWidget* build_push();
    QWidget* build_expert();

    std::unique_ptr<SystemActions> actions_;

    QLineEdit* current_limit_ = nullptr;
    QLineEdit* tec_shutdown_ = nullptr;
    QLineEdit* heatsink_shutdown_ = nullptr;
    QLineEdit* debounce_ = nullptr;
    QComboBox* ambient_ = nullptr;
    // One box per channel, with index c for CH c+1; show_values enables a box only when the
    // channel's bit is set in channels_present.
    std::array<QCheckBox*, reg::kChannels> group_{};
    std::array<QCheckBox*, reg::kChannels> enable_{};
    QComboBox* gpio_ = nullptr;
    QComboBox* gpio_mode_ = nullptr;
    QComboBox* gpio_channel_ = nullptr;
    QComboBox* gpio_profile_ = nullptr;
    QComboBox* gpio_output_ = nullptr;
    QComboBox* gpio_polarity_ = nullptr;
    // The two GPIO level radios: a click sends its level at once instead of being taken with the
    // other values.
    QRadioButton* level_low_ = nullptr;
    QRadioButton* level_high_ = nullptr;
    QComboBox* data_port_ = nullptr;
    QLineEdit* log_control_ = nullptr;
    QLineEdit* log_interval_ = nullptr;
    QCheckBox* expert_ = nullptr;
    // Holds the expert controls and is shown only while values.expert is set.
    QWidget* expert_box_ = nullptr;
    QComboBox* pid_interval_ = nullptr;
    QComboBox* filter_ = nullptr;
    QLineEdit* voltage_ramp_ = nullptr;
    QLineEdit* adc_gain_ = nullptr;
    // The compensation and integrity groups are built and read like the other controls but kept
    // hidden.
    QGroupBox* compensation_box_ = nullptr;
    QRadioButton* compensation_auto_ = nullptr;
    QRadioButton* compensation_constant_ = nullptr;
    QLineEdit* compensation_value_ = nullptr;
    QGroupBox* integrity_box_ = nullptr;
    QRadioButton* integrity_lrc_ = nullptr;
    QRadioButton* integrity_none_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace kqr
