#pragma once

#include <string>

namespace kelm {

// Sends a state ("READY=1", "STOPPING=1", "STATUS=...", lines joined by "\n")
// to the service manager's datagram socket named by $NOTIFY_SOCKET: a path, or
// an abstract socket when it starts with "@". Without NOTIFY_SOCKET it does
// nothing and returns true; false with the reason in `problem` when the state
// could not be sent.
bool notify_service_manager(const std::string& state, std::string& problem);

}  // namespace kelm
