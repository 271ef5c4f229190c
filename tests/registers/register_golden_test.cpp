// Golden table of the registers each page operation and kqr_tool command puts
// on the wire. The addresses are typed in from the controller's register map
// as printed, never taken from link/register_map.h, so a wrong constant there
// cannot agree with itself here. A port decorator decodes every request frame
// the link writes to the in-process simulator.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "link/frame_codec.h"
#include "link/link.h"
#include "link/link_settings.h"
#include "sim/bus.h"
#include "utility/app/ui_services.h"
#include "utility/operations/operation/temperature_profile.h"
#include "utility/pages/operation/operation_page.h"
#include "utility/pages/sensors/analog_sensor_page.h"
#include "utility/pages/sensors/digital_sensor_page.h"
#include "utility/pages/settings/auto_tuning_page.h"
#include "utility/pages/settings/fan_page.h"
#include "utility/pages/settings/system_page.h"
#include "utility/pages/settings/tec_page.h"
#include "utility/tool/tool.h"

namespace kqr {
namespace {

// Not the simulator's default, so a request to any other node shows.
constexpr std::uint8_t kNode = 7;

using Wire = std::vector<std::string>;

// Builds one wire entry from a printf format and three numbers; every format used here fits in 64
// bytes.
std::string text(const char* format, int a, int b, int c) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return buffer;
}

// One entry per request: R(ead) and W(rite registers) with their count,
// S(ingle write) with its value; unlock words by their family.
std::string R(int segment, int offset, int count) {
    // For example, R(0x30, 0x00, 80) gives "R 30:00 x80": segment and offset in two hex digits,
    // the count in decimal.
    return text("R %02X:%02X x%d", segment, offset, count);
}
std::string W(int segment, int offset, int count) {
    return text("W %02X:%02X x%d", segment, offset, count);
}
// For example, S(0x0F, 0x2B, 0xBB30) gives "S 0F:2B = BB30", with the value in four hex digits.
std::string S(int segment, int offset, int value) {
    return text("S %02X:%02X = %04X", segment, offset, value);
}
std::string unlock(const char* family) {
    return std::string("S 0F:22 = ") + family + " unlock";
}

// A single write to 0F:22 whose value equals one of the unlock words is named by its family, so
// the table carries no word values; any other value there is shown as plain hex.
std::string single_write_entry(int segment, int offset, std::uint16_t value) {
    if (segment == 0x0F && offset == 0x22) {
        const UnlockWords& words = unlock_words();
        const std::pair<std::uint16_t, const char*> families[] = {
            {words.block_window, "block"},
            {words.segment, "segment"},
            {words.reset, "reset"},
            {words.firmware, "firmware"},
            {words.system_bootloader, "bootloader"}};
        for (const auto& [word, family] : families)
            if (value == word) return unlock(family);
    }
    return S(segment, offset, value);
}

// Decodes what the link writes and passes it on unchanged.
class WireRecorder : public SerialPort {
  public:
    // Sits between the link and the simulator's port, passing every call through and recording
    // each frame written.
    explicit WireRecorder(SerialPort& inner) : inner_(inner) {}

    // One entry per written frame, in order, in the form R, W, S or unlock build; frames that
    // cannot be read start with "? ".
    Wire entries;
    // Holds the node byte of every decoded frame, so a request to any node but kNode adds a second
    // member.
    std::set<int> nodes;

    bool open(const std::string& device) override { return inner_.open(device); }
    void close() override { inner_.close(); }
    bool is_open() const override { return inner_.is_open(); }
    int read(std::uint8_t* destination, int size) override {
        return inner_.read(destination, size);
    }
    int write(const std::uint8_t* bytes, int length) override {
        // The frame is recorded before forwarding, so it shows even if the inner port then fails
        // to write it.
        record(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
        return inner_.write(bytes, length);
    }

  private:
    void record(const std::string& line) {
        // The frame text lies between the first ':' and the first '\r'. Without both in that
        // order, the raw bytes are kept after "? ".
        const std::size_t start = line.find(':');
        const std::size_t end = line.find('\r');
        if (start == std::string::npos || end == std::string::npos || end < start) {
            entries.push_back("? " + line);
            return;
        }
        std::string body = line.substr(start + 1, end - start - 1);
        const std::string original = body;
        // decode_frame_text takes a NUL-terminated string and leaves the decoded bytes in the same
        // buffer, where f reads them; original keeps the text for "? " entries.
        body.push_back('\0');
        const int n = decode_frame_text(body.data());
        const auto* f = reinterpret_cast<const std::uint8_t*>(body.data());
        // Six bytes hold node, function, segment, offset and a two-byte field, so a shorter frame
        // cannot be classed.
        if (n < 6) {
            entries.push_back("? " + original);
            return;
        }
        nodes.insert(f[0]);
        // The same two bytes are read both ways: as the single-write value with f[4] low, and as
        // the register count with f[4] high.
        const int word = f[4] | f[5] << 8;
        const int count = f[4] << 8 | f[5];
        // Function 04 reads, 06 writes one register and 10 writes several. Any other function is
        // kept with its number, so it can never match a row.
        switch (f[1]) {
            case 0x04:
                entries.push_back(R(f[2], f[3], count));
                break;
            case 0x06:
                entries.push_back(single_write_entry(f[2], f[3], static_cast<std::uint16_t>(word)));
                break;
            case 0x10:
                entries.push_back(W(f[2], f[3], count));
                break;
            default:
                entries.push_back("? function " + std::to_string(f[1]) + " " + original);
        }
    }

    SerialPort& inner_;
};

// Members are built in declaration order, which the wiring needs: the bus before the controller it
// holds and the ports over it, the recorder around the simulator's port, and the link over the
// recorder. That way every frame the link sends passes the recorder.
struct Bench {
    sim::Bus bus;
    sim::Controller& controller;
    sim::InProcessPort sim_port{bus};
    WireRecorder port{sim_port};
    sim::SimClock clock{bus};
    Link link{port, clock};
    ScriptedUi ui;
    std::ostringstream errors;  // kqr_tool's stderr

    // The controller is added with node kNode, the recorder is opened (it forwards to the
    // simulator's port), and the link is pointed at kNode.
    Bench() : controller(bus.add(config())) {
        port.open("sim");
        link.set_active_node(kNode);
    }

    static sim::ControllerConfig config() {
        sim::ControllerConfig c;
        c.node = kNode;
        c.noise = false;
        return c;
    }

    // What was sent before this (the operation's preparation) is not compared.
    void record() {
        // Called after a row's preparation: entries and nodes are emptied, so only the operation
        // under test is compared.
        port.entries.clear();
        port.nodes.clear();
    }

    int tool(std::vector<std::string> argv) {
        // Every tool run targets kNode. Its standard output is dropped, and its error output
        // collects in errors for failure messages.
        argv.insert(argv.begin(), {"--node", std::to_string(kNode)});
        std::ostringstream out;
        tool::Environment env{&port, &clock, &out, &errors};
        return tool::run_tool(argv, env);
    }
};

// A path in the temporary folder named with the process id, so concurrent test processes do not
// share it. Anything at the path is removed on construction and destruction; nothing is created
// here.
class TempFile {
  public:
    explicit TempFile(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
                ("kqr_registers_" + std::to_string(::getpid()) + "_" + name)) {
        std::filesystem::remove_all(path_);
    }
    ~TempFile() { std::filesystem::remove_all(path_); }
    std::string path() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// Joins two wires, entries of a first.
Wire operator+(Wire a, const Wire& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sequences that many operations share.

// AccessEEPROM: the segment unlock word, then AA/BB/CC + segment to 0F:2B.
Wire store_segment(int segment) {
    // Save puts BB in the high byte, so segment 0x30 gives BB30; SegmentCommands shows AA for load
    // and CC for erase.
    return {unlock("segment"), S(0x0F, 0x2B, 0xBB00 | segment)};
}

// transfer_eeprom_block through the 0E window and the 0F:55 command.
Wire load_block(int block) {
    // Command AB00 + block fills the 0E window, which is read as two reads of 64 registers: 128
    // registers for a 256-byte block.
    return {unlock("block"), S(0x0F, 0x55, 0xAB00 + block), R(0x0E, 0x00, 64), R(0x0E, 0x40, 64)};
}
Wire save_block(int block) {
    // A save fills the window's 128 registers and then gives BA00 + block.
    return {unlock("block"), W(0x0E, 0x00, 64), W(0x0E, 0x40, 64), S(0x0F, 0x55, 0xBA00 + block)};
}

// Channel c lives in segment 0x40 + c.
constexpr int kChannelSegments[] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45};

// TEC page load: the selected channel first, then all six blocks as 90 + 30.
Wire tec_load(int segment) {
    // The selected channel's first read equals one of the loop's entries; since rows compare sets,
    // it appears once.
    Wire wire{R(segment, 0x00, 90)};
    for (int s : kChannelSegments) wire = wire + Wire{R(s, 0x00, 90), R(s, 0x5A, 30)};
    return wire;
}

// TEC page save: merge read, the block as 90 + 30, apply, EEPROM.
Wire tec_save(int segment) {
    return Wire{R(segment, 0x00, 90), W(segment, 0x00, 90), W(segment, 0x5A, 30),
                S(0x0F, 0x2A, 0x00AA)} +
           store_segment(segment);
}

// Operation page status refresh: channel-on mask, ten registers from 26 of each channel.
Wire status_refresh() {
    // 00:05 is read once, then ten registers from 0x26 of each channel segment.
    Wire wire{R(0x00, 0x05, 1)};
    for (int s : kChannelSegments) wire.push_back(R(s, 0x26, 10));
    return wire;
}

// The loader's auto-off times of the six channels, so that the fields show what
// a channel runs.
Wire auto_off_times() {
    Wire wire;
    for (int s : kChannelSegments) wire.push_back(R(s, 0x4B, 1));
    return wire;
}

// Names of the sixteen profiles, segments 20..2F.
Wire profile_names() {
    Wire wire;
    // Fifteen registers per name make 30 bytes: the 29 characters and NUL that a profile name
    // keeps.
    for (int s = 0x20; s <= 0x2F; ++s) wire.push_back(R(s, 0x00, 15));
    return wire;
}

// Sensor type names: three slots of 40 registers per segment.
Wire type_names(int first_segment, int types) {
    // Type t sits in segment first_segment + t/3, slot t%3; type 4 from 0x3A is 3B:28. Only 16 of
    // each slot's 40 registers are read. 18 types cover 3A..3F and 9 types cover 48..4A.
    const int slot_offsets[] = {0x00, 0x28, 0x50};
    Wire wire;
    for (int t = 0; t < types; ++t)
        wire.push_back(R(first_segment + t / 3, slot_offsets[t % 3], 16));
    return wire;
}

// One golden row: a name that becomes the test's name, the steps that drive a page or the tool on
// a fresh bench, and the requests those steps must send.
struct Row {
    const char* name;
    // Receives a new Bench; whatever it sends before calling b.record() is not compared.
    std::function<void(Bench&)> run;
    Wire wire;  // compared as a set: repeats, retries and order are not this table's concern
    // Where the map itself reads two ways and the wire takes the other: the row
    // shows the difference as a skip, and fails once the wire follows the map.
    const char* open_question = nullptr;
};

// Test names in place of the row's bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Every row's name must be unique and made of letters, digits or underscores, since the suite
// instantiation uses it as the test name.
std::vector<Row> rows() {
    std::vector<Row> t;

    // System page: segment 30 whole (80 registers), 00:65 channels present.
    t.push_back({"SystemLoad",
                 [](Bench& b) { EXPECT_TRUE(SystemActions(b.link, b.ui).load()); },
                 {R(0x30, 0x00, 80), R(0x00, 0x65, 1)}});
    // Load runs before record, so the row lists only what save sends: the segment write, 0F:2A =
    // 00AA, the segment and 00:65 read back, and the EEPROM store.
    t.push_back(
        {"SystemSave",
         [](Bench& b) {
             SystemActions page(b.link, b.ui);
             ASSERT_TRUE(page.load());
             b.record();
             EXPECT_TRUE(page.save());
         },
         Wire{W(0x30, 0x00, 80), S(0x0F, 0x2A, 0x00AA), R(0x30, 0x00, 80), R(0x00, 0x65, 1)} +
             store_segment(0x30)});
    t.push_back({"SystemGpio3OutputHigh",
                 [](Bench& b) {
                     // 30:1C starts at 0, so setting GPIO index 2 high writes only bit 2, 0x0004.
                     b.controller.set_reg(0x30, 0x1C, 0x0000);
                     SystemActions page(b.link, b.ui);
                     ASSERT_TRUE(page.load());
                     page.select_gpio(2);
                     b.record();
                     page.set_gpio_level(true);
                 },
                 {S(0x30, 0x1C, 0x0004)}});

    // TEC page: segment 40 + channel index.
    for (const auto& [name, channel, segment] :
         {std::tuple{"TecLoadCh1", 0, 0x40}, std::tuple{"TecLoadCh3", 2, 0x42}}) {
        // The structured binding is copied into a plain int so the lambda can capture it.
        const int c = channel;
        t.push_back({name,
                     [c](Bench& b) {
                         TecActions page(b.link, b.ui, [] { return std::string(); });
                         page.values.channel = c;
                         EXPECT_TRUE(page.load());
                     },
                     tec_load(segment)});
    }
    for (const auto& [name, channel, segment] :
         {std::tuple{"TecSaveCh1", 0, 0x40}, std::tuple{"TecSaveCh2", 1, 0x41},
          std::tuple{"TecSaveCh3", 2, 0x42}, std::tuple{"TecSaveCh6", 5, 0x45}}) {
        const int c = channel;
        t.push_back({name,
                     [c](Bench& b) {
                         TecActions page(b.link, b.ui, [] { return std::string(); });
                         page.values.channel = c;
                         ASSERT_TRUE(page.load());
                         b.record();
                         EXPECT_TRUE(page.save());
                     },
                     tec_save(segment)});
    }
    // Group of CH1 and CH3 (30:1F = 05): CH3 gets the first 90 registers only.
    t.push_back(
        {"TecGroupSaveCh1WithCh3",
         [](Bench& b) {
             // 30:1F = 5 sets bits 0 and 2, grouping CH1 and CH3; answers = {true} accepts the
             // question group_save asks.
             b.controller.set_reg(0x30, 0x1F, 0x0005);
             TecActions page(b.link, b.ui, [] { return std::string(); });
             ASSERT_TRUE(page.load());
             b.ui.answers = {true};
             b.record();
             page.group_save();
         },
         tec_save(0x40) +
             Wire{R(0x30, 0x1F, 1), R(0x42, 0x00, 90), W(0x42, 0x00, 90), S(0x0F, 0x2A, 0x00AA)} +
             store_segment(0x42)});

    // Auto Tuning page: 0F:20 command, 0A:4A status, Ku/Tu at 42 and PID at 08.
    t.push_back({"AutoTuneStartCh1Ch3AndCancel",
                 [](Bench& b) {
                     // The word AA05 carries the mask 05, the bits of CH1 and CH3. The 0000 listed
                     // twice is one entry of the set.
                     AutoTuneActions page(b.link, b.ui);
                     page.values.rows[2].checked = true;
                     EXPECT_TRUE(page.start());
                     page.cancel();
                 },
                 {S(0x0F, 0x20, 0x0000), S(0x0F, 0x20, 0xAA05), S(0x0F, 0x20, 0x0000)}});
    // A refresh reads 42 registers from 0A:4A.
    t.push_back({"AutoTuneRefresh",
                 [](Bench& b) { EXPECT_TRUE(AutoTuneActions(b.link, b.ui).refresh()); },
                 {R(0x0A, 0x4A, 42)}});
    t.push_back({"AutoTuneSaveCh1Ch3",
                 [](Bench& b) {
                     AutoTuneActions page(b.link, b.ui);
                     // Channels 1 and 3 each get Ku/Tu (4 registers at 42) and PID (10 at 08), and
                     // then their segment is stored; 0F:2A = 0 follows both.
                     for (int c : {0, 2}) {
                         TuneRow& row = page.values.rows[c];
                         row = {true, "", 2.0, 6.2, -0.3, 1.0, 1.2, 1.86, 0.775};
                     }
                     EXPECT_TRUE(page.save());
                 },
                 Wire{W(0x40, 0x42, 4), W(0x40, 0x08, 10)} + store_segment(0x40) +
                     Wire{W(0x42, 0x42, 4), W(0x42, 0x08, 10)} + store_segment(0x42) +
                     Wire{S(0x0F, 0x2A, 0x0000)}});

    // FAN page: segment 46, fan f at 30·f; duty at +20 and speed at +21.
    t.push_back({"FanLoadFan2",
                 [](Bench& b) {
                     FanActions page(b.link, b.ui);
                     // Fan 2 is index 1: its block is at 30·1 = 0x1E, duty at 0x1E + 20 = 0x32 and
                     // speed at 0x33.
                     page.values.fan = 1;
                     EXPECT_TRUE(page.load());
                 },
                 {R(0x46, 0x1E, 30), R(0x46, 0x32, 1), R(0x46, 0x33, 1)}});
    // Fan 3 is index 2: its block is at 60 = 0x3C, duty at 0x50 and speed at 0x51.
    for (const auto& [name, fan, offset, duty, speed] :
         {std::tuple{"FanSaveFan1", 0, 0x00, 0x14, 0x15},
          std::tuple{"FanSaveFan3", 2, 0x3C, 0x50, 0x51}}) {
        const int f = fan;
        t.push_back({name,
                     [f](Bench& b) {
                         FanActions page(b.link, b.ui);
                         page.values.fan = f;
                         ASSERT_TRUE(page.load());
                         // The scripted yes accepts the save's confirmation.
                         b.ui.answers = {true};
                         b.record();
                         EXPECT_TRUE(page.save());
                     },
                     Wire{W(0x46, offset, 30), S(0x0F, 0x2A, 0x00AA)} + store_segment(0x46) +
                         Wire{R(0x46, duty, 1), R(0x46, speed, 1)}});
    }

    // Analog sensor page: segment 34, input i at 14·i; live temperature 02:2i;
    // type names 3A..3F.
    t.push_back(
        {"AnalogLoad",
         [](Bench& b) {
             // The expected write S 34:02 = 250 repeats the preset, so the row fails if the load
             // writes anything else there. All eight inputs are read as 112 registers, 14 per
             // input.
             b.controller.set_reg(0x34, 0x02, 250);
             EXPECT_TRUE(AnalogSensorActions(b.link, b.ui).load());
         },
         type_names(0x3A, 18) + Wire{R(0x34, 0x00, 112), R(0x02, 0x00, 2), S(0x34, 0x02, 250),
                                     R(0x34, 0x04, 2), R(0x34, 0x06, 2), R(0x02, 0x00, 2)}});
    t.push_back({"AnalogSaveA3",
                 [](Bench& b) {
                     AnalogSensorActions page(b.link, b.ui);
                     ASSERT_TRUE(page.load());
                     // Input 2 is A3, at 14·2 = 0x1C; its live temperature is 02:04.
                     page.values.input = 2;
                     page.select_input();
                     b.record();
                     EXPECT_TRUE(page.save());
                 },
                 Wire{W(0x34, 0x00, 112)} + store_segment(0x34)});
    t.push_back({"AnalogTypeA3",
                 [](Bench& b) {
                     b.controller.set_reg(0x34, 0x1E, 250);
                     AnalogSensorActions page(b.link, b.ui);
                     ASSERT_TRUE(page.load());
                     page.values.input = 2;
                     page.select_input();
                     // Type 4 goes to 34:1C. 34:1E was preset to 250, the value the expected write
                     // to it carries.
                     page.values.sensor_type = 4;
                     b.record();
                     page.select_type();
                 },
                 {S(0x34, 0x1C, 0x0004), R(0x02, 0x04, 2), S(0x34, 0x1E, 250), R(0x34, 0x20, 2),
                  R(0x34, 0x22, 2), R(0x02, 0x04, 2)}});
    t.push_back({"AnalogGainA8",
                 [](Bench& b) {
                     AnalogSensorActions page(b.link, b.ui);
                     ASSERT_TRUE(page.load());
                     // Input 7 is A8, at 14·7 = 0x62, and the gain goes to the next register,
                     // 0x63.
                     page.values.input = 7;
                     page.select_input();
                     page.values.gain = 3;
                     b.record();
                     page.select_gain();
                 },
                 {S(0x34, 0x63, 0x0003), S(0x0F, 0x62, 0x0000)}});
    t.push_back({"AnalogResetRatioA3",
                 [](Bench& b) {
                     b.controller.set_reg(0x34, 0x1E, 250);
                     AnalogSensorActions page(b.link, b.ui);
                     ASSERT_TRUE(page.load());
                     page.values.input = 2;
                     page.select_input();
                     b.record();
                     // The reset writes two registers at 0x20 (A3 + 4), re-reads the input and
                     // saves the whole segment.
                     page.reset_ratio();
                 },
                 Wire{W(0x34, 0x20, 2), S(0x34, 0x1E, 250), R(0x34, 0x20, 2), R(0x34, 0x22, 2),
                      R(0x02, 0x04, 2), W(0x34, 0x00, 112)} +
                     store_segment(0x34)});
    t.push_back({"AnalogCalibrationA3",
                 [](Bench& b) {
                     b.controller.set_reg(0x34, 0x1E, 250);
                     AnalogSensorActions page(b.link, b.ui);
                     ASSERT_TRUE(page.load());
                     page.values.input = 2;
                     page.select_input();
                     // A real temperature 0.3 above the reported one makes calibrate write two
                     // registers at 0F:52 and the command at 0F:54, then re-read A3 and save
                     // segment 34.
                     page.values.real_temperature = page.values.reported_temperature + 0.3;
                     b.record();
                     EXPECT_TRUE(page.calibrate());
                 },
                 Wire{S(0x34, 0x1E, 250), R(0x34, 0x20, 2), R(0x34, 0x22, 2), R(0x02, 0x04, 2),
                      W(0x0F, 0x52, 2), S(0x0F, 0x54, 0x02CA), S(0x34, 0x1E, 250), R(0x34, 0x20, 2),
                      R(0x34, 0x22, 2), R(0x02, 0x04, 2), W(0x34, 0x00, 112)} +
                     store_segment(0x34)});

    // Digital sensor page: D1-D8 in 37, D9-D16 in 38, port k at 14·(k mod 8);
    // live temperature 02:20+2k; type names 48..4A.
    t.push_back(
        {"DigitalLoad", [](Bench& b) { DigitalSensorActions(b.link, b.ui).load(); },
         type_names(0x48, 9) + Wire{R(0x37, 0x00, 112), R(0x38, 0x00, 112), R(0x02, 0x20, 2)}});
    // Port index k lives in segment 0x37 + k/8, at 14·(k mod 8): D2 is in 37 at 0x0E, and so is
    // D10 (k = 9) in 38.
    for (const auto& [name, port, segment] :
         {std::tuple{"DigitalSaveD2", 1, 0x37}, std::tuple{"DigitalSaveD10", 9, 0x38}}) {
        const int k = port;
        t.push_back({name,
                     [k](Bench& b) {
                         DigitalSensorActions page(b.link, b.ui);
                         page.load();
                         page.values.port = k;
                         page.select_port();
                         b.record();
                         EXPECT_TRUE(page.save());
                     },
                     Wire{W(segment, 0x00, 112)} + store_segment(segment)});
    }
    t.push_back({"DigitalReportD10",
                 [](Bench& b) {
                     DigitalSensorActions page(b.link, b.ui);
                     page.load();
                     page.values.port = 9;
                     page.select_port();
                     page.values.sensor_type = 2;
                     page.values.bus = 1;
                     // Type 2 goes to 38:0E, and 38:0F gets 0x9001 from address "90" and bus 1.
                     // D10's live temperature is 02:20 + 2·9 = 02:32.
                     page.values.address = "90";
                     b.record();
                     page.report();
                 },
                 {W(0x38, 0x12, 2), W(0x38, 0x14, 2), S(0x38, 0x0E, 0x0002), S(0x38, 0x0F, 0x9001),
                  R(0x02, 0x32, 2), R(0x38, 0x19, 3)}});
    t.push_back({"DigitalTypeD10",
                 [](Bench& b) {
                     DigitalSensorActions page(b.link, b.ui);
                     page.load();
                     page.values.port = 9;
                     page.select_port();
                     page.values.sensor_type = 3;
                     b.record();
                     // Only the type register changes: 38:0E = 3.
                     page.select_type();
                 },
                 {S(0x38, 0x0E, 0x0003)}});

    // Temperature profiles: segment 20 + index, 126 registers as 100 + 26.
    t.push_back({"ProfileNames",
                 [](Bench& b) {
                     ProfileSet set;
                     // Reads all sixteen names, segments 20..2F.
                     EXPECT_TRUE(read_profile_names(b.link, set));
                 },
                 profile_names()});
    t.push_back({"ProfileRead3",
                 [](Bench& b) {
                     TemperatureProfile p;
                     // Index 2 is segment 0x22; its 126 registers come as 100, then 26 from 0x64,
                     // which is 100.
                     EXPECT_TRUE(read_profile(b.link, 2, p));
                 },
                 {R(0x22, 0x00, 100), R(0x22, 0x64, 26)}});
    for (const auto& [name, index, segment] :
         {std::tuple{"ProfileStore3", 2, 0x22}, std::tuple{"ProfileStore16", 15, 0x2F}}) {
        // Index 15 is the last segment, 0x2F. A store writes both parts and then stores the
        // segment, and both flags of StoreResult must be set.
        const int p = index;
        t.push_back({name,
                     [p](Bench& b) {
                         TemperatureProfile profile;
                         profile.set_name("golden");
                         profile.steps[0] = {4000, 4000, 3000, 20};
                         const StoreResult r = store_profile(b.link, p, profile);
                         EXPECT_TRUE(r.written);
                         EXPECT_TRUE(r.saved);
                     },
                     Wire{W(segment, 0x00, 100), W(segment, 0x64, 26)} + store_segment(segment)});
    }

    // Operation page: channel registers 26..4B, the several-channel command in 0F.
    t.push_back(
        {"OperationApplyCh2Temperature",
         [](Bench& b) {
             OperationActions page(b.link, b.ui, b.clock);
             // Target 1 is CH2, segment 0x41: set values at 28 and 2A, the mode word at 2D and
             // auto-off at 4B, followed by the status refresh.
             page.values.target = 1;
             page.values.mode = OperationMode::ConstantTemperature;
             page.values.auto_off = 5;
             page.apply();
         },
         Wire{W(0x41, 0x28, 2), W(0x41, 0x2A, 2), S(0x41, 0x2D, 0x55B2), S(0x41, 0x4B, 51)} +
             status_refresh()});
    t.push_back(
        {"OperationApplyCh6Voltage",
         [](Bench& b) {
             OperationActions page(b.link, b.ui, b.clock);
             page.values.target = 5;
             // CH6 is segment 0x45; voltage mode writes only 26, and the auto-off register gets 0.
             page.values.mode = OperationMode::ConstantVoltage;
             page.apply();
         },
         Wire{W(0x45, 0x26, 2), S(0x45, 0x2D, 0x55A1), S(0x45, 0x4B, 0)} + status_refresh()});
    t.push_back({"OperationApplyAllTemperature",
                 [](Bench& b) {
                     OperationActions page(b.link, b.ui, b.clock);
                     // All channels go through the 0F registers; the mask written to 0F:60 is 3F,
                     // one bit for each of the six channels.
                     page.values.target = OperationValues::kTargetAll;
                     page.values.mode = OperationMode::ConstantTemperature;
                     page.apply();
                 },
                 Wire{W(0x0F, 0x58, 2), W(0x0F, 0x5A, 2), S(0x0F, 0x61, 0), S(0x0F, 0x5D, 0x55B2),
                      S(0x0F, 0x60, 0x3F)} +
                     status_refresh()});
    t.push_back(
        {"OperationOffGroup",
         [](Bench& b) {
             OperationActions page(b.link, b.ui, b.clock);
             // Off for the group writes 0F:56, the mode word at 0F:5D and 0 to 0F:60.
             page.values.target = OperationValues::kTargetGroup;
             page.off();
         },
         Wire{W(0x0F, 0x56, 2), S(0x0F, 0x5D, 0x55A1), S(0x0F, 0x60, 0)} + status_refresh()});
    // Each channel segment, 40 to 45, is stored.
    t.push_back({"OperationSaveDefault",
                 [](Bench& b) { OperationActions(b.link, b.ui, b.clock).save_default(); },
                 store_segment(0x40) + store_segment(0x41) + store_segment(0x42) +
                     store_segment(0x43) + store_segment(0x44) + store_segment(0x45)});
    // Loading uses AA: each channel segment is loaded, then the status and auto-off times are
    // read.
    t.push_back(
        {"OperationLoadDefault",
         [](Bench& b) { OperationActions(b.link, b.ui, b.clock).load_default(); },
         Wire{unlock("segment"), S(0x0F, 0x2B, 0xAA40), unlock("segment"), S(0x0F, 0x2B, 0xAA41),
              unlock("segment"), S(0x0F, 0x2B, 0xAA42), unlock("segment"), S(0x0F, 0x2B, 0xAA43),
              unlock("segment"), S(0x0F, 0x2B, 0xAA44), unlock("segment"), S(0x0F, 0x2B, 0xAA45)} +
             status_refresh() + auto_off_times()});
    t.push_back({"OperationStopProfiles2And10",
                 [](Bench& b) {
                     OperationActions page(b.link, b.ui, b.clock);
                     page.values.profile_boxes = {};
                     // Boxes 1 and 9 give FF01 and FF09: the command byte high, the box index low.
                     page.values.profile_boxes[1] = page.values.profile_boxes[9] = true;
                     page.profile_command(0xFF);
                 },
                 {S(0x0F, 0x30, 0xFF01), S(0x0F, 0x30, 0xFF09)}});
    t.push_back({"OperationCheckCurrentStatus",
                 [](Bench& b) { OperationActions(b.link, b.ui, b.clock).load(); },
                 status_refresh() + auto_off_times() +
                     Wire{R(0x30, 0x18, 1), R(0x30, 0x04, 1), R(0x0F, 0x2E, 1)} + profile_names()});
    t.push_back({"OperationProfileStatus",
                 [](Bench& b) {
                     b.controller.set_reg(0x00, 0x0C, 28);
                     OperationActions(b.link, b.ui, b.clock).read_profile_status();
                 },
                 {R(0x00, 0x0C, 1), R(0x10, 0x00, 14), R(0x11, 0x00, 14), R(0x00, 0x42, 8)},
                 "00:0C is the size of one record (28): the page reads all eight records "
                 "(x112), the printed rule (value / 2) AND 7F reads one (x14)"});
    t.push_back({"OperationStartPush",
                 [](Bench& b) {
                     // Push items 0 and 8 give 0F:2E = 0x0101, one bit each. 30:04 is preset and
                     // read, and the log folder is a fresh directory under the temporary folder.
                     b.controller.set_reg(0x30, 0x04, 100);
                     OperationActions page(b.link, b.ui, b.clock);
                     page.values.push_items[0] = true;
                     page.values.push_items[8] = true;
                     page.values.log_interval = 0.5;
                     TempFile folder("push");
                     std::filesystem::create_directories(folder.path());
                     page.values.log_folder = folder.path() + "/";
                     page.start_push();
                 },
                 {S(0x0F, 0x2E, 0), S(0x0F, 0x2E, 0), R(0x30, 0x04, 1), S(0x30, 0x18, 5),
                  S(0x0F, 0x2E, 0x0101)}});

    // The link's EEPROM primitives on their own.
    t.push_back({"BlockLoad5",
                 [](Bench& b) {
                     std::uint8_t buffer[256];
                     // Block 5 gives command AB05 and the two window reads; the call must return
                     // nonzero.
                     EXPECT_NE(b.link.transfer_eeprom_block(buffer, BlockCommand::Load, 5), 0);
                 },
                 load_block(5)});
    t.push_back({"BlockSave127",
                 [](Bench& b) {
                     std::uint8_t buffer[256] = {};
                     // Block 127 gives command BA7F.
                     EXPECT_NE(b.link.transfer_eeprom_block(buffer, BlockCommand::Save, 127), 0);
                 },
                 save_block(127)});
    t.push_back({"SegmentCommands",
                 [](Bench& b) {
                     // Save, load and erase give BB46, AA30 and CC4F: the mode in the high byte,
                     // the segment in the low.
                     EXPECT_NE(b.link.AccessEEPROM(SegmentMode::Save, 0x46), 0);
                     EXPECT_NE(b.link.AccessEEPROM(SegmentMode::Load, 0x30), 0);
                     EXPECT_NE(b.link.AccessEEPROM(SegmentMode::Erase, 0x4F), 0);
                 },
                 {unlock("segment"), S(0x0F, 0x2B, 0xBB46), unlock("segment"),
                  S(0x0F, 0x2B, 0xAA30), unlock("segment"), S(0x0F, 0x2B, 0xCC4F)}});

    // kqr_tool over the same operations.
    {
        // A backup starts with 0F:18 = 0 and loads blocks 0..47; as rows compare sets, the 48
        // unlock entries collapse into one.
        Wire backup{S(0x0F, 0x18, 0)};
        for (int block = 0; block < 48; ++block) backup = backup + load_block(block);
        t.push_back({"ToolBackup",
                     [](Bench& b) {
                         TempFile file("backup.KQR");
                         EXPECT_EQ(b.tool({"backup", file.path()}), 0) << b.errors.str();
                     },
                     backup});
    }
    {
        Wire restore;
        // Restore writes blocks 0 to 42 but not 17, even though the file carries all 48.
        for (int block = 0; block <= 42; ++block)
            if (block != 17) restore = restore + save_block(block);
        // Every written block is read back before the restart.
        for (int block = 0; block <= 42; ++block)
            if (block != 17) restore = restore + load_block(block);
        // The restart: the reset unlock word, 0F:51 = BBA0, then a read of 00:02.
        restore = restore + Wire{unlock("reset"), S(0x0F, 0x51, 0xBBA0), R(0x00, 0x02, 1)};
        t.push_back(
            {"ToolRestore",
             [](Bench& b) {
                 TempFile file("restore.KQR");
                 {
                     // The file holds the simulator's own 48 blocks of 256 bytes, followed by a
                     // 256-byte block starting "END".
                     std::ofstream out(file.path(), std::ios::binary);
                     for (int block = 0; block < 48; ++block)
                         out.write(reinterpret_cast<const char*>(b.controller.eeprom_block(block)),
                                   256);
                     const char end[256] = {'E', 'N', 'D', '\0'};
                     out.write(end, sizeof end);
                 }
                 // --yes answers the tool's questions, and --no-backup keeps backup reads off the
                 // wire.
                 EXPECT_EQ(b.tool({"--yes", "restore", file.path(), "--no-backup"}), 0)
                     << b.errors.str();
             },
             restore});
    }
    t.push_back(
        {"ToolAutotuneCh1Ch3Save",
         [](Bench& b) {
             // The tool starts tuning CH1 and CH3 (mask 05), reads the 42 status registers, stops
             // tuning and saves as the page does.
             EXPECT_EQ(b.tool({"autotune", "--channels", "1,3", "--save"}), 0) << b.errors.str();
         },
         Wire{S(0x0F, 0x20, 0x0000), S(0x0F, 0x20, 0xAA05), R(0x0A, 0x4A, 42),
              S(0x0F, 0x20, 0x0000), W(0x40, 0x42, 4), W(0x40, 0x08, 10)} +
             store_segment(0x40) + Wire{W(0x42, 0x42, 4), W(0x42, 0x08, 10)} + store_segment(0x42) +
             Wire{S(0x0F, 0x2A, 0x0000)}});
    return t;
}

using Requests = std::set<std::string>;

// Lists the entries of a that b lacks, one per line, or " none".
std::string only_in(const Requests& a, const Requests& b) {
    std::string out;
    for (const std::string& entry : a)
        if (!b.count(entry)) out += "\n  " + entry;
    return out.empty() ? " none" : out;
}

class RegisterGolden : public testing::TestWithParam<Row> {};

// sent and map are sets, so order, repeats and retries do not count.
TEST_P(RegisterGolden, SendsTheRegistersOfTheMap) {
    const Row& row = GetParam();
    Bench bench;
    row.run(bench);
    const Requests sent(bench.port.entries.begin(), bench.port.entries.end());
    const Requests map(row.wire.begin(), row.wire.end());
    const std::string difference = "\nsent, not in the map:" + only_in(sent, map) +
                                   "\nin the map, not sent:" + only_in(map, sent);
    // A row with an open question must still differ from the map. Once they agree, the assertion
    // fails so that the note is dropped; otherwise the row is skipped and the difference shown.
    if (row.open_question) {
        ASSERT_NE(sent, map) << "settled: the wire now follows the map; drop the note";
        GTEST_SKIP() << row.open_question << difference;
    }
    EXPECT_TRUE(sent == map) << difference;
    // Every frame must go to kNode; a row that sent nothing also fails here, since its set is
    // empty.
    EXPECT_EQ(bench.port.nodes, std::set<int>{kNode});
}

// Each row becomes one test, named by row.name.
INSTANTIATE_TEST_SUITE_P(Operations, RegisterGolden, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kqr
