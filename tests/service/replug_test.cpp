/*
 * Tests which listed port a ReplugWatch holds back from discovery for a KQR module watched on
 * /dev/ttyACM0. Each case builds a fresh watch, registers the module with that path and a serial,
 * marks it lost when asked, then queries holds for one listed port. A working module holds only
 * its own port. A lost module holds ports carrying its serial, or only its old path if it had no
 * serial.
 */
#include <gtest/gtest.h>

#include "ZarnixLib/KQR.h"
#include "replug.h"

namespace kelm {
namespace {

struct HoldsCase {
    const char* name;
    bool lost;
    const char* module_serial;  // of the port the module was found on, /dev/ttyACM0
    PortInfo listed;
    bool held;
};

// Which listed ports discovery must leave to the module found on /dev/ttyACM0.
TEST(ReplugWatch, HoldsThePortsItsModulesWorkOnOrMayComeBackOn) {
    const HoldsCase cases[] = {
        {"working, its port", false, "A", {"/dev/ttyACM0", "", "A"}, true},
        {"working, another port", false, "A", {"/dev/ttyACM1", "", "B"}, false},
        {"working, its serial elsewhere", false, "A", {"/dev/ttyACM1", "", "A"}, false},
        {"lost, back elsewhere", true, "A", {"/dev/ttyACM1", "", "A"}, true},
        {"lost, back at its path", true, "A", {"/dev/ttyACM0", "", "A"}, true},
        {"lost, another device at its path", true, "A", {"/dev/ttyACM0", "", "B"}, false},
        {"lost, a port without serial at its path", true, "A", {"/dev/ttyACM0", "", ""}, false},
        {"lost without serial, its path", true, "", {"/dev/ttyACM0", "", "B"}, true},
        {"lost without serial, another port", true, "", {"/dev/ttyACM1", "", ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplugWatch watch;
        auto module = std::make_shared<KQR>(std::string("/dev/ttyACM0"), SerialOpener{});
        watch.watch(module, {"/dev/ttyACM0", "", c.module_serial});
        // Losing the port must be reflected by is_lost before holds is asked.
        if (c.lost) watch.port_lost(module);
        EXPECT_EQ(watch.is_lost(module), c.lost);
        EXPECT_EQ(watch.holds(c.listed), c.held);
    }
}

}  // namespace
}  // namespace kelm
