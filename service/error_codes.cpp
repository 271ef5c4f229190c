/*
 * Maps each StatusCode to its wire code and text through one constant table whose rows sit at the
 * enum's own index. A lookup by code is then a single index, and the lookup by wire text is a
 * linear scan. The build fails if a row leaves enum order. The wire texts may skip numbers while
 * the enum stays contiguous.
 */
#include "error_codes.h"

#include <array>

namespace kelm {

namespace {

// One row per code, in the enum's order (code_text indexes it).
constexpr std::array<StatusEntry, 11> kTable = {{
    {StatusCode::Success, "E00", "Success"},
    {StatusCode::InternalError, "E01", "Internal Error"},
    {StatusCode::Cancelled, "E02", "Command cancelled by user"},
    {StatusCode::Timeout, "E03", "Command timeout"},
    {StatusCode::InvalidCommand, "E04", "Invalid command"},
    {StatusCode::WrongArgumentCount, "E06", "Invalid no. of parameters"},
    {StatusCode::InvalidArguments, "E07", "Invalid parameters"},
    {StatusCode::Failed, "E08", "Failed to execute"},
    {StatusCode::Interlock, "E09", "Interlock safeguard"},
    {StatusCode::CommandsDisabled, "E10", "Commands are disabled"},
    {StatusCode::NoBarcode, "E20", "Cannot detect barcode"},
}};

constexpr bool in_enum_order() {
    for (std::size_t i = 0; i < kTable.size(); ++i)
        if (static_cast<std::size_t>(kTable[i].code) != i) return false;
    return true;
}
// Evaluated at compile time: inserting a row out of place breaks the build here, not at run time.
static_assert(in_enum_order());

const StatusEntry& entry(StatusCode code) {
    return kTable[static_cast<std::size_t>(code)];
}

}  // namespace

std::span<const StatusEntry> error() {
    return kTable;
}

const char* code_text(StatusCode code) {
    return entry(code).wire;
}

const char* status_text(StatusCode code) {
    return entry(code).text;
}

// The comparison is exact, so "e03" or " E03" finds nothing and returns nullopt.
std::optional<StatusCode> status_code(std::string_view wire) {
    for (const auto& row : kTable)
        if (wire == row.wire) return row.code;
    return std::nullopt;
}

}  // namespace kelm
