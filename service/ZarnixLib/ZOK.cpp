/*
 * Maps each ZOK client operation to a command on the ZOK's own node or on a fixed sub-board node,
 * with the argument count checked from the table before any member runs. Every member awaits
 * send_recv_status or own and returns its record. LED alone changes its arguments before sending:
 * it turns colour, state and level into a channel and a voltage text.
 */
#include "ZarnixLib/ZOK.h"

#include <cstdio>

#include "ZarnixLib/KQR.h"
#include "text.h"

namespace kelm {

std::string ZOK::led_voltage(const std::string& colour, const std::string& state, double level) {
    double base = 0;
    if (colour == "Red")
        base = 1.8;
    else if (colour == "Blue")
        base = 2.4;
    else
        throw std::runtime_error("Unknown LED colour = " + colour + ". Should be Red or Blue");
    // The colour is checked before the state, so an unknown colour throws even when the state is
    // not "On".
    if (state != "On") return "0.0";
    char text[32];
    // Example: Red, "On", level 50 gives 1.8 + 0.5, sent as "2.300"; Blue at 0 gives "2.400".
    std::snprintf(text, sizeof text, "%.3f", base + level / 100.0);
    return text;
}

const OperationTable& ZOK::operations() const {
    // Gives each member operation the same count for both count arguments of member_operation.
    auto op = [](OpTask (ZOK::*run)(Args), std::size_t count) {
        return member_operation(run, count, count);
    };
    static const OperationTable table = with_hxr_operations({
        {"Init", op(&ZOK::Init, 0)},
        {"ZMove", op(&ZOK::ZMove, 5)},
        {"ZLimit", op(&ZOK::ZLimit, 1)},
        {"Filter", op(&ZOK::Filter, 2)},
        {"Lens", op(&ZOK::Lens, 2)},
        {"LED", op(&ZOK::LED, 3)},
        {"XMove", op(&ZOK::XMove, 5)},
    });
    return table;
}

// Home always goes to node "00" with the single argument "0", whatever the node id; board() is not
// used here.
OpTask ZOK::Init(Args) {
    Args every_motor;
    every_motor.push_back("0");
    co_return co_await send_recv_status(std::string("00"), "Home", std::move(every_motor), "write");
}

OpTask ZOK::ZMove(Args a) {
    // With no node id, board() gives none, so the command carries no node part.
    co_return co_await send_recv_status(board("01"), "Move", std::move(a), "write");
}

OpTask ZOK::ZLimit(Args a) {
    co_return co_await send_recv_status(board("01"), "Move_Limit", std::move(a), "read");
}

OpTask ZOK::Filter(Args a) {
    co_return co_await send_recv_status(board("02"), "F", std::move(a), "write");
}

OpTask ZOK::Lens(Args a) {
    // "S" is appended after the two-argument count check, so the board receives three arguments.
    a.push_back("S");
    co_return co_await send_recv_status(board("03"), "F", std::move(a), "write");
}

OpTask ZOK::LED(Args a) {
    // A level that is not a number ends the request with E07 before anything is sent; led_voltage
    // throws for a bad colour before the send too.
    auto level = to_number(a[2]);
    if (!level) throw ValueError("One or more parameters are invalid");
    std::string volts = led_voltage(a[0], a[1], *level);
    // Only Red or Blue get past led_voltage, so anything other than Red here is Blue on CH3.
    Args sent = {a[0] == "Red" ? "CH2" : "CH3", "CV", volts};
    co_return co_await send_recv_status(board("04"), "KQR_SET", std::move(sent), "write");
}

OpTask ZOK::XMove(Args a) {
    co_return co_await own("Move", std::move(a), "write");
}

}  // namespace kelm
