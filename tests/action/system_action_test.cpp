// The System page and the ADC coefficient dialog, which share segment 30,
// under a hurried user: field edits (some refused), GPIO picks, loads and
// saves with one unanswered request, and the dialog's "Load" and "Apply" in
// between. After every save or apply, each register that changed holds what a
// visible control of the acting window shows (the selected GPIO's word only);
// registers of controls never shown, and all others, are left as they were.

#include "action_rig.h"
#include "utility/pages/models/tcoef_dialog.h"
#include "utility/pages/settings/settings_block.h"
#include "utility/pages/settings/system_page.h"

namespace kqr::test {
namespace {

namespace sys = reg::sys;

// Steps per run and the seeds given to run_hurried_user; each seed starts its own SystemUser.
constexpr int kSteps = 2000;
constexpr std::initializer_list<std::uint32_t> kSeeds = {1, 2, 3};
constexpr int kSeg = reg::kSegSystem;
constexpr int kBasePeriod = 100;  // ms

// Registers the controller changes by itself, left out of the snapshots.
constexpr int kLiveSystemRegisters[] = {sys::kPresence, sys::kTaskTimingIndex, sys::kGpioInputs};

// Covers segment 30 in spans that skip each live register, plus the whole board segment, which the
// dialog writes. The live list must be in ascending order, or a span length goes negative. A live
// register at p ends the span [first, p), and the next span starts at p+1.
std::vector<Span> shared_registers() {
    std::vector<Span> spans;
    int first = 0;
    for (int live : kLiveSystemRegisters) {
        spans.push_back({kSeg, first, live - first});
        first = live + 1;
    }
    spans.push_back({kSeg, first, reg::kSystemRegisters - first});
    spans.push_back({reg::kSegBoard, 0, reg::kBoardRegisters});
    return spans;
}

const std::vector<NumberField> kSystemEdits = {
    {"system_current_limit", 1, 0.5, 60, {"a lot", ""}},
    {"system_tec_shutdown", 60, 1, 60, {"1e999"}},
    {"system_heatsink_shutdown", 40, 1, 50, {"-1", "70000"}},
    {"system_debounce", 0, 1, 30, {"-1", "1.5"}},
    {"system_log_interval", 0, 0.5, 20, {"-2"}},
};

const std::vector<NumberField> kTcoefEdits = {
    {"compensation_temperature", 20, 0.5, 40, {"300", "hot"}},
    {"ratio", 0, 0.125, 8, {"1.5"}},
    {"tcr", -10, 0.5, 40, {"5000"}},
};

// Each GPIO's word with a mode of its own (modes 1..6), so that the mode shown
// tells which GPIO is shown.
std::uint16_t set_up_gpio_word(int g) {
    // g=0 gives 0x0310: mode 1, low nibble 0, and bits 0x100 and 0x200 set. g=5 gives 0x0365: mode
    // 6, low nibble 5.
    return static_cast<std::uint16_t>((g + 1) * 16 + g % 6 + 0x0300);
}

// The GPIO word the lists show, by the word layout of the register map.
std::uint16_t shown_gpio_word(QWidget& page) {
    // Builds the word as mode*16 + low + 0x100 + 0x200. Mode 2 takes the low nibble from the
    // profile list and other modes from the channel list. Index 0 of the output and polarity lists
    // sets its bit.
    const int mode = control<QComboBox>(page, "system_gpio_mode").currentIndex();
    const int low = mode == 2 ? control<QComboBox>(page, "system_gpio_profile").currentIndex()
                              : control<QComboBox>(page, "system_gpio_channel").currentIndex();
    const bool push_pull = control<QComboBox>(page, "system_gpio_output").currentIndex() == 0;
    const bool normal = control<QComboBox>(page, "system_gpio_polarity").currentIndex() == 0;
    return static_cast<std::uint16_t>(mode * 16 + low + (push_pull ? 0x100 : 0) +
                                      (normal ? 0x200 : 0));
}

// The parts of a GPIO word that its mode shows: the mode; for modes 1..7 the
// polarity; above 2 the output type; the profile for 2, the channel for 1, 3, 4, 5.
std::uint16_t visible_gpio_bits(std::uint16_t word) {
    // Masks off the bits the lists hide in this mode, so a hidden list's leftover index causes no
    // mismatch. For 0x0365, mode 6 gives mask 0x03F0 and result 0x0360.
    const int mode = word >> 4 & 0x0F;
    std::uint16_t mask = 0x00F0;
    if (mode != 0) mask |= 0x0200;
    if (mode > 2) mask |= 0x0100;
    if (mode >= 1 && mode <= 5) mask |= 0x000F;
    return static_cast<std::uint16_t>(word & mask);
}

bool same_visible_gpio(std::uint16_t a, std::uint16_t b) {
    return visible_gpio_bits(a) == visible_gpio_bits(b);
}

class SystemUser {
  public:
    // rig is declared before page and dialog, which both take rig.shell.
    explicit SystemUser(std::uint32_t seed) : rig(seed), page(rig.shell), dialog(rig.shell) {
        rig.set(kSeg, sys::kPushBasePeriod, kBasePeriod);
        // 12 is index 1 of the filter levels table in shown_registers, so it loads as a valid list
        // entry.
        rig.set(kSeg, sys::kFilterLevel, 12);
        rig.set(kSeg, sys::kAmbientSensor, 7);
        // 5 periods at the 100 ms base period is a 0.5 s log interval.
        rig.set(kSeg, sys::kPushInterval, 5);
        rig.set_f(kSeg, sys::kSupplyCurrentLimit, 30.0f);
        rig.set_f(kSeg, sys::kTecShutdownTemperature, 110.0f);
        rig.set_f(kSeg, sys::kAdcGainCompensation, 1.0f);
        rig.set_f(kSeg, sys::kCompensationTemperature, 37.0f);
        rig.set_f(kSeg, sys::kCompensationRatio, 0.5f);
        // 50 on the board appears in the dialog as a tcr of 5.0, since dialog_shows_controller
        // compares tcr*10.
        rig.set(reg::kSegBoard, reg::board::kPullUpTempCoefficient, 50);
        for (int g = 0; g < kGpioCount; ++g)
            rig.set(kSeg, sys::kGpioConfig + g, set_up_gpio_word(g));
        rig.set(kSeg, 0x40, 0xBEEF);  // a register the page does not use
        page.load();
    }

    std::string step(int n) {
        // With pick(14): 0..2 edit, 3 tick, 4 edit GPIO lists, 5..6 pick GPIO, 7 load, 8..9 save,
        // 10 dialog edit, 11 dialog load, 12..13 apply.
        const int action = rig.pick(14);
        if (action < 3) return edit();
        if (action < 4) return tick();
        if (action < 5) return edit_gpio();
        if (action < 7) return pick_gpio();
        if (action < 8) return load();
        if (action < 10) return save(n);
        if (action < 11) return edit_dialog();
        if (action < 12) return load_dialog();
        return apply_dialog(n);
    }

    ActionRig rig;
    SystemPage page;
    TcoefDialog dialog;

  private:
    std::string edit() {
        const NumberField& f =
            kSystemEdits[static_cast<std::size_t>(rig.pick(static_cast<int>(kSystemEdits.size())))];
        const QString text = typed_text(rig, f);
        rig.note(std::string("type ") + f.name + " = \"" + text.toStdString() + "\"");
        control<QLineEdit>(page, f.name).setText(text);
        if (rig.chance(0.2)) {
            // In 30% of cases the text is "12345", which the variable calls refused. Otherwise a
            // random 16-bit value in four hex digits: 42 becomes "002a".
            const bool refused = rig.chance(0.3);
            const QString control_word =
                refused ? "12345" : QString::number(rig.pick(0x10000), 16).rightJustified(4, '0');
            rig.note("type log control = \"" + control_word.toStdString() + "\"");
            control<QLineEdit>(page, "system_log_control").setText(control_word);
        }
        if (rig.chance(0.2)) {
            const int p = rig.pick(kSensorChoices);
            rig.note("pick ambient sensor " + std::to_string(p));
            control<QComboBox>(page, "system_ambient_sensor").setCurrentIndex(p);
        }
        return "";
    }

    std::string tick() {
        // Clicks system_group_N or system_enable_N, with N from 1 to kChannels.
        const std::string name = std::string(rig.chance(0.5) ? "system_group_" : "system_enable_") +
                                 std::to_string(1 + rig.pick(reg::kChannels));
        rig.note("click " + name);
        control<QCheckBox>(page, name.c_str()).click();
        return "";
    }

    std::string edit_gpio() {
        const int mode = rig.pick(kGpioModes);
        rig.note("pick GPIO mode " + std::to_string(mode));
        choose(control<QComboBox>(page, "system_gpio_mode"), mode);
        // Every list is set whatever the mode, so hidden lists also hold random indexes.
        control<QComboBox>(page, "system_gpio_channel")
            .setCurrentIndex(rig.pick(reg::kChannels + 1));
        control<QComboBox>(page, "system_gpio_profile").setCurrentIndex(rig.pick(reg::kProfiles));
        control<QComboBox>(page, "system_gpio_output").setCurrentIndex(rig.pick(2));
        control<QComboBox>(page, "system_gpio_polarity").setCurrentIndex(rig.pick(2));
        // After an edit the lists no longer show the held word, so shown_gpio skips its check
        // until a pick, load or save clears this flag.
        gpio_edited_ = true;
        return "";
    }

    std::string pick_gpio() {
        const int g = rig.pick(kGpioCount);
        rig.note("pick GPIO " + std::to_string(g + 1));
        choose(control<QComboBox>(page, "system_gpio"), g);
        // A refused field keeps the GPIO shown, and with it any edit of its lists.
        if (selected_gpio() == g && same_visible_gpio(shown_gpio_word(page), held_word(g)))
            gpio_edited_ = false;
        // The selector is checked against the lists unless an edit is still pending.
        return shown_gpio();
    }

    std::string load() {
        rig.note("click Load setting from MCU");
        if (rig.chance(0.5)) rig.lose_one_of_next(2);
        control<QPushButton>(page, "system_load").click();
        rig.disarm();
        // If the load lost its answer, the lists can still differ from the held word. That case is
        // treated like a pending edit.
        gpio_edited_ = !same_visible_gpio(shown_gpio_word(page), held_word(selected_gpio()));
        return shown_gpio();
    }

    // What each register of segment 30 must hold after a save, by the visible controls.
    Shown shown_registers() {
        Shown shown;
        auto a = [](int offset) { return address(kSeg, offset); };
        auto put_float = [&](int offset, const char* name) {
            if (const auto v = text_float(control<QLineEdit>(page, name))) {
                shown[a(offset)] = low_word(*v);
                shown[a(offset + 1)] = high_word(*v);
            }
        };
        auto text = [&](const char* name) { return control<QLineEdit>(page, name).text(); };
        put_float(sys::kSupplyCurrentLimit, "system_current_limit");
        put_float(sys::kTecShutdownTemperature, "system_tec_shutdown");
        put_float(sys::kAdcGainCompensation, "system_adc_gain");
        shown[a(sys::kHeatSinkShutdownTemperature)] =
            static_cast<std::uint16_t>(text("system_heatsink_shutdown").toDouble());
        shown[a(sys::kStableDebounce)] =
            static_cast<std::uint16_t>(text("system_debounce").toInt());
        shown[a(sys::kVoltageRampRate)] =
            static_cast<std::uint16_t>(text("system_voltage_ramp").toInt());
        shown[a(sys::kPowerOnPushControl)] =
            static_cast<std::uint16_t>(text("system_log_control").toUInt(nullptr, 16));
        // Seconds become base periods, truncated: "0.5" gives 5, "0.25" gives 2.
        shown[a(sys::kPushInterval)] = static_cast<std::uint16_t>(
            std::trunc(text("system_log_interval").toDouble() * 1000 / kBasePeriod));
        shown[a(sys::kPidInterval)] = static_cast<std::uint16_t>(
            control<QComboBox>(page, "system_pid_interval").currentText().toInt());
        const std::uint16_t levels[] = {8, 12, 16, 24};
        shown[a(sys::kFilterLevel)] =
            levels[control<QComboBox>(page, "system_filter").currentIndex()];
        shown[a(sys::kPowerOnPushPort)] =
            static_cast<std::uint16_t>(control<QComboBox>(page, "system_data_port").currentIndex());
        shown[a(sys::kAmbientSensor)] = static_cast<std::uint16_t>(
            follow_code(control<QComboBox>(page, "system_ambient_sensor").currentIndex()));
        // Bits 6..15 of the group and enable words come from the register as it stands before the
        // save. Bits 0..5 come from the boxes.
        std::uint16_t group = rig.reg(kSeg, sys::kGroupMembers) & 0xFFC0;
        std::uint16_t enable = rig.reg(kSeg, sys::kChannelEnable) & 0xFFC0;
        for (int c = 0; c < reg::kChannels; ++c) {
            const std::string n = std::to_string(c + 1);
            if (control<QCheckBox>(page, ("system_group_" + n).c_str()).isChecked())
                group = static_cast<std::uint16_t>(group | 1u << c);
            if (control<QCheckBox>(page, ("system_enable_" + n).c_str()).isChecked())
                enable = static_cast<std::uint16_t>(enable | 1u << c);
        }
        shown[a(sys::kGroupMembers)] = group;
        shown[a(sys::kChannelEnable)] = enable;
        // Only the selected GPIO's word is expected. Other GPIO words must stay as they were.
        shown[a(sys::kGpioConfig + selected_gpio())] = shown_gpio_word(page);
        return shown;
    }

    // Same mapping as sensor_code: 9 gives 9, 10 gives 16.
    static int follow_code(int position) { return position < 10 ? position : position + 6; }

    std::string save(int n) {
        rig.note("click Save Setting (GPIO " + std::to_string(selected_gpio() + 1) + ")");
        // The snapshot is taken before the expectation is built and before the click, so both use
        // the pre-save registers.
        const Registers before = rig.snapshot(shared_registers());
        const auto shown = shown_registers();
        if (rig.chance(0.2)) rig.lose_one_of_next(4);
        control<QPushButton>(page, "system_save").click();
        rig.disarm();
        const std::string broken =
            unshown_writes(rig, n, "System page", before, rig.snapshot(shared_registers()), shown);
        // Recomputed because a save can reload the GPIO lists or lose its answer.
        gpio_edited_ = !same_visible_gpio(shown_gpio_word(page), held_word(selected_gpio()));
        return broken.empty() ? shown_gpio() : broken;
    }

    std::string edit_dialog() {
        const NumberField& f =
            kTcoefEdits[static_cast<std::size_t>(rig.pick(static_cast<int>(kTcoefEdits.size())))];
        const QString text = typed_text(rig, f);
        rig.note(std::string("dialog: type ") + f.name + " = \"" + text.toStdString() + "\"");
        control<QLineEdit>(dialog, f.name).setText(text);
        if (rig.chance(0.3)) {
            const char* radio = rig.chance(0.5) ? "auto" : "constant";
            rig.note(std::string("dialog: click ") + radio);
            control<QRadioButton>(dialog, radio).click();
        }
        return "";
    }

    std::string load_dialog() {
        rig.note("dialog: click Load");
        if (rig.chance(0.4)) rig.lose_one_of_next(5);
        control<QPushButton>(dialog, "load").click();
        rig.disarm();
        // Once true, the flag stays true. A later lost load does not clear it, because the dialog
        // still shows values that were loaded earlier.
        dialog_loaded_ = dialog_loaded_ || dialog_shows_controller();
        return "";
    }

    // True when every dialog field parses and matches the controller. tcr*10 is rounded and
    // compared with the signed board word: 5.0 matches 50.
    bool dialog_shows_controller() {
        const auto temperature = text_float(control<QLineEdit>(dialog, "compensation_temperature"));
        const auto ratio = text_float(control<QLineEdit>(dialog, "ratio"));
        const auto tcr = text_float(control<QLineEdit>(dialog, "tcr"));
        const bool automatic = control<QRadioButton>(dialog, "auto").isChecked();
        return temperature && ratio && tcr &&
               *temperature == rig.sim.controller.reg_f32(kSeg, sys::kCompensationTemperature) &&
               *ratio == rig.sim.controller.reg_f32(kSeg, sys::kCompensationRatio) &&
               static_cast<int>(std::lround(*tcr * 10)) ==
                   static_cast<std::int16_t>(
                       rig.reg(reg::kSegBoard, reg::board::kPullUpTempCoefficient)) &&
               automatic == ((rig.reg(kSeg, sys::kFlags) & sys::kFlagAutoCompensation) != 0);
    }

    std::string apply_dialog(int n) {
        rig.note("dialog: click Apply");
        const Registers before = rig.snapshot(shared_registers());
        Shown shown;
        // If the dialog has never been loaded, shown stays empty, so the apply must leave every
        // snapshotted register as it was.
        if (dialog_loaded_) {
            auto put_float = [&](int offset, const char* name) {
                if (const auto v = text_float(control<QLineEdit>(dialog, name))) {
                    shown[address(kSeg, offset)] = low_word(*v);
                    shown[address(kSeg, offset + 1)] = high_word(*v);
                }
            };
            put_float(sys::kCompensationTemperature, "compensation_temperature");
            put_float(sys::kCompensationRatio, "ratio");
            const bool automatic = control<QRadioButton>(dialog, "auto").isChecked();
            // Only the auto compensation bit follows the radio. The rest of the flag word is
            // expected as it was before the apply.
            const std::uint16_t flags = before.at(address(kSeg, sys::kFlags));
            shown[address(kSeg, sys::kFlags)] =
                static_cast<std::uint16_t>(automatic ? flags | sys::kFlagAutoCompensation
                                                     : flags & ~sys::kFlagAutoCompensation);
            // tcr*10 is truncated and stored as a signed 16-bit word: -10 gives -100, that is
            // 0xFF9C.
            const double tcr = control<QLineEdit>(dialog, "tcr").text().toDouble();
            shown[address(reg::kSegBoard, reg::board::kPullUpTempCoefficient)] =
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(tcr * 10)));
        }
        if (rig.chance(0.2)) rig.lose_one_of_next(6);
        control<QPushButton>(dialog, "apply").click();
        rig.disarm();
        // The report names the dialog and says whether it was ever loaded.
        return unshown_writes(rig, n, dialog_loaded_ ? "the dialog" : "the dialog, never loaded,",
                              before, rig.snapshot(shared_registers()), shown);
    }

    // The index of the GPIO selector, which selects both the word expected on save and the word
    // shown_gpio compares with.
    int selected_gpio() { return control<QComboBox>(page, "system_gpio").currentIndex(); }
    std::uint16_t held_word(int g) { return rig.reg(kSeg, sys::kGpioConfig + g); }

    // The GPIO selector shows the GPIO whose word the lists show.
    std::string shown_gpio() {
        // While a GPIO edit is pending, the lists show the user's choice, not a held word, so
        // nothing is checked.
        if (gpio_edited_) return "";
        const int g = selected_gpio();
        if (same_visible_gpio(shown_gpio_word(page), held_word(g))) return "";
        return "the selector shows GPIO " + std::to_string(g + 1) + " beside the word " +
               std::to_string(shown_gpio_word(page)) + "; its own is " +
               std::to_string(held_word(g));
    }

    // Set by edit_gpio, and recomputed by pick_gpio, load and save.
    bool gpio_edited_ = false;
    // Set once a dialog load has shown the controller's values. apply_dialog expects writes only
    // after that.
    bool dialog_loaded_ = false;
};

TEST(HurriedUser, SystemPageAndAdcCoefficientDialog) {
    run_hurried_user<SystemUser>(kSeeds, kSteps);
}

}  // namespace
}  // namespace kqr::test
