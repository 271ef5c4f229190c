#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kelm {

// The status that ends every module request; the wire text is the code's
// ("E00"...), never the enum's name.
enum class StatusCode {
    Success,             // E00
    InternalError,       // E01
    Cancelled,           // E02: cancelled through its module
    Timeout,             // E03: time limit reached
    InvalidCommand,      // E04: malformed line, unknown function
    WrongArgumentCount,  // E06
    InvalidArguments,    // E07: bad argument value
    Failed,              // E08: failure status, unknown module, failing flow
    Interlock,           // E09
    CommandsDisabled,    // E10
    NoBarcode,           // E20
};

struct StatusEntry {
    StatusCode code;
    const char* wire;  // "E03"
    const char* text;  // "Command timeout"
};

// The table of codes and texts, in code order.
std::span<const StatusEntry> error();

// "E03" of StatusCode::Timeout.
const char* code_text(StatusCode code);
// "Command timeout" of StatusCode::Timeout.
const char* status_text(StatusCode code);
// The code of a wire text ("E03"), as a flow returns it; none when not in the table.
std::optional<StatusCode> status_code(std::string_view wire);

}  // namespace kelm
