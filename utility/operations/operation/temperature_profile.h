#pragma once

// The temperature profile as the controller holds it (one RAM segment of 126
// registers per profile), its transfer to and from the controller, the ".TP"
// profile file, and the test-profile generator of the profile editor.

#include <array>
#include <cstdint>
#include <string>

#include "link/register_map.h"

namespace kqr {

class Link;
class UiServices;

// One step, in the controller's raw units.
struct ProfileStep {
    std::int16_t tm0 = 0;        // 0.01 C at gradient position 0
    std::int16_t tm1 = 0;        // 0.01 C at gradient position 1
    std::uint16_t ramp = 0;      // 0.001 C/s
    std::uint16_t duration = 0;  // 0.5 s; 0 or >= 60000 ends the profile
};

struct TemperatureProfile {
    static constexpr int kSteps = reg::kProfileSteps;
    static constexpr int kNameMax = reg::profile::kNameBytes - 1;  // the last byte is always NUL

    std::array<char, reg::profile::kNameBytes> name{};  // NUL-padded
    std::uint8_t repeat_start = 0;
    std::uint8_t repeat_end = 0;
    std::uint16_t repeat_count = 0;
    std::array<ProfileStep, kSteps> steps{};
    std::int16_t heater_cover = 0;  // C

    std::string name_text() const;
    // Keeps at most kNameMax characters.
    void set_name(const std::string& text);

    // Index of the step that ends the profile, or kSteps - 1 when none does.
    int last_step() const;

    using Registers = std::array<std::uint16_t, reg::kProfileRegisters>;
    Registers to_registers() const;
    static TemperatureProfile from_registers(const Registers& registers);
    // Only the name field of the registers (the first 15).
    void set_name_registers(const std::uint16_t* registers);

    bool operator==(const TemperatureProfile&) const = default;
};

bool operator==(const ProfileStep& a, const ProfileStep& b);

using ProfileSet = std::array<TemperatureProfile, reg::kProfiles>;

// "Profile %2d :%s" with the 1-based number.
std::string profile_list_text(int index, const TemperatureProfile& profile);

// value x scale truncated towards zero as the decimal number reads: the slack
// absorbs the binary representation error (12.33 x 100 gives 1233, not 1232).
long truncate_scaled(double value, double scale);

// Controller transfer, addressed to the link's active node.
// Names of all sixteen profiles; false at the first read that fails.
bool read_profile_names(Link& link, ProfileSet& profiles);
// The whole profile; the image changes only when both reads succeed.
bool read_profile(Link& link, int index, TemperatureProfile& profile);
struct StoreResult {
    bool written = false;  // the first write was answered
    bool saved = false;    // the EEPROM save was answered
};
StoreResult store_profile(Link& link, int index, const TemperatureProfile& profile);

// The ".TP" file.
// folder + "Profile_" + name + ".TP", with characters that cannot stand in a
// file name replaced by '_'.
std::string profile_file_path(const std::string& folder, const TemperatureProfile& profile);
// The file's text, lines ending CR LF.
std::string profile_file_text(const TemperatureProfile& profile);

struct ProfileFileResult {
    bool ok = false;
    std::string error;  // why the text is not a profile file, when !ok
};
// Reads the text of a profile file over the image; on failure the image is
// unchanged. Steps after the last step read keep their earlier contents.
ProfileFileResult parse_profile_file(const std::string& text, TemperatureProfile& profile);

// With the user: the overwrite question and the messages. True when written.
bool save_profile_file(UiServices& ui, const std::string& folder,
                       const TemperatureProfile& profile);
// Offers the file-open dialog and reads the chosen file; true when the image was filled.
bool load_profile_file(UiServices& ui, TemperatureProfile& profile);

// Test-profile generator.
struct GeneratorInputs {
    double t1 = 40.0;             // C
    double ramp_down = 5.0;       // C/s
    double down_duration = 30.0;  // s
    double t2 = 100.0;            // C
    double ramp_up = 4.5;         // C/s
    double up_duration = 30.0;    // s
    int repeat = 100;             // cycles
};
enum class GeneratorMode { FixedRamp = 0, RampSweep = 1, SixLevels = 2 };

// Makes both ramps non-negative and at least 0.001, both durations at least 3.
void correct_generator_inputs(GeneratorInputs& inputs);

struct GeneratedProfile {
    TemperatureProfile profile;
    long estimate_seconds = 0;
    int too_long_step = -1;  // a step whose duration would reach the end marker
};
// Steps, repeat range and count of the mode; the name and heater cover are
// taken from base. Inputs are used as given (correct them first).
GeneratedProfile generate_test_profile(GeneratorMode mode, const GeneratorInputs& inputs,
                                       const TemperatureProfile& base);

}  // namespace kqr
