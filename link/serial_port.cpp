#include "link/serial_port.h"

#include <chrono>
#include <thread>

namespace kqr {

void SystemClock::sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::uint64_t SystemClock::now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string com_device_name(int n) {
    // Ports above 9 need the device namespace prefix on Windows.
    return (n <= 9 ? "COM" : "\\\\.\\COM") + std::to_string(n);
}

}  // namespace kqr
