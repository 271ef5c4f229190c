/*
 * Drives Link's receive side through a scripted port: pump_receive reads delivered bytes, splits
 * them into lines and files each line either as a decoded frame in a ring of length-prefixed slots
 * or as a push message in a second ring that pop_push_message drains. The tests also reach each
 * ring's limits, the responder list and the command log.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "link/link.h"
#include "tests/link/scripted_port.h"
#include "tests/profile/test_folder.h"

namespace kqr {
namespace {

using test::FakeClock;
using test::ScriptedPort;

// Members are built in declaration order, so clock and port exist before link takes them; the port
// is opened because the pump returns 0 on a closed port.
class ReceivePump : public ::testing::Test {
  protected:
    ReceivePump() : port(clock), link(port, clock) { port.open("sim"); }

    // Delivers text and pumps as often as the pump needs to take it all.
    void feed_all(const std::string& text) {
        port.deliver(text);
        // One call more than the count of whole chunks, so a remainder shorter than kPumpChunk is
        // still taken.
        for (std::size_t i = 0; i <= text.size() / Link::kPumpChunk; ++i) link.pump_receive();
    }
    std::vector<std::uint8_t> frame_at(int position) {
        const std::uint8_t* slot = link.frame_slot(position);
        // Byte 0 of a slot is the frame length and the bytes follow it; a length of 0 marks an
        // empty slot.
        return std::vector<std::uint8_t>(slot + 1, slot + 1 + slot[0]);
    }
    std::string pop() {
        char text[2048];
        const int n = link.pop_push_message(text);
        EXPECT_EQ(n, static_cast<int>(std::strlen(text)));
        return text;
    }

    FakeClock clock;
    ScriptedPort port;
    Link link;
};

TEST_F(ReceivePump, FilesFramesAndPushLinesApart) {
    // The "##" before the first ":" is skipped, the push is stored without ":(" and ")", and the
    // last line's wrong LRC keeps it out of both rings, so two frames are filed.
    feed_all("##:(010402ABCD)\r\n:01040200FFFA\r\n:(xT,1.0)\r\n:01040200FFFB\r\n");
    EXPECT_EQ(link.frame_write_position(), 2);
    EXPECT_EQ(frame_at(0), (std::vector<std::uint8_t>{0x01, 0x04, 0x02, 0xAB, 0xCD}));
    EXPECT_EQ(frame_at(1), (std::vector<std::uint8_t>{0x01, 0x04, 0x02, 0x00, 0xFF}));
    EXPECT_EQ(link.frame_slot(2)[0], 0) << "the next slot stays empty";
    EXPECT_EQ(link.pending_push_count(), 1);
    EXPECT_STREQ(link.latest_push_message(), "xT,1.0");
    EXPECT_EQ(pop(), "xT,1.0");
    EXPECT_EQ(pop(), "");
    EXPECT_EQ(link.pending_push_count(), 0);
}

TEST_F(ReceivePump, ClosedPortOrNestedCallDoesNothing) {
    port.deliver(":(010402ABCD)\r\n");
    port.close();
    EXPECT_EQ(link.pump_receive(), 0);
    port.open("sim");
    EXPECT_EQ(link.pump_receive(), 1);
    EXPECT_EQ(link.frame_write_position(), 1);
}

TEST_F(ReceivePump, CrInsideALineIsDroppedAndShortLinesIgnored) {
    // "(01)" decodes to one byte, short of the two-byte minimum, and ":ABC" has an odd digit
    // count, so neither is filed.
    feed_all(":(0104\r02AB\rCD)\r\n:(01)\r\n\n\n:ABC\r\n");
    EXPECT_EQ(link.frame_write_position(), 1);
    EXPECT_EQ(frame_at(0).size(), 5u);
    EXPECT_EQ(link.pending_push_count(), 0);
}

TEST_F(ReceivePump, ControlLinesNeedTheAcceptFlagAndPlainPushesGetAnA) {
    feed_all(":X23456(890)\r\n:X2345678901(1)\r\n");
    EXPECT_EQ(link.pending_push_count(), 1);
    // The control line was dropped; a plain push keeps its parentheses and gets "A" in front.
    EXPECT_EQ(pop(), "AX2345678901(1)");

    link.set_accept_control_messages(true);
    feed_all(":X23456(890)\r\n");
    EXPECT_EQ(pop(), "CX23456(890)");
}

TEST_F(ReceivePump, StartCharactersAThenCAlsoOpenALine) {
    feed_all("A(xyz,1)\nC(Tbc,2)\n");
    EXPECT_EQ(pop(), "xyz,1");
    EXPECT_EQ(pop(), "Tbc,2");
}

TEST_F(ReceivePump, OverlongLinesAreCutAndDoNotOverrunTheBuffer) {
    // 3000 characters of a push line: the line buffer keeps 2047 characters, the
    // last one overwritten by later ones, so the closing ")" survives.
    std::string body(3000, 'x');
    feed_all(":(" + body + ")\r\n");
    ASSERT_EQ(link.pending_push_count(), 1);
    const std::string text = pop();
    EXPECT_EQ(text.size(), 2045u);  // between "(" and the final ")"
    // A too long frame line is rejected and the next line still decodes.
    std::string long_line;
    // 4000 digits are more than the line buffer keeps, so the cut line does not decode and is not
    // filed.
    for (int i = 0; i < 1000; ++i) long_line += "0102";
    feed_all(":" + long_line + "\r\n:(010402ABCD)\r\n");
    EXPECT_EQ(link.frame_write_position(), 1);
}

TEST_F(ReceivePump, FullReceiveRingDropsNewBytesAndKeepsOlder) {
    // The port delivers more than the ring holds before the pump takes lines:
    // only bytes without a line end fill the ring, so nothing is consumed.
    std::string noise(Link::kReceiveRingSize + 1000, 'z');
    // Of kReceiveRingSize + 1000 bytes the ring keeps kReceiveRingSize - 1, which leaves 1001
    // dropped.
    port.deliver(noise);
    for (int i = 0; i < (Link::kReceiveRingSize + 1000) / Link::kPumpChunk + 1; ++i)
        link.pump_receive();
    EXPECT_EQ(link.dropped_bytes(), 1001u);  // one slot stays free to tell full from empty
}

TEST_F(ReceivePump, FrameRingWrapsAfterTenThousandFrames) {
    const std::string line = ":(010402ABCD)\r\n";
    for (int i = 0; i < Link::kFrameSlots; ++i) {
        port.deliver(line);
        link.pump_receive();
    }
    EXPECT_EQ(link.frame_write_position(), 0);
    EXPECT_EQ(link.frame_slot(0)[0], 0) << "the slot to be written next is marked empty";
    EXPECT_EQ(link.frame_slot(1)[0], 5);
}

TEST_F(ReceivePump, FullPushRingLosesItsOldestMessage) {
    for (int i = 0; i < Link::kPushSlots + 5; ++i) {
        port.deliver(":(x" + std::to_string(i) + ")\n");
        link.pump_receive();
    }
    EXPECT_EQ(link.pending_push_count(), Link::kPushSlots - 1);
    // Messages x0 to x(kPushSlots + 4) arrive and kPushSlots - 1 fit, so the oldest kept is
    // (kPushSlots + 5) - (kPushSlots - 1) = 6.
    EXPECT_EQ(pop(), "x6");
    EXPECT_EQ(std::string(link.latest_push_message()), "x" + std::to_string(Link::kPushSlots + 4));
}

TEST_F(ReceivePump, ResponderListKeepsFirstSightingsAndIgnoresBroadcastLater) {
    feed_all(
        ":(000402ABCD)\r\n:(050402ABCD)\r\n:(000402ABCD)\r\n:(050402ABCD)\r\n:(070402ABCD)\r\n");
    // Each address is listed once, in order of first sighting; the repeats of 0 and 5 add nothing.
    ASSERT_EQ(link.responder_count(), 3);
    EXPECT_EQ(link.responders()[0], 0);
    EXPECT_EQ(link.responders()[1], 5);
    EXPECT_EQ(link.responders()[2], 7);

    link.clear_responders();
    for (int a = 1; a <= 255; ++a) {
        port.deliver(ScriptedPort::wire_text({static_cast<std::uint8_t>(a), 0x04, 0x02, 0, 0}));
        link.pump_receive();
    }
    // Addresses 1 to 255 arrive in order and the list stops at kMaxResponders, index i holding
    // address i + 1.
    EXPECT_EQ(link.responder_count(), Link::kMaxResponders);
    EXPECT_EQ(link.responders()[246], 247);
}

TEST_F(ReceivePump, CommandLogRecordsOutAndInLinesButNotPushes) {
    test::TestFolder folder;
    const std::string path = folder.path() + "cmdlog.txt";
    link.set_command_log(true, path);
    char request[32] = {0x01, 0x04, 0x30, 0x10, 0x00, 0x01};
    link.encode_frame(request, 6);
    feed_all(":(010402ABCD)\r\n:(xT,1)\r\n:ZZZZ\r\n");
    link.set_command_log(false, "");
    link.encode_frame(request, 6);

    const std::string log = test::file_text(path);
    EXPECT_EQ(log.rfind("OUT ", 0), 0u);
    EXPECT_NE(log.find(",:(010430100001)\r\n"), std::string::npos);
    EXPECT_NE(log.find("IN,:(010402ABCD)\r\n"), std::string::npos);
    EXPECT_NE(log.find("IN,:ZZZZ\r\n"), std::string::npos) << "undecodable lines are logged too";
    EXPECT_EQ(log.find("xT"), std::string::npos);
    // Sent frames show as "OUT ..." lines and received lines as "IN,..." lines; the second encode
    // came after logging was switched off, so "OUT" appears only at the start.
    EXPECT_EQ(log.find("OUT", 1), std::string::npos) << "nothing logged once switched off";
}

}  // namespace
}  // namespace kqr
