#pragma once

// Driver of the six-channel TEC controller: register primitives, the
// controller's operations built on them and its addressed text commands.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "ZarnixLib/Module.h"

namespace kelm {

// Conversion of read-reply data hex (wire order) by return type; an empty or
// absent value comes back unchanged, one that cannot be converted as "Error".
Json convert_format(const Json& value, const std::optional<std::string>& rettype);

class KQR : public ZarnixSerialComm {
  public:
    // Without a shared connection the driver opens the port and reads the
    // controller's node id (broadcast read of 00:01).
    KQR(std::optional<std::string> port_path, SerialOpener opener,
        std::shared_ptr<SerialLine> connection = nullptr);

    std::string get_module_name() const override { return "KQR"; }

    // How long Reset waits for the controller to come back after its restart.
    std::chrono::milliseconds restart_wait{5000};
    bool has_operation(const std::string& name) const override;
    // True for operations that accept the transmit queue.
    bool is_queued_operation(const std::string& name) const;
    std::optional<ZarnixReturnStruct> call(const std::string& name, const Args& args,
                                           LineQueue* queue) override;

    // Register reply: status true for an answer frame; retval the data hex
    // after node, function and the third byte. Exception answers fail.
    ZarnixReturnStruct parse_reply(const std::string& line) override;
    // Addressed text reply "@" id "#" command "(" values ")".
    ZarnixReturnStruct parse_reply_(const std::string& line);

    // Register primitives; node, segment and offset are hex texts.
    ZarnixReturnStruct modbus_read(const std::string& node, const std::string& segment,
                                   const std::string& offset, int regnum,
                                   const std::string& rettype = "short",
                                   LineQueue* queue = nullptr);
    // data: the register value as four hex digits, high byte first. The
    // restart commands are only transmitted: their record holds the transmit
    // result in status and retval.
    ZarnixReturnStruct modbus_write_single_reg(const std::string& node, const std::string& segment,
                                               const std::string& offset, const std::string& data,
                                               LineQueue* queue = nullptr);
    // data: register values in wire order (low byte first within each register).
    ZarnixReturnStruct modbus_write_multiple_reg(const std::string& node,
                                                 const std::string& segment,
                                                 const std::string& offset, int regnum,
                                                 const std::string& data,
                                                 LineQueue* queue = nullptr);
    ZarnixReturnStruct GetData(const std::string& object, LineQueue* queue = nullptr);
    ZarnixReturnStruct SetData(const std::string& object, const std::string& value,
                               LineQueue* queue = nullptr);

    // Frame texts, for the primitives and their tests.
    static std::string read_frame(const std::string& node, const std::string& segment,
                                  const std::string& offset, int regnum);
    static std::string write_single_frame(const std::string& node, const std::string& segment,
                                          const std::string& offset, const std::string& data);
    static std::string write_multiple_frame(const std::string& node, const std::string& segment,
                                            const std::string& offset, int regnum,
                                            const std::string& data);

  private:
    using Operation = std::optional<ZarnixReturnStruct> (KQR::*)(const Args&, LineQueue*);
    struct OperationSpec {
        Operation run;
        std::size_t min_args;
        std::size_t max_args;
        bool queued;
    };
    static const std::map<std::string, OperationSpec>& operations();

    ZarnixReturnStruct send_recv_status(const std::string& frame);
    ZarnixReturnStruct send_recv_(const std::string& line);
    std::string node_text() const { return node_id.value_or("00"); }

    // Register helpers on this controller's node.
    ZarnixReturnStruct read_reg(std::uint8_t segment, std::uint8_t offset, int count,
                                const std::string& rettype, LineQueue* queue = nullptr);
    ZarnixReturnStruct write_reg(std::uint8_t segment, std::uint8_t offset, std::uint16_t value,
                                 LineQueue* queue = nullptr);
    ZarnixReturnStruct write_float(std::uint8_t segment, std::uint8_t offset, float value);
    ZarnixReturnStruct write_zeros(std::uint8_t segment, std::uint8_t offset, int count);
    ZarnixReturnStruct access_eeprom(const std::string& mode, int segment);
    ZarnixReturnStruct group_setpoint(int channel, std::uint8_t value_offset,
                                      const std::string& value_hex, int value_registers,
                                      std::optional<std::uint16_t> execute);
    Json step_registers(int profile, int step, ZarnixReturnStruct& last);

    // Operations (arguments as text, as clients give them).
    std::optional<ZarnixReturnStruct> op_read_fixed(const std::string& name, LineQueue* queue);
    std::optional<ZarnixReturnStruct> GetFWVersion(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetBoardName(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetBoardSN(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetUUID(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetModbusID(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetHardwareID(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetSystemStatus(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetDriverStatus(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetLEDStatus(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> Reset(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> ControlChannel(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> SetTargetVoltage(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetTargetVoltage(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> SetTargetCurrent(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetTargetCurrent(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> SetTargetTemp(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetTargetTemp(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetTargetRamp(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> SetAutoOffTimer(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetActualVoltage(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetActualCurrent(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetActualTemp(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> SetThermalProfile(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetThermalProfile(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> ExecuteThermalProfile(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPReset(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPSetName(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPSetHCTemp(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPGetHCTemp(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPSetStepData(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPSetRepeat(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPSaveToEEPROM(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPGetStepData(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPGetAllSteps(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPGetInfo(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> TPGetStatus(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> AccessEEPROM(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> SetDataMonitoring(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> ControlFan(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> PIDGetParams(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> PIDSetParams(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> PIDSaveToEEPROM(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> GetDataOp(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> SetDataOp(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> ModbusReadOp(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> ModbusWriteSingleOp(const Args&, LineQueue*);
    std::optional<ZarnixReturnStruct> ModbusWriteMultipleOp(const Args&, LineQueue*);
};

// Argument conversions with the driver's error texts (exposed for tests).
namespace kqr_args {
std::optional<long long> to_integer(const std::string& text);
std::optional<double> to_number(const std::string& text);
// ControlFan's register value: PWM rounded to tens (ties to even), 0..10.
int fan_register_value(long long pwm);
}  // namespace kqr_args

}  // namespace kelm
