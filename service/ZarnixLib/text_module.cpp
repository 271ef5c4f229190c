/*
 * Helpers for the text-command module drivers: one exchange turned into a parsed, logged record,
 * splitting and naming the parts of a reply, a decimal form for numbers, and the reply text with a
 * status.
 */
#include "ZarnixLib/text_module.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "text.h"

namespace kelm {

RecordTask exchange_record(ZarnixSerialComm& driver, std::string line, std::string optype,
                           const char* sent_mark, const char* received_mark) {
    const std::string port = driver.identity.port.value_or("None");
    driver.log->debug("{} {} {}", port, sent_mark, escape_control(line));
    auto result = co_await driver.exchange(line);
    ZarnixReturnStruct record;
    if (result.reply) {
        driver.log->debug("{} {} {}", port, received_mark, escape_control(*result.reply));
        record = driver.parse_reply(*result.reply);
    } else {
        // Without a reply, a line that was written counts as timed out, and one that was never
        // written does not.
        record.timed_out = result.written;
    }
    record.optype = std::move(optype);
    co_return record;
}

std::optional<std::vector<std::string>> reply_values(const std::string& line) {
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    // Example: "@3#RD(0x0000,5)" gives the text "0x0000,5" to split.
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    return split_keep_empty(line.substr(open + 1, close - open - 1), ',');
}

bool names_command(const std::string& reply_command, const std::string& command) {
    return reply_command.ends_with(command);
}

bool is_status_text(const std::string& text) {
    // Exactly six characters: "0x00A1" passes, while "0x0A1" and "00x0A1" do not; hex digits of
    // either case count.
    if (text.size() != 6 || text.compare(0, 2, "0x") != 0) return false;
    return std::all_of(text.begin() + 2, text.end(),
                       [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string reply_command(const std::string& line) {
    std::size_t start = 0;
    if (!line.empty() && (line[0] == '@' || line[0] == '/')) {
        const auto hash = line.find('#');
        const auto open = line.find('(');
        // A "#" is used only when it comes before the first "("; otherwise only the leading "@" or
        // "/" is skipped, so "@3#RD(1)" and "/RD(1)" both give "RD".
        start = hash != std::string::npos && hash < open ? hash + 1 : 1;
    }
    const auto open = line.find('(', start);
    return open == std::string::npos ? std::string() : line.substr(start, open - start);
}

std::string decimal_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    auto sci = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, sci.ptr);
    // The shortest scientific form fixes the exponent: 3 gives "3e+00", exponent 0, so the fixed
    // form "3" is taken and becomes "3.0".
    const int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
    if (exponent < -4 || exponent >= 16) return scientific;
    auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, fixed.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string value_and_status_reply(const std::string& module_id, const std::string& function,
                                   const std::string& status,
                                   const std::optional<ZarnixReturnStruct>& record) {
    std::string head = module_id + ":" + function + "(" + status;
    if (!record) return head + ")";
    // A write's record shows a null value whatever retval holds.
    const Json value = record->optype == "write" ? Json() : record->retval;
    return head + "," + value_text(value) + "," + record->fw_error.value_or("None") + ")";
}

}  // namespace kelm
