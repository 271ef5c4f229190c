// Factory contents of the setting segments and the physical set-up of the board.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "link/register_map.h"
#include "sim/controller.h"

namespace kqr::sim {

namespace r = kqr::reg;

namespace {

// Stores the float's bit pattern with the low half first. For example, 1.0f (bits 0x3F800000)
// gives 0x0000 and then 0x3F80.
void put_f32(std::uint16_t* regs, int offset, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    regs[offset] = static_cast<std::uint16_t>(bits & 0xFFFF);
    regs[offset + 1] = static_cast<std::uint16_t>(bits >> 16);
}

// Packs two characters per register, with the first in the low byte. Pads with zeros up to bytes
// and cuts off longer text.
void put_text(std::uint16_t* regs, int offset, const char* text, int bytes) {
    const int n = static_cast<int>(std::strlen(text));
    for (int i = 0; i < bytes; i += 2) {
        const std::uint8_t lo = i < n ? static_cast<std::uint8_t>(text[i]) : 0;
        const std::uint8_t hi = i + 1 < n ? static_cast<std::uint8_t>(text[i + 1]) : 0;
        regs[offset + i / 2] = static_cast<std::uint16_t>(lo | (hi << 8));
    }
}

// With an odd count, the high byte of the last register stays zero.
void put_bytes(std::uint16_t* regs, int offset, const std::uint8_t* bytes, int n) {
    for (int i = 0; i < n; i += 2) {
        const std::uint8_t lo = bytes[i];
        const std::uint8_t hi = i + 1 < n ? bytes[i + 1] : 0;
        regs[offset + i / 2] = static_cast<std::uint16_t>(lo | (hi << 8));
    }
}

// Hundredths of a degree, rounded; for example, 72.5 gives 7250. The int16 result covers about
// ±327 degrees.
std::int16_t centi(double celsius) {
    return static_cast<std::int16_t>(std::lround(celsius * 100.0));
}

// One profile step. put_profile stores ramp in thousandths and seconds in half-second units.
struct Step {
    double tm0, tm1, ramp, seconds;  // seconds 0 ends the profile
};

void put_profile(std::uint16_t* regs, const char* name, int first, int last, int count, int cover,
                 const Step* steps, int n) {
    put_text(regs, r::profile::kName, name, r::profile::kNameBytes);
    // The last repeated step goes in the high byte and the first in the low byte.
    regs[r::profile::kRepeatSteps] = static_cast<std::uint16_t>((last << 8) | first);
    regs[r::profile::kRepeatCount] = static_cast<std::uint16_t>(count);
    // Steps fill parallel arrays: step s goes into slot s after each field's base register.
    for (int s = 0; s < n; ++s) {
        regs[r::profile::kTm0 + s] = static_cast<std::uint16_t>(centi(steps[s].tm0));
        regs[r::profile::kTm1 + s] = static_cast<std::uint16_t>(centi(steps[s].tm1));
        regs[r::profile::kRampRate + s] =
            static_cast<std::uint16_t>(std::lround(steps[s].ramp * 1000.0));
        // Half-second units, so a 30 s step is stored as 60.
        regs[r::profile::kDuration + s] =
            static_cast<std::uint16_t>(std::lround(steps[s].seconds * 2.0));
    }
    // Stored as a signed value, which run_environment reads back as a signed whole-degree lid
    // target.
    regs[r::profile::kHeaterCover] = static_cast<std::uint16_t>(static_cast<std::int16_t>(cover));
}

// The digital sensor database record as 80 bytes.
struct DigitalType {
    const char* name;
    float ratio;
    int id_value;  // -1: no identifier check
    std::uint8_t id_reg;
    std::uint8_t id_bytes;
    int address_bytes;  // 1 or 2
    std::uint16_t measure_reg;
    std::uint8_t measure_bytes;
};

// The buffer starts zeroed, so unset fields read as 0. Copying at most 31 name bytes keeps byte 31
// as the terminator.
void put_digital_type(std::uint16_t* regs, int offset, const DigitalType& t) {
    std::uint8_t b[80] = {};
    std::strncpy(reinterpret_cast<char*>(b), t.name, 31);
    std::memcpy(b + 32, &t.ratio, 4);
    // The identifier fields are filled only when id_value is not -1; otherwise bytes 36..42 stay
    // zero.
    if (t.id_value >= 0) {
        b[36] = static_cast<std::uint8_t>(t.id_value & 0xFF);
        b[37] = static_cast<std::uint8_t>(t.id_value >> 8);
        b[40] = static_cast<std::uint8_t>(t.address_bytes);
        b[41] = t.id_bytes;
        b[42] = t.id_reg;
    }
    b[46] = static_cast<std::uint8_t>(t.address_bytes);
    b[47] = t.measure_bytes;
    // A two-byte register address is stored high byte first, e.g. 0x1234 as 0x12 then 0x34. A
    // one-byte address uses byte 48 alone.
    if (t.address_bytes == 2) {
        b[48] = static_cast<std::uint8_t>(t.measure_reg >> 8);
        b[49] = static_cast<std::uint8_t>(t.measure_reg & 0xFF);
    } else {
        b[48] = static_cast<std::uint8_t>(t.measure_reg);
    }
    put_bytes(regs, offset, b, 80);
}

// One record per type index, with fields in DigitalType order.
constexpr DigitalType kDigitalTypes[r::kDigitalSensorTypes] = {
    {"TMP117 (TI)", 0.0078125f, 0x0117, 0x0F, 2, 1, 0x00, 2},
    {"LM75A (NXP)", 0.00390625f, -1, 0, 0, 1, 0x00, 2},
    {"TMP102 (TI)", 0.00390625f, -1, 0, 0, 1, 0x00, 2},
    {"SHT31 raw block (app converts)", 0.0f, -1, 0, 0, 2, 0x2400, 6},
    {"Spare 5", 0.0f, -1, 0, 0, 1, 0x00, 2},
    {"Spare 6", 0.0f, -1, 0, 0, 1, 0x00, 2},
    {"Spare 7", 0.0f, -1, 0, 0, 1, 0x00, 2},
    {"Spare 8", 0.0f, -1, 0, 0, 1, 0x00, 2},
    {"Spare 9", 0.0f, -1, 0, 0, 1, 0x00, 2},
};

// Factory wiring of the digital ports D1..D16: type, bus index, 8-bit address.
struct PortWiring {
    // type indexes kDigitalTypes. address is written into the high byte of the register, with the
    // bus index in the low byte.
    int type, bus, address;
};
// Ports 1-6 are heat sinks, 7-12 objects and 13 air, and other code depends on this order. In
// factory_channel, channel c's heat-sink code is the first digital code + c and its object code
// that + 6 + c. setup_physics builds its devices from the first 13 entries.
constexpr PortWiring kPorts[r::kDigitalSensors] = {
    {0, 0, 0x90}, {0, 0, 0x92}, {0, 0, 0x94}, {0, 0, 0x96},  // heat sinks CH1..4
    {0, 1, 0x90}, {0, 1, 0x92},                              // heat sinks CH5, 6
    {1, 1, 0x98}, {1, 1, 0x9A}, {1, 1, 0x9C}, {1, 1, 0x9E},  // objects CH1..4
    {1, 2, 0x98}, {1, 2, 0x9A},                              // objects CH5, 6
    {1, 2, 0x90},                                            // air
    {9, 0, 0x00}, {9, 0, 0x00}, {9, 0, 0x00},                // not installed
};

// True ADC temperature coefficients and their factory-stored values.
constexpr float kStoredTco[8] = {0.000012f, 0.00001f, 0.000012f, 0.00001f,
                                 0.00001f,  0.00001f, 0.00001f,  0.000011f};

// Factory settings of TEC channel c (segment 40 + c).
void factory_channel(int c, std::uint16_t* regs) {
    namespace ch = r::channel;
    // factory_segment has already zeroed the buffer, so registers not set here stay 0.
    regs[ch::kControlTarget] = 0;
    put_f32(regs, ch::kMaxCoolingVoltage, 12.0f);
    put_f32(regs, ch::kMaxHeatingVoltage, -12.0f);
    put_f32(regs, ch::kCurrentLimit, 8.0f);
    put_f32(regs, ch::kKp, 1.5f);
    put_f32(regs, ch::kTi, 12.0f);
    put_f32(regs, ch::kTd, 1.5f);
    put_f32(regs, ch::kSensorDelay, 0.5f);
    put_f32(regs, ch::kVoltsPerDegree, -0.18f);
    put_f32(regs, ch::kObjectWeight, 0.1f);
    put_f32(regs, ch::kObjectSpecificHeat, 4.2f);
    put_f32(regs, ch::kModelR1, 50.0f);
    put_f32(regs, ch::kModelR2, 2500.0f);
    put_f32(regs, ch::kModelR3, 1000.0f);
    // Equals the object weight 0.1 times the specific heat 4.2 set just above.
    put_f32(regs, ch::kObjectHeatCapacity, 0.42f);
    put_f32(regs, ch::kModelSensorDelay, 1.0f);
    regs[ch::kControlFlags] = 0x00D0;  // anti-windup, positional, full PID
    // Channel c's main sensor code is c, the input that setup_physics gives channel c's plate
    // probe.
    regs[ch::kMainSensor] = static_cast<std::uint16_t>(c);
    regs[ch::kLidSensor] = 6;  // A7
    regs[ch::kHeatSinkSensor] = static_cast<std::uint16_t>(r::kSensorCodeFirstDigital + c);
    regs[ch::kAntiWindup] = 5;
    put_f32(regs, ch::kVoltageSetPoint, 0.0f);
    put_f32(regs, ch::kTemperatureSetPoint, 25.0f);
    put_f32(regs, ch::kRampLimit, 1.0f);
    regs[ch::kProfileIndex] = 0;
    regs[ch::kMode] = r::mode::kOff;
    put_f32(regs, ch::kCurrentSetPoint, 0.0f);
    regs[ch::kObjectSensor] = static_cast<std::uint16_t>(r::kSensorCodeFirstDigital + 6 + c);
    put_f32(regs, ch::kStableCriterion, 0.1f);
    put_f32(regs, ch::kGradientPosition, 0.0f);
    put_f32(regs, ch::kAutoTuneVoltage, 3.0f);
    regs[ch::kProximity] = 2;
    regs[ch::kPreEmphasis] = 3;
    regs[ch::kSlowApproachTime] = 10;
    regs[ch::kAutoOff] = 0;
    put_f32(regs, ch::kSetPointBoundary, 120.0f);
    put_f32(regs, ch::kModelR4, 50.0f);
    put_f32(regs, ch::kModelR5, 2000.0f);
    put_f32(regs, ch::kModelC2, 0.4f);
}

}  // namespace

void Controller::factory_segment(int seg, std::uint16_t* regs) const {
    // Each segment starts zeroed. A segment with no branch below, and any field a branch leaves
    // out, therefore reads 0.
    std::memset(regs, 0, kRegisters * sizeof(std::uint16_t));
    if (seg >= r::kSegProfile && seg < r::kSegProfile + r::kProfiles) {
        const int p = seg - r::kSegProfile;
        if (p == 0) {
            // A three-step cycle: denature, anneal, extend, five times, then cool.
            const Step steps[] = {{95, 95, 3.0, 30}, {95, 95, 3.0, 10}, {55, 55, 2.0, 15},
                                  {72, 72, 2.0, 20}, {72, 72, 2.0, 60}, {25, 25, 3.0, 0}};
            // Steps 1 to 3 repeat five times. While this profile runs, cover 105 raises the lid
            // target in run_environment.
            put_profile(regs, "Demo 3-step cycle", 1, 3, 5, 105, steps, 6);
        } else if (p == 1) {
            const Step steps[] = {{40, 40, 1.0, 60}, {60, 65, 0.5, 120}, {25, 25, 1.0, 0}};
            put_profile(regs, "Ramp and soak", 0, 0, 0, 0, steps, 3);
        } else {
            const Step steps[] = {{25, 25, 1.0, 0}};
            put_profile(regs, "user define", 0, 0, 0, 0, steps, 1);
        }
        return;
    }
    if (seg == r::kSegSystem) {
        regs[r::sys::kFlags] = r::sys::kFlagAutoCompensation | r::sys::kFlagNoIntegrityCheck;
        regs[r::sys::kPidInterval] = 100;
        put_f32(regs, r::sys::kSupplyCurrentLimit, 30.0f);
        regs[r::sys::kPushBasePeriod] = 100;
        regs[r::sys::kPowerOnPushControl] = 0;
        put_f32(regs, r::sys::kTecShutdownTemperature, 110.0f);
        regs[r::sys::kVoltageRampRate] = 5;
        regs[r::sys::kStableDebounce] = 3;
        put_f32(regs, r::sys::kAdcGainCompensation, 1.0f);
        regs[r::sys::kPresence] = 0x0001;
        regs[r::sys::kHeatSinkShutdownTemperature] = 75;
        // Bits 0..5 are all set, which are the bits channel_enabled tests per channel.
        regs[r::sys::kChannelEnable] = 0xFF3F;
        regs[r::sys::kFilterLevel] = 12;
        regs[r::sys::kPowerOnPushPort] = 2;
        regs[r::sys::kAmbientSensor] = 7;  // A8
        regs[r::sys::kPushInterval] = 5;
        // The group mask includes all six channels.
        regs[r::sys::kGroupMembers] = 0x003F;
        // Through GpioConfig, 0x0300 decodes as mode 0 (input), select 0 and bit 9 set, so every
        // pin starts as an active-high input.
        for (int g = 0; g < 6; ++g) regs[r::sys::kGpioConfig + g] = 0x0300;
        put_f32(regs, r::sys::kCompensationTemperature, 25.0f);
        put_f32(regs, r::sys::kCompensationRatio, 1.0f);
        return;
    }
    if (seg == r::kSegBoard) {
        put_text(regs, r::board::kName, "KQR-6CH TEC Controller", 32);
        regs[r::board::kVersion] = 0x0103;
        regs[r::board::kInstalledChannels] = 0x003F;
        char serial[32];
        // The serial is the first six bytes of config_.uuid in hex.
        const auto& u = config_.uuid;
        std::snprintf(serial, sizeof serial, "KQR6-%02X%02X%02X%02X%02X%02X", u[0], u[1], u[2],
                      u[3], u[4], u[5]);
        put_text(regs, r::board::kSerial, serial, 32);
        put_text(regs, r::board::kDateCode, "2418", 8);
        for (int i = 0; i < 8; ++i) {
            // Gains and open resistances are taken from analog_, so they carry the board's spread
            // only if setup_physics ran first. The temperature coefficients store the nominal
            // kStoredTco values, not the scattered true ones.
            put_f32(regs, r::board::kAdcGains + 2 * i, static_cast<float>(analog_[i].gain_error));
            put_f32(regs, r::board::kAdcTempCoefficients + 2 * i, kStoredTco[i]);
            put_f32(regs, r::board::kOpenResistances + 2 * i,
                    static_cast<float>(analog_[i].open_r));
        }
        put_f32(regs, r::board::kPullUpResistor, 16200.0f);
        put_f32(regs, r::board::kSupplyCorrection, 1.0f);
        regs[r::board::kPullUpTempCoefficient] = 50;  // 5.0 ppm/C
        regs[kNodeStoreOffset] = 0xFFFF;              // no address set through 0F:63
        return;
    }
    if (seg == r::kSegAnalogInputs) {
        // These type codes equal the true_type values setup_physics gives each input.
        static constexpr int kTypes[8] = {0, 0, 0, 0, 0, 0, 1, 3};
        static constexpr int kGains[8] = {6, 6, 6, 6, 6, 6, 3, 0};
        for (int i = 0; i < 8; ++i) {
            const int b = r::kAnalogInputRecordRegisters * i;
            regs[b + r::analog_input::kType] = static_cast<std::uint16_t>(kTypes[i]);
            regs[b + r::analog_input::kGainIndex] = static_cast<std::uint16_t>(kGains[i]);
            // 300 milliohm for the seven wired probes matches their 0.3 ohm cable in
            // setup_physics; the air input has none.
            regs[b + r::analog_input::kCableMilliohm] = i < 7 ? 300 : 0;
            put_f32(regs, b + r::analog_input::kBaseRatio, 1.0f);
        }
        return;
    }
    if (seg == r::kSegDigitalSensors || seg == r::kSegDigitalSensors + 1) {
        // Two segments of eight port records each, so the second segment starts at port index 8.
        const int first = (seg - r::kSegDigitalSensors) * 8;
        for (int k = 0; k < 8; ++k) {
            const PortWiring& w = kPorts[first + k];
            const int b = r::kDigitalRecordRegisters * k;
            regs[b + r::digital_sensor::kType] = static_cast<std::uint16_t>(w.type);
            regs[b + r::digital_sensor::kBusAddress] =
                static_cast<std::uint16_t>((w.address << 8) | w.bus);
            put_f32(regs, b + r::digital_sensor::kRatio, 1.0f);
            put_f32(regs, b + r::digital_sensor::kOffset, 0.0f);
        }
        return;
    }
    if (seg >= r::kSegAnalogSensorTypes && seg < r::kSegAnalogSensorTypes + 6) {
        // Built on the first call and reused afterwards.
        static const std::vector<SensorType> types = factory_analog_sensor_types();
        for (int t = 0; t < r::kAnalogSensorTypes; ++t) {
            const auto a = r::analog_sensor_type(t);
            // Each type sits at the segment and offset the register map assigns, and only the
            // types of this segment are written. The name takes 16 registers, followed by the
            // parameters as floats.
            if (a.segment != seg) continue;
            put_text(regs, a.offset, types[t].name.c_str(), 32);
            for (int k = 0; k < r::kSensorTypeParameters; ++k)
                put_f32(regs, a.offset + 16 + 2 * k, types[t].params[k]);
        }
        return;
    }
    if (seg >= r::kSegChannel && seg < r::kSegChannel + r::kChannels) {
        factory_channel(seg - r::kSegChannel, regs);
        return;
    }
    if (seg == r::kSegFan) {
        for (int f = 0; f < r::kFans; ++f) {
            const int b = r::kFanRegisters * f;
            // Fan f reads digital code first + 2f: fan 0 the first port, fan 1 the third, and so
            // on.
            regs[b + r::fan::kSensor] =
                static_cast<std::uint16_t>(r::kSensorCodeFirstDigital + 2 * f);
            regs[b + r::fan::kMode] = 0;
            // With kp 20, the proportional mode of run_fans reaches full duty 5 degrees above this
            // target.
            put_f32(regs, b + r::fan::kTarget, 35.0f);
            put_f32(regs, b + r::fan::kKp, 20.0f);
            put_f32(regs, b + r::fan::kTi, 10.0f);
            put_f32(regs, b + r::fan::kTd, 2.0f);
            regs[b + r::fan::kHysteresis] = 2;
            regs[b + r::fan::kMaxDuty] = 10;
        }
        return;
    }
    if (seg >= r::kSegDigitalSensorTypes && seg < r::kSegDigitalSensorTypes + 3) {
        for (int t = 0; t < r::kDigitalSensorTypes; ++t) {
            const auto a = r::digital_sensor_type(t);
            if (a.segment == seg) put_digital_type(regs, a.offset, kDigitalTypes[t]);
        }
        return;
    }
    // Heater control, service records and reserved pages start empty.
}

void Controller::factory_eeprom() {
    // Bytes that no page block covers keep 0xFF.
    std::fill(eeprom_.begin(), eeprom_.end(), 0xFF);
    // One stack buffer is reused for every page; factory_segment clears it each time.
    std::uint16_t regs[kRegisters];
    for (int page = 0; page < r::kEepromSegmentCount; ++page) {
        factory_segment(r::kFirstEepromSegment + page, regs);
        std::uint8_t* b = eeprom_block(page);
        for (int i = 0; i < kRegisters; ++i) {
            // Each register is written low byte first.
            b[2 * i] = static_cast<std::uint8_t>(regs[i] & 0xFF);
            b[2 * i + 1] = static_cast<std::uint8_t>(regs[i] >> 8);
        }
    }
}

void Controller::setup_physics() {
    // Small board-to-board differences, repeatable through the seed.
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    for (int i = 0; i < 8; ++i) {
        AnalogInput& a = analog_[i];
        if (i < 6) {
            // Inputs 0..5 sense the plates of channels 0..5, input 6 the lid and input 7 the air.
            a.probe = {Source::Plate, i, 1.2, ambient_};
            a.true_type = 0;  // PT100
            a.cable = 0.3;
        } else if (i == 6) {
            a.probe = {Source::Lid, 0, 4.0, ambient_};
            a.true_type = 1;  // PT1000
            a.cable = 0.3;
        } else {
            a.probe = {Source::Air, 0, 8.0, ambient_};
            a.true_type = 3;  // NTC 10K B3435
            a.cable = 0.0;
        }
        // Four draws per input in a fixed order. Changing the order or the number of draws changes
        // every board that a given seed produces.
        a.r_scale = 1.0 + 0.0004 * spread(rng_);
        a.gain_error = 1.0 + 0.002 * spread(rng_);
        a.open_r = 387000.0 * (1.0 + 0.01 * spread(rng_));
        a.tco = kStoredTco[i] + 2e-6 * spread(rng_);
    }
    i2c_.clear();
    // The first 13 port wirings become simulated devices: six heat sinks, six objects and the air.
    // The three uninstalled ports get no device.
    for (int k = 0; k < 13; ++k) {
        I2cDevice d;
        d.bus = kPorts[k].bus;
        d.address = static_cast<std::uint8_t>(kPorts[k].address);
        // Wiring type 0 becomes the first device kind, and every other type becomes the second.
        d.kind = kPorts[k].type == 0 ? I2cKind::Tmp117 : I2cKind::Lm75a;
        if (k < 6)
            d.probe = {Source::Sink, k, 3.0, ambient_};
        else if (k < 12)
            d.probe = {Source::Object, k - 6, 2.0, ambient_};
        else
            d.probe = {Source::Air, 0, 10.0, ambient_};
        // Each kind starts with its own preset register contents.
        if (d.kind == I2cKind::Tmp117) {
            d.regs[0x01] = 0x0220;
            d.regs[0x0F] = 0x0117;
        } else {
            d.regs[0x01] = 0x0000;
            d.regs[0x02] = 0x4B00;
            d.regs[0x03] = 0x5000;
        }
        i2c_.push_back(d);
    }
    // ADS131M08-like register file behind the external ADC mailbox.
    ext_adc_.fill(0);
    ext_adc_[0x00] = 0x2800;  // ID
    ext_adc_[0x01] = 0x0500;  // STATUS
    ext_adc_[0x02] = 0x0510;  // MODE
    ext_adc_[0x03] = 0xFF0E;  // CLOCK
    ext_adc_[0x04] = 0x0000;  // GAIN1
    ext_adc_[0x06] = 0x0800;  // CFG
    // Each of the eight channels has registers 5 apart, with the first channel's pair at 0x09 and
    // 0x0C.
    for (int c = 0; c < 8; ++c) ext_adc_[0x09 + 5 * c] = 0x0000, ext_adc_[0x0C + 5 * c] = 0x8000;
}

}  // namespace kqr::sim
