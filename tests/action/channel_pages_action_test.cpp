// The TEC and FAN pages under a hurried user: field edits (some refused),
// channel or fan picks, loads with one unanswered request, saves. After every
// step the selector shows the entry whose values are shown; after every save
// each register that changed belongs to that entry and holds what its control
// shows, and nothing else changed.

#include "action_rig.h"
#include "utility/pages/settings/fan_page.h"
#include "utility/pages/settings/settings_block.h"
#include "utility/pages/settings/tec_page.h"

namespace kqr::test {
namespace {

namespace ch = reg::channel;
namespace fan = reg::fan;

// Steps per run and the seeds given to run_hurried_user; each seed starts its own ActionRig, and
// through it the page, from scratch.
constexpr int kSteps = 2000;
constexpr std::initializer_list<std::uint32_t> kSeeds = {1, 2, 3};

// Sensor list position to the code the registers hold: A1..T_MCU are 0..9, D1.. from 16.
std::uint16_t sensor_code(int position) {
    // Positions 0..9 map to themselves and later positions move up by 6, so codes 10..15 never
    // come out. For example, position 9 gives 9, position 10 gives 16 and position 12 gives 18.
    return static_cast<std::uint16_t>(position < 10 ? position : position + 6);
}

// ---- TEC ----------------------------------------------------------------------

struct TecFloat {
    // Object name of the control, looked up by control<> on the page.
    const char* name;
    // Register offset inside one channel segment. A float takes this word and the next.
    int offset;
};
// Every float the page shows, by control, as the register map prints them.
constexpr TecFloat kTecFloats[] = {
    {"tec_max_cooling", ch::kMaxCoolingVoltage},
    {"tec_max_heating", ch::kMaxHeatingVoltage},
    {"tec_current_limit", ch::kCurrentLimit},
    {"tec_kp", ch::kKp},
    {"tec_ti", ch::kTi},
    {"tec_td", ch::kTd},
    {"tec_sensor_delay", ch::kSensorDelay},
    {"tec_vdt", ch::kVoltsPerDegree},
    {"tec_object_weight", ch::kObjectWeight},
    {"tec_heat_capacity", ch::kObjectSpecificHeat},
    {"tec_r1", ch::kModelR1},
    {"tec_r2", ch::kModelR2},
    {"tec_r3", ch::kModelR3},
    {"tec_r4", ch::kModelR4},
    {"tec_r5", ch::kModelR5},
    {"tec_c2", ch::kModelC2},
    {"tec_model_delay", ch::kModelSensorDelay},
    {"tec_stable_criteria", ch::kStableCriterion},
    {"tec_gradient", ch::kGradientPosition},
    {"tec_autotune_voltage", ch::kAutoTuneVoltage},
    {"tec_cal_1_model", ch::kCalibrationPoints},
    {"tec_cal_1_true", ch::kCalibrationPoints + 2},
    {"tec_cal_2_model", ch::kCalibrationPoints + 4},
    {"tec_cal_2_true", ch::kCalibrationPoints + 6},
    {"tec_cal_3_model", ch::kCalibrationPoints + 8},
    {"tec_cal_3_true", ch::kCalibrationPoints + 10},
};
// One-word registers that the page shows in line edits. They reuse TecFloat, but their expected
// value is the text read as an integer, not a float.
constexpr TecFloat kTecWords[] = {{"tec_anti_windup", ch::kAntiWindup},
                                  {"tec_proximity", ch::kProximity},
                                  {"tec_pre_emphasis", ch::kPreEmphasis},
                                  {"tec_slow_approach", ch::kSlowApproachTime}};
// Sensor registers shown as combo boxes. Their expected value is sensor_code of the selected
// index.
constexpr TecFloat kTecSensors[] = {{"tec_main_sensor", ch::kMainSensor},
                                    {"tec_lid_sensor", ch::kLidSensor},
                                    {"tec_heatsink_sensor", ch::kHeatSinkSensor},
                                    {"tec_object_sensor", ch::kObjectSensor}};

// The fields the user edits; Td is never edited and tells which channel is shown.
const std::vector<NumberField> kTecEdits = {
    {"tec_kp", 0.5, 0.25, 40, {"abc", ""}},      {"tec_ti", 1, 1, 50, {"1,5"}},
    {"tec_max_cooling", 0, 0.5, 30, {"x"}},      {"tec_gradient", 0, 0.125, 8, {"1.5", "-0.25"}},
    {"tec_stable_criteria", 0.1, 0.1, 9, {"?"}}, {"tec_anti_windup", 0, 1, 300, {"70000", "2.5"}},
};

// Td is never edited, so the Td field identifies the channel it came from. Channel 0 gives 1.0 and
// channel 3 gives 4.0; small integers are exact in float, so shown_entry can compare with ==.
float td_signature(int channel) {
    return 1.0f + static_cast<float>(channel);
}

// Channels whose values load and save without rounding, each told apart by its Td.
void set_up_channels(ActionRig& rig) {
    // Fills every register the page shows for each channel, and two it does not show, before the
    // first load.
    for (int c = 0; c < reg::kChannels; ++c) {
        const int s = reg::kSegChannel + c;
        // Control target alternates 0 and 1 between channels.
        rig.set(s, ch::kControlTarget, static_cast<std::uint16_t>(c % 2));
        // Max cooling and Kp also differ per channel (10+c and 1.5+c), so a mix-up of channels
        // shows in more than Td.
        rig.set_f(s, ch::kMaxCoolingVoltage, 10.0f + c);
        rig.set_f(s, ch::kMaxHeatingVoltage, -5.0f);
        rig.set_f(s, ch::kCurrentLimit, 6.0f);
        rig.set_f(s, ch::kKp, 1.5f + c);
        rig.set_f(s, ch::kTi, 20.0f);
        rig.set_f(s, ch::kTd, td_signature(c));
        rig.set_f(s, ch::kSensorDelay, 0.5f);
        rig.set_f(s, ch::kVoltsPerDegree, -0.5f);
        rig.set_f(s, ch::kObjectWeight, 2.0f);
        rig.set_f(s, ch::kObjectSpecificHeat, 0.5f);
        // 2.0 weight times 0.5 specific heat gives this 1.0, matching the product that
        // tec_shown_registers expects after a save.
        rig.set_f(s, ch::kObjectHeatCapacity, 1.0f);
        const int r_offsets[] = {ch::kModelR1, ch::kModelR2, ch::kModelR3, ch::kModelR4,
                                 ch::kModelR5};
        // R1..R5 hold 10, 20, 30, 40 and 50.
        for (int i = 0; i < 5; ++i) rig.set_f(s, r_offsets[i], 10.0f * (i + 1));
        rig.set_f(s, ch::kModelC2, 0.25f);
        rig.set_f(s, ch::kModelSensorDelay, 1.0f);
        // Bits 0, 1 and 12 lie outside the page's bits 4..10. Bits 5..6 carry c % 4: channel 3
        // gives 0x1003 | 0x60 = 0x1063.
        rig.set(s, ch::kControlFlags, static_cast<std::uint16_t>(0x1003 | (c % 4) << 5));
        // The main sensor code equals its list position for channels below 10. The object sensor
        // is 16+c, the code of position 10+c.
        rig.set(s, ch::kMainSensor, static_cast<std::uint16_t>(c));
        rig.set(s, ch::kLidSensor, 8);
        rig.set(s, ch::kHeatSinkSensor, 9);
        rig.set(s, ch::kObjectSensor, static_cast<std::uint16_t>(16 + c));
        rig.set(s, ch::kAntiWindup, 5);
        rig.set_f(s, ch::kStableCriterion, 0.5f);
        rig.set_f(s, ch::kGradientPosition, 0.25f);
        rig.set_f(s, ch::kAutoTuneVoltage, 3.0f);
        rig.set(s, ch::kProximity, 2);
        rig.set(s, ch::kPreEmphasis, 1);
        rig.set(s, ch::kSlowApproachTime, 10);
        rig.set_f(s, ch::kSetPointBoundary, 5.0f);
        rig.set(s, ch::kCalibrationMarker, ch::kCalibrationValid);
        // Six calibration floats, 30, 35, ... 55, one every two words, matching the six tec_cal_*
        // controls.
        for (int i = 0; i < 6; ++i) rig.set_f(s, ch::kCalibrationPoints + 2 * i, 30.0f + 5 * i);
        // Registers the page does not show, carried through.
        rig.set(s, 0x30, static_cast<std::uint16_t>(0xC0DE + c));
        // Each channel holds its own value here, so a write that carries one channel's hidden
        // words into another changes a register.
        rig.set(s, 0x70, static_cast<std::uint16_t>(0xBEE0 + c));
    }
}

// What each register of channel segment s must hold after a save, by the controls.
Shown tec_shown_registers(QWidget& page, int s) {
    // Maps each register address to the word a save must leave there.
    Shown shown;
    auto put_float = [&](int offset, std::optional<float> value) {
        // A field whose text does not parse adds no entry for either word.
        if (!value) return;
        shown[address(s, offset)] = low_word(*value);
        shown[address(s, offset + 1)] = high_word(*value);
    };
    for (const TecFloat& f : kTecFloats)
        put_float(f.offset, text_float(control<QLineEdit>(page, f.name)));
    const auto weight = text_float(control<QLineEdit>(page, "tec_object_weight"));
    const auto heat = text_float(control<QLineEdit>(page, "tec_heat_capacity"));
    // The heat capacity register has no control of its own. It is expected only when both weight
    // and specific heat parse, as their product.
    if (weight && heat) put_float(ch::kObjectHeatCapacity, *weight * *heat);
    for (const TecFloat& w : kTecWords)
        shown[address(s, w.offset)] =
            static_cast<std::uint16_t>(control<QLineEdit>(page, w.name).text().toInt());
    for (const TecFloat& w : kTecSensors)
        shown[address(s, w.offset)] = sensor_code(control<QComboBox>(page, w.name).currentIndex());
    // The control target register is expected to hold the combo index.
    shown[address(s, ch::kControlTarget)] =
        static_cast<std::uint16_t>(control<QComboBox>(page, "tec_control_target").currentIndex());
    // A save is expected to leave the calibration marker valid, whatever it held before.
    shown[address(s, ch::kCalibrationMarker)] = ch::kCalibrationValid;
    return shown;
}

class TecUser {
  public:
    // rig is declared before page, so it exists when the page takes rig.shell. page.load() runs
    // after set_up_channels so the first step sees loaded values.
    explicit TecUser(std::uint32_t seed) : rig(seed), page(rig.shell) {
        set_up_channels(rig);
        page.load();
    }

    // "" while the invariant holds, else what broke.
    std::string step(int n) {
        // With pick(10): 0..3 edit, 4 toggle a flag, 5..6 pick a channel, 7 load, 8..9 save.
        const int action = rig.pick(10);
        if (action < 4) return edit();
        if (action < 5) return toggle_flag();
        if (action < 7) return pick_channel();
        if (action < 8) return load();
        return save(n);
    }

    ActionRig rig;
    TecPage page;

  private:
    std::string edit() {
        const NumberField& f =
            kTecEdits[static_cast<std::size_t>(rig.pick(static_cast<int>(kTecEdits.size())))];
        const QString text = typed_text(rig, f);
        rig.note(std::string("type ") + f.name + " = \"" + text.toStdString() + "\"");
        control<QLineEdit>(page, f.name).setText(text);
        // In 15% of edits the main sensor list also changes, so sensor codes take part in saves.
        if (rig.chance(0.15)) {
            const int p = rig.pick(kSensorChoices);
            rig.note("pick main sensor " + std::to_string(p));
            control<QComboBox>(page, "tec_main_sensor").setCurrentIndex(p);
        }
        return "";
    }

    std::string toggle_flag() {
        // Only bits 4 and 10 are clicked, the two ends of the range 4..10 that control_flags reads
        // from the boxes.
        const int bit = rig.chance(0.5) ? 4 : 10;
        rig.note("click flag " + std::to_string(bit));
        control<QCheckBox>(page, ("tec_flag_" + std::to_string(bit)).c_str()).click();
        return shown_entry();
    }

    std::string pick_channel() {
        const int c = rig.pick(reg::kChannels);
        rig.note("pick CH " + std::to_string(c + 1));
        // In 30% of picks one of the next 14 requests goes unanswered. disarm is called once the
        // choice returns, so the loss stays within this action.
        if (rig.chance(0.3)) rig.lose_one_of_next(14);
        choose(control<QComboBox>(page, "tec_channel"), c);
        rig.disarm();
        return shown_entry();
    }

    std::string load() {
        rig.note("click Load TEC Setting");
        if (rig.chance(0.5)) rig.lose_one_of_next(14);
        control<QPushButton>(page, "tec_load").click();
        rig.disarm();
        return shown_entry();
    }

    std::string save(int n) {
        rig.note("click Save Setting");
        // The channel is read before the click, because the expectation and the report name the
        // channel the selector showed when Save was pressed.
        const int c = control<QComboBox>(page, "tec_channel").currentIndex();
        const int s = reg::kSegChannel + c;
        std::vector<Span> spans;
        // Every channel's whole register range is snapshotted, so a write into a channel other
        // than the shown one is also caught.
        for (int k = 0; k < reg::kChannels; ++k)
            spans.push_back({reg::kSegChannel + k, 0, reg::kChannelRegisters});
        const Registers before = rig.snapshot(spans);
        Shown shown = tec_shown_registers(page, s);
        // The flag word cannot be read from the controls alone. Its bits outside 4..10 come from
        // the pre-save snapshot.
        shown[address(s, ch::kControlFlags)] =
            control_flags(before.at(address(s, ch::kControlFlags)));
        if (rig.chance(0.2)) rig.lose_one_of_next(6);
        control<QPushButton>(page, "tec_save").click();
        rig.disarm();
        // Compares the registers before and after the click against shown. Only if that finds
        // nothing is the selector checked.
        const std::string broken = unshown_writes(rig, n, "save of CH " + std::to_string(c + 1),
                                                  before, rig.snapshot(spans), shown);
        return broken.empty() ? shown_entry() : broken;
    }

    // The flag register as the boxes show it over the bits the page does not own.
    std::uint16_t control_flags(std::uint16_t held) {
        // 0xF80F keeps bits 0..3 and 11..15. With held 0x1063 and only box 4 checked, the result
        // is 0x1003 | 0x10 = 0x1013.
        auto flags = static_cast<std::uint16_t>(held & 0xF80F);
        for (int bit = 4; bit <= 10; ++bit)
            if (control<QCheckBox>(page, ("tec_flag_" + std::to_string(bit)).c_str()).isChecked())
                flags = static_cast<std::uint16_t>(flags | 1u << bit);
        return flags;
    }

    // The channel selector shows the channel whose values the fields show.
    std::string shown_entry() {
        // Passes when Td parses and equals the signature of the selected channel.
        const int c = control<QComboBox>(page, "tec_channel").currentIndex();
        const auto td = text_float(control<QLineEdit>(page, "tec_td"));
        if (td && *td == td_signature(c)) return "";
        // Td is 1+c, so its text, for example "3", is the 1-based number of the channel whose
        // values are shown.
        return "the selector shows CH " + std::to_string(c + 1) + " beside the values of CH " +
               control<QLineEdit>(page, "tec_td").text().toStdString();
    }
};

TEST(HurriedUser, TecPage) {
    run_hurried_user<TecUser>(kSeeds, kSteps);
}

// ---- FAN ----------------------------------------------------------------------

const std::vector<NumberField> kFanEdits = {
    {"fan_target", 20, 0.5, 60, {"warm", ""}},
    {"fan_kp", 1, 0.25, 80, {"1..2"}},
    {"fan_hysteresis", 1, 1, 9, {"0", "11", "2.5"}},
};

// Same scheme as td_signature: fan 0 gets Td 1.0, fan 2 gets 3.0.
float fan_signature(int f) {
    return 1.0f + static_cast<float>(f);
}

class FanUser {
  public:
    explicit FanUser(std::uint32_t seed) : rig(seed), page(rig.shell) {
        // Each fan gets a block of kFanRegisters words starting at o.
        for (int f = 0; f < reg::kFans; ++f) {
            const int o = reg::kFanRegisters * f;
            // Every word first gets 0x1200 + 0x20*f + r, so two fans' blocks differ everywhere.
            // Shown registers are overwritten below.
            for (int r = 0; r < reg::kFanRegisters; ++r)
                rig.set(reg::kSegFan, o + r, static_cast<std::uint16_t>(0x1200 + 0x20 * f + r));
            // Fan 2 gets code 18, position 12, so a D sensor is loaded. Fan 1 starts in mode 3,
            // the others in mode 0.
            rig.set(reg::kSegFan, o + fan::kSensor, static_cast<std::uint16_t>(f == 2 ? 18 : f));
            rig.set(reg::kSegFan, o + fan::kMode, static_cast<std::uint16_t>(f == 1 ? 3 : 0));
            rig.set_f(reg::kSegFan, o + fan::kTarget, 40.0f + f);
            rig.set_f(reg::kSegFan, o + fan::kKp, 50.0f);
            rig.set_f(reg::kSegFan, o + fan::kTi, 10.0f);
            rig.set_f(reg::kSegFan, o + fan::kTd, fan_signature(f));
            rig.set(reg::kSegFan, o + fan::kHysteresis, 2);
            // Max duty 5+f is a list index that differs per fan.
            rig.set(reg::kSegFan, o + fan::kMaxDuty, static_cast<std::uint16_t>(5 + f));
        }
        page.load();
    }

    std::string step(int n) {
        // With pick(8): 0..2 edit, 3..4 pick a fan, 5..7 save. The FAN page has no load action
        // here.
        const int action = rig.pick(8);
        if (action < 3) return edit();
        if (action < 5) return pick_fan();
        return save(n);
    }

    ActionRig rig;
    FanPage page;

  private:
    std::string edit() {
        const NumberField& f =
            kFanEdits[static_cast<std::size_t>(rig.pick(static_cast<int>(kFanEdits.size())))];
        const QString text = typed_text(rig, f);
        rig.note(std::string("type ") + f.name + " = \"" + text.toStdString() + "\"");
        control<QLineEdit>(page, f.name).setText(text);
        if (rig.chance(0.3)) {
            // Only radios 0, 1, 3 and 4 are clicked.
            const int modes[] = {0, 1, 3, 4};
            const int m = modes[rig.pick(4)];
            rig.note("click mode " + std::to_string(m));
            control<QRadioButton>(page, ("fan_mode_" + std::to_string(m)).c_str()).click();
        }
        if (rig.chance(0.3)) {
            const int d = rig.pick(kFanDutySteps);
            rig.note("pick maximum PWM " + std::to_string(d));
            control<QComboBox>(page, "fan_max_duty").setCurrentIndex(d);
        }
        if (rig.chance(0.2)) {
            const int p = rig.pick(kSensorChoices);
            rig.note("pick sensor " + std::to_string(p));
            control<QComboBox>(page, "fan_sensor").setCurrentIndex(p);
        }
        return "";
    }

    std::string pick_fan() {
        const int f = rig.pick(reg::kFans);
        rig.note("pick FAN " + std::to_string(f + 1));
        // In 40% of picks one of the next 3 requests goes unanswered.
        if (rig.chance(0.4)) rig.lose_one_of_next(3);
        choose(control<QComboBox>(page, "fan_select"), f);
        rig.disarm();
        return shown_entry();
    }

    // Expected words for fan f's block after a save, read from the controls as they are before the
    // click.
    Shown shown_registers(int f) {
        Shown shown;
        const int o = reg::kFanRegisters * f;
        // Maps an offset inside fan f's block to its address in the fan segment.
        auto a = [o](int r) { return address(reg::kSegFan, o + r); };
        auto put_float = [&](int r, const char* name) {
            if (const auto v = text_float(control<QLineEdit>(page, name))) {
                shown[a(r)] = low_word(*v);
                shown[a(r + 1)] = high_word(*v);
            }
        };
        put_float(fan::kTarget, "fan_target");
        put_float(fan::kKp, "fan_kp");
        put_float(fan::kTi, "fan_ti");
        put_float(fan::kTd, "fan_td");
        shown[a(fan::kSensor)] = sensor_code(control<QComboBox>(page, "fan_sensor").currentIndex());
        // If no radio is checked, the mode gets no entry. Only a checked radio's index is
        // expected.
        for (int m = 0; m < kFanModes; ++m)
            if (control<QRadioButton>(page, ("fan_mode_" + std::to_string(m)).c_str()).isChecked())
                shown[a(fan::kMode)] = static_cast<std::uint16_t>(m);
        shown[a(fan::kHysteresis)] =
            static_cast<std::uint16_t>(control<QLineEdit>(page, "fan_hysteresis").text().toInt());
        shown[a(fan::kMaxDuty)] =
            static_cast<std::uint16_t>(control<QComboBox>(page, "fan_max_duty").currentIndex());
        return shown;
    }

    std::string save(int n) {
        const int f = control<QComboBox>(page, "fan_select").currentIndex();
        // The queued answer goes to the confirmation. It is cleared after the click so an unused
        // answer is not left for a later step.
        const bool yes = rig.chance(0.85);
        rig.note(std::string("click Save Setting, answer ") + (yes ? "Yes" : "No"));
        rig.sim.ui.answers = {yes};
        std::vector<Span> spans;
        // For each fan, the snapshot covers its registers below kDuty and above kSpeed. kDuty
        // through kSpeed are left out of both snapshots.
        for (int k = 0; k < reg::kFans; ++k) {
            spans.push_back({reg::kSegFan, reg::kFanRegisters * k, fan::kDuty});
            spans.push_back({reg::kSegFan, reg::kFanRegisters * k + fan::kSpeed + 1,
                             reg::kFanRegisters - fan::kSpeed - 1});
        }
        const Registers before = rig.snapshot(spans);
        // The expectation is built even for a "No" answer. The header's check applies only to
        // registers that changed.
        const auto shown = shown_registers(f);
        if (rig.chance(0.2)) rig.lose_one_of_next(4);
        control<QPushButton>(page, "fan_save").click();
        rig.disarm();
        rig.sim.ui.answers.clear();
        const std::string broken = unshown_writes(rig, n, "save of FAN " + std::to_string(f + 1),
                                                  before, rig.snapshot(spans), shown);
        return broken.empty() ? shown_entry() : broken;
    }

    std::string shown_entry() {
        // Same test as TecUser::shown_entry, on the fan selector and the fan Td field.
        const int f = control<QComboBox>(page, "fan_select").currentIndex();
        const auto td = text_float(control<QLineEdit>(page, "fan_td"));
        if (td && *td == fan_signature(f)) return "";
        return "the selector shows FAN " + std::to_string(f + 1) + " beside the values of FAN " +
               control<QLineEdit>(page, "fan_td").text().toStdString();
    }
};

TEST(HurriedUser, FanPage) {
    run_hurried_user<FanUser>(kSeeds, kSteps);
}

}  // namespace
}  // namespace kqr::test
