/*
 * Declares a settings page, derived from Page, that owns a TecActions object and keeps pointers to
 * the Qt widgets it lays out. The Page overrides load, take_values and show_values are how the
 * page is driven. build assembles the page from four sections, each returned as one QWidget by its
 * own build_ helper. Every widget pointer starts as nullptr and stays null until it is set.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/register_map.h"
#include "utility/operations/settings/tec_operations.h"
#include "utility/pages/page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace kqr {

class Link;
class UiServices;

// The "TEC" page.
class TecPage : public Page {
  public:
    explicit TecPage(Shell& shell, QWidget* parent = nullptr);
    ~TecPage() override;

    void load() override;
    bool take_values() override;
    void show_values() override;

    // Dereferences actions_ without a check, so it is valid only while actions_ holds an object.
    TecActions& actions() { return *actions_; }

  private:
    void build();
    QWidget* build_limits();
    QWidget* build_pid();
    QWidget* build_sensors();
    QWidget* build_model();
    void show_rules();

    // Held through unique_ptr, so the actions object is destroyed together with the page.
    std::unique_ptr<TecActions> actions_;

    QComboBox* channel_ = nullptr;
    QComboBox* control_target_ = nullptr;
    QLabel* max_cooling_label_ = nullptr;
    QLabel* max_cooling_unit_ = nullptr;
    QLineEdit* max_cooling_ = nullptr;
    QLineEdit* max_heating_ = nullptr;
    QLineEdit* current_limit_ = nullptr;
    QLineEdit* kp_ = nullptr;
    QLineEdit* ti_ = nullptr;
    QLineEdit* td_ = nullptr;
    QLineEdit* sensor_delay_ = nullptr;
    QLineEdit* vdt_ = nullptr;
    QLabel* vdt_unit_ = nullptr;
    QLineEdit* calc_voltage_ = nullptr;
    QLineEdit* calc_temperature_ = nullptr;
    // One check box per TEC flag; the length follows kTecFlagCount, and the braces start every
    // entry as a null pointer.
    std::array<QCheckBox*, kTecFlagCount> flags_{};
    QLineEdit* anti_windup_ = nullptr;
    QLineEdit* slow_approach_ = nullptr;
    QLineEdit* stable_criteria_ = nullptr;
    QLineEdit* gradient_ = nullptr;
    QLineEdit* autotune_voltage_ = nullptr;
    QLineEdit* setpoint_boundary_ = nullptr;
    QComboBox* main_sensor_ = nullptr;
    QComboBox* lid_sensor_ = nullptr;
    QComboBox* heatsink_sensor_ = nullptr;
    QComboBox* object_sensor_ = nullptr;
    QLabel* heatsink_label_ = nullptr;
    QWidget* object_selectors_ = nullptr;
    QWidget* model_group_ = nullptr;
    QWidget* model_cover_ = nullptr;
    QLineEdit* weight_ = nullptr;
    QLineEdit* heat_capacity_ = nullptr;
    // Five resistance fields, each null until assigned.
    std::array<QLineEdit*, 5> resistances_{};
    QLineEdit* c2_ = nullptr;
    QLineEdit* model_delay_ = nullptr;
    QLineEdit* pre_emphasis_ = nullptr;
    QLineEdit* proximity_ = nullptr;
    // Six calibration fields, each null until assigned.
    std::array<QLineEdit*, 6> calibration_{};
    QCheckBox* include_pid_ = nullptr;
    QCheckBox* include_model_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* group_save_ = nullptr;
};

}  // namespace kqr
