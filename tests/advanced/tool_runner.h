#pragma once

// kqr_tool run in this process, as a shell would run it; the exit code, with
// what it wrote to stderr in err.

#include <sstream>
#include <string>
#include <vector>

#include "utility/tool/tool.h"

namespace kqr::test {

inline int run_kqr_tool(const std::vector<std::string>& argv, std::string& err) {
    std::ostringstream out, errors;
    tool::Environment env{nullptr, nullptr, &out, &errors};
    const int code = tool::run_tool(argv, env);
    err = errors.str();
    return code;
}

}  // namespace kqr::test
