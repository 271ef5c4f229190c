// Push lines (format in docs/sim.md): the header when the push word is
// written, then one data line per push period.

#include <cstdio>

#include "link/register_map.h"
#include "sim/controller.h"

namespace kqr::sim {

namespace r = kqr::reg;

namespace {

// Prefixes each value with its comma and prints three decimals, so every field after the line's
// opening part arrives already separated; 32 bytes holds any finite value this way only up to
// about 28 digits before the point.
void append_f(std::string& s, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ",%.3f", v);
    s += buf;
}

}  // namespace

// Builds the column-name line whose order must match the values emit_push_data writes for the same
// push word; clearing push_header_due_ here means step10 sends it once, before the next data line.
void Controller::emit_push_header(std::vector<std::string>& pushed) {
    push_header_due_ = false;
    char buf[64];
    // Node as two hex digits, then only the channel bits of the push word: node 5 with push word
    // 0x43 gives ":(x05,03, Time_S".
    std::snprintf(buf, sizeof buf, ":(x%02X,%02X, Time_S", node_, push_word_ & 0x3F);
    std::string s = buf;
    // Formats one name with its number into buf, reusing the same 64-byte buffer, and appends it
    // after a comma.
    auto add = [&](const char* fmt, int n) {
        std::snprintf(buf, sizeof buf, fmt, n);
        s += ',';
        s += buf;
    };
    // Fourteen names per channel, in the same order as the fourteen values emit_push_data appends
    // for each channel it writes.
    static const char* kChannelFields[14] = {
        " CH%d_T",    " CH%d_MODEL", " CH%d_TGT", " CH%d_SP",    " CH%d_OBJ",
        " CH%d_LID",  " CH%d_STATE", " CH%d_V",   " CH%d_PLATE", " CH%d_HS",
        " CH%d_PROF", " CH%d_I",     " CH%d_P",   " CH%d_AMB"};
    // Bit c of the push word selects channel c, named with its 1-based number: push word 0x05 adds
    // the CH1_ and CH3_ groups.
    for (int c = 0; c < r::kChannels; ++c)
        if (push_word_ & (1 << c))
            for (const char* f : kChannelFields) add(f, c + 1);
    // The optional groups follow in a fixed order that emit_push_data repeats value for value.
    if (push_word_ & r::push::kSystemTemperature) {
        s += ", T_MCU_C, T_AMB_C";
        for (int c = 1; c <= 6; ++c) add(" HS%d_C", c);
    }
    if (push_word_ & r::push::kSystemPower) {
        s += ", PSU_V, POWER_W";
        for (int c = 1; c <= 6; ++c) add(" P%d_W", c);
    }
    if (push_word_ & r::push::kAnalogTemperature) {
        for (int i = 1; i <= 8; ++i) add(" A%d_C", i);
        s += ", T_ADC_C";
        // These columns carry the raw ADC counts, which the data line prints without decimals.
        for (int i = 1; i <= 8; ++i) add(" E_ADC_%d", i);
    }
    if (push_word_ & r::push::kAnalogResistance)
        for (int i = 1; i <= 8; ++i) add(" A%d_OHM", i);
    if (push_word_ & r::push::kDigitalSensors)
        for (int i = 1; i <= 16; ++i) add(" D%d_C", i);
    if (push_word_ & r::push::kSwingDuration)
        for (int c = 1; c <= 6; ++c) add(" SWING%d_S", c);
    if (push_word_ & r::push::kTemperatureVoltage) {
        for (int c = 1; c <= 6; ++c) add(" T%d_C", c);
        for (int c = 1; c <= 6; ++c) add(" V%d_V", c);
    }
    // Both line kinds end with the closing parenthesis and CR LF.
    s += ")\r\n";
    pushed.push_back(std::move(s));
}

// Writes one data line; the shared sequence and time fields come first, then the channel groups in
// channel order, then the optional groups.
void Controller::emit_push_data(std::vector<std::string>& pushed) {
    // The system groups read values from the live segment, so those registers are rebuilt first if
    // anything changed since the last refresh.
    if (live_dirty_) refresh_live();
    char buf[64];
    // The sequence number increases by one per line; time is seconds since push_origin_ms_ with
    // millisecond precision, e.g. now 12345 ms and origin 2000 ms give 10.345.
    std::snprintf(buf, sizeof buf, ":(x%02X,%u,%.3f", node_, push_seq_++,
                  (now_ms_ - push_origin_ms_) / 1000.0);
    std::string s = buf;
    // A line with every group set runs to many fields; reserving once avoids repeated reallocation
    // while appending.
    s.reserve(1600);
    // Sensor codes in the registers are masked to 0..31 before indexing sensor_temp_; the same air
    // value fills each channel's AMB field and the system group.
    const double air = sensor_temp_[ram(r::kSegSystem, r::sys::kAmbientSensor) & 31];
    for (int c = 0; c < r::kChannels; ++c) {
        if (!(push_word_ & (1 << c))) continue;
        const int cs = r::kSegChannel + c;
        const ChannelControl& ch = channels_[c];
        const ThermalPlant& pl = plants_[c];
        // What a meter reads: an off TEC shows its Seebeck voltage and no current.
        const double v = pl.volts, i = pl.amps;
        // The PROF field is nonzero only for a channel in profile mode whose run has a target.
        const bool profile = ram(cs, r::channel::kMode) == r::mode::kProfile;
        // The low four bits of the profile index register pick the run.
        const ProfileRun& run = profiles_[ram(cs, r::channel::kProfileIndex) & 0x0F];
        const double g = ram_f32(cs, r::channel::kGradientPosition);
        append_f(s, controlled_temperature(c));
        append_f(s, object_temperature(c));
        append_f(s, ch.target_point);
        append_f(s, ch.set_point);
        append_f(s, sensor_temp_[ram(cs, r::channel::kObjectSensor) & 31]);
        append_f(s, sensor_temp_[ram(cs, r::channel::kLidSensor) & 31]);
        s += ',';
        // The lamp state is written as a single character, so values 0 to 9 print as one digit.
        s += static_cast<char>('0' + lamp(c));
        append_f(s, v);
        append_f(s, sensor_temp_[ram(cs, r::channel::kMainSensor) & 31]);
        append_f(s, sensor_temp_[ram(cs, r::channel::kHeatSinkSensor) & 31]);
        // Interpolates between the run's two ends by gradient position: tm0 20, tm1 30 and g 0.25
        // give 22.5.
        append_f(s, profile && run.has_target ? run.tm0 + g * (run.tm1 - run.tm0) : 0.0);
        append_f(s, i);
        // Power is the product of the same meter voltage and current printed just before.
        append_f(s, v * i);
        append_f(s, air);
    }
    // MCU temperature, air, then one heat-sink value per channel from the live segment, whose
    // floats take two registers each.
    if (push_word_ & r::push::kSystemTemperature) {
        append_f(s, sensor_temp_[r::kSensorCodeTMcu]);
        append_f(s, air);
        for (int c = 0; c < r::kChannels; ++c)
            append_f(s, ram_f32(r::kSegLive, r::live::kHeatSink + 2 * c));
    }
    if (push_word_ & r::push::kSystemPower) {
        append_f(s, ram_f32(r::kSegLive, r::live::kSupplyVoltage));
        append_f(s, ram_f32(r::kSegLive, r::live::kPower));
        // Per-channel power comes from the plant model, not from the live registers.
        for (int c = 0; c < r::kChannels; ++c) append_f(s, plants_[c].electrical_power());
    }
    if (push_word_ & r::push::kAnalogTemperature) {
        for (int i = 0; i < r::kAnalogInputs; ++i) append_f(s, sensor_temp_[i]);
        append_f(s, sensor_temp_[r::kSensorCodeTAdc]);
        for (int i = 0; i < r::kAnalogInputs; ++i) {
            // Raw counts are whole numbers, so they are printed without decimals.
            std::snprintf(buf, sizeof buf, ",%.0f", analog_raw_[i]);
            s += buf;
        }
    }
    if (push_word_ & r::push::kAnalogResistance)
        for (int i = 0; i < r::kAnalogInputs; ++i) append_f(s, std::min(analog_ohms_[i], 1e9));
    if (push_word_ & r::push::kDigitalSensors)
        for (int k = 0; k < r::kDigitalSensors; ++k)
            append_f(s, sensor_temp_[r::kSensorCodeFirstDigital + k]);
    if (push_word_ & r::push::kSwingDuration)
        for (int c = 0; c < r::kChannels; ++c) append_f(s, channels_[c].swing_time);
    if (push_word_ & r::push::kTemperatureVoltage) {
        // Controlled temperature and plant voltage per channel, without the noise the live
        // registers add.
        for (int c = 0; c < r::kChannels; ++c) append_f(s, controlled_temperature(c));
        for (int c = 0; c < r::kChannels; ++c) append_f(s, plants_[c].volts);
    }
    s += ")\r\n";
    pushed.push_back(std::move(s));
}

}  // namespace kqr::sim
