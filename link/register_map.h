#pragma once

// Every controller register that the utility, the service or the simulator
// touches, by segment and offset. Code names registers through these constants,
// never through literals. Registers travel low byte first; f32 and u32 values
// take two registers, low word first.

#include <cstdint>

namespace kqr::reg {

struct Address {
    std::uint8_t segment;
    std::uint8_t offset;
};

constexpr int kSegmentRegisters = 128;  // registers per segment
constexpr int kMaxReadCount = 125;
constexpr int kMaxWriteCount = 123;

// Node addresses.
constexpr std::uint8_t kBroadcastNode = 0;
constexpr std::uint8_t kMaxNode = 247;

// Function codes and their exception answers.
constexpr std::uint8_t kFnRead = 0x04;
constexpr std::uint8_t kFnWriteSingle = 0x06;
constexpr std::uint8_t kFnWriteMultiple = 0x10;
constexpr std::uint8_t kExceptionFlag = 0x80;

// Segments.
constexpr std::uint8_t kSegIdentity = 0x00;
constexpr std::uint8_t kSegDriverStatus = 0x01;
constexpr std::uint8_t kSegSensorTemperatures = 0x02;
constexpr std::uint8_t kSegChannelAnalysis = 0x04;  // + channel index 0..5
constexpr std::uint8_t kSegLive = 0x0A;
constexpr std::uint8_t kSegBlockWindow = 0x0E;
constexpr std::uint8_t kSegCommand = 0x0F;
constexpr std::uint8_t kSegProfileStatus = 0x10;  // profiles 1-8; 0x11 for 9-16
constexpr std::uint8_t kSegProfile = 0x20;        // + profile index 0..15
constexpr std::uint8_t kSegSystem = 0x30;
constexpr std::uint8_t kSegBoard = 0x31;
constexpr std::uint8_t kSegAnalogInputs = 0x34;
constexpr std::uint8_t kSegDigitalSensors = 0x37;     // D1-D8; 0x38 for D9-D16
constexpr std::uint8_t kSegAnalogSensorTypes = 0x3A;  // type t at 0x3A + t / 3
constexpr std::uint8_t kSegChannel = 0x40;            // + channel index 0..5
constexpr std::uint8_t kSegFan = 0x46;
constexpr std::uint8_t kSegHeater = 0x47;
constexpr std::uint8_t kSegDigitalSensorTypes = 0x48;  // type t at 0x48 + t / 3
constexpr std::uint8_t kFirstEepromSegment = 0x20;
constexpr std::uint8_t kLastEepromSegment = 0x4F;
constexpr int kEepromSegmentCount = 48;
constexpr int kSegmentCount = 0x50;  // segments 00..4F

constexpr int kChannels = 6;
constexpr int kAnalogInputs = 8;
constexpr int kDigitalSensors = 16;
constexpr int kProfiles = 16;
constexpr int kFans = 3;
constexpr int kEepromBlocks = 128;
constexpr int kEepromBlockBytes = 256;

// Sensor codes: 0-7 A1-A8, 8 T_ADC, 9 T_MCU, 16-31 D1-D16.
constexpr int kSensorCodeTAdc = 8;
constexpr int kSensorCodeTMcu = 9;
constexpr int kSensorCodeFirstDigital = 16;
constexpr int kSensorCodeCount = 32;
constexpr float kTempOpen = 800.0f;
constexpr float kTempNotAvailable = 801.0f;
constexpr float kTempShorted = 805.0f;

// Segment 00, identity and status.
constexpr Address kHardwareId{0x00, 0x00};
constexpr Address kNodeAddress{0x00, 0x01};
constexpr Address kFirmwareVersion{0x00, 0x02};
constexpr Address kSystemStatus{0x00, 0x03};
constexpr Address kChannelLamps{0x00, 0x04};
constexpr Address kChannelsOn{0x00, 0x05};
constexpr Address kUuid{0x00, 0x07};  // 3 registers, 6 raw bytes
constexpr Address kProfileStatusRecordSize{0x00, 0x0C};
constexpr Address kProfileRunStates{0x00, 0x42};  // 8 registers, one byte per profile
constexpr Address kBootloaderVersion{0x00, 0x4A};
constexpr Address kChannelsPresent{0x00, 0x65};
constexpr std::uint8_t kRunStatePaused = 0xFE;

// Segment 01.
constexpr Address kDriverStatusAB{0x01, 0x00};  // channels 1-3
constexpr Address kDriverStatusCD{0x01, 0x08};  // channels 4-6
constexpr Address kTaskTiming{0x01, 0x2C};      // 16 duty times, then 16 intervals, us
constexpr int kTaskTimingCount = 32;
constexpr Address kGroupUniformity{0x01, 0x5A};
constexpr Address kGroupAverage{0x01, 0x5C};
constexpr Address kGroupSetPoint{0x01, 0x5E};
constexpr Address kAdcTemperature{0x01, 0x60};

// Segment 02: f32 temperature of sensor code i at offset 2i.
constexpr std::uint8_t sensor_temperature_offset(int sensor_code) {
    return static_cast<std::uint8_t>(2 * sensor_code);
}

// Segments 04..09, per-channel analysis values (f32).
namespace analysis {
constexpr std::uint8_t kHeatSink = 0x24;
constexpr std::uint8_t kSetPoint = 0x26;
constexpr std::uint8_t kObject = 0x2C;
constexpr std::uint8_t kSwingTime = 0x44;
constexpr std::uint8_t kTecSetPoint = 0x46;
constexpr std::uint8_t kTecTemperature = 0x52;
constexpr std::uint8_t kTargetPoint = 0x74;
constexpr std::uint8_t kRamp = 0x78;
}  // namespace analysis

// Segment 0A, live values.
constexpr Address kLiveBlock{0x0A, 0x00};
constexpr int kLiveBlockCount = 54;
namespace live {
constexpr std::uint8_t kVoltage = 0x00;      // f32 x6
constexpr std::uint8_t kCurrent = 0x0C;      // f32 x6
constexpr std::uint8_t kTemperature = 0x18;  // f32 x6
constexpr std::uint8_t kTMcu = 0x24;
constexpr std::uint8_t kSupplyVoltage = 0x26;
constexpr std::uint8_t kPower = 0x28;
constexpr std::uint8_t kHeatSink = 0x2A;   // f32 x6
constexpr std::uint8_t kRawAnalog = 0x36;  // f32 x8
constexpr std::uint8_t kTuneState = 0x4A;  // u16 x6
constexpr std::uint8_t kTuneKu = 0x50;     // f32 x6
constexpr std::uint8_t kTuneTu = 0x5C;     // f32 x6
constexpr std::uint8_t kTuneVdt = 0x68;    // f32 x6
}  // namespace live
constexpr Address kAutoTuneStatus{0x0A, live::kTuneState};
constexpr int kAutoTuneStatusCount = 42;

// Segment 0E, block window and firmware page buffer: two halves of 64 registers.
constexpr Address kBlockWindowLow{0x0E, 0x00};
constexpr Address kBlockWindowHigh{0x0E, 0x40};
constexpr int kBlockWindowHalf = 64;

// Segment 0F, commands and mailboxes.
constexpr Address kI2cMailbox{0x0F, 0x00};  // 23 registers
constexpr int kI2cMailboxCount = 23;
constexpr Address kI2cStart{0x0F, 0x17};
constexpr Address kConnectionTest{0x0F, 0x18};
constexpr Address kClock{0x0F, 0x1C};  // u32 ms within the month
constexpr Address kAutoTuneCommand{0x0F, 0x20};
constexpr Address kUnlock{0x0F, 0x22};
constexpr Address kExtAdcAddress{0x0F, 0x27};
constexpr Address kExtAdcData{0x0F, 0x28};
constexpr Address kExtAdcCommand{0x0F, 0x29};
constexpr Address kApply{0x0F, 0x2A};
constexpr Address kSegmentCommand{0x0F, 0x2B};
constexpr Address kClearError{0x0F, 0x2C};
constexpr Address kPushControl{0x0F, 0x2E};
constexpr Address kProfileCommand{0x0F, 0x30};
constexpr Address kSystemBootloader{0x0F, 0x50};
constexpr Address kReset{0x0F, 0x51};
constexpr Address kCalibrationTarget{0x0F, 0x52};
constexpr Address kBaseResistanceCalibration{0x0F, 0x54};
constexpr Address kBlockCommand{0x0F, 0x55};
constexpr Address kMultiVoltage{0x0F, 0x56};
constexpr Address kMultiTemperature{0x0F, 0x58};
constexpr Address kMultiRamp{0x0F, 0x5A};
constexpr Address kMultiProfile{0x0F, 0x5C};
constexpr Address kMultiMode{0x0F, 0x5D};
constexpr Address kMultiCurrent{0x0F, 0x5E};
constexpr Address kMultiTrigger{0x0F, 0x60};
constexpr Address kMultiAutoOff{0x0F, 0x61};
constexpr Address kGainApply{0x0F, 0x62};
constexpr Address kNodeChange{0x0F, 0x63};  // 4 registers: UUID then new address
constexpr Address kConverterSensorType{0x0F, 0x6B};
constexpr Address kConverterResistance{0x0F, 0x6C};   // write ohm, read C
constexpr Address kConverterTemperature{0x0F, 0x6E};  // write C, read ohm
constexpr Address kReferenceResistance{0x0F, 0x70};
constexpr Address kAnalogCalibration{0x0F, 0x72};
constexpr Address kFirmwarePageIndex{0x0F, 0x73};
constexpr Address kFirmwareControl{0x0F, 0x74};

// Command words.
constexpr std::uint16_t kApplySettings = 0x00AA;
constexpr std::uint16_t kApplyAutoTune = 0x0000;
constexpr std::uint16_t kApplyService = 0x0001;
constexpr std::uint8_t kSegmentLoad = 0xAA;
constexpr std::uint8_t kSegmentSave = 0xBB;
constexpr std::uint8_t kSegmentErase = 0xCC;
constexpr std::uint8_t kBlockFetch = 0xAB;
constexpr std::uint8_t kBlockStore = 0xBA;
constexpr std::uint16_t kClearErrorWord = 0xCE00;
constexpr std::uint16_t kAutoTuneStart = 0xAA00;  // + channel mask; 0 stops
constexpr std::uint8_t kProfilePause = 0xFE;
constexpr std::uint8_t kProfileStop = 0xFF;
constexpr std::uint16_t kSystemBootloaderWord = 0xAB12;
constexpr std::uint16_t kResetWord = 0xBBA0;
constexpr std::uint8_t kBaseCalibrationWord = 0xCA;
constexpr std::uint16_t kGainCalibration = 0x0C00;  // + input index
constexpr std::uint16_t kOpenCalibration = 0x0D00;  // + input index
constexpr std::uint16_t kMultiAllChannels = 0x3F;
constexpr std::uint16_t kMultiGroup = 0x00;
constexpr std::uint16_t kExtAdcRead = 0xA000;
constexpr std::uint16_t kExtAdcWrite = 0x6000;
// Firmware-update control (0F:74): command words, and the mode read back after a query.
constexpr std::uint16_t kFirmwareQueryMode = 0xDDDD;
constexpr std::uint16_t kFirmwareEnterBootloader = 0xEEEE;
constexpr std::uint16_t kFirmwareProgramPage = 0xBB00;
constexpr std::uint16_t kFirmwareStartApplication = 0xCCCC;
constexpr std::uint16_t kFirmwareFactoryBootloader = 0xEEFF;
constexpr std::uint16_t kFirmwareModeBootloader = 1;
constexpr std::uint16_t kFirmwareModeApplication = 2;

// Push control word bits (0F:2E and 30:05).
namespace push {
constexpr std::uint16_t kChannelInfo = 0x003F;  // bits 0-5, CH1-6
constexpr std::uint16_t kSystemTemperature = 1u << 6;
constexpr std::uint16_t kSystemPower = 1u << 7;
constexpr std::uint16_t kAnalogTemperature = 1u << 8;
constexpr std::uint16_t kAnalogResistance = 1u << 9;
constexpr std::uint16_t kDigitalSensors = 1u << 10;
constexpr std::uint16_t kSwingDuration = 1u << 11;
constexpr std::uint16_t kTemperatureVoltage = 1u << 15;
}  // namespace push

// Segments 10 and 11, profile run status: eight records of 14 registers.
constexpr int kProfileStatusRecordRegisters = 14;
constexpr int kProfileStatusSegmentCount = 112;
constexpr Address profile_status_record(int profile_number /* 1..16 */) {
    return {static_cast<std::uint8_t>(kSegProfileStatus + (profile_number - 1) / 8),
            static_cast<std::uint8_t>(kProfileStatusRecordRegisters * ((profile_number - 1) % 8))};
}
namespace profile_status {
constexpr int kTm0 = 0;
constexpr int kTm1 = 2;
constexpr int kRunning = 6;  // low byte running flag, high byte current step
constexpr int kCycles = 7;
constexpr int kElapsedHalfSeconds = 8;
}  // namespace profile_status

// Segments 20..2F, temperature profiles (126 registers, moved as 100 + 26).
constexpr int kProfileRegisters = 126;
constexpr int kProfileFirstPart = 100;
constexpr int kProfileSteps = 27;
namespace profile {
constexpr std::uint8_t kName = 0x00;  // text 30
constexpr std::uint8_t kRepeatSteps = 0x0F;
constexpr std::uint8_t kRepeatCount = 0x10;
constexpr std::uint8_t kTm0 = 0x11;       // s16 x0.01 C
constexpr std::uint8_t kTm1 = 0x2C;       // s16 x0.01 C
constexpr std::uint8_t kRampRate = 0x47;  // u16 x0.001 C/s
constexpr std::uint8_t kDuration = 0x62;  // u16 x0.5 s
constexpr std::uint8_t kHeaterCover = 0x7D;
constexpr int kNameBytes = 30;
constexpr std::uint16_t kDurationEnd = 60000;
}  // namespace profile

// Segment 30, system settings (80 registers).
constexpr int kSystemRegisters = 80;
namespace sys {
constexpr std::uint8_t kFlags = 0x00;
constexpr std::uint8_t kPidInterval = 0x01;
constexpr std::uint8_t kSupplyCurrentLimit = 0x02;
constexpr std::uint8_t kPushBasePeriod = 0x04;
constexpr std::uint8_t kPowerOnPushControl = 0x05;
constexpr std::uint8_t kTecShutdownTemperature = 0x08;
constexpr std::uint8_t kVoltageRampRate = 0x0A;
constexpr std::uint8_t kStableDebounce = 0x0B;
constexpr std::uint8_t kAdcGainCompensation = 0x0C;
constexpr std::uint8_t kPresence = 0x10;
constexpr std::uint8_t kHeatSinkShutdownTemperature = 0x12;
constexpr std::uint8_t kChannelEnable = 0x13;
constexpr std::uint8_t kFilterLevel = 0x14;
constexpr std::uint8_t kPowerOnPushPort = 0x15;
constexpr std::uint8_t kAmbientSensor = 0x16;
constexpr std::uint8_t kTaskTimingIndex = 0x17;  // the task whose timing 01:2C reports
constexpr std::uint8_t kPushInterval = 0x18;
constexpr std::uint8_t kGpioOutputs = 0x1C;
constexpr std::uint8_t kGpioInputs = 0x1D;
constexpr std::uint8_t kGroupMembers = 0x1F;
constexpr std::uint8_t kGpioConfig = 0x20;  // u16 x6
constexpr std::uint8_t kCompensationTemperature = 0x2E;
constexpr std::uint8_t kCompensationRatio = 0x34;
constexpr std::uint16_t kFlagAutoCompensation = 1u << 13;
constexpr std::uint16_t kFlagNoIntegrityCheck = 1u << 15;
}  // namespace sys
constexpr Address kGroupMembers{kSegSystem, sys::kGroupMembers};
constexpr Address kPresenceCheck{kSegSystem, sys::kPresence};
constexpr Address kTaskTimingIndex{kSegSystem, sys::kTaskTimingIndex};

// Segment 31, board information (122 registers).
constexpr int kBoardRegisters = 122;
namespace board {
constexpr std::uint8_t kName = 0x00;  // text 32
constexpr std::uint8_t kVersion = 0x10;
constexpr std::uint8_t kInstalledChannels = 0x11;
constexpr std::uint8_t kSerial = 0x16;    // text 32
constexpr std::uint8_t kDateCode = 0x26;  // text 8
constexpr std::uint8_t kAdcGains = 0x2A;  // f32 x8
constexpr std::uint8_t kPullUpResistor = 0x42;
constexpr std::uint8_t kAdcTempCoefficients = 0x54;  // f32 x8
constexpr std::uint8_t kSupplyCorrection = 0x64;
constexpr std::uint8_t kOpenResistances = 0x66;  // f32 x8
constexpr std::uint8_t kPullUpTempCoefficient = 0x77;
}  // namespace board

// Segment 34, analog inputs: record of input i at 14 * i.
constexpr int kAnalogInputRecordRegisters = 14;
namespace analog_input {
constexpr int kType = 0;  // low byte: 0-17 database types, 18 built-in thermistor, 19+ none
constexpr int kGainIndex = 1;
constexpr int kCableMilliohm = 2;
constexpr int kBaseRatio = 4;   // f32
constexpr int kResistance = 6;  // f32, ohm including cable
constexpr int kBuiltInThermistor = 18;
constexpr int kNotInstalled = 19;
}  // namespace analog_input

// Segments 37, 38, digital sensors: record of port k at 14 * (k % 8).
constexpr int kDigitalRecordRegisters = 14;
namespace digital_sensor {
constexpr int kType = 0;        // low byte: 0-8 database types, 9+ none
constexpr int kBusAddress = 1;  // low byte bus 0-2, high byte 8-bit I2C address
constexpr int kRatio = 4;       // f32
constexpr int kOffset = 6;      // f32
constexpr int kRawBytes = 11;   // 3 registers
constexpr int kNotInstalled = 9;
}  // namespace digital_sensor

// Segments 3A..3F, analog sensor types: 16 registers name, 24 registers of 12 f32.
constexpr int kSensorTypeSlotRegisters = 40;
constexpr int kAnalogSensorTypes = 18;
constexpr int kSensorTypeParameters = 12;
constexpr Address analog_sensor_type(int type /* 0..17 */) {
    return {static_cast<std::uint8_t>(kSegAnalogSensorTypes + type / 3),
            static_cast<std::uint8_t>(kSensorTypeSlotRegisters * (type % 3))};
}
constexpr int kDigitalSensorTypes = 9;
constexpr Address digital_sensor_type(int type /* 0..8 */) {
    return {static_cast<std::uint8_t>(kSegDigitalSensorTypes + type / 3),
            static_cast<std::uint8_t>(kSensorTypeSlotRegisters * (type % 3))};
}

// Segments 40..45, TEC channel settings (120 registers, moved as 90 + 30).
constexpr int kChannelRegisters = 120;
constexpr int kChannelFirstPart = 90;
namespace channel {
constexpr std::uint8_t kControlTarget = 0x01;
constexpr std::uint8_t kMaxCoolingVoltage = 0x02;
constexpr std::uint8_t kMaxHeatingVoltage = 0x04;
constexpr std::uint8_t kCurrentLimit = 0x06;
constexpr std::uint8_t kKp = 0x08;
constexpr std::uint8_t kTi = 0x0A;
constexpr std::uint8_t kTd = 0x0C;
constexpr std::uint8_t kSensorDelay = 0x0E;
constexpr std::uint8_t kVoltsPerDegree = 0x10;
constexpr std::uint8_t kObjectWeight = 0x12;
constexpr std::uint8_t kObjectSpecificHeat = 0x14;
constexpr std::uint8_t kModelR1 = 0x16;
constexpr std::uint8_t kModelR2 = 0x18;
constexpr std::uint8_t kModelR3 = 0x1A;
constexpr std::uint8_t kObjectHeatCapacity = 0x1C;
constexpr std::uint8_t kModelSensorDelay = 0x1E;
constexpr std::uint8_t kControlFlags = 0x20;
constexpr std::uint8_t kMainSensor = 0x22;
constexpr std::uint8_t kLidSensor = 0x23;
constexpr std::uint8_t kHeatSinkSensor = 0x24;
constexpr std::uint8_t kAntiWindup = 0x25;
constexpr std::uint8_t kVoltageSetPoint = 0x26;
constexpr std::uint8_t kTemperatureSetPoint = 0x28;
constexpr std::uint8_t kRampLimit = 0x2A;
constexpr std::uint8_t kProfileIndex = 0x2C;
constexpr std::uint8_t kMode = 0x2D;
constexpr std::uint8_t kCurrentSetPoint = 0x2E;
constexpr std::uint8_t kObjectSensor = 0x3A;
constexpr std::uint8_t kStableCriterion = 0x3C;
constexpr std::uint8_t kGradientPosition = 0x3E;
constexpr std::uint8_t kAutoTuneVoltage = 0x40;
constexpr std::uint8_t kLastKu = 0x42;
constexpr std::uint8_t kLastTu = 0x44;
constexpr std::uint8_t kProximity = 0x48;
constexpr std::uint8_t kPreEmphasis = 0x49;
constexpr std::uint8_t kSlowApproachTime = 0x4A;
constexpr std::uint8_t kAutoOff = 0x4B;  // x0.1 s
constexpr std::uint8_t kSetPointBoundary = 0x4C;
constexpr std::uint8_t kModelR4 = 0x4E;
constexpr std::uint8_t kModelR5 = 0x50;
constexpr std::uint8_t kModelC2 = 0x52;
constexpr std::uint8_t kCalibrationMarker = 0x5B;
constexpr std::uint8_t kCalibrationPoints = 0x5C;
constexpr std::uint16_t kCalibrationValid = 0x0227;
}  // namespace channel
constexpr Address channel_register(int channel_index, std::uint8_t offset) {
    return {static_cast<std::uint8_t>(kSegChannel + channel_index), offset};
}

// Channel mode codes (channel register 2D).
namespace mode {
constexpr std::uint16_t kOff = 0x0000;
constexpr std::uint16_t kConstantVoltage = 0x55A1;
constexpr std::uint16_t kConstantTemperature = 0x55B2;
constexpr std::uint16_t kProfile = 0x55C3;
constexpr std::uint16_t kConstantCurrent = 0x55D4;
constexpr std::uint16_t kFollowSensor = 0x5600;  // + sensor code
constexpr std::uint16_t kShutdownA = 0xFFFE;
constexpr std::uint16_t kShutdownB = 0xFFFF;
}  // namespace mode

// Segment 46, fans: fan f at 30 * f.
constexpr int kFanRegisters = 30;
namespace fan {
constexpr int kSensor = 0;
constexpr int kMode = 1;
constexpr int kTarget = 2;  // f32
constexpr int kKp = 4;
constexpr int kTi = 6;
constexpr int kTd = 8;
constexpr int kDuty = 0x14;   // x0.1 %
constexpr int kSpeed = 0x15;  // rpm
constexpr int kHysteresis = 0x16;
constexpr int kMaxDuty = 0x17;  // steps of 10 %
}  // namespace fan

}  // namespace kqr::reg
