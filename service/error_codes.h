#pragma once

#include <map>
#include <string>

namespace kelm {

// The status codes that end every module request, with their texts.
const std::map<std::string, std::string>& error();

// The text of a code; empty for a code not in the table.
std::string status_text(const std::string& code);
bool is_status_code(const std::string& code);

}  // namespace kelm
