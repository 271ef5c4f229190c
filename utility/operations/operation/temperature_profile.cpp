/*
 * Moves a temperature profile's raw image between controller registers, a ".TP" text file and a
 * test-profile generator. to_registers and from_registers map the image onto one profile segment,
 * which read_profile and store_profile transfer in two parts. profile_file_text writes the format
 * that parse_profile_file reads back into a copy; the profile changes only when every line passes.
 * Step values stay in raw units throughout (0.01 C, 0.001 C/S, 0.5 S). A step whose duration is 0
 * or at least kDurationEnd ends the profile.
 */
#include "utility/operations/operation/temperature_profile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "link/link.h"
#include "link/side_file.h"
#include "utility/operations/format_text.h"
#include "utility/operations/ui_services.h"

namespace kqr {

namespace {

namespace pr = reg::profile;

// Each profile has its own segment, numbered on from reg::kSegProfile.
std::uint8_t profile_segment(int index) {
    return static_cast<std::uint8_t>(reg::kSegProfile + index);
}

// last_step and the file parser both use this test for the end step.
bool is_end_duration(std::uint16_t duration) {
    return duration == 0 || duration >= pr::kDurationEnd;
}

}  // namespace

bool operator==(const ProfileStep& a, const ProfileStep& b) {
    return a.tm0 == b.tm0 && a.tm1 == b.tm1 && a.ramp == b.ramp && a.duration == b.duration;
}

std::string TemperatureProfile::name_text() const {
    // Stops at the first NUL, or at the array's end when the name fills it without one.
    return std::string(name.data(), strnlen(name.data(), name.size()));
}

void TemperatureProfile::set_name(const std::string& text) {
    // Clearing first leaves every byte after the copied text NUL. Text longer than kNameMax is cut
    // to kNameMax bytes.
    name.fill('\0');
    std::memcpy(name.data(), text.data(), std::min<std::size_t>(text.size(), kNameMax));
}

int TemperatureProfile::last_step() const {
    // Returns the index of the first end step, so the end step counts as part of the profile. A
    // profile without an end step uses all kSteps steps.
    for (int s = 0; s < kSteps; ++s)
        if (is_end_duration(steps[s].duration)) return s;
    return kSteps - 1;
}

TemperatureProfile::Registers TemperatureProfile::to_registers() const {
    Registers r{};
    for (int i = 0; i < pr::kNameBytes / 2; ++i)
        r[pr::kName + i] =
            static_cast<std::uint16_t>(static_cast<std::uint8_t>(name[2 * i]) |
                                       static_cast<std::uint8_t>(name[2 * i + 1]) << 8);
    // The start step goes in the low byte and the end step in the high byte: 1 and 2 give 0x0201.
    r[pr::kRepeatSteps] = static_cast<std::uint16_t>(repeat_start | repeat_end << 8);
    r[pr::kRepeatCount] = repeat_count;
    for (int s = 0; s < kSteps; ++s) {
        // Signed temperatures go out as two's complement: raw -500 (-5.00 C) becomes 0xFE0C.
        // from_registers casts them back to int16.
        r[pr::kTm0 + s] = static_cast<std::uint16_t>(steps[s].tm0);
        r[pr::kTm1 + s] = static_cast<std::uint16_t>(steps[s].tm1);
        r[pr::kRampRate + s] = steps[s].ramp;
        r[pr::kDuration + s] = steps[s].duration;
    }
    r[pr::kHeaterCover] = static_cast<std::uint16_t>(heater_cover);
    return r;
}

void TemperatureProfile::set_name_registers(const std::uint16_t* registers) {
    // Only the name registers are used, so read_profile_names can fill in names without touching
    // steps or header.
    for (int i = 0; i < pr::kNameBytes / 2; ++i) {
        name[2 * i] = static_cast<char>(registers[pr::kName + i] & 0xFF);
        name[2 * i + 1] = static_cast<char>(registers[pr::kName + i] >> 8);
    }
}

TemperatureProfile TemperatureProfile::from_registers(const Registers& r) {
    TemperatureProfile p;
    p.set_name_registers(r.data());
    p.repeat_start = static_cast<std::uint8_t>(r[pr::kRepeatSteps] & 0xFF);
    p.repeat_end = static_cast<std::uint8_t>(r[pr::kRepeatSteps] >> 8);
    p.repeat_count = r[pr::kRepeatCount];
    for (int s = 0; s < kSteps; ++s) {
        p.steps[s].tm0 = static_cast<std::int16_t>(r[pr::kTm0 + s]);
        p.steps[s].tm1 = static_cast<std::int16_t>(r[pr::kTm1 + s]);
        p.steps[s].ramp = r[pr::kRampRate + s];
        p.steps[s].duration = r[pr::kDuration + s];
    }
    p.heater_cover = static_cast<std::int16_t>(r[pr::kHeaterCover]);
    return p;
}

std::string profile_list_text(int index, const TemperatureProfile& profile) {
    // Numbers from 1: index 2 gives "Profile  3 :" followed by the name.
    return format_text("Profile %2d :%s", index + 1, profile.name_text().c_str());
}

long truncate_scaled(double value, double scale) {
    // In double, 0.29 * 100 is 28.999999999999996; the slack lifts it to 29 before truncation.
    // Because the slack follows the sign, -0.29 gives -29. Other values still truncate toward
    // zero: 10.3 S at scale 2 gives 20.
    constexpr double kSlack = 1e-6;  // far below one raw unit, far above double rounding
    return static_cast<long>(std::trunc(value * scale + std::copysign(kSlack, value)));
}

// Controller transfer -------------------------------------------------------

bool read_profile_names(Link& link, ProfileSet& profiles) {
    constexpr int kNameRegisters = pr::kNameBytes / 2;
    // Stops at the first profile whose read returns 0. Names read before it stay updated; later
    // ones keep their old text.
    for (int p = 0; p < reg::kProfiles; ++p) {
        std::array<std::uint16_t, kNameRegisters> r{};
        if (link.modbus_read(link.active_node(), profile_segment(p), pr::kName, kNameRegisters,
                             r.data()) == 0)
            return false;
        profiles[p].set_name_registers(r.data());
    }
    return true;
}

bool read_profile(Link& link, int index, TemperatureProfile& profile) {
    TemperatureProfile::Registers r{};
    const std::uint8_t seg = profile_segment(index);
    constexpr int first = reg::kProfileFirstPart;
    constexpr int rest = reg::kProfileRegisters - reg::kProfileFirstPart;
    // The segment is read in two parts: the first reg::kProfileFirstPart registers, then the rest.
    // The profile is replaced only when both reads succeed.
    if (link.modbus_read(link.active_node(), seg, 0, first, r.data()) == 0) return false;
    if (link.modbus_read(link.active_node(), seg, first, rest, r.data() + first) == 0) return false;
    profile = TemperatureProfile::from_registers(r);
    return true;
}

StoreResult store_profile(Link& link, int index, const TemperatureProfile& profile) {
    const TemperatureProfile::Registers r = profile.to_registers();
    const std::uint8_t seg = profile_segment(index);
    constexpr int first = reg::kProfileFirstPart;
    constexpr int rest = reg::kProfileRegisters - reg::kProfileFirstPart;
    StoreResult result;
    // If the first write fails, the result is returned before written is set. The second write's
    // count is not checked; saved reports only the segment's EEPROM save.
    if (link.modbus_write_multiple_reg(link.active_node(), seg, 0, first, r.data()) == 0)
        return result;
    result.written = true;
    link.modbus_write_multiple_reg(link.active_node(), seg, first, rest, r.data() + first);
    result.saved = link.AccessEEPROM(SegmentMode::Save, seg) != 0;
    return result;
}

// Profile file --------------------------------------------------------------

std::string profile_file_path(const std::string& folder, const TemperatureProfile& profile) {
    std::string name = profile.name_text();
    // Example: the name "PCR/A:1" gives folder + "Profile_PCR_A_1.TP". The folder is joined as it
    // is, so it must end with a separator.
    for (char& c : name) {
        // Path and wildcard characters, and control characters, which no
        // desktop accepts in a file name.
        if (std::strchr("*/:<>?\\|", c) != nullptr || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    return folder + "Profile_" + name + ".TP";
}

std::string profile_file_text(const TemperatureProfile& profile) {
    // Every line ends in CR LF. The lines are the name; "start,end,count"; the heater cover as its
    // raw integer; then one line per step through last_step. A step with tm 4000, ramp 30000 and
    // duration 20 writes "1,40.000000,40.000000,30.000000,10.000000".
    std::string text = profile.name_text() + "\r\n";
    text +=
        format_text("%d,%d,%d\r\n", profile.repeat_start, profile.repeat_end, profile.repeat_count);
    text += format_text("%d\r\n", profile.heater_cover);
    const int last = profile.last_step();
    for (int s = 0; s <= last; ++s) {
        const ProfileStep& step = profile.steps[s];
        text += format_text("%d,%f,%f,%f,%f\r\n", s + 1, step.tm0 * 0.01, step.tm1 * 0.01,
                            step.ramp * 0.001, step.duration * 0.5);
    }
    return text;
}

namespace {

// The file's lines: at most 100 characters are taken per line; line ends
// before the first character are skipped, except on the first line, which
// holds the name and may be empty.
class LineReader {
  public:
    // Keeps a reference to the text, so the text must outlive the reader.
    explicit LineReader(const std::string& text) : text_(text) {}

    // False when the end of the text was met while reading the line.
    bool next(std::string& line, bool skip_blank) {
        constexpr std::size_t kMaxLine = 100;
        line.clear();
        if (skip_blank)
            while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) ++pos_;
        // A line stops at 100 characters, and the rest of an overlong line comes back from the
        // next call as a line of its own.
        while (pos_ < text_.size() && line.size() < kMaxLine) {
            const char c = text_[pos_];
            if (c == '\r' || c == '\n') {
                ++pos_;
                // CR, LF or CR LF each count as one line end.
                if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
                return true;
            }
            line += c;
            ++pos_;
        }
        // Returns true when text remains or the line was cut at 100 characters. It returns false
        // only when the text ended before a line end, so a last line without a line break comes
        // back filled but with false.
        return pos_ < text_.size() || line.size() == kMaxLine;
    }
    int line_number() const { return line_number_; }
    // The parser counts before each read, so messages number the lines read; skipped blank lines
    // are not counted.
    void count() { ++line_number_; }

  private:
    const std::string& text_;
    std::size_t pos_ = 0;
    int line_number_ = 0;
};

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) fields.push_back(field);
    // getline drops a trailing empty field, so it is added back: "1,2," gives three fields, the
    // last one empty. An empty line gives no fields at all.
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

bool blank_tail(const char* end) {
    while (*end == ' ' || *end == '\t') ++end;
    return *end == '\0';
}

bool parse_long(const std::string& field, long& value) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtol(begin, &end, 10);
    // Rejects a field with no digits, a value that overflows (ERANGE) or trailing text: "12 "
    // passes, while "12a" and "" fail.
    return end != begin && errno == 0 && blank_tail(end);
}

bool parse_real(const std::string& field, double& value) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtod(begin, &end);
    // isfinite also refuses "inf" and "nan", which strtod accepts.
    return end != begin && errno == 0 && std::isfinite(value) && blank_tail(end);
}

}  // namespace

ProfileFileResult parse_profile_file(const std::string& text, TemperatureProfile& profile) {
    constexpr std::size_t kNameUsed = 25;
    TemperatureProfile image = profile;
    LineReader lines(text);
    std::string line;
    auto fail = [&](const std::string& why) {
        return ProfileFileResult{false,
                                 format_text("line %d: %s", lines.line_number(), why.c_str())};
    };

    if (text.empty()) return {false, "the file is empty"};
    lines.count();
    // The name line is read without skipping line ends, so an empty first line gives an empty
    // name. Only the first 25 characters are kept.
    lines.next(line, false);
    // A NUL inside the name would cut it short in name_text.
    if (line.find('\0') != std::string::npos) return fail("the name holds a NUL character");
    image.set_name(line.substr(0, kNameUsed));

    lines.count();
    lines.next(line, true);
    std::vector<std::string> f = split_fields(line);
    long start = 0, end = 0, count = 0;
    if (f.size() != 3 || !parse_long(f[0], start) || !parse_long(f[1], end) ||
        !parse_long(f[2], count))
        return fail("expected repeat start step, repeat end step and repeat count");
    // The repeat steps are step indices, and the count must fit the 16-bit register.
    if (start < 0 || start >= TemperatureProfile::kSteps || end < 0 ||
        end >= TemperatureProfile::kSteps)
        return fail("a repeat step lies outside 0..26");
    if (count < 0 || count > 0xFFFF) return fail("the repeat count lies outside 0..65535");
    image.repeat_start = static_cast<std::uint8_t>(start);
    image.repeat_end = static_cast<std::uint8_t>(end);
    image.repeat_count = static_cast<std::uint16_t>(count);

    lines.count();
    lines.next(line, true);
    long cover = 0;
    // The heater cover is written and read as a raw integer, and it must fit int16.
    if (!parse_long(line, cover)) return fail("expected the heater cover temperature");
    if (cover < std::numeric_limits<std::int16_t>::min() ||
        cover > std::numeric_limits<std::int16_t>::max())
        return fail("the heater cover temperature is out of range");
    image.heater_cover = static_cast<std::int16_t>(cover);

    bool ended = false;
    for (int s = 0; s < TemperatureProfile::kSteps && !ended; ++s) {
        lines.count();
        const bool more = lines.next(line, true);
        // Fails here only when the text ran out without giving any line for this step.
        if (line.empty() && !more) return fail("the file ends before the last step (duration 0)");
        f = split_fields(line);
        long number = 0;
        double tm0 = 0, tm1 = 0, ramp = 0, duration = 0;
        // The step number must parse, but it is not compared with the step's position.
        if (f.size() != 5 || !parse_long(f[0], number) || !parse_real(f[1], tm0) ||
            !parse_real(f[2], tm1) || !parse_real(f[3], ramp) || !parse_real(f[4], duration))
            return fail("expected step number, TM0, TM1, ramp rate and duration");
        // Unlike row_to_step, the ramp is truncated without rounding first: 1.2345 C/S gives 1234.
        const long raw_tm0 = truncate_scaled(tm0, 100), raw_tm1 = truncate_scaled(tm1, 100);
        const long raw_ramp = truncate_scaled(ramp, 1000),
                   raw_duration = truncate_scaled(duration, 2);
        if (raw_tm0 < -32768 || raw_tm0 > 32767 || raw_tm1 < -32768 || raw_tm1 > 32767)
            return fail("a temperature lies outside -327.68..327.67 C");
        if (raw_ramp < 0 || raw_ramp > 0xFFFF)
            return fail("the ramp rate lies outside 0..65.535 C/S");
        if (raw_duration < 0 || raw_duration > 0xFFFF)
            return fail("the duration lies outside 0..32767.5 S");
        ProfileStep& step = image.steps[s];
        step.tm0 = static_cast<std::int16_t>(raw_tm0);
        step.tm1 = static_cast<std::int16_t>(raw_tm1);
        step.ramp = static_cast<std::uint16_t>(raw_ramp);
        step.duration = static_cast<std::uint16_t>(raw_duration);
        ended = is_end_duration(step.duration);
        // A last line without a line break that is not an end step is refused, unless it fills the
        // final step.
        if (!ended && !more && s + 1 < TemperatureProfile::kSteps)
            return fail("the file ends before the last step (duration 0)");
    }
    if (!ended) {
        // 27 steps without an end step: anything further would be a 28th step.
        lines.count();
        lines.next(line, true);
        if (!line.empty()) return fail("a profile has at most 27 steps");
    }
    profile = image;
    return {true, ""};
}

bool save_profile_file(UiServices& ui, const std::string& folder,
                       const TemperatureProfile& profile) {
    namespace fs = std::filesystem;
    const std::string path = profile_file_path(folder, profile);
    std::error_code ec;
    // An error from exists counts as no file. Cancel in the question returns false with nothing
    // written.
    if (fs::exists(path, ec) &&
        !ui.ask_ok_cancel(
            format_text("%s always exist. Cancel and change profile_name if don't want overwrite.",
                        path.c_str()),
            "Warning"))
        return false;

    if (!write_file_atomically(path, profile_file_text(profile))) {
        ui.message(format_text("Can't open and write  File: %s ", path.c_str()), "Warning",
                   MessageIcon::Warning);
        return false;
    }
    ui.message(format_text("Profile:%s is saved as %s.", profile.name_text().c_str(), path.c_str()),
               "info", MessageIcon::Information);
    return true;
}

bool load_profile_file(UiServices& ui, TemperatureProfile& profile) {
    constexpr std::size_t kMaxFileBytes = 1 << 20;  // a profile file is under 2 kB
    const std::optional<std::string> path =
        ui.open_file_name("Open", "", "Thermal profile (*.TP)|*.TP");
    // Cancelling the file dialog returns false without a message.
    if (!path) return false;
    std::ifstream file(*path, std::ios::binary);
    if (!file) {
        ui.message(format_text("Can't open %s ?", path->c_str()), "Warning", MessageIcon::Warning);
        return false;
    }
    std::string text;
    // Reads one byte past the limit, so a file larger than 1 MiB can be told apart from one of
    // exactly 1 MiB. gcount gives the bytes actually read, and binary mode keeps the CRs for
    // LineReader.
    text.resize(kMaxFileBytes + 1);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    ProfileFileResult result;
    if (text.size() > kMaxFileBytes)
        result.error = "the file is far too large for a profile file";
    else
        result = parse_profile_file(text, profile);
    if (!result.ok) {
        ui.message(format_text("%s is not a valid profile file: %s. Nothing was changed.",
                               path->c_str(), result.error.c_str()),
                   "Warning", MessageIcon::Warning);
        return false;
    }
    return true;
}

// Generator -----------------------------------------------------------------

void correct_generator_inputs(GeneratorInputs& in) {
    constexpr double kMinRamp = 0.001, kMinDuration = 3.0;
    // A ramp of -0.5 becomes 0.5, and 0.0004 becomes 0.001. A duration of -2 or 1 becomes 3.
    for (double* ramp : {&in.ramp_down, &in.ramp_up}) {
        *ramp = std::fabs(*ramp);
        if (*ramp < kMinRamp) *ramp = kMinRamp;
    }
    for (double* duration : {&in.down_duration, &in.up_duration})
        if (*duration < kMinDuration) *duration = kMinDuration;
}

GeneratedProfile generate_test_profile(GeneratorMode mode, const GeneratorInputs& in,
                                       const TemperatureProfile& base) {
    // Both values are raw: 40.00 C and 30 C/S.
    constexpr long kStartTm = 4000, kFastRamp = 30000;
    const long t1 = truncate_scaled(in.t1, 100), t2 = truncate_scaled(in.t2, 100);
    // Ramps add 0.0005 to round to the nearest 0.001 C/S; temperatures and durations truncate.
    const long rd = truncate_scaled(in.ramp_down + 0.0005, 1000);
    const long ru = truncate_scaled(in.ramp_up + 0.0005, 1000);
    const long dd = truncate_scaled(in.down_duration, 2);
    const long ud = truncate_scaled(in.up_duration, 2);
    const long n = in.repeat;
    const long d = std::labs(t1 - t2);
    // Gives the ramp time over d at ramp r in 0.5 S units, rounded. The time is 10d/r seconds,
    // which is 20d/r half-seconds, and adding r/2 rounds it. For 95 C to 55 C (d = 4000) at 2 C/S
    // (r = 2000): (1000 + 80000) / 2000 = 40, which is 20 S.
    auto ramp_time = [d](long r) { return (r / 2 + 20 * d) / r; };

    struct Raw {
        long tm = 0, ramp = 0, duration = 0;
    };
    std::array<Raw, TemperatureProfile::kSteps> raw{};
    GeneratedProfile out;
    out.profile = base;
    TemperatureProfile& p = out.profile;
    // Clearing the steps gives every step after the last one set a duration of 0, which ends the
    // profile.
    p.steps = {};
    switch (mode) {
        case GeneratorMode::FixedRamp:
            p.repeat_start = 1, p.repeat_end = 2;
            // Step 0 holds 40 C for 10 S. Steps 1 and 2 ramp to t1 and t2 and then hold for dd or
            // ud beyond the ramp time. Step 3, with duration 0, ends the profile, and the repeat
            // covers steps 1..2.
            raw[0] = {kStartTm, kFastRamp, 20};
            raw[1] = {t1, rd, ramp_time(rd) + dd};
            raw[2] = {t2, ru, ramp_time(ru) + ud};
            raw[3] = {kStartTm, kFastRamp, 0};
            // The estimate in seconds counts the pair n + 1 times, plus step 0's 10 S. With both
            // durations at 100 and n = 3: 200 * 4 / 2 + 10 = 410 S.
            out.estimate_seconds = ((raw[1].duration + raw[2].duration) * (n + 1)) / 2 + 10;
            break;
        case GeneratorMode::RampSweep: {
            p.repeat_start = 2, p.repeat_end = 25;
            raw[0] = {kStartTm, kFastRamp, 20};
            // Step 1 runs from 40 C to t2 at 4 C/S. Adding 100 to the distance adds 0.5 to the
            // quotient, which rounds the ramp time.
            raw[1] = {t2, 4000, ((std::labs(4000 - t2) + 100) * 20) / 4000 + ud};
            long sum = 0;
            for (long k = 1; k <= 12; ++k) {
                // Twelve pairs at ramps of 1..12 C/S (r = 1000k). q rounds the ramp time the way
                // ramp_time does, with 500k equal to r/2. Steps 2..25 repeat, and step 26 ends the
                // profile.
                const long r = 1000 * k, q = (500 * k + 20 * d) / r;
                raw[2 * k] = {t1, r, q + dd};
                raw[2 * k + 1] = {t2, r, q + ud};
                sum += raw[2 * k].duration + raw[2 * k + 1].duration;
            }
            raw[26] = {kStartTm, kFastRamp, 0};
            out.estimate_seconds = ((n + 1) * sum + raw[1].duration + 20) / 2;
            break;
        }
        case GeneratorMode::SixLevels: {
            p.repeat_start = 1, p.repeat_end = 12;
            const long g = t2 - t1;
            raw[0] = {kStartTm, kFastRamp, 60};
            long sum = 0;
            // Steps 1..6 climb from t1 to t2 in sixths of g, and steps 7..11 come back down by g/6
            // each; the holds add no ramp time. With t1 55 C and t2 95 C (g = 4000): up 6166,
            // 6833, 7500, 8166, 8833, 9500, then down 8834, 8168, 7502, 6836, 6170.
            for (long k = 1; k <= 6; ++k) raw[k] = {t1 + (k * g) / 6, ru, ud};
            for (long k = 7; k <= 11; ++k) raw[k] = {t2 - (k - 6) * (g / 6), rd, dd};
            // The sum covers steps 1..11 only.
            for (long k = 1; k <= 11; ++k) sum += raw[k].duration;
            raw[12] = {t1, rd, dd};
            raw[13] = {kStartTm, kFastRamp, 0};
            out.estimate_seconds = ((n + 1) * sum + 70) / 2;
            break;
        }
    }
    p.repeat_count = static_cast<std::uint16_t>(n);
    // Scans up to the first zero duration and reports the first step that reaches kDurationEnd.
    // The steps are still filled in below, and generate discards the profile when too_long_step is
    // set.
    for (int s = 0; s < TemperatureProfile::kSteps && raw[s].duration != 0; ++s) {
        // A step as long as the end marker would cut the profile short.
        if (raw[s].duration >= pr::kDurationEnd) {
            out.too_long_step = s;
            break;
        }
    }
    for (int s = 0; s < TemperatureProfile::kSteps; ++s) {
        p.steps[s].tm0 = static_cast<std::int16_t>(raw[s].tm);
        // Every generated step holds a single level, so tm1 repeats tm0.
        p.steps[s].tm1 = p.steps[s].tm0;
        p.steps[s].ramp = static_cast<std::uint16_t>(raw[s].ramp);
        // A duration past 0xFFFF saturates instead of wrapping.
        p.steps[s].duration = static_cast<std::uint16_t>(std::min<long>(raw[s].duration, 0xFFFF));
    }
    return out;
}

}  // namespace kqr
