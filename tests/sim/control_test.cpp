// The control channel: each command's effect in-process, its refusals, and
// the kqr_sim program driven over its control socket.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "control_socket.h"
#include "link/frame_codec.h"
#include "link/link.h"
#include "link/link_settings.h"
#include "link/text_helpers.h"
#include "sim/control_channel.h"
#include "sim_process.h"
#include "sim_rig.h"

namespace kqr::sim::test {
namespace {

// The first word ("ok") is skipped. Each later word of the form key=value becomes a map entry, and
// words without '=' are ignored. For example, "ok ambient=31.5 lid=40" gives ambient 31.5 and lid
// 40. strtod turns a value that is not a number into 0.
std::map<std::string, double> parse_snapshot(const std::string& answer) {
    std::map<std::string, double> values;
    std::istringstream in(answer);
    std::string word;
    in >> word;  // "ok"
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos)
            values[word.substr(0, eq)] = std::strtod(word.c_str() + eq + 1, nullptr);
    }
    return values;
}

TEST(SimControl, RefusesWhatItCannotDo) {
    Bus bus;
    // The bus holds only the controller configured by quiet_config(1), so "@9 ambient 20"
    // addresses a node that is not there.
    bus.add(SimRig::quiet_config(1));
    ControlChannel control(bus);
    const char* bad[] = {"",
                         "warp 9",
                         "ambient",
                         "ambient hot",
                         "ambient 30 -5",
                         "analog 9 open",
                         "analog 1 ref",
                         "analog 1 ref -3",
                         "digital 17 unplug",
                         "fan 4 stop",
                         "fan 1 5pin",
                         "fault teleport on",
                         "fault slow=x on",
                         "version 12345",
                         "program-fail 512",
                         "save-fail 128",
                         "save-fail 1.5",
                         "@9 ambient 20",
                         "supply-fault 1 maybe"};
    // rfind with start position 0 is a starts-with test: each refused line must answer with the
    // "error: " prefix rather than "ok".
    for (const char* line : bad) EXPECT_EQ(control.execute(line).rfind("error: ", 0), 0u) << line;
    EXPECT_EQ(control.execute("help").rfind("ok ambient lid analog", 0), 0u);
}

TEST(SimControl, CommandsReachTheController) {
    SimRig rig;
    ControlChannel control(rig.bus);
    Controller& ctl = *rig.ctl;

    // The snapshot after 50 s should show 32.5, the midpoint between 25 and 40, which fits
    // "ambient 40 100" ramping over 100 seconds. After 110 s in all, the ambient must sit at 40
    // exactly.
    EXPECT_EQ(control.execute("ambient 40 100"), "ok");
    rig.run_s(50.0);
    EXPECT_NEAR(parse_snapshot(control.execute("snapshot"))["ambient"], 32.5, 0.1);
    rig.run_s(60.0);
    EXPECT_NEAR(ctl.ambient(), 40.0, 1e-9);

    EXPECT_EQ(control.execute("lid 60"), "ok");
    rig.run_s(400.0);
    EXPECT_GT(ctl.lid(), 55.0);
    // Sensor index 6 is the seventh analog input, which the comment places on the lid, so it must
    // follow the lid within 0.5.
    EXPECT_NEAR(ctl.sensor_temperature(6), ctl.lid(), 0.5);  // A7 sits on the lid
    EXPECT_EQ(control.execute("lid auto"), "ok");

    // Inputs are named either with a letter ("A2", "D4") or as a bare number, and counted from 1.
    // sensor_temperature counts from 0, so A2 is index 1, analog 3 is index 2, and D4 is
    // kSensorCodeFirstDigital + 3.
    EXPECT_EQ(control.execute("analog A2 open"), "ok");
    EXPECT_EQ(control.execute("analog 3 short"), "ok");
    EXPECT_EQ(control.execute("digital D4 unplug"), "ok");
    rig.run_s(2.0);
    EXPECT_EQ(ctl.sensor_temperature(1), r::kTempOpen);
    EXPECT_EQ(ctl.sensor_temperature(2), r::kTempShorted);
    EXPECT_EQ(ctl.sensor_temperature(r::kSensorCodeFirstDigital + 3), r::kTempOpen);
    // "sensor" and "plug" undo the faults. After 2 s both readings must be below 100 again,
    // instead of the open marker.
    EXPECT_EQ(control.execute("analog 2 sensor"), "ok");
    EXPECT_EQ(control.execute("digital 4 plug"), "ok");
    rig.run_s(2.0);
    EXPECT_LT(ctl.sensor_temperature(1), 100.0);
    EXPECT_LT(ctl.sensor_temperature(r::kSensorCodeFirstDigital + 3), 100.0);

    EXPECT_EQ(control.execute("version 0320"), "ok");
    // The version argument is read as hex digits, so "0320" lands as register value 0x0320.
    EXPECT_EQ(rig.u16(r::kFirmwareVersion.segment, r::kFirmwareVersion.offset), 0x0320);

    // "fault slow=40" sets the controller's slow_ms to 40. With silence on, the read gets no
    // answer and returns 0. After both faults are turned off, the same read returns 1 again.
    EXPECT_EQ(control.execute("fault slow=40 on"), "ok");
    EXPECT_EQ(ctl.faults().slow_ms, 40.0);
    EXPECT_EQ(control.execute("fault silence on"), "ok");
    std::uint16_t v;
    EXPECT_EQ(rig.link.modbus_read(1, 0x00, 0x02, 1, &v), 0);
    EXPECT_EQ(control.execute("fault silence off"), "ok");
    EXPECT_EQ(control.execute("fault slow off"), "ok");
    EXPECT_EQ(rig.link.modbus_read(1, 0x00, 0x02, 1, &v), 1);

    EXPECT_EQ(control.execute("fan 2 stop"), "ok");
    EXPECT_EQ(control.execute("supply-fault CH2 on"), "ok");
    EXPECT_EQ(control.execute("gpio 3 high"), "ok");
    rig.run_s(5.0);
    // After the fan stop, the supply fault on CH2 and gpio 3 set high, the test expects fan 2
    // still, status bit 0x02 clear, and GPIO input bit 0x04 set. 0x04 is 1 << (3 - 1), matching
    // GPIO 3.
    const auto snap = parse_snapshot(control.execute("snapshot"));
    EXPECT_LT(snap.at("fan2.speed"), 0.01);
    // count() == 1 only checks that the key exists: the snapshot must list a sixth channel's plate
    // and an eighth input's coefficient.
    EXPECT_EQ(static_cast<int>(snap.count("ch6.plate")), 1);
    EXPECT_EQ(static_cast<int>(snap.count("a8.tco")), 1);
    EXPECT_EQ(rig.u16(r::kSystemStatus.segment, r::kSystemStatus.offset) & 0x02, 0);
    EXPECT_NE(rig.u16(r::kSegSystem, r::sys::kGpioInputs) & 0x04, 0);
}

TEST(SimControl, SnapshotGivesEachInputItsOwnDriftCoefficient) {
    SimRig rig;
    ControlChannel control(rig.bus);
    auto snap = parse_snapshot(control.execute("snapshot"));
    // Two inputs must not share a drift coefficient.
    EXPECT_NE(snap.at("a1.tco"), snap.at("a2.tco"));
    // The ADC chip warms with the enclosure: a 47 C phase against a 20 C phase.
    control.execute("ambient 20");
    // 900 simulated seconds at each ambient give the ADC time to settle. It must then rise by more
    // than 20 of the 27 degree difference, and the register must agree with the snapshot within
    // 0.5.
    rig.run_s(900.0);
    const double cold = parse_snapshot(control.execute("snapshot")).at("adc");
    control.execute("ambient 47");
    rig.run_s(900.0);
    const double warm = parse_snapshot(control.execute("snapshot")).at("adc");
    EXPECT_GT(warm - cold, 20.0);
    EXPECT_NEAR(rig.f32(r::kAdcTemperature.segment, r::kAdcTemperature.offset), warm, 0.5);
}

TEST(SimControl, BlockSavesAndFirmwarePagesFailOnDemand) {
    SimRig rig;
    ControlChannel control(rig.bus);
    std::uint8_t block[256];
    // block[i] = i, so byte 1 of a block equals 1 only if a save of this buffer went through.
    for (int i = 0; i < 256; ++i) block[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(control.execute("save-fail 20"), "ok");
    // With save-fail 20 the save of block 20 returns 0 and leaves byte 1 unchanged, while block 21
    // saves normally. "save-fail off" lets block 20 save again.
    EXPECT_EQ(rig.link.transfer_eeprom_block(block, BlockCommand::Save, 20), 0);
    EXPECT_NE(rig.ctl->eeprom_block(20)[1], 1);
    EXPECT_NE(rig.link.transfer_eeprom_block(block, BlockCommand::Save, 21), 0);
    EXPECT_EQ(rig.ctl->eeprom_block(21)[1], 1);
    EXPECT_EQ(control.execute("save-fail off"), "ok");
    EXPECT_NE(rig.link.transfer_eeprom_block(block, BlockCommand::Save, 20), 0);

    // A page-programming failure at page 3 reads 0 from 0F:74.
    EXPECT_EQ(control.execute("program-fail 3"), "ok");
    // With restart-ms 1500 the controller is still not listening after 1.0 s, and is in the
    // bootloader by 1.6 s.
    EXPECT_EQ(control.execute("restart-ms 1500"), "ok");
    const auto& words = unlock_words();
    ASSERT_TRUE(rig.put(r::kUnlock.segment, r::kUnlock.offset, words.firmware));
    rig.put(r::kFirmwareControl.segment, r::kFirmwareControl.offset, r::kFirmwareEnterBootloader);
    rig.run_s(1.0);
    EXPECT_FALSE(rig.ctl->listening());  // the restart takes the time it was given
    rig.run_s(0.6);
    ASSERT_EQ(rig.ctl->run_mode(), RunMode::Bootloader);
    // The unlock word is written again after the restart, before any page is programmed.
    ASSERT_TRUE(rig.put(r::kUnlock.segment, r::kUnlock.offset, words.firmware));
    for (int page : {2, 3}) {
        ASSERT_TRUE(rig.put(r::kFirmwarePageIndex.segment, r::kFirmwarePageIndex.offset,
                            static_cast<std::uint16_t>(page)));
        ASSERT_TRUE(rig.put(r::kFirmwareControl.segment, r::kFirmwareControl.offset,
                            r::kFirmwareProgramPage));
        // The control register reads 1 after page 2 is programmed and 0 after page 3, the page
        // named by program-fail.
        EXPECT_EQ(rig.u16(r::kFirmwareControl.segment, r::kFirmwareControl.offset),
                  page == 3 ? 0 : 1);
    }
}

// Sends a write of one register of the block window as raw wire text, bypassing the link.
void send_window_write(Bus& bus, std::uint8_t offset, std::uint16_t value) {
    // Six bytes are laid out: address 1, function 0x06, register 0x0E/offset, then the value's low
    // byte followed by its high byte. encode_frame_text rewrites them in the same buffer as wire
    // text and returns the text length, which the 32-byte buffer has room for.
    char text[32] = {1,
                     0x06,
                     0x0E,
                     static_cast<char>(offset),
                     static_cast<char>(value & 0xFF),
                     static_cast<char>(value >> 8)};
    const int n = encode_frame_text(text, 6);
    // Writing straight to the bus skips the link's resends and answer parsing, so the answers stay
    // on the bus for answers_ready to count.
    bus.host_write(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(n));
}

// Whole answer lines that the host can read now.
int answers_ready(Bus& bus) {
    // One read of up to 4096 bytes is counted by newlines. The read consumes those bytes, so each
    // call counts only the answers that arrived since the last call.
    std::uint8_t bytes[4096];
    const auto n = bus.host_read(bytes, sizeof bytes);
    return static_cast<int>(std::count(bytes, bytes + n, '\n'));
}

// The one-request faults hit exactly the request they name, counted from the
// moment they are switched on, and only once.
TEST(SimControl, OneRequestFaultsHitTheNamedRequestOnly) {
    SimRig rig;
    ControlChannel control(rig.bus);
    send_window_write(rig.bus, 0, 0x1111);  // before the switch: not counted
    // This write is answered before any fault is on, so it does not count towards the nth request.
    EXPECT_EQ(answers_ready(rig.bus), 1);

    ASSERT_EQ(control.execute("fault drop-nth=2 on"), "ok");
    for (std::uint8_t i = 1; i <= 4; ++i) send_window_write(rig.bus, i, 0x2000 + i);
    // With drop-nth=2, the second of four writes gets no answer and is not applied, so 3 answers
    // arrive and register 2 keeps its old value. The write after that is answered, so the fault
    // fires only once.
    EXPECT_EQ(answers_ready(rig.bus), 3);
    EXPECT_EQ(rig.ctl->reg(0x0E, 1), 0x2001);
    EXPECT_NE(rig.ctl->reg(0x0E, 2), 0x2002);  // not heard: no effect either
    EXPECT_EQ(rig.ctl->reg(0x0E, 3), 0x2003);
    send_window_write(rig.bus, 2, 0x2002);  // once only
    EXPECT_EQ(answers_ready(rig.bus), 1);

    // The third request is answered 40 ms late, and what follows waits behind it.
    ASSERT_EQ(control.execute("fault late-nth=3:40 on"), "ok");
    for (std::uint8_t i = 1; i <= 4; ++i) send_window_write(rig.bus, i, 0x3000 + i);
    // With late-nth=3:40, only the first two writes are answered at once. The fourth waits behind
    // the third, so nothing arrives by 39 ms and both answers arrive by 41 ms.
    EXPECT_EQ(answers_ready(rig.bus), 2);
    EXPECT_EQ(rig.ctl->reg(0x0E, 3), 0x3003);  // heard at once, answered late
    rig.bus.advance_ms(39);
    EXPECT_EQ(answers_ready(rig.bus), 0);
    rig.bus.advance_ms(2);
    EXPECT_EQ(answers_ready(rig.bus), 2);
    send_window_write(rig.bus, 1, 0x4000);
    EXPECT_EQ(answers_ready(rig.bus), 1);

    // Refused forms: a non-numeric delay, a negative count, and one field too many.
    for (const char* bad :
         {"fault late-nth=2:x on", "fault drop-nth=-1 on", "fault late-nth=1:2:3 on"})
        EXPECT_EQ(control.execute(bad).rfind("error:", 0), 0u) << bad;
}

// A push log with a set point, a fan change, an ambient ramp and a lid change holds
// what the model fits read, and its fields agree with the plant's true values.
TEST(SimControl, PushLogFollowsThePlantThroughChanges) {
    SimRig rig;
    ControlChannel control(rig.bus);
    // csv_field copies field k of a push line into a 64-byte buffer. atof turns a non-numeric
    // field into 0. The indices used below are written as 3 plus a column number.
    auto field = [](const std::string& line, int k) {
        char out[64];
        csv_field(line.c_str(), k, out);
        return std::atof(out);
    };
    // Sets up the push log: push interval 1, a 40 C set point in constant-temperature mode, fan
    // mode 3 (fan 1 at full speed, per the comment), then the push-control write.
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kPushInterval, 1));
    ASSERT_TRUE(rig.put_f32(r::kSegChannel, r::channel::kTemperatureSetPoint, 40.0f));
    ASSERT_TRUE(rig.put(r::kSegChannel, r::channel::kMode, r::mode::kConstantTemperature));
    ASSERT_TRUE(rig.put(r::kSegFan, r::fan::kMode, 3));  // fan 1 full while the sink is cool
    ASSERT_TRUE(rig.put(r::kPushControl.segment, r::kPushControl.offset, 0x0001));
    std::vector<std::string> lines;
    // Advances in 10 s steps and collects the pushed lines after each step. A count of seconds
    // that is not a multiple of 10 is rounded up.
    auto run = [&](int seconds) {
        for (int k = 0; k < seconds; k += 10) {
            rig.run_s(10.0);
            for (auto& l : rig.pushes()) lines.push_back(l);
        }
    };
    run(120);
    // The sink temperature while the fan runs is kept as the baseline for the check after the fan
    // is stopped.
    const double sink_with_fan = field(lines.back(), 3 + 9);
    EXPECT_EQ(control.execute("fan 1 stop"), "ok");
    EXPECT_EQ(control.execute("ambient 35 120"), "ok");
    EXPECT_EQ(control.execute("lid 50"), "ok");
    run(300);
    // More than 4000 lines over 420 simulated seconds means roughly ten or more pushes per second.
    ASSERT_GT(lines.size(), 4000u);

    const auto snap = parse_snapshot(control.execute("snapshot"));
    const std::string& last = lines.back();
    // Each logged column must match the plant's true value in the snapshot within its tolerance,
    // and the plate must be held at the 40 C set point within 0.1.
    EXPECT_NEAR(field(last, 3 + 8), snap.at("ch1.plate"), 0.25);  // its PT100 is not exact
    EXPECT_NEAR(field(last, 3 + 9), snap.at("ch1.sink"), 0.2);
    EXPECT_NEAR(field(last, 3 + 4), snap.at("ch1.object"), 0.3);
    EXPECT_NEAR(field(last, 3 + 5), snap.at("lid"), 0.5);
    EXPECT_NEAR(field(last, 3 + 13), snap.at("ambient"), 0.3);
    EXPECT_NEAR(field(last, 3 + 8), 40.0, 0.1);
    EXPECT_GT(field(last, 3 + 9), sink_with_fan + 1.0);  // the stopped fan warms the sink
    EXPECT_GT(field(last, 3 + 5), 45.0);
    // The TEC model's relation holds on the logged V, I, Tc, Th.
    const double v = field(last, 3 + 7), i = field(last, 3 + 11), tc = field(last, 3 + 8),
                 th = field(last, 3 + 9);
    const TecParams tec;
    // (tc + th + 546) / 600 is the mean of tc + 273 and th + 273, divided by 300. For example, tc
    // = th = 27 gives (27 + 27 + 546) / 600 = 1, so the resistance term is i * r0 there.
    EXPECT_NEAR(v, i * tec.r0 * (tc + th + 546.0) / 600.0 + tec.seebeck * (th - tc), 0.05);
}

// ---------------------------------------------------------------------------
// The program's control socket.

TEST(SimControl, ProgramTakesCommandsOnItsSocket) {
    // The process id in the path keeps parallel test runs from sharing a socket.
    const std::string sock = "/tmp/kqr_sim_ctl_" + std::to_string(::getpid());
    SimProcess sim({"--control", sock, "--quiet", "--no-noise"});
    // The program's serial side is a pseudo-terminal, so its path must begin with /dev/pts/.
    ASSERT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
    ControlSocket control(sock);
    ASSERT_TRUE(control.connected());
    EXPECT_EQ(control.ask("ambient 31.5"), "ok");
    // An unknown command's answer starts with "error: unknown command" followed by the word
    // itself.
    EXPECT_EQ(control.ask("bogus").rfind("error: unknown command bogus", 0), 0u);
    EXPECT_NEAR(parse_snapshot(control.ask("snapshot"))["ambient"], 31.5, 1e-6);

    // A real serial port on the pty, driven by the system clock, checks that control commands
    // reach what the link reads. "version 0321" shows up as 0x0321, and silence makes the read
    // return 0.
    PosixSerialPort port;
    SystemClock clock;
    Link l(port, clock);
    ASSERT_TRUE(port.open(sim.path()));
    std::uint16_t v = 0;
    EXPECT_EQ(control.ask("version 0321"), "ok");
    EXPECT_EQ(l.modbus_read(1, 0x00, 0x02, 1, &v), 1);
    EXPECT_EQ(v, 0x0321);
    EXPECT_EQ(control.ask("fault silence on"), "ok");
    EXPECT_EQ(l.modbus_read(1, 0x00, 0x02, 1, &v), 0);
    EXPECT_EQ(control.ask("fault silence off"), "ok");
    EXPECT_EQ(l.modbus_read(1, 0x00, 0x02, 1, &v), 1);
    EXPECT_EQ(sim.stop(), 0);
    // stop() must return 0, and once the program has ended the socket file must no longer exist.
    EXPECT_NE(::access(sock.c_str(), F_OK), 0);  // the socket file is removed
}

// On a terminal the program reads the same commands from its standard input and
// answers on standard error (standard output carries the pty path).
TEST(SimControl, ProgramTakesCommandsOnItsTerminal) {
    // A pseudo-terminal pair is needed so the program's standard input is a terminal. grantpt and
    // unlockpt must both succeed before the slave side can be opened.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    const std::string sock = "/tmp/kqr_sim_tty_" + std::to_string(::getpid());
    std::vector<std::string> args{KQR_SIM_BINARY, "--quiet", "--control", sock};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, KQR_SIM_BINARY, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(slave), ::close(out[1]), ::close(err[1]);

    // Two commands in one write, one valid and one unknown, should produce two answer lines.
    const std::string line = "ambient 30\nwarp\n";
    ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string answers;
    pollfd p{err[0], POLLIN, 0};
    // Reads standard error until two newlines have arrived, a 5 s poll times out, or the pipe
    // closes.
    while (std::count(answers.begin(), answers.end(), '\n') < 2 && ::poll(&p, 1, 5000) > 0) {
        char buf[256];
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        answers.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(master), ::close(out[0]), ::close(err[0]);
    // The answers must come in order: "ok" for the ambient command, then the unknown-command error
    // for "warp".
    EXPECT_EQ(answers.rfind("ok\nerror: unknown command warp", 0), 0u) << answers;
}

}  // namespace
}  // namespace kqr::sim::test
