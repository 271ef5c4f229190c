// Every multi-step save, with one request lost or answered late at each step
// in turn: the operation either reports failure, or leaves the controller
// exactly as the run without a fault left it. A success that left other
// registers or EEPROM pages than the clean run is a silent wrong result.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/control_channel.h"
#include "sim_fixture.h"
#include "utility/operations/operation/temperature_profile.h"
#include "utility/pages/sensors/analog_sensor_database_dialog.h"
#include "utility/pages/sensors/analog_sensor_page.h"
#include "utility/pages/sensors/digital_sensor_database_dialog.h"
#include "utility/pages/sensors/digital_sensor_page.h"
#include "utility/pages/settings/auto_tuning_page.h"
#include "utility/pages/settings/fan_page.h"
#include "utility/pages/settings/system_page.h"
#include "utility/pages/settings/tec_page.h"

namespace kqr {
namespace {

constexpr int kFirstSettingsSegment = 0x20, kLastSettingsSegment = 0x4F;

// The settings segments and their EEPROM pages: what a save may change.
std::vector<std::uint16_t> settings_state(sim::Controller& c) {
    // Each segment adds 256 entries: its 128 register words at offsets 0..127, then its 256-byte
    // EEPROM block read as 128 little-endian words, so the bytes 34 12 give 0x1234; segment s uses
    // block s - 0x20, so blocks 0 to 47 for the 48 segments.
    std::vector<std::uint16_t> state;
    for (int s = kFirstSettingsSegment; s <= kLastSettingsSegment; ++s) {
        for (int o = 0; o < 128; ++o) state.push_back(c.reg(s, o));
        const std::uint8_t* page = c.eeprom_block(s - kFirstSettingsSegment);
        for (int b = 0; b < 256; b += 2)
            state.push_back(static_cast<std::uint16_t>(page[b] | page[b + 1] << 8));
    }
    return state;
}

// The registers of the settings segments that change by themselves (measured
// resistances and the like), found by watching an idle controller.
std::vector<bool> live_registers() {
    // Built with the default configuration, not with quiet() as in run_once.
    test::SimController idle{};
    const auto first = settings_state(idle.controller);
    std::vector<bool> live(first.size(), false);
    // Twenty snapshots one simulated second apart are each compared with the first, and an entry
    // that differs in any of them stays marked live.
    for (int second = 0; second < 20; ++second) {
        idle.bus.advance_ms(1000);
        const auto now = settings_state(idle.controller);
        for (std::size_t i = 0; i < now.size(); ++i) live[i] = live[i] || now[i] != first[i];
    }
    // A save stores the live registers too, as they read at that moment.
    for (std::size_t i = 0; i < live.size(); i += 256)
        for (std::size_t k = 0; k < 128; ++k) live[i + 128 + k] = live[i + 128 + k] || live[i + k];
    return live;
}

// Where two states differ, as "segment:offset" (RAM) or "page p:offset" texts.
std::string first_difference(const std::vector<std::uint16_t>& a,
                             const std::vector<std::uint16_t>& b) {
    // Static, so the twenty-second idle watch runs once per test process, on the first comparison,
    // and is shared by every operation and fault.
    static const std::vector<bool> live = live_registers();
    // Only the common length is compared, and live entries are skipped even when they differ. An
    // empty result therefore means that no non-live word differs.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] == b[i] || live[i]) continue;
        // Index i maps back to segment 0x20 + i / 256 and to k = i % 256. For example, i = 300
        // gives "RAM 21:2C". i = 400 gives k = 144, so "EEPROM page of 21:10", where 10 is the
        // word index within the page and not a byte offset.
        const int segment = kFirstSettingsSegment + static_cast<int>(i / 256);
        const int k = static_cast<int>(i % 256);
        // The longest text, "EEPROM page of 4F:7F (FFFF, clean run FFFF)", fits the 64 bytes.
        char text[64];
        std::snprintf(text, sizeof text, "%s %02X:%02X (%04X, clean run %04X)",
                      k < 128 ? "RAM" : "EEPROM page of", segment, k % 128, b[i], a[i]);
        return text;
    }
    return "";
}

// A page operation on a fresh controller: `prepare` loads and edits the fields
// (never under a fault), `save` runs the operation and says whether it reported success.
struct Operation {
    const char* name;
    // An ASSERT inside this lambda returns only from the lambda and records a test failure; the
    // test checks HasFailure after the clean run to catch it.
    std::function<void(test::SimController&)> run_prepare;
    // Returns whether the operation itself reported success, not whether the controller ended up
    // right.
    std::function<bool(test::SimController&)> run_save;
};

// Every run_once controller starts from this configuration with noise off, so that two runs of one
// operation can be compared word for word.
sim::ControllerConfig quiet() {
    sim::ControllerConfig config;
    config.noise = false;
    return config;
}

std::vector<Operation> operations() {
    // Each operation builds its page actions into this slot during prepare.
    static std::shared_ptr<void> held;
    std::vector<Operation> ops;
    ops.push_back({"system save",
                   [](test::SimController& s) {
                       auto a = std::make_shared<SystemActions>(s.link, s.ui);
                       // A failed load stops the preparation here without setting held.
                       ASSERT_TRUE(a->load());
                       a->values.current_limit = 12.5;
                       a->values.tec_shutdown = 95.5;
                       a->values.group = {true, false, true, false, true, false};
                       held = a;
                   },
                   [](test::SimController&) {
                       return std::static_pointer_cast<SystemActions>(held)->save();
                   }});
    ops.push_back(
        {"TEC save of CH 3",
         [](test::SimController& s) {
             auto a =
                 std::make_shared<TecActions>(s.link, s.ui, [] { return std::string("/tmp/"); });
             // Chosen before load so that the load reads that channel; index 2 is CH 3.
             a->values.channel = 2;
             ASSERT_TRUE(a->load());
             a->values.kp = 2.5;
             a->values.max_cooling = 7;
             a->values.gradient = 0.25;
             held = a;
         },
         [](test::SimController&) { return std::static_pointer_cast<TecActions>(held)->save(); }});
    ops.push_back(
        {"FAN save of FAN 2",
         [](test::SimController& s) {
             auto a = std::make_shared<FanActions>(s.link, s.ui);
             // Index 1 is FAN 2, set before load for the same reason.
             a->values.fan = 1;
             ASSERT_TRUE(a->load());
             a->values.target = 42.5;
             a->values.kp = 30;
             // Queues three yes answers on the scripted UI, to be given while the save runs.
             s.ui.answers = {true, true, true};
             held = a;
         },
         [](test::SimController&) { return std::static_pointer_cast<FanActions>(held)->save(); }});
    ops.push_back({"auto-tune save of CH 1 and CH 4",
                   [](test::SimController& s) {
                       auto a = std::make_shared<AutoTuneActions>(s.link, s.ui);
                       // Rows 0 and 3 are CH 1 and CH 4. Values offset by c keep the two rows
                       // distinct: CH 1 gets ku 8.5 and kp 3.5, CH 4 gets ku 11.5 and kp 6.5.
                       for (int c : {0, 3}) {
                           TuneRow& row = a->values.rows[c];
                           row.checked = true;
                           row.ku = 8.5 + c;
                           row.tu = 20.25;
                           row.kp = 3.5 + c;
                           row.ti = 11.5;
                           row.td = 1.75;
                           row.sensor_delay = 0.5;
                           row.vdt = -0.2;
                       }
                       held = a;
                   },
                   [](test::SimController&) {
                       return std::static_pointer_cast<AutoTuneActions>(held)->save();
                   }});
    ops.push_back({"analog sensor save",
                   [](test::SimController& s) {
                       auto a = std::make_shared<AnalogSensorActions>(s.link, s.ui);
                       ASSERT_TRUE(a->load());
                       a->values.cable_resistance = 1.5;
                       a->values.gain = 5;
                       held = a;
                   },
                   [](test::SimController&) {
                       return std::static_pointer_cast<AnalogSensorActions>(held)->save();
                   }});
    ops.push_back({"digital sensor save",
                   [](test::SimController& s) {
                       auto a = std::make_shared<DigitalSensorActions>(s.link, s.ui);
                       a->load();
                       a->values.port = 1;
                       // Port selection happens during preparation, so any requests it makes are
                       // neither counted nor faulted.
                       a->select_port();
                       held = a;
                   },
                   [](test::SimController&) {
                       return std::static_pointer_cast<DigitalSensorActions>(held)->save();
                   }});
    ops.push_back({"analog sensor database save of type 18",
                   [](test::SimController& s) {
                       auto a = std::make_shared<AnalogDatabaseActions>(
                           s.link, s.ui, [] { return std::string("/tmp/"); });
                       ASSERT_TRUE(a->load());
                       // Index 17 is type 18; select_type runs before the edits so that the edits
                       // apply to that type.
                       a->values.type = 17;
                       ASSERT_TRUE(a->select_type());
                       a->values.name = "Swept NTC";
                       a->values.method = AnalogDatabaseValues::kMethodNtcView;
                       // Runs in preparation, so any requests it sends fall before the fault and
                       // outside the request count.
                       a->cal_r_from_beta();
                       held = a;
                   },
                   [](test::SimController&) {
                       return std::static_pointer_cast<AnalogDatabaseActions>(held)->save_model();
                   }});
    ops.push_back({"digital sensor database save of type 6",
                   [](test::SimController& s) {
                       auto a = std::make_shared<DigitalDatabaseActions>(s.link, s.ui);
                       ASSERT_TRUE(a->load());
                       // Index 5 is type 6.
                       a->values.type = 5;
                       a->select_type();
                       a->values.name = "Swept chip";
                       a->values.ratio = 0.0625;
                       held = a;
                   },
                   [](test::SimController&) {
                       return std::static_pointer_cast<DigitalDatabaseActions>(held)->save();
                   }});
    ops.push_back({"profile store into profile 3",
                   [](test::SimController&) {
                       // Uses no controller; the profile's requests all come from store_profile in
                       // the save step.
                       auto p = std::make_shared<TemperatureProfile>();
                       p->set_name("Swept profile");
                       p->repeat_count = 2;
                       p->steps[0] = {4000, 4000, 1000, 120};
                       p->steps[1] = {6000, 6500, 500, 240};
                       p->heater_cover = 90;
                       held = p;
                   },
                   [](test::SimController& s) {
                       // Index 2 is profile 3. Success needs both flags, so a write whose store
                       // step fails counts as a reported failure.
                       const auto r = store_profile(
                           s.link, 2, *std::static_pointer_cast<TemperatureProfile>(held));
                       return r.written && r.saved;
                   }});
    return ops;
}

struct Outcome {
    bool reported_success = false;
    std::vector<std::uint16_t> state;
    // Requests sent by the save alone; the clean run's count sets how many steps the sweep faults.
    int requests = 0;
};

// One run of the operation; `fault` (a control-channel command) is switched on
// after the preparation, so that its count starts with the operation.
Outcome run_once(const Operation& op, const std::string& fault) {
    // A fresh controller for each run, so that no fault or write from one run carries into the
    // next.
    test::SimController s{quiet()};
    op.run_prepare(s);
    // An empty fault is the clean run. Otherwise the command is switched on through a control
    // channel on the bus and must answer "ok".
    if (!fault.empty()) {
        sim::ControlChannel control(s.bus);
        EXPECT_EQ(control.execute(fault), "ok");
    }
    // Requests from preparation are subtracted out.
    const std::size_t before = s.port.requests.size();
    Outcome o;
    o.reported_success = op.run_save(s);
    o.requests = static_cast<int>(s.port.requests.size() - before);
    s.bus.advance_ms(6000);  // anything late has arrived and any restart has ended
    // The state is read after the wait, so late answers and anything they caused are included.
    o.state = settings_state(s.controller);
    return o;
}

// Lets gtest print a parameter by its name.
void PrintTo(const Operation& op, std::ostream* out) {
    *out << op.name;
}

class StepSweep : public testing::TestWithParam<Operation> {};

TEST_P(StepSweep, EachLostOrLateStepFailsOrLeavesTheCleanResult) {
    const Operation& op = GetParam();
    // Each faulted run is judged against this run's final state.
    const Outcome clean = run_once(op, "");
    ASSERT_TRUE(clean.reported_success) << op.name << " fails without a fault";
    // Catches ASSERT failures inside run_prepare, which only left the lambda.
    ASSERT_FALSE(HasFailure());
    int runs = 0, failures = 0, wrong = 0;
    // Every request of the clean run is faulted twice, once dropped and once late, so 12 clean
    // requests give 24 faulted runs. A run that reports failure is accepted as it is.
    for (int n = 1; n <= clean.requests; ++n) {
        for (const std::string& fault : {"fault drop-nth=" + std::to_string(n) + " on",
                                         "fault late-nth=" + std::to_string(n) + ":400 on"}) {
            const Outcome o = run_once(op, fault);
            ++runs;
            if (!o.reported_success) {
                ++failures;
                continue;
            }
            const std::string difference = first_difference(clean.state, o.state);
            // EXPECT rather than ASSERT, so the remaining steps are still swept after a wrong
            // result.
            wrong += !difference.empty();
            EXPECT_EQ(difference, "") << op.name << " reported success with " << fault;
        }
    }
    // Printed for every operation, passing or not, as a tally of how the faults ended.
    std::printf("%s: %d requests, %d faulted runs, %d reported failure, %d silently wrong\n",
                op.name, clean.requests, runs, failures, wrong);
}

// The generator keeps letters and digits and turns every other character into '_', so "TEC save of
// CH 3" becomes TEC_save_of_CH_3. The cast keeps std::isalnum defined for negative chars.
INSTANTIATE_TEST_SUITE_P(Saves, StepSweep, testing::ValuesIn(operations()),
                         [](const testing::TestParamInfo<Operation>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace
}  // namespace kqr
