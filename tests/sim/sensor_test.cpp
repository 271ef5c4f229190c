// The sensor pages' view of the simulator: a type stored through the database
// segments is what the converter and the inputs then use, an input calibrated
// against a known temperature reads it, digital ports follow their records.

#include <gtest/gtest.h>

#include <cmath>

#include "sim/sensor_models.h"
#include "sim_rig.h"

namespace kqr::sim::test {
namespace {

void store_type(SimRig& rig, int type, const SensorParams& p) {
    const auto at = r::analog_sensor_type(type);
    ASSERT_EQ(rig.link.modbus_write_multiple_reg(rig.node(), at.segment,
                                                 static_cast<std::uint8_t>(at.offset + 16),
                                                 2 * r::kSensorTypeParameters, p.data()),
              rig.node());
}

float convert(SimRig& rig, int type, float ohms) {
    EXPECT_TRUE(rig.put(r::kConverterSensorType.segment, r::kConverterSensorType.offset,
                        static_cast<std::uint16_t>(type)));
    EXPECT_TRUE(rig.put_f32(r::kConverterResistance.segment, r::kConverterResistance.offset, ohms));
    return rig.f32(r::kConverterResistance.segment, r::kConverterResistance.offset);
}

TEST(SimSensorDatabase, StoredTypeIsWhatConverterAndInputUse) {
    SimRig rig;
    rig.ctl->attach_analog(0, {AnalogAttachment::Kind::Resistor, 109.0});
    rig.run_s(2.0);
    const double ohms = rig.f32(r::kSegAnalogInputs, r::analog_input::kResistance) - 0.3;  // cable
    // A platinum type with R0 = 110 ohm in the last slot.
    store_type(rig, 17, rtd_params(110.0));
    EXPECT_NEAR(convert(rig, 17, 110.0f), 0.0, 1e-3);
    EXPECT_NEAR(convert(rig, 0, 100.0f), 0.0, 1e-3);  // the factory PT100 is untouched
    ASSERT_TRUE(rig.put(r::kSegAnalogInputs, r::analog_input::kType, 17));
    rig.run_s(1.0);
    EXPECT_NEAR(rig.ctl->sensor_temperature(0), rtd_temperature(110.0, kIecA, kIecB, kIecC, ohms),
                0.02);

    // An NTC defined from a seven-point table (a 10 kohm B3435 part) on A8.
    std::array<double, 7> table{};
    for (int k = 0; k < 7; ++k) table[k] = beta_resistance(10000.0, 3435.0, kTableTemperatures[k]);
    store_type(rig, 16, ntc_params_from_table(kTableTemperatures, table));
    EXPECT_NEAR(convert(rig, 16, 10000.0f), 25.0, 0.01);
    const double before = rig.ctl->sensor_temperature(7);
    ASSERT_TRUE(rig.put(r::kSegAnalogInputs, 7 * r::kAnalogInputRecordRegisters, 16));
    rig.run_s(1.0);
    EXPECT_NEAR(rig.ctl->sensor_temperature(7), before, 0.05);
}

TEST(SimSensorDatabase, CalibratedInputReadsTheKnownTemperature) {
    // A PT100 that is 0.5 % high, held at 37 C by a resistor, reads 1.5 C high until the
    // base-resistance calibration is told the true 37 C.
    SimRig rig;
    const double r37 = rtd_resistance(100.0, kIecA, kIecB, kIecC, 37.0);
    rig.ctl->attach_analog(0, {AnalogAttachment::Kind::Resistor, r37 * 1.005 + 0.3});
    rig.run_s(2.0);
    EXPECT_NEAR(rig.ctl->sensor_temperature(0),
                rtd_temperature(100.0, kIecA, kIecB, kIecC, r37 * 1.005), 0.05);
    ASSERT_TRUE(rig.put_f32(r::kCalibrationTarget.segment, r::kCalibrationTarget.offset, 37.0f));
    ASSERT_TRUE(rig.put(r::kBaseResistanceCalibration.segment, r::kBaseResistanceCalibration.offset,
                        r::kBaseCalibrationWord));
    rig.run_s(1.0);
    EXPECT_NEAR(rig.ctl->sensor_temperature(0), 37.0, 0.02);
    EXPECT_NEAR(rig.f32(r::kSegAnalogInputs, r::analog_input::kBaseRatio), 1.005, 0.0005);
}

TEST(SimSensorDatabase, DigitalPortsFollowTheirRecords) {
    SimRig rig;
    rig.run_s(1.0);
    // D14 (not installed) set to the LM75A type on the air sensor's bus and address.
    const int port = 13, seg = r::kSegDigitalSensors + port / 8,
              base = r::kDigitalRecordRegisters * (port % 8);
    const int code = r::kSensorCodeFirstDigital + port;
    EXPECT_EQ(rig.ctl->sensor_temperature(code), r::kTempNotAvailable);
    ASSERT_TRUE(rig.put(static_cast<std::uint8_t>(seg), static_cast<std::uint8_t>(base), 1));
    ASSERT_TRUE(rig.put(static_cast<std::uint8_t>(seg),
                        static_cast<std::uint8_t>(base + r::digital_sensor::kBusAddress), 0x9002));
    ASSERT_TRUE(rig.put_f32(static_cast<std::uint8_t>(seg),
                            static_cast<std::uint8_t>(base + r::digital_sensor::kRatio), 1.0f));
    rig.run_s(0.5);
    const double air = rig.ctl->sensor_temperature(r::kSensorCodeFirstDigital + 12);  // D13
    EXPECT_NEAR(rig.ctl->sensor_temperature(code), air, 0.2);
    // Its calibration offset moves the reading; a wrong address reads open.
    ASSERT_TRUE(rig.put_f32(static_cast<std::uint8_t>(seg),
                            static_cast<std::uint8_t>(base + r::digital_sensor::kOffset), 2.0f));
    rig.run_s(0.5);
    EXPECT_NEAR(rig.ctl->sensor_temperature(code), air + 2.0, 0.2);
    ASSERT_TRUE(rig.put(static_cast<std::uint8_t>(seg),
                        static_cast<std::uint8_t>(base + r::digital_sensor::kBusAddress), 0xA002));
    rig.run_s(0.5);
    EXPECT_EQ(rig.ctl->sensor_temperature(code), r::kTempOpen);
}

}  // namespace
}  // namespace kqr::sim::test
