// A ZOK bus unplugged and plugged back: found again by its USB serial number,
// reopened once, and every node of the bus answers on the new connection.

#include <gtest/gtest.h>

#include "ZarnixLib/HXR.h"
#include "ZarnixLib/ZOK.h"
#include "bus_line.h"
#include "replug.h"

namespace kelm::test {
namespace {

TEST(Replug, BusComesBackUnderItsIdsOnTheNewPath) {
    SimModule sim("ZOK");
    auto zok = std::make_shared<ZOK>("/dev/sim-zok", sim.opener());
    zok->node_id = "05";
    zok->iom_id = "KXR-05";
    auto z_axis = std::make_shared<HXR>("/dev/sim-zok", sim.opener(), zok->ser_obj);
    z_axis->node_id = "01";
    z_axis->iom_id = "KXR-01";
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
    EXPECT_TRUE(
        watch.check({{"/dev/ttyUSB9", "USB VID:PID=B001:1182 SER=OTHER", "OTHER"}}).empty());

    sim.bus.set_port_present(true);
    const int opens = sim.opens;
    auto back = watch.check({{"/dev/sim-zok-2", "USB VID:PID=B001:1182 SER=ZOK1", "ZOK1"}});
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(sim.opens, opens + 1);  // one connection for the bus
    EXPECT_EQ(zok->ser_obj, z_axis->ser_obj);
    EXPECT_EQ(z_axis->port, "/dev/sim-zok-2");
    EXPECT_EQ(zok->iom_id, "KXR-05");
    auto version = zok->call_blocking("GetFWVersion", {});
    ASSERT_TRUE(version && version->status);
    EXPECT_EQ(version->access_id, "05");
    auto status = z_axis->call_blocking("GetStatus", {"MT0"});
    ASSERT_TRUE(status && status->status);
    EXPECT_EQ(status->access_id, "01");
    EXPECT_FALSE(watch.is_lost(zok));
}

}  // namespace
}  // namespace kelm::test
