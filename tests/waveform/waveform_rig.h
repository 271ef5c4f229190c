#pragma once

// The Wave form page's operations on one simulated controller, with a log
// folder of their own and a wall clock that starts at a fixed local time.

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link/text_helpers.h"
#include "sim_fixture.h"
#include "test_folder.h"
#include "utility/pages/logging/waveform_page.h"

namespace kqr::test {

// A local time on a fixed day.
inline std::time_t local_at(int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 15;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Lines without their CR LF.
inline std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(file_text(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Field k of a CSV line.
inline std::string csv_column(const std::string& line, int k) {
    char field[200];
    csv_field(line.c_str(), k, field);
    return field;
}

struct WaveformRig {
    SimController sim;
    TestFolder folder;
    std::string log_folder = folder.path();
    WaveformActions actions;

    explicit WaveformRig(std::size_t writer_bound = LogWriter::kDefaultBound)
        : actions(
              sim.link, sim.ui, sim.clock, [this] { return log_folder; }, writer_bound) {
        actions.set_wall_origin(local_at(10, 7, 30));
        actions.read_ambient_sensor();
    }

    // n timer ticks 500 ms apart on the simulator's clock.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            next_ += waveform::kTickMs;
            const auto now = static_cast<std::int64_t>(sim.clock.now_ms());
            if (next_ > now) sim.bus.advance_ms(static_cast<double>(next_ - now));
            actions.tick();
        }
    }

  private:
    std::int64_t next_ = static_cast<std::int64_t>(sim.clock.now_ms());
};

}  // namespace kqr::test
