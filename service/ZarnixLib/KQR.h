#pragma once

// Driver of the six-channel TEC controller: register primitives, the
// controller's operations built on them and its addressed text commands.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "ZarnixLib/operation_table.h"

namespace kelm {

// Conversion of read-reply data hex (wire order) by return type; an empty or
// absent value comes back unchanged, one that cannot be converted as none.
std::optional<Json> try_convert_format(const Json& value,
                                       const std::optional<std::string>& rettype);
// The same with "Error" for a value that cannot be converted.
Json convert_format(const Json& value, const std::optional<std::string>& rettype);

class KQR : public ZarnixSerialComm {
  public:
    // Without a shared connection the driver opens the port and reads the
    // controller's node id (broadcast read of 00:01).
    KQR(std::optional<std::string> port_path, SerialOpener opener,
        std::shared_ptr<SerialLine> connection = nullptr);

    std::string get_module_name() const override { return "KQR"; }
    bool has_bootloader() const override { return true; }
    bool is_push_line(const std::string& line) const override { return line.rfind(":(x", 0) == 0; }

    // How long Reset waits for the controller to come back after its restart.
    std::chrono::milliseconds restart_wait{5000};
    const OperationTable& operations() const override;
    // The node id first (its register reads are addressed to it), then the
    // firmware version, board name, board serial and UUID.
    boost::asio::awaitable<bool> identify() override;

    // Register reply: status true for an answer frame; retval the data hex
    // after node, function and the third byte. Exception answers fail.
    ZarnixReturnStruct parse_reply(const std::string& line) override;
    // Addressed text reply "@" id "#" command "(" values ")".
    ZarnixReturnStruct parse_reply_(const std::string& line);
    // A register answer fits its frame by the link's rule (node, function or
    // its exception, byte count or echoed address); a text answer by command.
    bool reply_fits(const std::string& request, const std::string& reply) const override;
    // Register frames clash by the link's rule; text commands by name. A
    // controller answers its lines in order; its probe is a read of segment 00.
    bool answers_clash(const std::string& a, const std::string& b) const override;
    std::optional<std::string> answer_order_key(const std::string& line) const override;
    std::optional<std::string> probe_line(const std::string& line,
                                          const std::vector<std::string>& owed) const override;
    std::optional<Json> reply_value(const ZarnixReturnStruct& record) const override;

    // Register primitives; node, segment and offset are hex texts.
    RecordTask modbus_read(std::string node, std::string segment, std::string offset, int regnum,
                           std::string rettype = "short");
    // data: the register value as four hex digits, high byte first. The
    // restart commands are only transmitted: their record holds the transmit
    // result in status and retval.
    RecordTask modbus_write_single_reg(std::string node, std::string segment, std::string offset,
                                       std::string data);
    // data: register values in wire order (low byte first within each register).
    RecordTask modbus_write_multiple_reg(std::string node, std::string segment, std::string offset,
                                         int regnum, std::string data);
    RecordTask GetData(std::string object);
    RecordTask SetData(std::string object, std::string value);

    // Frame texts, for the primitives and their tests.
    static std::string read_frame(const std::string& node, const std::string& segment,
                                  const std::string& offset, int regnum);
    static std::string write_single_frame(const std::string& node, const std::string& segment,
                                          const std::string& offset, const std::string& data);
    static std::string write_multiple_frame(const std::string& node, const std::string& segment,
                                            const std::string& offset, int regnum,
                                            const std::string& data);

  private:
    // Reads the controller's node id (broadcast read of 00:01) into node_id;
    // false when it did not answer with one.
    boost::asio::awaitable<bool> read_node_id();
    RecordTask send_recv_status(std::string frame);
    RecordTask send_recv_(std::string line);
    std::string node_text() const { return identity.node_id.value_or("00"); }
    // "/" node "#" command "(" arguments ")" LF
    std::string text_line(const std::string& command, const std::string& arguments) const;

    // Register helpers on this controller's node.
    RecordTask read_reg(std::uint8_t segment, std::uint8_t offset, int count, std::string rettype);
    RecordTask write_reg(std::uint8_t segment, std::uint8_t offset, std::uint16_t value);
    RecordTask write_float(std::uint8_t segment, std::uint8_t offset, float value);
    RecordTask write_zeros(std::uint8_t segment, std::uint8_t offset, int count);
    RecordTask access_eeprom(std::string mode, int segment);
    RecordTask group_setpoint(int channel, std::uint8_t value_offset, std::string value_hex,
                              int value_registers, std::optional<std::uint16_t> execute);
    boost::asio::awaitable<Json> step_registers(int profile, int step, ZarnixReturnStruct& last);

    // Operations (arguments as text, as clients give them).
    OpTask op_read_fixed(std::string name);
    OpTask GetFWVersion(Args a);
    OpTask GetBoardName(Args a);
    OpTask GetBoardSN(Args a);
    OpTask GetUUID(Args a);
    OpTask GetModbusID(Args a);
    OpTask GetHardwareID(Args a);
    OpTask GetSystemStatus(Args a);
    OpTask GetDriverStatus(Args a);
    OpTask GetLEDStatus(Args a);
    OpTask Reset(Args a);
    OpTask ControlChannel(Args a);
    OpTask SetTargetVoltage(Args a);
    OpTask GetTargetVoltage(Args a);
    OpTask SetTargetCurrent(Args a);
    OpTask GetTargetCurrent(Args a);
    OpTask SetTargetTemp(Args a);
    OpTask GetTargetTemp(Args a);
    OpTask GetTargetRamp(Args a);
    OpTask SetAutoOffTimer(Args a);
    OpTask GetActualVoltage(Args a);
    OpTask GetActualCurrent(Args a);
    OpTask GetActualTemp(Args a);
    OpTask SetThermalProfile(Args a);
    OpTask GetThermalProfile(Args a);
    OpTask ExecuteThermalProfile(Args a);
    OpTask TPReset(Args a);
    OpTask TPSetName(Args a);
    OpTask TPSetHCTemp(Args a);
    OpTask TPGetHCTemp(Args a);
    OpTask TPSetStepData(Args a);
    OpTask TPSetRepeat(Args a);
    OpTask TPSaveToEEPROM(Args a);
    OpTask TPGetStepData(Args a);
    OpTask TPGetAllSteps(Args a);
    OpTask TPGetInfo(Args a);
    OpTask TPGetStatus(Args a);
    OpTask AccessEEPROM(Args a);
    OpTask SetDataMonitoring(Args a);
    OpTask ControlFan(Args a);
    OpTask PIDGetParams(Args a);
    OpTask PIDSetParams(Args a);
    OpTask PIDSaveToEEPROM(Args a);
    OpTask GetDataOp(Args a);
    OpTask SetDataOp(Args a);
    OpTask ModbusReadOp(Args a);
    OpTask ModbusWriteSingleOp(Args a);
    OpTask ModbusWriteMultipleOp(Args a);
};

// Argument conversions with the driver's rules (exposed for tests).
namespace kqr_args {
// ControlFan's register value: PWM rounded to tens (ties to even), 0..10.
int fan_register_value(long long pwm);
}  // namespace kqr_args

}  // namespace kelm
