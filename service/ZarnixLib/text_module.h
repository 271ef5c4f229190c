#pragma once

// What the drivers of the text-command modules (DLQ, JND, the HXR family)
// share: value splitting, number texts and the reply form with the module's
// status text.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ZarnixLib/operation_table.h"

namespace kelm {

// One command line and the record of its parsed reply, logged as port, mark
// and line each way; without a reply the record says whether it timed out.
RecordTask exchange_record(ZarnixSerialComm& driver, std::string line, std::string optype,
                           const char* sent_mark, const char* received_mark);

// Values between the first "(" and the last ")" of a reply, split at ","
// (empty pieces kept); none when the line has no such parenthesis.
std::optional<std::vector<std::string>> reply_values(const std::string& line);
// Whether a reply names the command: noise on the line may come before it.
bool names_command(const std::string& reply_command, const std::string& command);

// A module's status text: "0x" and four hex digits. A reply whose status is
// anything else is garbled: its fields may have moved.
bool is_status_text(const std::string& text);

// The text before the first "(" (after "@" id "#" for an addressed line).
std::string reply_command(const std::string& line);

// A decimal fraction in its shortest round-trip form, always with a decimal
// point or an exponent: 3 gives "3.0", 0.2 "0.2", 1e-05 and 1e+16 keep the
// exponent form (below 0.0001 and from 10^16 on).
std::string decimal_text(double value);

// id ":" function "(" status "," value "," status text ")": the value is none
// for a write operation; what is absent reads "None". Without a record:
// id ":" function "(" status ")".
std::string value_and_status_reply(const std::string& module_id, const std::string& function,
                                   const std::string& status,
                                   const std::optional<ZarnixReturnStruct>& record);

}  // namespace kelm
