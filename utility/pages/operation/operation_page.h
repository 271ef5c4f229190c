#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/operations/operation/operation_operations.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/operation/profile_editor_dialog.h"
#include "utility/pages/page.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kqr {

class Link;

// The "Operation" page: channel modes and targets, profiles, push-data logging.
// It owns the log folder that every page writes its files to.
class OperationPage : public Page {
  public:
    explicit OperationPage(Shell& shell, QWidget* parent = nullptr);
    ~OperationPage() override;

    const std::string& log_folder() const { return actions_->values.log_folder; }
    void set_log_folder(const std::string& folder) {
        actions_->values.log_folder = folder;
        show_values();
    }

    // Writes the waiting push messages to the push-data file; the dashboard
    // runs it about every 48 s.
    void flush_push_log();

    // "Edit/Create temperature profile": the profile editor, modally.
    void edit_profiles();

    void load() override;

    OperationActions& actions() { return *actions_; }
    ProfileEditorActions& profile_editor() { return *editor_; }

    // Controls by role, for tests and screenshots; every control also has an
    // object name ("temperature", "apply", "profile_status", "viewer_notepad", ...).
    QComboBox& target_combo() { return *target_; }
    QLineEdit& temperature_field() { return *temperature_; }
    QLineEdit& channel_status_field(int channel) { return *status_[channel]; }
    QComboBox& profile_status_list() { return *profile_status_; }
    QLineEdit& log_folder_field() { return *log_folder_; }

  private:
    void build();
    QWidget* build_operation();
    QWidget* build_status();
    QWidget* build_profiles();
    QWidget* build_push();
    bool take_values() override;
    void show_values() override;
    void show_log_state();
    // Page::act for an operation of OperationActions.
    void act(void (OperationActions::*action)());
    void choose_target(int index);

    SystemClock clock_;
    std::unique_ptr<OperationActions> actions_;
    std::unique_ptr<ProfileEditorActions> editor_;

    QComboBox* target_ = nullptr;
    std::array<QRadioButton*, 5> modes_{};
    QLineEdit* voltage_ = nullptr;
    QLineEdit* temperature_ = nullptr;
    QLineEdit* ramp_limit_ = nullptr;
    QLineEdit* current_ = nullptr;
    QComboBox* profile_number_ = nullptr;
    QComboBox* follow_sensor_ = nullptr;
    QLineEdit* auto_off_ = nullptr;
    std::array<QLineEdit*, reg::kChannels> status_{};
    QComboBox* profile_choice_ = nullptr;
    std::array<QCheckBox*, reg::kProfiles> profile_boxes_{};
    QPushButton* pause_ = nullptr;
    QComboBox* profile_status_ = nullptr;
    std::array<QCheckBox*, OperationValues::kPushItems> push_items_{};
    QCheckBox* log_control_ = nullptr;
    QLineEdit* log_interval_ = nullptr;
    QLabel* log_control_word_ = nullptr;
    QLabel* log_lines_ = nullptr;
    QLineEdit* log_name_ = nullptr;
    QRadioButton* notepad_ = nullptr;
    QRadioButton* excel_ = nullptr;
    QLineEdit* log_folder_ = nullptr;
};

}  // namespace kqr
