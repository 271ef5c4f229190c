/*
 * Declares the FAN settings page, a Page that owns its FanActions and keeps non-owning pointers to
 * the widgets that build creates and that Qt's parent chain owns.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "link/register_map.h"
#include "utility/operations/settings/fan_operations.h"
#include "utility/pages/page.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kqr {

class Link;
class UiServices;

// The "FAN" page.
class FanPage : public Page {
  public:
    explicit FanPage(Shell& shell, QWidget* parent = nullptr);
    ~FanPage() override;

    void load() override;
    bool take_values() override;
    void show_values() override;

    // Gives callers the page's FanActions, whose values show_values displays.
    FanActions& actions() { return *actions_; }

  private:
    void build();

    std::unique_ptr<FanActions> actions_;

    QComboBox* fan_ = nullptr;
    QComboBox* sensor_ = nullptr;
    // One radio per mode, indexed by the mode number stored in values.
    std::array<QRadioButton*, kFanModes> modes_{};
    QLineEdit* target_ = nullptr;
    QLineEdit* kp_ = nullptr;
    QLineEdit* ti_ = nullptr;
    QLineEdit* td_ = nullptr;
    QLineEdit* hysteresis_ = nullptr;
    QComboBox* max_duty_ = nullptr;
    QLineEdit* duty_ = nullptr;
    QLineEdit* rpm_ = nullptr;
    QLabel* picture_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace kqr
