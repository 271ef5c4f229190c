#pragma once

// Driver of the syringe pump: plain lines command "(" arguments ")", numbered
// objects read with GetKelmData and written with SetKelmData, and scripts.

#include <map>
#include <string>

#include "ZarnixLib/text_module.h"

namespace kelm {

class DLQ : public ZarnixSerialComm {
  public:
    // Without a shared connection the driver opens its port.
    DLQ(std::optional<std::string> port_path, SerialOpener opener,
        std::shared_ptr<SerialLine> connection = nullptr);

    std::string get_module_name() const override { return "DLQ"; }
    const OperationTable& operations() const override;

    // GetFWVersion: status text first, result second; GetKelmData: status
    // text second, result third; any other: status text last, no result.
    ZarnixReturnStruct parse_reply(const std::string& line) override;
    // The reply names the request's command (and, for objects, its object).
    bool reply_fits(const std::string& request, const std::string& reply) const override;
    bool answers_clash(const std::string& a, const std::string& b) const override;
    bool moves_hardware(const std::string& line) const override;
    std::string format_reply(const std::string& module_id, const std::string& function,
                             const std::string& status,
                             const std::optional<ZarnixReturnStruct>& record) const override;

    // Speed in mm/s of an aspirate or dispense profile 0..7 (8: the caller's).
    static double profile_speed(int profile);
    // The object of a volume id 1..6.
    static int volume_object(int id);

  private:
    RecordTask send_recv_status(std::string line, std::string optype);
    RecordTask get_object(int object);
    RecordTask set_object(int object, const std::string& value);
    RecordTask air_cushion(int object, bool zero_allowed, const char* script, const char* error);

    OpTask GetFWVersion(Args a);
    OpTask Homing(Args a);
    OpTask GetHome(Args a);
    OpTask SetMode(Args a);
    OpTask GetMode(Args a);
    OpTask SetSyringe(Args a);
    OpTask GetSyringe(Args a);
    OpTask Init(Args a);
    OpTask SetAccel(Args a);
    OpTask GetAccel(Args a);
    OpTask SetSpeed(Args a);
    OpTask GetSpeed(Args a);
    OpTask SetDefault(Args a);
    OpTask SetVolume(Args a);
    OpTask GetVolume(Args a);
    OpTask Aspirate(Args a);
    OpTask Dispense(Args a);
    OpTask Abort(Args a);
    OpTask DeInit(Args a);
    OpTask ReplaceSyringe(Args a);
    OpTask BlowOut(Args a);
    OpTask PreAspirate(Args a);
    OpTask PostAspirate(Args a);
};

}  // namespace kelm
