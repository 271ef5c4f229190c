// Node management and calibration of the Advanced page against in-process
// controllers: scan, board information, bus id change, gain, calibrations,
// clock, the factory login.

#include <gtest/gtest.h>

#include "advanced_fixture.h"
#include "sim/controller.h"
#include "utility/pages/maintenance/advanced_page.h"

namespace kqr::test {
namespace {

// Members are built in declaration order, so sim exists before second, host and actions take
// references into it; moving sim below them would hand them a link that is not yet built.
struct AdvancedRig {
    SimController sim;
    // The node-5 controller that the constructor adds to sim's bus next to sim.controller, kept so
    // tests can fault it or read its node id.
    sim::Controller& second;
    RecordingHost host{sim.link};
    AdvancedActions actions{sim.link, sim.ui, sim.clock, host};

    // Nodes 1 and 5 on one bus.
    AdvancedRig() : second(sim.bus.add(config(5))) { sim.link.set_active_node(0); }

    // Only the last UUID byte is set to the node number, so the two controllers differ there
    // alone, as the expected entries ending 000001 and 000005 show.
    static sim::ControllerConfig config(std::uint8_t node) {
        sim::ControllerConfig c;
        c.node = node;
        c.uuid[5] = node;
        return c;
    }
};

// The rig starts with active node 0; the scan must list the broadcast entry first, then nodes 1
// and 5 in order, select position 1 and make node 1 the link's active node.
TEST(NodeScan, ListsBroadcastAndBothNodesAndAdoptsTheFirst) {
    AdvancedRig rig;
    std::vector<int> progress;
    rig.actions.on_scan_progress = [&](int percent) { progress.push_back(percent); };
    rig.actions.scan_bus();
    const AdvancedValues& v = rig.actions.values;
    ASSERT_EQ(v.nodes.size(), 3u);
    EXPECT_EQ(node_entry_text(0, v.nodes[0]), "  0  Node ID:  0   Broadcast");
    EXPECT_EQ(node_entry_text(1, v.nodes[1]), "  1  Node ID:  1   UUID:4B5152000001");
    EXPECT_EQ(node_entry_text(2, v.nodes[2]), "  2  Node ID:  5   UUID:4B5152000005");
    EXPECT_EQ(v.selected, 1);
    EXPECT_EQ(rig.sim.link.active_node(), 1);
    EXPECT_FALSE(rig.host.paused);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(progress[29], 100);  // full from the thirtieth probe on
    // The board information of the selected node.
    EXPECT_EQ(v.board.name, "KQR-6CH TEC Controller");
    EXPECT_EQ(v.application_version, "Application Ver: 0426");
    EXPECT_EQ(v.bootloader_version, "Bootloader  Ver: B105");
    EXPECT_EQ(v.uuid, "4B5152000001");
    EXPECT_EQ(v.bus_id, 1);
    EXPECT_EQ(v.board.hardware_id, 0x23);
    EXPECT_EQ(v.board.installed, (std::array<bool, 6>{true, true, true, true, true, true}));

    // A later scan keeps the selected position; choosing an entry shows its board.
    rig.actions.choose_entry(2);
    EXPECT_EQ(rig.actions.values.uuid, "4B5152000005");
    rig.actions.scan_bus();
    EXPECT_EQ(rig.actions.values.selected, 2);
    EXPECT_EQ(rig.sim.link.active_node(), 1);
}

// With both controllers silenced only the position-0 broadcast entry stays, a single no-response
// message is shown, and the host's polling pause is never switched.
TEST(NodeScan, NoAnswerLeavesOnlyBroadcast) {
    AdvancedRig rig;
    rig.sim.controller.faults().silence = true;
    rig.second.faults().silence = true;
    rig.actions.scan_bus();
    EXPECT_EQ(rig.actions.values.nodes.size(), 1u);
    EXPECT_EQ(rig.sim.ui.message_texts(),
              std::vector<std::string>{"Device no response, please check Port is open or not"});
    EXPECT_EQ(rig.host.pause_changes, 0);
}

// Position 1 is node 1, already active, so nothing loads; position 2 switches the link to node 5
// and reloads the pages once; with the port closed, the switch back to node 1 goes through the
// host's connect instead.
TEST(NodeScan, SetAsActiveNodeLoadsThePagesOrConnects) {
    AdvancedRig rig;
    rig.actions.scan_bus();
    rig.actions.set_active();  // already active: nothing
    EXPECT_EQ(rig.host.page_loads, 0);
    rig.actions.values.selected = 2;
    rig.actions.set_active();
    EXPECT_EQ(rig.sim.link.active_node(), 5);
    EXPECT_EQ(rig.host.page_loads, 1);
    rig.sim.link.port().close();
    rig.actions.values.selected = 1;
    rig.actions.set_active();
    EXPECT_EQ(rig.host.connects, 1);
    EXPECT_EQ(rig.sim.link.active_node(), 1);
}

// The scripted Yes lets the change go ahead; only the controller whose UUID matches the chosen
// entry takes id 9, and node 1 keeps its id.
TEST(BusIdChange, TheNodeWithTheUuidTakesTheNewId) {
    AdvancedRig rig;
    rig.actions.scan_bus();
    rig.actions.choose_entry(2);  // node 5
    rig.actions.values.bus_id = 9;
    rig.sim.ui.answers.push_back(true);
    rig.actions.change_bus_id();
    EXPECT_EQ(rig.second.node(), 9);
    EXPECT_EQ(rig.sim.controller.node(), 1);
    EXPECT_EQ(rig.sim.ui.questions.back().text, "Are you sure want change this device MODBUS ID? ");
    const auto writes = rig.sim.port.writes_to(reg::kNodeChange);
    ASSERT_EQ(writes.size(), 1u);
    // The six UUID bytes 4B 51 52 00 00 05 go two to a word with the earlier byte in the low half
    // (0x514B, 0x0052, 0x0500), followed by the new id.
    EXPECT_EQ(writes[0], (std::vector<std::uint16_t>{0x514B, 0x0052, 0x0500, 9}));
    const AdvancedValues& v = rig.actions.values;
    ASSERT_EQ(v.nodes.size(), 3u);
    // The list is updated in place: still three entries, with the selected one now showing node 9.
    EXPECT_EQ(v.nodes[v.selected].node, 9);
    EXPECT_EQ(rig.sim.link.active_node(), 1);  // node 5 was not the active one
}

// Ids 0 and 248 fall outside 1-247 and short UUIDs fail the six-byte check; both kinds of refusal
// show one message with no icon and ask nothing, while the accepted case reaches the question.
TEST(BusIdChange, RefusedIdsAndUuids) {
    struct Case {
        std::string uuid;
        int id;
        std::string message;  // empty: accepted and asked
    };
    const std::vector<Case> cases = {
        {"4B5152000005", 0, "MODBUS device ID must within 1-247"},
        {"4B5152000005", 248, "MODBUS device ID must within 1-247"},
        {"4B5152000", 9, "Must use matched 6 bytes UUID to change MODBUS_ID"},   // 5 bytes
        {"4B51520000", 9, "Must use matched 6 bytes UUID to change MODBUS_ID"},  // ten digits
        {"4B-51-52-00-00-0", 9, ""},  // eleven digits: the last one alone is the sixth byte
    };
    // A fresh rig for each case keeps message and question counts from carrying over between
    // cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid + " " + std::to_string(c.id));
        AdvancedRig rig;
        rig.actions.values.uuid = c.uuid;
        rig.actions.values.bus_id = c.id;
        rig.actions.change_bus_id();  // the question is answered No
        if (c.message.empty()) {
            EXPECT_TRUE(rig.sim.ui.messages.empty());
            EXPECT_EQ(rig.sim.ui.questions.size(), 1u);
        } else {
            ASSERT_EQ(rig.sim.ui.messages.size(), 1u);
            EXPECT_EQ(rig.sim.ui.messages[0].text, c.message);
            EXPECT_EQ(rig.sim.ui.messages[0].icon, MessageIcon::None);
            EXPECT_TRUE(rig.sim.ui.questions.empty());
        }
        // No case writes the node change: refused ones stop before asking, and the accepted one is
        // answered No.
        EXPECT_TRUE(rig.sim.port.writes_to(reg::kNodeChange).empty());
    }
}

// change_gain writes the gain to each ticked input and then makes one write to the apply register;
// with nothing ticked that apply write is the only request, and it carries 0 rather than the gain.
TEST(AdcCalibration, GainWritesTheTickedInputsThenApplies) {
    AdvancedRig rig;
    rig.sim.link.set_active_node(1);
    rig.actions.change_gain(2);  // nothing ticked
    EXPECT_EQ(rig.sim.port.requests.size(), 1u);
    EXPECT_EQ(rig.sim.port.writes_to(reg::kGainApply),
              (std::vector<std::vector<std::uint16_t>>{{0}}));
    rig.sim.port.requests.clear();
    rig.actions.values.inputs[0] = rig.actions.values.inputs[2] = true;
    rig.actions.change_gain(3);
    ASSERT_EQ(rig.sim.port.requests.size(), 3u);
    // Inputs 0 and 2 land at offsets 0x01 and 0x1D of the analog-input segment, each receiving the
    // gain 3.
    EXPECT_EQ(rig.sim.port.writes_to(reg::kSegAnalogInputs, 0x01)[0][0], 3);
    EXPECT_EQ(rig.sim.port.writes_to(reg::kSegAnalogInputs, 0x1D)[0][0], 3);
    EXPECT_EQ(rig.sim.port.requests.back().offset, reg::kGainApply.offset);
    // Checks that the simulator stored the value, not only that the write was logged.
    EXPECT_EQ(rig.sim.controller.reg(reg::kSegAnalogInputs, 0x1D), 3);
}

// Input index 1 is ticked and has a 10000-ohm resistor attached, matching actual_resistance, so
// the gain calibration runs against a known load.
TEST(AdcCalibration, GainAndOpenCalibrationCommandsAndTheStoredValues) {
    AdvancedRig rig;
    rig.sim.link.set_active_node(1);
    rig.sim.controller.attach_analog(1, {sim::AnalogAttachment::Kind::Resistor, 10000.0});
    rig.actions.values.inputs[1] = true;
    rig.actions.values.actual_resistance = 10000.0;
    rig.actions.calibrate_gain();
    // The reference resistance goes out as the two words of the float.
    EXPECT_EQ(rig.sim.port.writes_to(reg::kReferenceResistance)[0], float_words(10000.0f));
    EXPECT_EQ(rig.sim.port.writes_to(reg::kAnalogCalibration),
              (std::vector<std::vector<std::uint16_t>>{{0x0C01}}));
    EXPECT_EQ(rig.sim.port.writes_to(reg::kSegmentCommand).back()[0], 0xBB31);
    ASSERT_EQ(rig.sim.ui.messages.size(), 1u);
    EXPECT_EQ(rig.sim.ui.messages[0].caption, "Latest ADC Gain value");
    char expected[32];
    // The message must hold CH2's gain, read as the float at kAdcGains + 2 of the board segment,
    // printed with four decimals and a trailing comma, and must begin with CH1's entry.
    std::snprintf(expected, sizeof expected, "CH2_R:%.4f,",
                  rig.sim.controller.reg_f32(reg::kSegBoard, reg::board::kAdcGains + 2));
    EXPECT_NE(rig.sim.ui.messages[0].text.find(expected), std::string::npos);
    EXPECT_EQ(rig.sim.ui.messages[0].text.rfind("CH1_R:", 0), 0u);

    // Open-resistance calibration: Cancel still shows the stored resistances.
    rig.sim.ui.messages.clear();
    // With no scripted answer the CHECK question is declined: no second calibration write is made,
    // yet the stored resistances are still shown.
    rig.actions.calibrate_open();
    EXPECT_EQ(rig.sim.ui.questions.back().caption, "CHECK");
    EXPECT_EQ(rig.sim.port.writes_to(reg::kAnalogCalibration).size(), 1u);
    ASSERT_EQ(rig.sim.ui.messages.size(), 1u);
    EXPECT_EQ(rig.sim.ui.messages[0].caption, "Latest ADC Input resistance Value");
    // Opening input 1 and answering Yes lets the open-resistance calibration write go out.
    rig.sim.controller.attach_analog(1, {sim::AnalogAttachment::Kind::Open, 0.0});
    rig.sim.ui.answers.push_back(true);
    rig.actions.calibrate_open();
    EXPECT_EQ(rig.sim.port.writes_to(reg::kAnalogCalibration).back()[0], 0x0D01);
}

// Each input caption is "A1 " plus eight more characters; factory_revealed turns on only after the
// firmware path is set to the reveal code followed by other text and Read ADC is run again.
TEST(AdcCalibration, ReadAdcCaptionsAndTheRevealCode) {
    AdvancedRig rig;
    rig.sim.link.set_active_node(1);
    rig.actions.read_adc();
    EXPECT_EQ(rig.actions.values.input_captions[0].rfind("A1 ", 0), 0u);
    EXPECT_EQ(rig.actions.values.input_captions[0].size(), 3u + 8u);
    EXPECT_FALSE(rig.actions.values.factory_revealed);
    rig.actions.values.firmware_path = reveal_code() + "anything";
    rig.actions.read_adc();
    EXPECT_TRUE(rig.actions.values.factory_revealed);
}

// A different case, a trailing space, an empty string and a missing last character are all
// refused, each leaving the prompt to enter the password; only the exact text logs in.
TEST(FactoryLogin, PasswordMustMatchExactly) {
    AdvancedRig rig;
    EXPECT_EQ(factory_password(), "K20746");
    for (const char* wrong : {"k20746", "K20746 ", "", "K2074"}) {
        rig.actions.values.password = wrong;
        EXPECT_FALSE(rig.actions.factory_login()) << wrong;
    }
    EXPECT_EQ(rig.sim.ui.messages.back().text,
              "Login to do factory program, please input password");
    rig.actions.values.password = "K20746";
    EXPECT_TRUE(rig.actions.factory_login());
}

// The value counts tm_mday whole days plus the time of day: (31*86400 + 23*3600 + 59*60 + 59)*1000
// = 2764799000, above the signed 32-bit limit of 2147483647, hence unsigned.
TEST(ControllerClock, MillisecondsWithinTheMonthAsUnsigned) {
    std::tm t{};
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 59;
    EXPECT_EQ(controller_clock_value(t), 2764799000u);
    AdvancedRig rig;
    rig.sim.link.set_active_node(1);
    rig.actions.update_time(t);
    // The clock register gets the low 16 bits first, then the high 16 bits.
    EXPECT_EQ(rig.sim.port.writes_to(reg::kClock)[0],
              (std::vector<std::uint16_t>{2764799000u & 0xFFFF, 2764799000u >> 16}));
}

// reset_mcu restarts the controller once and has the host disconnect and then reconnect, once
// each.
TEST(ResetMcu, RestartsAndReconnects) {
    AdvancedRig rig;
    rig.sim.link.set_active_node(1);
    const int restarts = rig.sim.controller.restarts();
    rig.actions.reset_mcu();
    EXPECT_EQ(rig.sim.controller.restarts(), restarts + 1);
    EXPECT_EQ(rig.host.disconnects, 1);
    EXPECT_EQ(rig.host.connects, 1);
}

}  // namespace
}  // namespace kqr::test
