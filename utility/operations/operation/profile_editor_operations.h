#pragma once

// The profile editor's values and operations: the step table over the profile
// images, their transfer and the ".TP" files.

#include <array>
#include <functional>
#include <string>

#include "utility/operations/operation/temperature_profile.h"

namespace kqr {

class Link;
class UiServices;

// One row of the step table, in C, C/S and S.
struct StepRow {
    double tm0 = 0;
    double tm1 = 0;
    double ramp = 0;
    double duration = 0;
};
// "Step %2d-->" of a step number, as the table labels its rows.
std::string step_label(int step);
StepRow step_to_row(const ProfileStep& step);
ProfileStep row_to_step(const StepRow& row);

struct ProfileEditorValues {
    static constexpr int kRows = 9;
    static constexpr int kPages = 3;

    int profile = 0;
    std::array<std::string, reg::kProfiles> entries{};  // "Profile %2d :%s"
    std::string name;
    int repeat_count = 3;
    int repeat_start = 1;
    int repeat_end = 2;
    double heater_cover = 40;
    int step_page = 0;
    std::array<StepRow, kRows> rows{};
    GeneratorMode generator_mode = GeneratorMode::FixedRamp;
    GeneratorInputs generator;
    std::string estimate;  // "Total:%s"
    bool save_enabled = false;
    bool generate_enabled = false;
};

// The dialog's operations on its values, the profile images and the controller.
// It outlives the dialog: images and step page persist between openings.
class ProfileEditorActions {
  public:
    ProfileEditorActions(Link& link, UiServices& ui, std::function<std::string()> log_folder);

    ProfileEditorValues values;
    ProfileSet images{};

    // "Load from MCU", and a new selection in the profile combo.
    void load();
    // A new selection in the step page combo (values.step_page).
    void change_page();
    // "Save to MCU".
    void save();
    // "Load TP file", "Save TP file", "Generate".
    void load_file();
    void save_file();
    void generate();

    int shown_page() const { return shown_page_; }

  private:
    // Rows of the page on display and the header into the image.
    void take_into_image();
    void show_image();
    // Stores the image of the selected profile; false when the first write failed.
    bool store(bool with_message);

    Link& link_;
    UiServices& ui_;
    std::function<std::string()> log_folder_;
    int shown_page_ = 0;
};

}  // namespace kqr
