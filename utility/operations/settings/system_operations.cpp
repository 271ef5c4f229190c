/*
 * Converts between the System page's fields and the system segment's register block, and packs
 * GPIO configuration words. load reads the block, decodes it into values through show_block and
 * keeps a copy in loaded_. save rereads the block and lets take_changes_into_block put over it
 * only the fields that differ from loaded_. It then writes the block, sends the apply word,
 * reloads and stores the segment in EEPROM. A GPIO word holds the mode in bits 4..7, the channel
 * or profile in bits 0..3, and the two flags at 0x0100 and 0x0200.
 */
#include "utility/operations/settings/system_operations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/fields.h"
#include "utility/operations/settings/settings_block.h"
#include "utility/operations/ui_services.h"

namespace kqr {

namespace {

namespace sys = reg::sys;

// Filter register values in list order. show_block maps them back to indexes 0..3, and any other
// stored value is shown as index 1 (12).
constexpr std::uint16_t kFilterLevels[] = {8, 12, 16, 24};
constexpr std::uint16_t kDefaultBasePeriod = 100;  // ms, taken when the stored one is below 20
constexpr std::uint16_t kMinBasePeriod = 20;
constexpr std::uint16_t kPushPull = 0x0100;
constexpr std::uint16_t kNormalPolarity = 0x0200;
constexpr int kModeInputProfile = 2;
constexpr int kModeFirstApi = 6;

std::uint16_t set_bits(std::uint16_t word, std::uint16_t mask, bool on) {
    return static_cast<std::uint16_t>(on ? word | mask : word & ~mask);
}

// Truncates, then clamps into register range: 70.9 gives 70, -3 gives 0, and 1e6 gives 65535.
std::uint16_t clamp_u16(double value) {
    return static_cast<std::uint16_t>(std::clamp(std::trunc(value), 0.0, 65535.0));
}

}  // namespace

GpioConfig decode_gpio(std::uint16_t word, GpioConfig shown) {
    // Example: word 0x0325 gives mode 2, so the low nibble 5 is the profile, and both 0x0100 and
    // 0x0200 are set.
    shown.mode = word >> 4 & 0x0F;
    // Mode 0 and mode values 8..15 leave channel and profile as `shown` holds them, so the lists
    // keep their last choice.
    if (shown.mode >= 1 && shown.mode < kGpioModes) {
        if (shown.mode == kModeInputProfile)
            shown.profile = word & 0x0F;
        else
            shown.channel = word & 0x0F;
    }
    shown.push_pull = (word & kPushPull) != 0;
    shown.normal_polarity = (word & kNormalPolarity) != 0;
    return shown;
}

std::uint16_t encode_gpio(const GpioConfig& g) {
    // Only the field the mode uses fills the low nibble. Example: mode 3, channel 4, push-pull and
    // normal polarity give 48 + 4 + 0x0100 + 0x0200 = 0x0334.
    const int low = g.mode == kModeInputProfile ? g.profile : g.channel;
    return static_cast<std::uint16_t>(g.mode * 16 + low + (g.push_pull ? kPushPull : 0) +
                                      (g.normal_polarity ? kNormalPolarity : 0));
}

GpioVisibility gpio_visibility(int mode) {
    if (mode == 0) return {false, false, false, false, false};
    // Polarity shows for every nonzero mode and output type above mode 2. Channel shows for mode 1
    // and modes 3..5, profile only for mode 2, and level only from mode 6 up.
    const bool api = mode >= kModeFirstApi;
    return {true, mode > kModeInputProfile, !api && mode != kModeInputProfile,
            mode == kModeInputProfile, api};
}

// Operations ------------------------------------------------------------------

bool SystemActions::load() {
    const std::uint8_t node = link_.active_node();
    std::array<std::uint16_t, reg::kSystemRegisters> block{};
    // A failed read returns before any field or the baseline changes.
    if (link_.modbus_read(node, reg::kSegSystem, 0, reg::kSystemRegisters, block.data()) == 0)
        return false;
    std::uint16_t present = 0;
    // A failed read of the channels-present word keeps the previous mask and does not fail the
    // load.
    if (link_.modbus_read(node, reg::kChannelsPresent.segment, reg::kChannelsPresent.offset, 1,
                          &present) != 0)
        values.channels_present = present;
    values.block = block;
    values.loaded = true;
    show_block();
    // loaded_ is the baseline take_changes_into_block compares against, so it is copied only after
    // show_block has filled the fields.
    loaded_ = values;
    return true;
}

void SystemActions::show_block() {
    SystemValues& v = values;
    const std::uint16_t* b = v.block.data();
    v.current_limit = block_float(b, sys::kSupplyCurrentLimit);
    // The register is read as signed, so a stored 0xFFFF shows as "-1".
    v.pid_interval = format_text("%d", static_cast<std::int16_t>(b[sys::kPidInterval]));
    v.log_control = format_text("%04x", b[sys::kPowerOnPushControl]);
    v.tec_shutdown = block_float(b, sys::kTecShutdownTemperature);
    v.voltage_ramp = b[sys::kVoltageRampRate];
    v.debounce = b[sys::kStableDebounce];
    v.adc_gain_ratio = block_float(b, sys::kAdcGainCompensation);
    v.heatsink_shutdown = b[sys::kHeatSinkShutdownTemperature];
    const std::uint16_t filter = b[sys::kFilterLevel];
    v.filter = filter == 8 ? 0 : filter == 16 ? 2 : filter == 24 ? 3 : 1;
    v.data_port = b[sys::kPowerOnPushPort];
    const int ambient = b[sys::kAmbientSensor];
    // Code to list position: codes below 10 stay, others drop by 6, capped at position 25.
    // Example: code 20 gives 14, and code 40 gives 25.
    v.ambient = std::min(ambient < 10 ? ambient : ambient - 6, kSensorChoices - 1);
    // Seconds = count × base period in ms / 1000. Example: 50 × 100 ms gives 5 s.
    v.log_interval = b[sys::kPushInterval] * 0.001 * b[sys::kPushBasePeriod];
    v.auto_compensation = (b[sys::kFlags] & sys::kFlagAutoCompensation) != 0;
    v.no_integrity_check = (b[sys::kFlags] & sys::kFlagNoIntegrityCheck) != 0;
    v.compensation_constant = block_float(b, sys::kCompensationTemperature);
    for (int c = 0; c < reg::kChannels; ++c) {
        v.group[c] = (b[sys::kGroupMembers] >> c & 1) != 0;
        v.enable[c] = (b[sys::kChannelEnable] >> c & 1) != 0;
    }
    // Re-decodes the GPIO selected earlier from the new block, so the GPIO controls match what was
    // just read.
    select_gpio(v.gpio);
}

void SystemActions::select_gpio(int gpio) {
    values.gpio = gpio;
    // Passing the current gpio_config as `shown` lets a mode-0 word keep the channel and profile
    // lists as they are.
    values.gpio_config = decode_gpio(values.block[sys::kGpioConfig + gpio], values.gpio_config);
}

// Other windows write registers of this block: the ADC coefficient dialog the
// compensation flag, constant and ratio, the Operation page the push interval,
// the factory tools any register. So Save rereads the block right before it
// writes and puts over it only the fields changed here since the load; a value
// this page shows but the user left alone cannot undo another window's write.
void SystemActions::take_changes_into_block() {
    const SystemValues& v = values;
    const SystemValues& was = loaded_;
    std::uint16_t* b = values.block.data();
    if (v.current_limit != was.current_limit)
        set_block_float(b, sys::kSupplyCurrentLimit, v.current_limit);
    if (v.pid_interval != was.pid_interval) {
        int interval = 0;
        // Text sscanf cannot parse leaves 0. The int16 cast stores -1 as 0xFFFF, the form
        // show_block reads back.
        std::sscanf(v.pid_interval.c_str(), "%d", &interval);
        b[sys::kPidInterval] = static_cast<std::uint16_t>(static_cast<std::int16_t>(interval));
    }
    if (v.tec_shutdown != was.tec_shutdown)
        set_block_float(b, sys::kTecShutdownTemperature, v.tec_shutdown);
    if (v.heatsink_shutdown != was.heatsink_shutdown)
        b[sys::kHeatSinkShutdownTemperature] = clamp_u16(v.heatsink_shutdown);
    if (v.ambient != was.ambient)
        b[sys::kAmbientSensor] = static_cast<std::uint16_t>(sensor_choice_code(v.ambient));
    if (v.voltage_ramp != was.voltage_ramp)
        b[sys::kVoltageRampRate] = static_cast<std::uint16_t>(v.voltage_ramp);
    // The index is clamped so an out-of-range list value cannot read past the four levels.
    if (v.filter != was.filter) b[sys::kFilterLevel] = kFilterLevels[std::clamp(v.filter, 0, 3)];
    if (v.compensation_constant != was.compensation_constant)
        set_block_float(b, sys::kCompensationTemperature, v.compensation_constant);
    if (v.adc_gain_ratio != was.adc_gain_ratio)
        set_block_float(b, sys::kAdcGainCompensation, v.adc_gain_ratio);
    if (v.debounce != was.debounce)
        b[sys::kStableDebounce] = static_cast<std::uint16_t>(v.debounce);
    if (v.data_port != was.data_port)
        b[sys::kPowerOnPushPort] = static_cast<std::uint16_t>(v.data_port);
    if (v.log_control != was.log_control)
        b[sys::kPowerOnPushControl] = hex_to_u16(v.log_control.c_str());
    if (v.log_interval != was.log_interval) {
        // A base period below 20 ms is replaced with 100 before dividing, which also keeps zero
        // out of the divisor. Example: 5 s at a 100 ms base gives 5 × 1000 / 100 = 50.
        if (b[sys::kPushBasePeriod] < kMinBasePeriod) b[sys::kPushBasePeriod] = kDefaultBasePeriod;
        b[sys::kPushInterval] = clamp_u16(v.log_interval * 1000 / b[sys::kPushBasePeriod]);
    }
    if (v.auto_compensation != was.auto_compensation)
        b[sys::kFlags] = set_bits(b[sys::kFlags], sys::kFlagAutoCompensation, v.auto_compensation);
    if (v.no_integrity_check != was.no_integrity_check)
        b[sys::kFlags] = set_bits(b[sys::kFlags], sys::kFlagNoIntegrityCheck, v.no_integrity_check);
    for (int c = 0; c < reg::kChannels; ++c) {
        const auto bit = static_cast<std::uint16_t>(1u << c);
        if (v.group[c] != was.group[c])
            b[sys::kGroupMembers] = set_bits(b[sys::kGroupMembers], bit, v.group[c]);
        if (v.enable[c] != was.enable[c])
            b[sys::kChannelEnable] = set_bits(b[sys::kChannelEnable], bit, v.enable[c]);
    }
    // Only the selected GPIO's word is compared. The loaded word is decoded with the current
    // config as fallback, so mode 0's untouched lists do not count as a change.
    const std::uint16_t loaded_word = was.block[sys::kGpioConfig + v.gpio];
    if (v.gpio_config != decode_gpio(loaded_word, v.gpio_config))
        b[sys::kGpioConfig + v.gpio] = encode_gpio(v.gpio_config);
}

bool SystemActions::save() {
    // Without a load, loaded_ holds defaults, and every field would compare as changed against
    // them.
    if (!values.loaded) {
        ui_.message("The system settings were not loaded; nothing was saved.", "Warning",
                    MessageIcon::Warning);
        return false;
    }
    const std::uint8_t node = link_.active_node();
    // The reread is what keeps other windows' writes, since the merge starts from the controller's
    // current registers.
    if (link_.modbus_read(node, reg::kSegSystem, 0, reg::kSystemRegisters, values.block.data()) ==
        0) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return false;
    }
    take_changes_into_block();
    // The block goes first, then the apply word. The apply word is not sent when the block write
    // failed.
    if (link_.modbus_write_multiple_reg(node, reg::kSegSystem, 0, reg::kSystemRegisters,
                                        values.block.data()) == 0 ||
        link_.modbus_write_single_reg(node, reg::kApply.segment, reg::kApply.offset,
                                      reg::kApplySettings) == 0) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return false;
    }
    // If the following load gets no answer, loaded_ still matches what was just written, so a
    // later Save compares against the right baseline.
    loaded_ = values;  // the controller holds these now, should the loader not answer
    // The return value is not checked. When the controller answers, this refreshes values and
    // loaded_ from what it actually holds.
    load();
    // The EEPROM store comes after the reload, so the settings are already live in RAM when the
    // store is attempted.
    if (link_.AccessEEPROM(SegmentMode::Save, reg::kSegSystem) == 0) {
        // Taken into RAM but not stored: the user must not believe it survives a restart.
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return false;
    }
    ui_.message(kStoredToEeprom, "info", MessageIcon::Information);
    return true;
}

bool SystemActions::gpio_level() const {
    // Each GPIO's output level is the bit of its index in the outputs register of the loaded
    // block.
    return (values.block[sys::kGpioOutputs] >> values.gpio & 1) != 0;
}

void SystemActions::set_gpio_level(bool high) {
    std::uint16_t& outputs = values.block[sys::kGpioOutputs];
    outputs = set_bits(outputs, static_cast<std::uint16_t>(1u << values.gpio), high);
    // The level is written at once to that single register, outside Save. The block's copy is
    // changed before the write.
    link_.modbus_write_single_reg(link_.active_node(), reg::kSegSystem, sys::kGpioOutputs, outputs);
}

int SystemActions::ambient_sensor_code() const {
    // Returns 0 before any load.
    return values.loaded ? values.block[sys::kAmbientSensor] : 0;
}

}  // namespace kqr
