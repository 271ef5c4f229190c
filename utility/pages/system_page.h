#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/register_map.h"
#include "link/serial_port.h"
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

constexpr int kGpioCount = 6;
constexpr int kGpioModes = 8;

// Fields of one GPIO configuration word.
struct GpioConfig {
    int mode = 0;     // 0..7, the mode list
    int channel = 0;  // 0..5 "Channel n", 6 "Group"
    int profile = 0;  // 0..15, mode 2 only
    bool push_pull = true;
    bool normal_polarity = true;
    bool operator==(const GpioConfig&) const = default;
};
// Mode 0 carries no list value: the lists keep what `shown` holds.
GpioConfig decode_gpio(std::uint16_t word, GpioConfig shown = {});
std::uint16_t encode_gpio(const GpioConfig& gpio);

// Which GPIO controls a mode shows.
struct GpioVisibility {
    bool polarity, output_type, channel, profile, level;
};
GpioVisibility gpio_visibility(int mode);

// The System page's values ("field values").
struct SystemValues {
    std::array<std::uint16_t, reg::kSystemRegisters> block{};  // as last loaded
    bool loaded = false;
    std::uint16_t channels_present = 0x3F;

    double current_limit = 0;
    std::string pid_interval = "100";  // editable list text
    std::string log_control;           // hex text of the power-on push word
    double tec_shutdown = 0;
    double heatsink_shutdown = 0;
    int voltage_ramp = 5;
    int debounce = 0;
    double adc_gain_ratio = 0;
    int filter = 1;     // list index of "8", "12", "16", "24"
    int data_port = 2;  // "TTL UART", "RS485 Port", "USB CDC"
    int ambient = 0;    // list position of the 26 sensor choices
    double log_interval = 0;
    bool auto_compensation = false;
    double compensation_constant = 0;
    bool no_integrity_check = false;
    std::array<bool, reg::kChannels> group{true, true, true, true, true, true};
    std::array<bool, reg::kChannels> enable{};
    int gpio = 0;  // selected GPIO, 0..5
    GpioConfig gpio_config;
    bool expert = false;
};

// The System page's operations: block read-modify-write of segment 30.
class SystemActions {
  public:
    SystemActions(Link& link, UiServices& ui) : link_(link), ui_(ui) {}

    SystemValues values;

    // Loader; false when the block could not be read (fields unchanged).
    bool load();
    // "Save Setting": the fields changed since the load over a fresh read of the
    // block; false when the controller did not take it all or nothing was loaded.
    bool save();
    // Shows the word of the GPIO now selected (its edits are not kept).
    void select_gpio(int gpio);
    // "0" / "1": the selected GPIO's output level, written at once.
    void set_gpio_level(bool high);
    bool gpio_level() const;

    // Sensor code of the ambient sensor, what the dashboard shows as T_AMB.
    int ambient_sensor_code() const;

  private:
    void show_block();
    void take_changes_into_block();

    Link& link_;
    UiServices& ui_;
    SystemValues loaded_;  // the values as the last load showed them
};

// The "System" page (first of the Configuration page's set).
class Cmenu5 : public Page {
  public:
    explicit Cmenu5(Shell& shell, QWidget* parent = nullptr);
    ~Cmenu5() override;

    void load() override;
    bool take_values() override;
    void show_values() override;

    // Sensor code of the ambient sensor (0-7 A1-A8, 8 T_ADC, 9 T_MCU, 16-31 D1-D16).
    int ambient_sensor() const { return actions_->ambient_sensor_code(); }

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
    std::array<QCheckBox*, reg::kChannels> group_{};
    std::array<QCheckBox*, reg::kChannels> enable_{};
    QComboBox* gpio_ = nullptr;
    QComboBox* gpio_mode_ = nullptr;
    QComboBox* gpio_channel_ = nullptr;
    QComboBox* gpio_profile_ = nullptr;
    QComboBox* gpio_output_ = nullptr;
    QComboBox* gpio_polarity_ = nullptr;
    QRadioButton* level_low_ = nullptr;
    QRadioButton* level_high_ = nullptr;
    QComboBox* data_port_ = nullptr;
    QLineEdit* log_control_ = nullptr;
    QLineEdit* log_interval_ = nullptr;
    QCheckBox* expert_ = nullptr;
    QWidget* expert_box_ = nullptr;
    QComboBox* pid_interval_ = nullptr;
    QComboBox* filter_ = nullptr;
    QLineEdit* voltage_ramp_ = nullptr;
    QLineEdit* adc_gain_ = nullptr;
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
