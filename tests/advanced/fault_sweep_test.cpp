// One request lost, or answered late, at each step of the settings backup, the
// settings restore and the firmware update in turn (the simulator's drop-nth
// and late-nth faults, counted from the start of the operation). Every run
// either reports failure in the page's words, or leaves exactly what it
// reports: the file holds the controller's EEPROM, the EEPROM holds the file,
// the controller runs the image. Anything else is a silent wrong result.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "advanced_fixture.h"
#include "sim/controller.h"
#include "utility/operations/maintenance/firmware_update.h"
#include "utility/operations/maintenance/settings_backup.h"

namespace kqr::test {
namespace {

constexpr int kBlockBytes = 256;
constexpr double kLateMs = 400.0;  // beyond a write's 300 ms and a read's 3 x 90 ms
const std::string kCheckConnection = "Please check device connection";
constexpr int kNever = std::numeric_limits<int>::max();  // a request number never reached

enum class Fault { Drop, Late };

const char* fault_name(Fault f) {
    return f == Fault::Drop ? "drop" : "late";
}

// Aims the fault at the n-th request the controller hears from now on; with
// n = never, it only counts them.
void aim(sim::Controller& c, Fault fault, int n) {
    auto& f = c.faults();
    f.requests_heard = 0;
    if (fault == Fault::Drop) {
        f.drop_nth = n;
    } else {
        f.late_nth = n;
        f.late_ms = kLateMs;
    }
}

// "" when the fault aimed at request n took effect (or none was aimed).
std::string fault_missed(sim::Controller& c, Fault fault, int n) {
    const int left = fault == Fault::Drop ? c.faults().drop_nth : c.faults().late_nth;
    return n == kNever || left == 0 ? "" : "the fault never fired";
}

sim::ControllerConfig quiet() {
    sim::ControllerConfig config;
    config.noise = false;
    return config;
}

std::vector<std::uint8_t> block_of(const sim::Controller& c, int p) {
    return {c.eeprom_block(p), c.eeprom_block(p) + kBlockBytes};
}

std::vector<std::uint8_t> block_of(const SettingsImage& image, int p) {
    return {image.begin() + p * kBlockBytes, image.begin() + (p + 1) * kBlockBytes};
}

// Equal blocks would hide a block read through a stale window: the factory
// image has empty profiles and reserved pages alike, so their last register
// gets the block number.
void make_blocks_distinct(sim::Controller& c) {
    for (int p = 1; p < kSettingsBlocks; ++p)
        for (int q = 0; q < p; ++q)
            if (block_of(c, p) == block_of(c, q)) {
                c.eeprom_block(p)[254] = static_cast<std::uint8_t>(p);
                c.eeprom_block(p)[255] = 0xB0;
                break;
            }
}

// How one run ended: whether it reported success, its last message, and what
// was wrong with it ("" when it failed in the page's words or did what it said).
struct Outcome {
    bool success;
    std::string message;
    std::string problem;
    std::string caveat = "";  // a success short of what it said, known and allowed
};
using Once = std::function<Outcome(Fault fault, int n)>;

std::string last_message(const ScriptedUi& ui) {
    return ui.messages.empty() ? "" : ui.messages.back().text;
}

// A message with its numbers as N and the list of written blocks left out, to
// group failures by kind.
std::string shape(const std::string& message) {
    std::string text = message;
    const auto line_end = text.find('\n');
    if (line_end != std::string::npos) {
        const auto reason = text.find("; block", line_end);
        if (reason != std::string::npos)
            text = text.substr(0, line_end) + " / ..." + text.substr(reason);
    }
    std::string out;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            out += c;
        else if (out.empty() || out.back() != 'N')
            out += 'N';
    }
    return out;
}

// How the runs of one sweep ended.
struct Tally {
    explicit Tally(std::string what) : name(std::move(what)) {}

    std::string name;
    int runs = 0;
    int succeeded = 0;
    std::map<std::string, int> failures;  // message: runs
    std::map<std::string, int> caveats;
    std::vector<std::string> wrong;

    void add(int n, const Outcome& o) {
        ++runs;
        if (!o.problem.empty())
            wrong.push_back("request " + std::to_string(n) + ": " + o.problem);
        else if (o.success && !o.caveat.empty())
            ++caveats[o.caveat];
        else if (o.success)
            ++succeeded;
        else
            ++failures[shape(o.message)];
    }
    void check(int requests) const {
        int failed = 0;
        for (const auto& [text, count] : failures) failed += count;
        std::printf("%s: %d requests, %d runs: %d succeeded, %d reported failure, %zu wrong\n",
                    name.c_str(), requests, runs, succeeded, failed, wrong.size());
        for (const auto& [text, count] : failures)
            std::printf("  %4d x \"%s\"\n", count, text.c_str());
        for (const auto& [text, count] : caveats)
            std::printf("  %4d x succeeded, but %s\n", count, text.c_str());
        EXPECT_EQ(runs, requests);
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " runs went wrong, first " << wrong.front();
    }
};

// Runs `once(fault, n)` for n = 1 .. the requests a clean run (n = never) lets
// the controller hear.
void sweep(const std::string& name, Fault fault, const Once& once, int requests) {
    Tally tally(name + " with one request " + (fault == Fault::Drop ? "dropped" : "late"));
    Outcome clean = once(fault, kNever);
    ASSERT_TRUE(clean.success && clean.problem.empty())
        << name << " fails without a fault: " << clean.problem;
    for (int n = 1; n <= requests; ++n) tally.add(n, once(fault, n));
    tally.check(requests);
}

// --- Settings backup ----------------------------------------------------------------------

struct BackupRun {
    SimController sim{quiet()};
    RecordingHost host{sim.link};
    SettingsBackupActions settings{sim.link, sim.ui, sim.clock, host};
    TempFolder folder{"sweep_backup"};
    std::string path = folder.file("n1.KQR");

    BackupRun() { make_blocks_distinct(sim.controller); }

    std::string problem(bool saved) {
        if (!saved) {
            if (sim.ui.message_texts() != std::vector<std::string>{kCheckConnection})
                return "failure said " + last_message(sim.ui);
            if (!folder.names().empty()) return "failure left " + folder.names().front();
            return "";
        }
        const auto file = read_bytes(path);
        if (file.size() != static_cast<std::size_t>(kSettingsFileBytes)) return "file size";
        if (folder.names().size() != 1) return "a side file was left";
        for (int p = 0; p < kSettingsBlocks; ++p)
            if (std::memcmp(&file[p * kBlockBytes], sim.controller.eeprom_block(p), kBlockBytes))
                return "file block " + std::to_string(p) + " is not the EEPROM's";
        if (std::memcmp(&file[kSettingsBlocks * kBlockBytes], "END", 4)) return "no END";
        return "";
    }
};

Outcome backup_once(Fault fault, int n, int* heard) {
    BackupRun run;
    aim(run.sim.controller, fault, n);
    const bool saved = run.settings.backup_to(run.path);
    if (heard) *heard = run.sim.controller.faults().requests_heard;
    std::string problem = run.problem(saved);
    if (problem.empty()) problem = fault_missed(run.sim.controller, fault, n);
    return {saved, last_message(run.sim.ui), problem};
}

// --- Settings restore ---------------------------------------------------------------------

// A file made from the controller's own blocks, then every EEPROM block
// changed, so that each block the restore writes, or fails to write, shows.
struct RestoreRun {
    SimController sim{quiet()};
    RecordingHost host{sim.link};
    SettingsBackupActions settings{sim.link, sim.ui, sim.clock, host};
    TempFolder folder{"sweep_restore"};
    std::string path = folder.file("n1.KQR");
    SettingsImage image = SettingsImage(kSettingsFileBytes, 0);
    std::vector<std::vector<std::uint8_t>> before;
    int restarts = 0;

    RestoreRun() {
        make_blocks_distinct(sim.controller);
        for (int p = 0; p < kSettingsBlocks; ++p)
            std::memcpy(&image[p * kBlockBytes], sim.controller.eeprom_block(p), kBlockBytes);
        std::memcpy(&image[kSettingsBlocks * kBlockBytes], "END", 4);
        for (int p = 0; p < kSettingsBlocks; ++p) {
            sim.controller.eeprom_block(p)[0] ^= 0xFF;
            before.push_back(block_of(sim.controller, p));
        }
        restarts = sim.controller.restarts();
    }

    static bool restored(int p) { return p < kRestoredBlocks && p != kBoardInfoBlock; }

    // The blocks below `written_end` that a restore writes hold the file, all
    // others are as before; block `unsure` may be either.
    std::string blocks_problem(int written_end, int unsure) const {
        for (int p = 0; p < kSettingsBlocks; ++p) {
            if (p == unsure) continue;
            const bool file = restored(p) && p < written_end;
            if (block_of(sim.controller, p) != (file ? block_of(image, p) : before[p]))
                return "EEPROM block " + std::to_string(p) +
                       (file ? " does not hold the file" : " was changed");
        }
        return "";
    }

    std::string problem(bool success, bool restart_may_be_lost) const {
        const auto texts = sim.ui.message_texts();
        const bool not_restarted = !success && texts.size() == 2 && texts[1] == kNotRestarted;
        if (texts.size() != 1 && !not_restarted) return std::to_string(texts.size()) + " messages";
        if (success) {
            if (texts[0] != "All setting load from File: " + path +
                                " , Store to EEPROM, system will restart now.")
                return "success said " + texts[0];
            if (sim.controller.restarts() != restarts + 1 && !restart_may_be_lost)
                return "not restarted";
            return blocks_problem(kRestoredBlocks, -1);
        }
        if (texts.size() == 2 && texts[1] == kNotRestarted) {
            if (sim.controller.restarts() != restarts) return "restarted, but said it did not";
            return blocks_problem(kRestoredBlocks, -1);
        }
        if (sim.controller.restarts() != restarts) return "restarted after a failure";
        // The text names the block that failed; the blocks before it hold the
        // file, that one may hold either, the others are untouched.
        for (int k = 0; k < kRestoredBlocks; ++k) {
            if (texts[0] == restore_failure_text(k, false)) return blocks_problem(k, k);
            if (texts[0] == restore_failure_text(k, true))
                return blocks_problem(kRestoredBlocks, k);
        }
        return "failure said " + texts[0];
    }
};

Outcome restore_once(Fault fault, int n, int heard_in_clean_run) {
    RestoreRun run;
    aim(run.sim.controller, fault, n);
    const bool success = run.settings.restore(run.image, run.path);
    // The reset has no answer: losing the reset write itself leaves the
    // controller running, and nothing on the line can tell.
    const bool restart_may_be_lost = fault == Fault::Drop && n == heard_in_clean_run;
    std::string problem = run.problem(success, restart_may_be_lost);
    if (problem.empty()) problem = fault_missed(run.sim.controller, fault, n);
    const bool restarted = run.sim.controller.restarts() == run.restarts + 1;
    return {success, last_message(run.sim.ui), problem,
            success && !restarted ? "the controller was not restarted" : ""};
}

// --- Firmware update ----------------------------------------------------------------------

constexpr std::uint16_t kNewVersion = 0x0502;

// The image file, written once for all runs of a process.
struct UpdateImage {
    TempFolder folder{"sweep_update"};
    std::string path = folder.file("new.ECB");
    std::vector<std::uint8_t> expected;

    UpdateImage() {
        const auto body = firmware_body(100000, kNewVersion);
        write_bytes(path, firmware_file(body));
        expected = body;
        expected.resize(kFirmwareImageBytes, 0xFF);
    }
};

const UpdateImage& update_image() {
    static const UpdateImage image;
    return image;
}

struct UpdateRun {
    SimController sim{quiet()};
    RecordingHost host{sim.link};
    FirmwareUpdate update{sim.link, sim.ui, host};
    const std::vector<std::uint8_t>& expected = update_image().expected;

    UpdateRun() {
        update.values.selected_node = 1;
        update.values.path = update_image().path;
    }

    void run() {
        update.start();
        for (int ticks = 0; update.running() && ticks < 2000; ++ticks) {
            update.step();
            sim.clock.sleep_ms(kFirmwareTickMs);
        }
    }

    std::string problem() const {
        const auto texts = sim.ui.message_texts();
        if (update.running()) return "still running";
        if (texts.size() != 1) return std::to_string(texts.size()) + " messages";
        const bool completed = update.outcome() == UpdateOutcome::Completed;
        if (completed != (texts[0] == "Firmware Update completed!"))
            return "outcome and message disagree: " + texts[0];
        if (!completed) return "";
        if (sim.controller.firmware_image() != expected) {
            const auto& image = sim.controller.firmware_image();
            std::size_t at = 0;
            while (at < image.size() && image[at] == expected[at]) ++at;
            return "image differs at offset " + std::to_string(at);
        }
        if (sim.controller.firmware_version() != kNewVersion) return "old version";
        if (sim.controller.run_mode() != sim::RunMode::Application) return "not in the application";
        return "";
    }
};

Outcome update_once(Fault fault, int n, int* heard) {
    UpdateRun run;
    aim(run.sim.controller, fault, n);
    run.run();
    if (heard) *heard = run.sim.controller.faults().requests_heard;
    std::string problem = run.problem();
    if (problem.empty()) problem = fault_missed(run.sim.controller, fault, n);
    return {run.update.outcome() == UpdateOutcome::Completed, last_message(run.sim.ui), problem};
}

// --- The sweeps -----------------------------------------------------------------------------

int heard_in_clean_backup() {
    int heard = 0;
    backup_once(Fault::Drop, kNever, &heard);
    return heard;
}

class BackupSweep : public testing::TestWithParam<Fault> {};

TEST_P(BackupSweep, EveryRunFailsOrWritesTheEepromAsItIs) {
    const int requests = heard_in_clean_backup();
    // The connection test, then two loads of four requests per block.
    EXPECT_EQ(requests, 1 + kSettingsBlocks * 2 * 4);
    sweep(
        "backup", GetParam(), [](Fault f, int n) { return backup_once(f, n, nullptr); }, requests);
}

class RestoreSweep : public testing::TestWithParam<Fault> {};

TEST_P(RestoreSweep, EveryRunFailsNamingTheWrittenBlocksOrLeavesTheFile) {
    RestoreRun clean;
    aim(clean.sim.controller, Fault::Drop, kNever);
    ASSERT_TRUE(clean.settings.restore(clean.image, clean.path));
    const int requests = clean.sim.controller.faults().requests_heard;
    // 42 blocks saved and read back (four requests each), then unlock and reset.
    EXPECT_EQ(requests, 42 * 4 * 2 + 2);
    sweep(
        "restore", GetParam(), [requests](Fault f, int n) { return restore_once(f, n, requests); },
        requests);
}

INSTANTIATE_TEST_SUITE_P(Faults, BackupSweep, testing::Values(Fault::Drop, Fault::Late),
                         [](const auto& info) { return std::string(fault_name(info.param)); });
INSTANTIATE_TEST_SUITE_P(Faults, RestoreSweep, testing::Values(Fault::Drop, Fault::Late),
                         [](const auto& info) { return std::string(fault_name(info.param)); });

// A full update sends some 2600 requests; the sweep is cut into shards that
// ctest can run side by side. Shard s takes the requests s + 1, s + 1 + kShards, ...
constexpr int kShards = 8;

int heard_in_clean_update() {
    static const int heard = [] {
        int n = 0;
        update_once(Fault::Drop, kNever, &n);
        return n;
    }();
    return heard;
}

class UpdateSweep : public testing::TestWithParam<std::tuple<Fault, int>> {};

TEST_P(UpdateSweep, EveryRunFailsOrLeavesTheImageAndRunsIt) {
    const auto [fault, shard] = GetParam();
    const int requests = heard_in_clean_update();
    // 512 pages of five requests each, and the steps around them.
    EXPECT_GT(requests, kFirmwarePages * 5);
    Tally tally("firmware update, shard " + std::to_string(shard) + ", one request " +
                (fault == Fault::Drop ? "dropped" : "late"));
    int swept = 0;
    for (int n = 1 + shard; n <= requests; n += kShards) {
        tally.add(n, update_once(fault, n, nullptr));
        ++swept;
    }
    tally.check(swept);
}

INSTANTIATE_TEST_SUITE_P(Shards, UpdateSweep,
                         testing::Combine(testing::Values(Fault::Drop, Fault::Late),
                                          testing::Range(0, kShards)),
                         [](const auto& info) {
                             return std::string(fault_name(std::get<0>(info.param))) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace kqr::test
