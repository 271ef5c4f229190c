#pragma once

// The "Temperature Profile" dialog: one of the sixteen controller profiles at
// a time, nine steps per page, its header, the ".TP" file and the generator of
// standard test profiles. Every path that changes a profile ends by storing it
// in the controller and its EEPROM.

#include <array>
#include <functional>
#include <string>

#include <QDialog>

#include "utility/operations/operation/profile_editor_operations.h"
#include "utility/operations/operation/temperature_profile.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kqr {

class Link;
class UiServices;

class ProfileEditorDialog : public QDialog {
  public:
    ProfileEditorDialog(ProfileEditorActions& actions, UiServices& ui, QWidget* parent = nullptr);

    // "dialog opened": the values, then a load, then the mode display.
    void open_profile();

    // Controls by role, for tests and screenshots; every control also has an
    // object name ("profile", "load", "name", "tm0_2", "step_page", "generate", ...).
    QComboBox& profile_combo() { return *profile_; }
    QComboBox& page_combo() { return *page_; }
    QLineEdit& row_field(int row, int column) { return *row_fields_[row][column]; }
    QLabel& row_label(int row) { return *row_labels_[row]; }
    QLineEdit& name_field() { return *name_; }
    QPushButton& save_button() { return *save_; }
    QLabel& estimate_label() { return *estimate_; }

  private:
    void build();
    QWidget* build_generator();
    bool take_values();
    void show_values();
    void show_mode();
    // Takes the values, runs the action, shows the values again.
    void act(void (ProfileEditorActions::*action)());

    ProfileEditorActions& actions_;
    UiServices& ui_;
    QComboBox* profile_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* repeat_count_ = nullptr;
    QComboBox* repeat_start_ = nullptr;
    QComboBox* repeat_end_ = nullptr;
    QLineEdit* heater_cover_ = nullptr;
    QComboBox* page_ = nullptr;
    std::array<QLabel*, ProfileEditorValues::kRows> row_labels_{};
    std::array<std::array<QLineEdit*, 4>, ProfileEditorValues::kRows> row_fields_{};
    QPushButton* save_ = nullptr;
    QPushButton* generate_ = nullptr;
    std::array<QRadioButton*, 3> modes_{};
    QLineEdit* t1_ = nullptr;
    QLineEdit* ramp_down_ = nullptr;
    QLineEdit* down_duration_ = nullptr;
    QLineEdit* t2_ = nullptr;
    QLineEdit* ramp_up_ = nullptr;
    QLineEdit* up_duration_ = nullptr;
    QLineEdit* repeat_ = nullptr;
    QLabel* down_note_ = nullptr;
    QLabel* up_note_ = nullptr;
    QLabel* down_caption_ = nullptr;
    QLabel* up_caption_ = nullptr;
    QLabel* illustration_ = nullptr;
    QLabel* estimate_ = nullptr;
    bool showing_ = false;  // set while values are copied into the controls
};

}  // namespace kqr
