/*
 * Drives the syringe pump over a serial line. Each operation checks its text arguments, builds one
 * command line and awaits the pump's record through send_recv_status. Numbered pump objects are
 * read and written through get_object and set_object, and moves run as scripts. Reply matching and
 * clash tests key on the line's prefix; for GetKelmData and SetKelmData they also key on the first
 * value, so pending lines for different objects stay apart. Init and the air-cushion operations
 * chain exchanges in a fixed order and stop at the first record whose status is false.
 */
#include "ZarnixLib/DLQ.h"

#include <spdlog/spdlog.h>

#include "ZarnixLib/KQR.h"
#include "text.h"

namespace kelm {

namespace {

// Accel ids 1..2 reach objects 1900..1901 and speed ids 1..3 reach 1902..1904, so the two ranges
// never overlap.
constexpr int kHomeStatus = 1056;
constexpr int kMode = 509;
constexpr int kSyringe = 508;
constexpr int kDeInit = 510;
constexpr int kInitOverride = 512;
constexpr int kDefaultSpeeds = 515;
constexpr int kUpperAir = 506;
constexpr int kLowerAir = 507;
constexpr int kHandleVolume = 516;
constexpr int kAccelBase = 1899;  // + id 1..2
constexpr int kSpeedBase = 1901;  // + id 1..3

// An integer argument low..high, else the value error text.
int choice(const std::string& text, int low, int high, const std::string& error) {
    // A non-integer and an out-of-range value throw the same caller-supplied text; SetMode with
    // "2" throws "Unknown mode = 2. Should be either 0 or 1".
    auto value = to_integer(text);
    if (!value || *value < low || *value > high) throw ValueError(error);
    return static_cast<int>(*value);
}

double number(const std::string& text) {
    auto value = to_number(text);
    if (!value) throw ValueError("One or more parameters are invalid");
    return *value;
}

std::string unknown_id(const std::string& id, const char* should) {
    return "Unknown id = " + id + ". Should be " + should;
}

// Speed of an aspirate or dispense call: the profile's, or the caller's for 8.
double script_speed(const Args& a) {
    // A non-integer profile throws the generic error, and an integer outside 0..8 throws the
    // profile error. Profile 3 gives 10.0 and ignores a[1]. Profile 8 with "4.5" returns 4.5, so
    // only profile 8 needs a numeric a[1].
    auto profile = to_integer(a[0]);
    if (!profile) throw ValueError("One or more parameters are invalid");
    if (*profile < 0 || *profile > 8)
        throw ValueError("Unknown profile id = " + a[0] + ". Should be an integer from 0 to 8");
    if (*profile == 8) return number(a[1]);
    return DLQ::profile_speed(static_cast<int>(*profile));
}

}  // namespace

DLQ::DLQ(std::optional<std::string> port_path, SerialOpener opener,
         std::shared_ptr<SerialLine> line)
    : ZarnixSerialComm(std::move(port_path), std::move(opener), std::move(line)) {
    // The "DLQ" logger replaces the base's logger only when one is registered under that name.
    if (auto logger = spdlog::get("DLQ")) log = logger;
    // Detection runs only when no port path was given, and assign_port only when connection() is
    // still empty, so a shared connection is kept as passed.
    if (!identity.port) detect_port(SystemPortLister().list());
    if (!connection()) assign_port();
}

double DLQ::profile_speed(int profile) {
    // Indexed by profile 0..7; callers check the range first, as script_speed does.
    static const double speeds[] = {0.2, 3.0, 6.0, 10.0, 12.0, 15.0, 20.0, 25.0};
    return speeds[profile];
}

int DLQ::volume_object(int id) {
    // Id 1..6 becomes index 0..5, and callers check the range with choice. Id 1 gives 505; id 4
    // gives 516, the same object air_cushion stores the handled volume in.
    static const int objects[] = {505, 506, 507, 516, 503, 504};
    return objects[id - 1];
}

const OperationTable& DLQ::operations() const {
    // Minimum and maximum argument counts are equal, and one_shot is false only for PreAspirate
    // and PostAspirate.
    auto op = [](OpTask (DLQ::*run)(Args), std::size_t count, bool one_shot = true) {
        return member_operation(run, count, count, one_shot);
    };
    // Built once on first call and shared by every DLQ object.
    static const OperationTable table = {
        {"GetFWVersion", op(&DLQ::GetFWVersion, 0)},
        {"Homing", op(&DLQ::Homing, 0)},
        {"GetHome", op(&DLQ::GetHome, 0)},
        {"SetMode", op(&DLQ::SetMode, 1)},
        {"GetMode", op(&DLQ::GetMode, 0)},
        {"SetSyringe", op(&DLQ::SetSyringe, 1)},
        {"GetSyringe", op(&DLQ::GetSyringe, 0)},
        {"Init", op(&DLQ::Init, 1)},
        {"SetAccel", op(&DLQ::SetAccel, 2)},
        {"GetAccel", op(&DLQ::GetAccel, 1)},
        {"SetSpeed", op(&DLQ::SetSpeed, 2)},
        {"GetSpeed", op(&DLQ::GetSpeed, 1)},
        {"SetDefault", op(&DLQ::SetDefault, 0)},
        {"SetVolume", op(&DLQ::SetVolume, 2)},
        {"GetVolume", op(&DLQ::GetVolume, 1)},
        {"Aspirate", op(&DLQ::Aspirate, 2)},
        {"Dispense", op(&DLQ::Dispense, 2)},
        {"Abort", op(&DLQ::Abort, 0)},
        {"DeInit", op(&DLQ::DeInit, 0)},
        {"ReplaceSyringe", op(&DLQ::ReplaceSyringe, 0)},
        {"BlowOut", op(&DLQ::BlowOut, 0)},
        {"PreAspirate", op(&DLQ::PreAspirate, 0, false)},
        {"PostAspirate", op(&DLQ::PostAspirate, 0, false)},
    };
    return table;
}

ZarnixReturnStruct DLQ::parse_reply(const std::string& raw) {
    ZarnixReturnStruct record;
    const std::string line = strip_line_end(raw);
    auto values = reply_values(line);
    const std::string command = reply_command(line);
    // A missing or short value list throws out_of_range here, which the catch turns into a warning
    // and an empty record.
    auto at = [&](std::size_t i) -> const std::string& {
        if (!values || i >= values->size())
            throw std::out_of_range("IndexError: list index out of range");
        return (*values)[i];
    };
    try {
        if (!values) throw std::out_of_range("IndexError: no values");
        if (names_command(command, "GetFWVersion")) {
            record.fw_error = at(0);
            record.retval = at(1);
        } else if (names_command(command, "GetKelmData")) {
            record.fw_error = at(1);
            record.retval = at(2);
        } else {
            // For any other command the status is the last value and retval stays unset.
            record.fw_error = values->back();
        }
        // Text that is_status_text rejects counts as a parse failure; status is true only for
        // exactly "0x0000".
        if (!is_status_text(*record.fw_error)) throw std::invalid_argument("ValueError: status");
        record.status = record.fw_error == "0x0000";
    } catch (const std::exception& error) {
        // Logs the port (or "None"), the escaped line and the error kind, then returns a default
        // record instead of throwing.
        log->warn("{}: Failed to parse reply. RX = {} {}", identity.port.value_or("None"),
                  escape_control(line), error_kind(error));
        return ZarnixReturnStruct{};
    }
    return record;
}

namespace {

// What a reply to the line holds: the command, and for a script its name
// ("RunScript(Homing").
std::string reply_prefix(const std::string& request) {
    // "GetKelmData(509)\n" yields "GetKelmData"; a line without "(" yields the whole line, since
    // find returns npos.
    std::string prefix = request.substr(0, request.find('('));
    // Every script uses RunScript, so the script name is kept: "RunScript(Homing()\n" gives
    // "RunScript(Homing" by cutting at the next "(" from position 10.
    if (prefix == "RunScript") prefix = request.substr(0, request.find('(', prefix.size() + 1));
    return prefix;
}

}  // namespace

bool DLQ::answers_clash(const std::string& a, const std::string& b) const {
    // A reply fits a line when it holds the line's prefix: one holding both
    // prefixes exists when one prefix holds the other.
    std::string prefix_a = reply_prefix(a), prefix_b = reply_prefix(b);
    // Two prefixes where neither contains the other cannot both appear in one reply, so
    // GetKelmData and SetKelmData lines never clash.
    if (prefix_a.find(prefix_b) == std::string::npos &&
        prefix_b.find(prefix_a) == std::string::npos)
        return false;
    if (prefix_a != prefix_b || (prefix_a != "GetKelmData" && prefix_a != "SetKelmData"))
        return true;
    auto values_a = reply_values(a), values_b = reply_values(b);
    // For two equal object prefixes only the first value decides: GetKelmData(509) and
    // GetKelmData(508) do not clash. A missing or empty value list counts as a clash.
    return !values_a || !values_b || values_a->empty() || values_b->empty() ||
           values_a->front() == values_b->front();
}

bool DLQ::moves_hardware(const std::string& line) const {
    // The pump answers a script or a homing when it ends.
    return line.rfind("RunScript(", 0) == 0 || line.rfind("Home(", 0) == 0;
}

bool DLQ::reply_fits(const std::string& request, const std::string& reply) const {
    std::string prefix = reply_prefix(request);
    if (reply.find(prefix) == std::string::npos) return false;
    if (prefix != "GetKelmData" && prefix != "SetKelmData") return true;
    auto sent = reply_values(request);
    auto got = reply_values(reply);
    // An object reply must also carry the request's first argument as its own first value, so a
    // reply for object 508 is not taken by a pending request for 509.
    return sent && got && !sent->empty() && !got->empty() && sent->front() == got->front();
}

std::string DLQ::format_reply(const std::string& module_id, const std::string& function,
                              const std::string& status,
                              const std::optional<ZarnixReturnStruct>& record) const {
    return value_and_status_reply(module_id, function, status, record);
}

RecordTask DLQ::send_recv_status(std::string line, std::string optype) {
    // Every DLQ exchange goes through here, labelled TX:/RX:.
    co_return co_await exchange_record(*this, std::move(line), std::move(optype), "TX:", "RX:");
}

RecordTask DLQ::get_object(int object) {
    co_return co_await send_recv_status("GetKelmData(" + std::to_string(object) + ")\n", "read");
}

RecordTask DLQ::set_object(int object, const std::string& value) {
    // The value text is inserted unchanged: set_object(509, "1") sends "SetKelmData(509,1)\n".
    co_return co_await send_recv_status(
        "SetKelmData(" + std::to_string(object) + "," + value + ")\n", "write");
}

OpTask DLQ::GetFWVersion(Args) {
    co_return co_await send_recv_status("GetFWVersion()\n", "read");
}

OpTask DLQ::Homing(Args) {
    co_return co_await send_recv_status("RunScript(Homing()\n", "write");
}

OpTask DLQ::GetHome(Args) {
    co_return co_await get_object(kHomeStatus);
}

OpTask DLQ::SetMode(Args a) {
    int mode = choice(a[0], 0, 1, "Unknown mode = " + a[0] + ". Should be either 0 or 1");
    // The parsed integer is written, not the caller's text.
    co_return co_await set_object(kMode, std::to_string(mode));
}

OpTask DLQ::GetMode(Args) {
    co_return co_await get_object(kMode);
}

OpTask DLQ::SetSyringe(Args a) {
    int id = choice(a[0], 1, 2, unknown_id(a[0], "either 1 or 2"));
    co_return co_await set_object(kSyringe, std::to_string(id));
}

OpTask DLQ::GetSyringe(Args) {
    co_return co_await get_object(kSyringe);
}

OpTask DLQ::Init(Args a) {
    int flag = choice(a[0], 0, 1, "Unknown override_flag = " + a[0] + ". Should be either 0 or 1.");
    // The override flag is written first. The Init script is sent only if that write reports
    // status true; otherwise the failed write's record is returned.
    auto record = co_await set_object(kInitOverride, std::to_string(flag));
    if (!record.status) co_return record;
    co_return co_await send_recv_status("RunScript(Init()\n", "write");
}

OpTask DLQ::SetAccel(Args a) {
    auto id = to_integer(a[0]);
    // The value is parsed before the id is checked, so a bad value throws the generic error even
    // when the id is also wrong.
    double value = number(a[1]);
    if (!id) throw ValueError("One or more parameters are invalid");
    if (*id != 1 && *id != 2) throw ValueError(unknown_id(a[0], "either 1 or 2"));
    // Id 2 writes object 1901, with the value rendered again by decimal_text.
    co_return co_await set_object(kAccelBase + static_cast<int>(*id), decimal_text(value));
}

OpTask DLQ::GetAccel(Args a) {
    int id = choice(a[0], 1, 2, unknown_id(a[0], "either 1 or 2"));
    co_return co_await get_object(kAccelBase + id);
}

OpTask DLQ::SetSpeed(Args a) {
    auto id = to_integer(a[0]);
    double speed = number(a[1]);
    if (!id) throw ValueError("One or more parameters are invalid");
    if (*id < 1 || *id > 3) throw ValueError(unknown_id(a[0], "either 1, 2 or 3"));
    // Id 1 writes object 1902 and id 3 writes 1904.
    co_return co_await set_object(kSpeedBase + static_cast<int>(*id), decimal_text(speed));
}

OpTask DLQ::GetSpeed(Args a) {
    int id = choice(a[0], 1, 3, unknown_id(a[0], "either 1, 2 or 3"));
    co_return co_await get_object(kSpeedBase + id);
}

OpTask DLQ::SetDefault(Args) {
    co_return co_await set_object(kDefaultSpeeds, "1");
}

OpTask DLQ::SetVolume(Args a) {
    int id = choice(a[0], 1, 6, unknown_id(a[0], "an integer from 1 to 6"));
    // The volume text is passed through without a numeric check.
    co_return co_await set_object(volume_object(id), a[1]);
}

OpTask DLQ::GetVolume(Args a) {
    int id = choice(a[0], 1, 6, unknown_id(a[0], "an integer from 1 to 6"));
    co_return co_await get_object(volume_object(id));
}

OpTask DLQ::Aspirate(Args a) {
    // A bad profile throws before anything is sent to the port.
    double speed = script_speed(a);
    co_return co_await send_recv_status("RunScript(Aspirate(" + decimal_text(speed) + ")\n",
                                        "write");
}

OpTask DLQ::Dispense(Args a) {
    double speed = script_speed(a);
    co_return co_await send_recv_status("RunScript(StepDispense(" + decimal_text(speed) + ")\n",
                                        "write");
}

OpTask DLQ::Abort(Args) {
    // The stop line answers for both: a move reset is only sent.
    co_await exchange("ResetMove(0)\n", false);
    co_return co_await send_recv_status("StopScript()\n", "write");
}

OpTask DLQ::DeInit(Args) {
    co_return co_await set_object(kDeInit, "1");
}

OpTask DLQ::ReplaceSyringe(Args) {
    // A plain Home line rather than a script; moves_hardware still counts it as a move.
    co_return co_await send_recv_status("Home(0,3.0,NOW)\n", "write");
}

OpTask DLQ::BlowOut(Args) {
    co_return co_await send_recv_status("RunScript(BlowOut()\n", "write");
}

RecordTask DLQ::air_cushion(int object, bool zero_allowed, const char* script, const char* error) {
    // A failed read is returned unchanged, and nothing else is sent.
    auto volume = co_await get_object(object);
    if (!volume.status) co_return volume;
    const std::string text = value_text(volume.retval);
    auto value = to_number(text);
    if (!value) {
        volume.status = false;  // a volume that is no number moves nothing
        co_return volume;
    }
    // Zero passes only when zero_allowed is set, so an upper-air "0" throws for PreAspirate while
    // a lower-air "0" goes on.
    if (*value < 0 || (*value == 0 && !zero_allowed)) throw ValueError(error);
    // The checked text is stored in object 516 before the script runs; a failed store ends the
    // sequence with that record.
    auto stored = co_await set_object(kHandleVolume, text);
    if (!stored.status) co_return stored;
    // The script "PreAspirate" yields "RunScript(PreAspirate())\n".
    co_return co_await send_recv_status(std::string("RunScript(") + script + "())\n", "write");
}

OpTask DLQ::PreAspirate(Args) {
    co_return co_await air_cushion(kUpperAir, false, "PreAspirate",
                                   "Upper Air volume cannot be negative or zero");
}

OpTask DLQ::PostAspirate(Args) {
    co_return co_await air_cushion(kLowerAir, true, "PostAspirate",
                                   "Lower Air volume cannot be negative");
}

}  // namespace kelm
