// Modules unplugged and plugged back: a ZOK bus found again by its USB serial
// number, reopened once, every node answering on the new connection; requests
// to a module whose port is gone end E03 until it is back.

#include <gtest/gtest.h>

#include "ZarnixLib/DLQ.h"
#include "ZarnixLib/HXR.h"
#include "ZarnixLib/ZOK.h"
#include "bus_line.h"
#include "replug.h"

namespace kelm::test {
namespace {

TEST(Replug, BusComesBackUnderItsIdsOnTheNewPath) {
    SimModule sim("ZOK");
    auto zok = std::make_shared<ZOK>("/dev/sim-zok", sim.opener());
    zok->identity.node_id = "05";
    zok->identity.iom_id = "KXR-05";
    auto z_axis = std::make_shared<HXR>("/dev/sim-zok", sim.opener(), zok->connection());
    z_axis->identity.node_id = "01";
    z_axis->identity.iom_id = "KXR-01";
    for (auto* d :
         {static_cast<ZarnixSerialComm*>(zok.get()), static_cast<ZarnixSerialComm*>(z_axis.get())})
        d->exchange_limit = std::chrono::milliseconds(200);

    const PortInfo plugged{"/dev/sim-zok", "USB VID:PID=B001:1182 SER=ZOK1", "ZOK1"};
    ReplugWatch watch;
    watch.watch(zok, plugged);
    watch.watch(z_axis, plugged);
    watch.watch(std::make_shared<HXR>("/dev/other", sim.opener()), {"/dev/other", "USB", ""});

    sim.bus.set_port_present(false);
    auto lost = zok->call_blocking("GetFWVersion", {});
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->status);
    watch.port_lost(zok);
    EXPECT_TRUE(watch.is_lost(z_axis));  // the whole bus went with its port
    EXPECT_TRUE(zok->unplugged && z_axis->unplugged);
    EXPECT_TRUE(
        watch.check({{"/dev/ttyUSB9", "USB VID:PID=B001:1182 SER=OTHER", "OTHER"}}).empty());

    sim.bus.set_port_present(true);
    const int opens = sim.opens;
    auto back = watch.check({{"/dev/sim-zok-2", "USB VID:PID=B001:1182 SER=ZOK1", "ZOK1"}});
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(sim.opens, opens + 1);  // one connection for the bus
    EXPECT_EQ(zok->connection(), z_axis->connection());
    EXPECT_EQ(z_axis->identity.port, "/dev/sim-zok-2");
    EXPECT_EQ(zok->identity.iom_id, "KXR-05");
    auto version = zok->call_blocking("GetFWVersion", {});
    ASSERT_TRUE(version && version->status);
    EXPECT_EQ(version->access_id, "05");
    auto status = z_axis->call_blocking("GetStatus", {"MT0"});
    ASSERT_TRUE(status && status->status);
    EXPECT_EQ(status->access_id, "01");
    EXPECT_FALSE(watch.is_lost(zok));
    EXPECT_FALSE(zok->unplugged || z_axis->unplugged);
}

TEST(Replug, RequestsToAnUnpluggedModuleEndE03UntilItIsReopened) {
    SimModule sim("DLQ");
    auto pump = std::make_shared<DLQ>("/dev/sim-pump", sim.opener());
    pump->identity.iom_id = "KXR-01";
    pump->exchange_limit = std::chrono::milliseconds(200);
    ReplugWatch watch;
    watch.watch(pump, {"/dev/sim-pump", "USB VID:PID=0A71:0300 SER=P1", "P1"});
    EXPECT_EQ(request_reply(pump, "GetFWVersion"), "KXR-01:GetFWVersion(E00,1.2.3,0x0000)");

    sim.bus.set_port_present(false);
    // Before its loss is seen, a failed write is a failure like any other.
    EXPECT_EQ(request_reply(pump, "SetSyringe", "2"), "KXR-01:SetSyringe(E08,None,None)");
    watch.port_lost(pump);
    const int written = static_cast<int>(sim.written.size());
    EXPECT_EQ(request_reply(pump, "SetSyringe", "2"), "KXR-01:SetSyringe(E03)");
    EXPECT_EQ(request_reply(pump, "PreAspirate"), "KXR-01:PreAspirate(E03)");
    EXPECT_EQ(request_reply(pump, "NoSuchOperation"), "KXR-01:NoSuchOperation(E04)");
    EXPECT_EQ(static_cast<int>(sim.written.size()), written);  // nothing tried on the lost port

    sim.bus.set_port_present(true);
    ASSERT_EQ(watch.check({{"/dev/sim-pump", "USB VID:PID=0A71:0300 SER=P1", "P1"}}).size(), 1u);
    EXPECT_EQ(request_reply(pump, "SetSyringe", "2"), "KXR-01:SetSyringe(E00,None,0x0000)");
}

TEST(Replug, AModuleWithoutSerialNumberStaysUnplugged) {
    SimModule sim("DLQ");
    auto pump = std::make_shared<DLQ>("/dev/sim-pump", sim.opener());
    pump->identity.iom_id = "KXR-01";
    ReplugWatch watch;
    watch.watch(pump, {"/dev/sim-pump", "USB VID:PID=0A71:0300", ""});
    watch.port_lost(pump);
    EXPECT_TRUE(pump->unplugged);
    EXPECT_FALSE(watch.any_lost());  // nothing to look for
    EXPECT_TRUE(watch.check({{"/dev/sim-pump", "USB VID:PID=0A71:0300", ""}}).empty());
    EXPECT_EQ(request_reply(pump, "GetFWVersion"), "KXR-01:GetFWVersion(E03)");
}

// Reopening a port that is open keeps its working connection; a reopen that
// fails (the module restarted and its port is away) puts the module under the
// watch, which opens it again when its serial number is listed.
TEST(Replug, ReopenKeepsAnOpenPortAndAFailedOneIsWatchedUntilThePortIsBack) {
    SimModule sim("DLQ");
    auto pump = std::make_shared<DLQ>("/dev/sim-pump", sim.opener());
    pump->identity.iom_id = "KXR-01";
    ReplugWatch watch;
    const PortInfo listed{"/dev/sim-pump", "USB VID:PID=0A71:0300 SER=P1", "P1"};
    watch.watch(pump, listed);
    const auto working = pump->connection();
    const int opens = sim.opens;
    EXPECT_TRUE(pump->reopen());
    EXPECT_EQ(pump->connection(), working);
    EXPECT_EQ(sim.opens, opens);
    EXPECT_EQ(request_reply(pump, "SetSyringe", "2"), "KXR-01:SetSyringe(E00,None,0x0000)");

    pump->release_port();  // as Reset does before the module restarts
    sim.bus.set_port_present(false);
    EXPECT_FALSE(pump->reopen());
    EXPECT_TRUE(watch.is_lost(pump));
    EXPECT_EQ(request_reply(pump, "SetSyringe", "2"), "KXR-01:SetSyringe(E03)");

    sim.bus.set_port_present(true);
    ASSERT_EQ(watch.check({listed}).size(), 1u);
    EXPECT_EQ(request_reply(pump, "SetSyringe", "2"), "KXR-01:SetSyringe(E00,None,0x0000)");
}

}  // namespace
}  // namespace kelm::test
