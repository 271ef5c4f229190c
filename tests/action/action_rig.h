#pragma once

// A hurried user at one settings page: seeded random actions on the page's own
// controls against the in-process controller, a request left unanswered now and then,
// and the register snapshots that each page's invariant compares.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "tests/shared/test_shell.h"

namespace kqr::test {

// A register address as one number.
constexpr int address(int segment, int offset) {
    return segment << 8 | offset;
}

using Registers = std::map<int, std::uint16_t>;

struct Span {
    int segment, first, count;
};

// The value a number field's text stands for, as the float registers hold it.
inline std::optional<float> text_float(const QLineEdit& field) {
    const std::string text = field.text().toStdString();
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return static_cast<float>(value);
}

inline std::uint16_t low_word(float value) {
    std::uint16_t w[2];
    std::memcpy(w, &value, sizeof value);
    return w[0];
}

inline std::uint16_t high_word(float value) {
    std::uint16_t w[2];
    std::memcpy(w, &value, sizeof value);
    return w[1];
}

class ActionRig {
  public:
    explicit ActionRig(std::uint32_t seed) : shell(sim), random_(seed) {}

    Rig sim;
    TestShell shell;

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    // One of the values k * step for k in 0..steps, offset by low.
    double grid_value(double low, double step, int steps) { return low + step * pick(steps + 1); }

    // The next action, kept for the report of a broken invariant.
    void note(const std::string& action) {
        trail_.push_back(action);
        if (trail_.size() > 16) trail_.erase(trail_.begin());
    }
    std::string trail() const {
        std::string text;
        for (const std::string& a : trail_) text += "\n  " + a;
        return text;
    }

    // One of the next n requests goes unanswered: either the controller does not
    // hear it (a single write is then lost; a read or block write is sent again),
    // or the line is cut there until disarm(), which reports whether it was.
    void lose_one_of_next(int n) {
        const int nth = 1 + pick(n);
        if (chance(0.5)) {
            sim::FaultConfig& f = sim.controller.faults();
            f.requests_heard = 0;
            f.drop_nth = nth;
            note("  (request " + std::to_string(nth) + " of the next is not heard)");
        } else {
            sim.port.cut_after(nth - 1);
            note("  (the line is cut after " + std::to_string(nth - 1) + " more requests)");
        }
    }
    bool disarm() {
        sim::FaultConfig& f = sim.controller.faults();
        const bool dropped = f.drop_nth == 0 && f.requests_heard > 0;
        const bool cut = sim.port.answer_limit >= 0 &&
                         static_cast<int>(sim.port.requests.size()) > sim.port.answer_limit;
        f.drop_nth = 0;
        f.requests_heard = 0;
        sim.port.answer_limit = -1;
        if (dropped || cut) ++drops_fired;
        return dropped || cut;
    }

    // What the run did, so that a run which never got to write cannot pass.
    int drops_fired = 0;
    int saves_that_wrote = 0;
    // Registers whose value differs between two snapshots; a save that changed
    // some is counted.
    std::vector<int> written(const Registers& before, const Registers& after) {
        std::vector<int> out;
        for (const auto& [a, v] : after)
            if (before.at(a) != v) out.push_back(a);
        if (!out.empty()) ++saves_that_wrote;
        return out;
    }

    Registers snapshot(const std::vector<Span>& spans) {
        Registers r;
        for (const Span& s : spans)
            for (int o = s.first; o < s.first + s.count; ++o)
                r[address(s.segment, o)] = sim.controller.reg(s.segment, o);
        return r;
    }

    std::uint16_t reg(int segment, int offset) { return sim.controller.reg(segment, offset); }
    void set(int segment, int offset, std::uint16_t value) {
        sim.controller.set_reg(segment, offset, value);
    }
    void set_f(int segment, int offset, float value) {
        sim.controller.set_reg_f32(segment, offset, value);
    }

  private:
    std::mt19937 random_;
    std::vector<std::string> trail_;
};

inline std::string register_name(int a) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X:%02X", a >> 8, a & 0xFF);
    return text;
}

template <typename T>
T& control(QWidget& root, const char* name) {
    T* c = root.findChild<T*>(name);
    if (c == nullptr) throw std::runtime_error(std::string("no control ") + name);
    return *c;
}

// What a user's pick in a list does: the list shows it, then tells the page.
inline void choose(QComboBox& list, int index) {
    list.setCurrentIndex(index);
    emit list.activated(index);
}

// A field that takes numbers: valid texts on a grid inside the range, and
// texts the page must refuse.
struct NumberField {
    const char* name;
    double low, step;
    int steps;
    std::vector<const char*> refused;
};

inline QString typed_text(ActionRig& rig, const NumberField& f) {
    if (!f.refused.empty() && rig.chance(0.2))
        return f.refused[static_cast<std::size_t>(rig.pick(static_cast<int>(f.refused.size())))];
    return QString::number(rig.grid_value(f.low, f.step, f.steps), 'g', 6);
}

// What each register may hold after a window wrote: the value its visible
// control shows. A register not in the map must not change at all.
using Shown = std::map<int, std::uint16_t>;

// "" when every register that changed between the snapshots holds its shown value.
inline std::string unshown_writes(ActionRig& rig, int step, const std::string& who,
                                  const Registers& before, const Registers& after,
                                  const Shown& shown) {
    for (int a : rig.written(before, after)) {
        const std::string at = "step " + std::to_string(step) + ": " + who;
        if (shown.count(a) == 0)
            return at + " changed " + register_name(a) + " to " + std::to_string(after.at(a)) +
                   ", which no visible control of it shows";
        if (after.at(a) != shown.at(a))
            return at + " wrote " + std::to_string(after.at(a)) + " to " + register_name(a) +
                   ", its control shows " + std::to_string(shown.at(a));
    }
    return "";
}

// Runs a user's steps under each seed; stops at the first broken invariant.
template <typename User>
void run_hurried_user(std::initializer_list<std::uint32_t> seeds, int steps) {
    for (std::uint32_t seed : seeds) {
        User user(seed);
        for (int n = 0; n < steps; ++n) {
            const std::string broken = user.step(n);
            ASSERT_EQ(broken, "") << "seed " << seed << ", after:" << user.rig.trail();
        }
        EXPECT_GT(user.rig.saves_that_wrote, steps / 100) << "seed " << seed;
        EXPECT_GT(user.rig.drops_fired, steps / 100) << "seed " << seed;
    }
}

}  // namespace kqr::test
