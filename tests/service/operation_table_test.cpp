// What every driver's operation table gives clients, the same way for each
// model: lookup, the one-shot path, the argument count (checked before
// anything is sent, with the text the log shows) and unknown names.

#include <gtest/gtest.h>

#include "ZarnixLib/DLQ.h"
#include "ZarnixLib/HXR.h"
#include "ZarnixLib/JND.h"
#include "ZarnixLib/KQR.h"
#include "ZarnixLib/YOL.h"
#include "ZarnixLib/ZOK.h"
#include "fake_line.h"

namespace kelm {
namespace {

using test::FakeLine;

// All six drivers share one FakeLine, so its written record collects anything any of them sends.
struct Drivers {
    std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
    std::map<std::string, std::shared_ptr<ZarnixSerialComm>> by_model = {
        {"KQR", std::make_shared<KQR>("/dev/fake", nullptr, line)},
        {"DLQ", std::make_shared<DLQ>("/dev/fake", nullptr, line)},
        {"HXR", std::make_shared<HXR>("/dev/fake", nullptr, line)},
        {"YOL", std::make_shared<YOL>("/dev/fake", nullptr, line)},
        {"ZOK", std::make_shared<ZOK>("/dev/fake", nullptr, line)},
        {"JND", std::make_shared<JND>("/dev/fake", nullptr, line)},
    };
};

// Each driver must throw TypeError with the exact expected text when an operation gets the wrong
// number of arguments, and must do so before writing anything to the line.
TEST(OperationTable, WrongCountsAreTypeErrorsBeforeAnythingIsSent) {
    Drivers drivers;
    // A text gives either a single count or a range "n to m". Counts are checked in both
    // directions: too few and too many.
    const struct {
        const char* model;
        const char* op;
        Args args;
        const char* text;
    } cases[] = {
        {"KQR", "GetActualTemp", {}, "GetActualTemp() takes 1 arguments but 0 were given"},
        {"KQR",
         "ControlChannel",
         {"1", "1", "1"},
         "ControlChannel() takes 1 to 2 arguments but 3 were given"},
        {"KQR", "modbus_read", {"01"}, "modbus_read() takes 4 to 5 arguments but 1 were given"},
        {"DLQ", "SetMode", {}, "SetMode() takes 1 arguments but 0 were given"},
        {"DLQ", "PreAspirate", {"1"}, "PreAspirate() takes 0 arguments but 1 were given"},
        {"HXR", "Move", {"MT1"}, "Move() takes 6 arguments but 1 were given"},
        {"HXR", "Service", {}, "Service() takes 1 to 2 arguments but 0 were given"},
        {"YOL", "Change", {"3"}, "Change() takes 2 arguments but 1 were given"},
        {"ZOK", "LED", {"Red"}, "LED() takes 3 arguments but 1 were given"},
        {"ZOK", "GetStatus", {}, "GetStatus() takes 1 arguments but 0 were given"},
        {"JND", "Home", {"MT0"}, "Home() takes 3 arguments but 1 were given"},
    };
    // A driver that returns without throwing fails the case. An exception of another type escapes
    // the loop and fails the test.
    for (const auto& c : cases) {
        auto& driver = *drivers.by_model.at(c.model);
        try {
            driver.call_blocking(c.op, c.args);
            ADD_FAILURE() << c.model << " " << c.op << " accepted";
        } catch (const TypeError& error) {
            EXPECT_STREQ(error.what(), c.text) << c.model;
        }
        // Checked after every case, so an empty record shows that the count check comes before any
        // write.
        EXPECT_TRUE(drivers.line->written.empty()) << c.model << " " << c.op;
    }
}

// Checks per model whether an operation is offered and whether it is one-shot. A name missing from
// one model's table, such as Init on HXR, is neither.
TEST(OperationTable, LookupAndOneShotByModel) {
    Drivers drivers;
    const struct {
        const char* model;
        const char* op;
        bool offered;
        bool one_shot;
    } cases[] = {
        {"KQR", "GetActualTemp", true, true}, {"KQR", "Reset", true, false},
        {"DLQ", "Init", true, true},          {"DLQ", "PostAspirate", true, false},
        {"HXR", "Move", true, true},          {"HXR", "Init", false, false},
        {"YOL", "Init", true, true},          {"YOL", "GetRamping", true, true},
        {"ZOK", "ZMove", true, true},         {"ZOK", "Change", false, false},
        {"JND", "DeleteProject", true, true}, {"JND", "GetTargetTemp", false, false},
    };
    for (const auto& c : cases) {
        auto& driver = *drivers.by_model.at(c.model);
        EXPECT_EQ(driver.has_operation(c.op), c.offered) << c.model << " " << c.op;
        EXPECT_EQ(driver.is_one_shot(c.op), c.one_shot) << c.model << " " << c.op;
    }
    // An unknown name is not a count error (the request processor answers
    // E04 before calling).
    for (auto& [model, driver] : drivers.by_model) {
        // An unknown name must be refused with a runtime_error that is not a TypeError. Handlers
        // are tried in order, so TypeError is tested first whatever its base class.
        EXPECT_FALSE(driver->has_operation("Nope")) << model;
        try {
            driver->call_blocking("Nope", {});
            ADD_FAILURE() << model << " ran Nope";
        } catch (const TypeError&) {
            ADD_FAILURE() << model << ": a count error";
        } catch (const std::runtime_error&) {
        }
    }
    // Nothing from lookups, counts or unknown names reached the shared line.
    EXPECT_TRUE(drivers.line->written.empty());
}

}  // namespace
}  // namespace kelm
