#include "ZarnixLib/operation_table.h"

#include <stdexcept>

namespace kelm {

void check_arg_count(const std::string& name, const Args& args, std::size_t min_args,
                     std::size_t max_args) {
    if (args.size() >= min_args && args.size() <= max_args) return;
    std::string expected = min_args == max_args
                               ? std::to_string(min_args)
                               : std::to_string(min_args) + " to " + std::to_string(max_args);
    throw TypeError(name + "() takes " + expected + " arguments but " +
                    std::to_string(args.size()) + " were given");
}

bool ZarnixSerialComm::has_operation(const std::string& name) const {
    return operations().count(name) != 0;
}

bool ZarnixSerialComm::is_one_shot(const std::string& name) const {
    auto it = operations().find(name);
    return it != operations().end() && it->second.one_shot;
}

// A coroutine of its own: an awaitable handed back by a plain function was
// awaited from an uninitialised frame under clang 14 (the fuzz builds), and a
// wrong count reaches the caller at its co_await either way.
OpTask ZarnixSerialComm::call(const std::string& name, Args args) {
    auto it = operations().find(name);
    if (it == operations().end()) throw std::runtime_error("no operation " + name);
    const DriverOperation& operation = it->second;
    check_arg_count(name, args, operation.min_args, operation.max_args);
    co_return co_await operation.run(*this, std::move(args));
}

}  // namespace kelm
