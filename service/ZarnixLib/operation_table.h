#pragma once

// The operations a client may name on a driver: each model gives one table,
// and the module base looks an operation up in it, tells whether a client may
// ask it outside a flow, checks its argument count and runs it.

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "ZarnixLib/Module.h"

namespace kelm {

using RecordTask = boost::asio::awaitable<ZarnixReturnStruct>;
using OpTask = boost::asio::awaitable<std::optional<ZarnixReturnStruct>>;

struct DriverOperation {
    std::function<OpTask(ZarnixSerialComm&, Args)> run;
    std::size_t min_args = 0;
    std::size_t max_args = 0;
    bool one_shot = true;  // false: several exchanges that only a flow may ask for
};

// An operation that runs a member of the driver type D.
template <class D>
DriverOperation member_operation(OpTask (D::*run)(Args), std::size_t min_args, std::size_t max_args,
                                 bool one_shot = true) {
    auto call = [run](ZarnixSerialComm& driver, Args args) {
        return (static_cast<D&>(driver).*run)(std::move(args));
    };
    return DriverOperation{call, min_args, max_args, one_shot};
}

// Throws TypeError unless min..max arguments were given.
void check_arg_count(const std::string& name, const Args& args, std::size_t min_args,
                     std::size_t max_args);

}  // namespace kelm
