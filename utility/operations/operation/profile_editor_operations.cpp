/*
 * Converts between the step table's decimal rows and raw profile steps, and carries out the
 * editor's buttons. The images array holds every profile. The fields show one profile's header and
 * one page of nine steps; take_into_image and show_image copy these in each direction at the
 * offset set by shown_page_. Save, Save TP file and Generate copy the fields into the image first.
 * Each successful store is followed by load, so the fields then show what the controller reads
 * back.
 */
#include "utility/operations/operation/profile_editor_operations.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "link/text_helpers.h"
#include "utility/operations/fields.h"
#include "utility/operations/ui_services.h"

namespace kqr {

namespace {

constexpr const char* kNoResponse =
    "Device no response, please make sure NODE ID is correct and serial port is connected";
constexpr const char* kCannotSave = "Device no response, Can't save to MCU.";

// Clamps to T's range before the cast, so out-of-range entries saturate instead of wrapping:
// clamp_to<std::int16_t>(40000) gives 32767.
template <typename T>
T clamp_to(long value) {
    return static_cast<T>(
        std::clamp<long>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

}  // namespace

std::string step_label(int step) {
    char text[32];
    std::snprintf(text, sizeof text, "Step %2d-->", step);
    return text;
}

// Raw units are 0.01 C for temperatures, 0.001 C/S for the ramp and 0.5 S for the duration: tm0
// 4000 shows as 40.0 and duration 20 as 10.0 S.
StepRow step_to_row(const ProfileStep& step) {
    return {step.tm0 * 0.01, step.tm1 * 0.01, step.ramp * 0.001, step.duration * 0.5};
}

// Temperatures and durations truncate toward zero, so 10.7 S becomes 21 (10.5 S). The ramp adds
// 0.0005 first and so rounds to the nearest unit: 1.2345 C/S becomes 1235. A negative ramp or
// duration clamps to 0.
ProfileStep row_to_step(const StepRow& row) {
    return {clamp_to<std::int16_t>(truncate_scaled(row.tm0, 100)),
            clamp_to<std::int16_t>(truncate_scaled(row.tm1, 100)),
            clamp_to<std::uint16_t>(truncate_scaled(row.ramp + 0.0005, 1000)),
            clamp_to<std::uint16_t>(truncate_scaled(row.duration, 2))};
}

// Actions -------------------------------------------------------------------

ProfileEditorActions::ProfileEditorActions(Link& link, UiServices& ui,
                                           std::function<std::string()> log_folder)
    : link_(link), ui_(ui), log_folder_(std::move(log_folder)) {
    // Fills the combo's entries from the images before anything has been read from the controller.
    for (int p = 0; p < reg::kProfiles; ++p) values.entries[p] = profile_list_text(p, images[p]);
}

void ProfileEditorActions::take_into_image() {
    TemperatureProfile& image = images[values.profile];
    // Row r of the shown page is step kRows * shown_page_ + r, so page 0 holds steps 0..8 and page
    // 2 holds steps 18..26.
    for (int r = 0; r < ProfileEditorValues::kRows; ++r)
        image.steps[ProfileEditorValues::kRows * shown_page_ + r] = row_to_step(values.rows[r]);
    image.repeat_count = clamp_to<std::uint16_t>(values.repeat_count);
    // The repeat steps are cast without clamping. The heater cover loses its fraction before it is
    // clamped to the int16 range.
    image.repeat_start = static_cast<std::uint8_t>(values.repeat_start);
    image.repeat_end = static_cast<std::uint8_t>(values.repeat_end);
    image.heater_cover = clamp_to<std::int16_t>(static_cast<long>(values.heater_cover));
    image.set_name(values.name);
}

void ProfileEditorActions::show_image() {
    const TemperatureProfile& image = images[values.profile];
    values.name = image.name_text();
    values.repeat_count = image.repeat_count;
    values.repeat_start = image.repeat_start;
    values.repeat_end = image.repeat_end;
    values.heater_cover = image.heater_cover;
    for (int r = 0; r < ProfileEditorValues::kRows; ++r)
        values.rows[r] = step_to_row(image.steps[ProfileEditorValues::kRows * shown_page_ + r]);
    values.step_page = shown_page_;
}

void ProfileEditorActions::load() {
    // Save stays disabled if the names cannot be read. If only the selected profile fails to read,
    // there is a warning, but the image (left unchanged by the failed read) is still shown and
    // Save is enabled.
    values.save_enabled = false;
    if (!read_profile_names(link_, images)) {
        ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
        return;
    }
    for (int p = 0; p < reg::kProfiles; ++p) values.entries[p] = profile_list_text(p, images[p]);
    if (!read_profile(link_, values.profile, images[values.profile]))
        ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
    show_image();
    values.save_enabled = true;
    values.generate_enabled = true;
}

void ProfileEditorActions::change_page() {
    // The combo already holds the new page, but the rows on screen still belong to shown_page_.
    // They must go into the image before shown_page_ changes, or the edits would land on the new
    // page's steps.
    const int page = std::clamp(values.step_page, 0, ProfileEditorValues::kPages - 1);
    values.step_page = shown_page_;
    take_into_image();
    shown_page_ = page;
    show_image();
}

bool ProfileEditorActions::store(bool with_message) {
    const StoreResult result = store_profile(link_, values.profile, images[values.profile]);
    if (!result.written) {
        ui_.message(kCannotSave, "Warning", MessageIcon::Warning);
        return false;
    }
    // A failed EEPROM save still returns true, because the registers were written; only the save
    // itself reported a problem.
    if (!result.saved)
        ui_.message("Some problem Store Data to EEPROM.", "error", MessageIcon::Error);
    else if (with_message)
        ui_.message("Current profile is stored to EEPROM.", "info", MessageIcon::Information);
    return true;
}

void ProfileEditorActions::save() {
    take_into_image();
    if (store(true)) load();
}

void ProfileEditorActions::load_file() {
    // Field edits are not taken into the image: a loaded file replaces the whole image, and a
    // cancelled or refused file changes nothing.
    if (!load_profile_file(ui_, images[values.profile])) return;
    show_image();
    if (store(false)) load();
}

void ProfileEditorActions::save_file() {
    take_into_image();
    if (store(false)) load();
    // The file is written from the image whether or not the store succeeded.
    save_profile_file(ui_, log_folder_(), images[values.profile]);
}

void ProfileEditorActions::generate() {
    // Corrects the inputs in place, so the fields show the corrected ramps and durations. The
    // copied image keeps its own header, such as the heater cover, and takes the name from the
    // field.
    correct_generator_inputs(values.generator);
    TemperatureProfile base = images[values.profile];
    base.set_name(values.name);
    const GeneratedProfile generated =
        generate_test_profile(values.generator_mode, values.generator, base);
    // A too-long step leaves both the image and the fields untouched.
    if (generated.too_long_step >= 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Step %d would last longer than a step can (29999.5 S). Use faster ramps, "
                      "shorter durations or closer temperatures.",
                      generated.too_long_step);
        ui_.message(text, "Warning", MessageIcon::Warning);
        return;
    }
    images[values.profile] = generated.profile;
    show_image();
    values.estimate = std::string("Total:") + seconds_to_text(generated.estimate_seconds);
    take_into_image();
    if (!store(false)) return;
    load();
    char text[128];
    std::snprintf(text, sizeof text,
                  "Created a temperature profile No:%d --> %s  and Store into EEPROM",
                  values.profile + 1, images[values.profile].name_text().c_str());
    ui_.message(text, "Info", MessageIcon::Information);
}

}  // namespace kqr
