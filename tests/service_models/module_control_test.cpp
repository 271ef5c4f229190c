// module_sim's control channel: faults switched while a module runs, in-process
// and over the program's socket, and the commands it refuses.

#include <gtest/gtest.h>

#include <unistd.h>

#include "bus_line.h"
#include "control_socket.h"
#include "sim/modules/module_control.h"
#include "sim_process.h"

namespace kelm::test {
namespace {

using kqr::sim::modules::ModuleControl;

struct ControlRig {
    SimModule sim{"HXR", {1}};
    // Declared after sim, so the module and its bus already exist when the control binds to them.
    ModuleControl control{sim.bus, *sim.module};

    // What the board sends within ms of bus time after a version query.
    std::string ask(double ms = 50.0) {
        const std::string line = "/01#GetFWVersion()\n";
        sim.bus.host_write(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
        return collect(ms);
    }
    // Bus time moves first, then every byte the host can read is drained in reads of up to 256
    // bytes, until a read returns 0.
    std::string collect(double ms) {
        sim.bus.advance_ms(ms);
        std::string out;
        std::uint8_t buffer[256];
        while (std::size_t n = sim.bus.host_read(buffer, sizeof buffer))
            out.append(reinterpret_cast<char*>(buffer), n);
        return out;
    }
};

TEST(ModuleControl, FaultsAreSwitchedWhileTheModuleRuns) {
    ControlRig rig;
    const std::string answer = "@01#GetFWVersion(0x0000,HA1.02)";
    // rfind at position 0 checks that the reply starts with the answer.
    ASSERT_EQ(rig.ask().rfind(answer, 0), 0u);

    EXPECT_EQ(rig.control.execute("fault silence on"), "ok");
    EXPECT_EQ(rig.ask(), "");
    EXPECT_EQ(rig.control.execute("fault silence off"), "ok");
    EXPECT_EQ(rig.ask().rfind(answer, 0), 0u);

    EXPECT_EQ(rig.control.execute("fault slow=200 on"), "ok");
    // With replies delayed by 200 ms, nothing is there at 150 ms; 100 ms more (250 in all) lets
    // the answer out.
    EXPECT_EQ(rig.ask(150), "");
    EXPECT_EQ(rig.collect(100).rfind(answer, 0), 0u);
    EXPECT_EQ(rig.control.execute("fault slow off"), "ok");
    // With the delay off, 1 ms of bus time is enough.
    EXPECT_EQ(rig.ask(1).rfind(answer, 0), 0u);

    EXPECT_EQ(rig.control.execute("fault garbage=1 on"), "ok");
    const std::string noisy = rig.ask();
    // Noise comes before the answer, so it is not at position 0; npos would also pass this check,
    // so the next line checks the answer is there at all.
    EXPECT_GT(noisy.find(answer), 0u);
    EXPECT_NE(noisy.find(answer), std::string::npos) << noisy;
    EXPECT_EQ(rig.control.execute("fault garbage off"), "ok");
    EXPECT_EQ(rig.ask().rfind(answer, 0), 0u);

    // The port vanishes at once and comes back after the value; off brings it back.
    EXPECT_EQ(rig.control.execute("fault disappear=300 on"), "ok");
    // The port is gone after 1 ms and back by 350 ms, past the 300 given.
    rig.collect(1);
    EXPECT_FALSE(rig.sim.bus.port_present());
    rig.collect(350);
    EXPECT_TRUE(rig.sim.bus.port_present());
    // Without a value the port stays away: still absent after 1000 ms, and only off brings it back
    // at once.
    EXPECT_EQ(rig.control.execute("fault disappear on"), "ok");
    rig.collect(1000);
    EXPECT_FALSE(rig.sim.bus.port_present());
    EXPECT_EQ(rig.control.execute("fault disappear off"), "ok");
    EXPECT_TRUE(rig.sim.bus.port_present());

    EXPECT_EQ(rig.control.execute("fault hang-at=3 on"), "ok");
    EXPECT_EQ(rig.sim.module->faults().hang_at_block, 3);
    EXPECT_EQ(rig.control.execute("fault hang-at off"), "ok");
    // -1 is the value hang-at takes when the fault is off.
    EXPECT_EQ(rig.sim.module->faults().hang_at_block, -1);
    EXPECT_EQ(rig.control.execute("reenumerate-ms 150"), "ok");
    EXPECT_EQ(rig.sim.module->reenumerate_ms, 150.0);
}

TEST(ModuleControl, MalformedCommandsAreRefusedWithoutEffect) {
    ControlRig rig;
    // Each line must be answered with a reply starting "error: ", whether it lacks a value, has a
    // bad or negative number, names an unknown fault or is an unknown command.
    for (const char* line :
         {"", "fault", "fault slow", "fault slow maybe", "fault bogus on", "fault slow=x on",
          "fault slow=-3 on", "fault hang-at on", "fault split on", "reenumerate-ms",
          "reenumerate-ms -5", "reenumerate-ms 5ms", "ambient 30"})
        EXPECT_EQ(rig.control.execute(line).rfind("error: ", 0), 0u) << line;
    EXPECT_EQ(rig.control.execute("help"), "ok fault reenumerate-ms");
    // The refused commands left the defaults: no delay, no hang block, 400 ms re-enumeration and
    // the port present.
    const auto& faults = rig.sim.module->faults();
    EXPECT_EQ(faults.slow_ms, 0.0);
    EXPECT_EQ(faults.hang_at_block, -1);
    EXPECT_EQ(rig.sim.module->reenumerate_ms, 400.0);
    EXPECT_TRUE(rig.sim.bus.port_present());
}

// The program: a pump on its pty, switched over the control socket.
TEST(ModuleControl, ProgramTakesFaultCommandsOnItsSocket) {
    // The process id keeps the socket path apart from other runs at the same time.
    const std::string sock = "/tmp/module_sim_ctl_" + std::to_string(::getpid());
    kqr::sim::test::SimProcess sim({"--model", "DLQ", "--control", sock, "--quiet"});
    ASSERT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
    kqr::sim::test::ControlSocket control(sock);
    ASSERT_TRUE(control.connected());

    kqr::sim::test::PosixSerialPort port;
    ASSERT_TRUE(port.open(sim.path()));
    auto ask = [&](int wait_ms) {
        return kqr::sim::test::exchange(port, "GetFWVersion()", wait_ms);
    };
    EXPECT_EQ(ask(1000), "GetFWVersion(0x0000,1.2.3)");
    EXPECT_EQ(control.ask("fault silence on"), "ok");
    EXPECT_EQ(ask(300), "");
    EXPECT_EQ(control.ask("fault silence off"), "ok");
    EXPECT_EQ(ask(1000), "GetFWVersion(0x0000,1.2.3)");
    EXPECT_EQ(control.ask("fault bogus on"), "error: unknown fault bogus");
    // The port vanishes and comes back as a new pty, whose path is printed.
    EXPECT_EQ(control.ask("fault disappear=200 on"), "ok");
    // After it disappears, the program prints the path of the new pty on its output.
    EXPECT_EQ(sim.read_line(3000).rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(sim.stop(), 0);
    // Stopping the program with status 0 also removes its socket file.
    EXPECT_NE(::access(sock.c_str(), F_OK), 0);  // the socket file is removed
}

}  // namespace
}  // namespace kelm::test
