// The firmware update state machine against the in-process controller: the
// whole run with both restarts, its refusals, Stop, a programming failure, and
// the image the controller ends up with.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "advanced_fixture.h"
#include "sim/controller.h"
#include "utility/operations/maintenance/firmware_update.h"

namespace kqr::test {
namespace {

// Bundles the simulated controller, a host that records connects, pauses and refreshes, the
// FirmwareUpdate under test and a temporary folder. Members are built in declaration order, so sim
// must come first because host and update take references to its link and ui.
struct UpdateRig {
    SimController sim;
    RecordingHost host{sim.link};
    FirmwareUpdate update{sim.link, sim.ui, host};
    TempFolder folder{"firmware"};

    // Every rig updates node 1 from new.ECB in its own folder. The constructor creates no file, so
    // each test writes one there before start().
    explicit UpdateRig(sim::ControllerConfig config = {}) : sim(config) {
        update.values.selected_node = 1;
        update.values.path = folder.file("new.ECB");
    }

    // Runs the 80 ms ticks until the run ends; each(counter) before every tick.
    int run(const std::function<void(int)>& each = {}) {
        // The tick count is returned so a test can tell a refusal (one step) from a run that went
        // further.
        int ticks = 0;
        // The 2000-tick cap ends a run that never finishes instead of hanging the test.
        while (update.running() && ticks < 2000) {
            // The hook sees counter() before the step, so a fault set at counter N already affects
            // that tick's requests.
            if (each) each(update.counter());
            update.step();
            ++ticks;
            // Advances the simulated clock by one tick between steps, so waits inside the state
            // machine see time pass as they would between real ticks.
            sim.clock.sleep_ms(kFirmwareTickMs);
        }
        return ticks;
    }
    // Lists the first word of each write to the page index register, in the order sent. A page
    // that was sent again shows up twice.
    std::vector<std::uint16_t> page_indices() const {
        std::vector<std::uint16_t> out;
        for (const auto& w : sim.port.writes_to(reg::kFirmwarePageIndex)) out.push_back(w[0]);
        return out;
    }
    // Counts control-register writes whose first word equals word. For example, entering the
    // bootloader is sent exactly once in a normal run.
    int control_writes(std::uint16_t word) const {
        const auto writes = sim.port.writes_to(reg::kFirmwareControl);
        return static_cast<int>(std::count_if(writes.begin(), writes.end(),
                                              [word](const auto& w) { return w[0] == word; }));
    }
};

TEST(FirmwareUpdate, FullRunProgramsEveryPageRestartsTwiceAndRunsTheNewVersion) {
    UpdateRig rig;
    const auto body = firmware_body(100000, 0x0502);
    write_bytes(rig.update.values.path, firmware_file(body));
    rig.update.start();
    std::vector<int> bars;
    rig.run([&](int counter) {
        // Programming starts at counter 51 with two pages per tick, so counter 179 has (179-51)*2
        // = 256 pages done and gives 10 + 90*256/512 = 55. Counter 306 has 510 pages done and
        // gives 10 + 45900/512 = 99 in integer division. Counter 51 is still at the bootloader's
        // 10.
        if (counter == 51 || counter == 179 || counter == 306)
            bars.push_back(rig.update.values.bar);
    });

    EXPECT_EQ(rig.update.outcome(), UpdateOutcome::Completed);
    EXPECT_EQ(rig.sim.ui.message_texts(), std::vector<std::string>{"Firmware Update completed!"});
    EXPECT_EQ(rig.sim.controller.firmware_version(), 0x0502);
    EXPECT_EQ(rig.sim.controller.run_mode(), sim::RunMode::Application);
    // The image is the body, then 0xFF up to 128 KiB.
    std::vector<std::uint8_t> expected(body);
    // resize fills the tail with 0xFF. 512 pages of 256 bytes make the 128 KiB image.
    expected.resize(kFirmwareImageBytes, 0xFF);
    EXPECT_EQ(rig.sim.controller.firmware_image(), expected);
    // 512 pages in order, each once.
    const auto pages = rig.page_indices();
    ASSERT_EQ(pages.size(), 512u);
    // ASSERT stops at the first page that is out of order, instead of reporting every later page
    // as well.
    for (int k = 0; k < 512; ++k) ASSERT_EQ(pages[k], k);
    EXPECT_EQ(rig.control_writes(reg::kFirmwareEnterBootloader), 1);
    EXPECT_EQ(rig.control_writes(reg::kFirmwareStartApplication), 1);
    // There is one disconnect and one reconnect for each of the two restarts: into the bootloader
    // and back into the application.
    EXPECT_EQ(rig.host.disconnects, 2);
    EXPECT_EQ(rig.host.connects, 2);
    EXPECT_FALSE(rig.host.paused);
    EXPECT_EQ(rig.host.board_refreshes, 2);  // in the bootloader, and at the end
    // Bar: 10 % in the bootloader, 10 + 90 * offset / 128 KiB while programming, 0 at the end.
    EXPECT_EQ(bars, (std::vector<int>{10, 10 + 90 * 256 / 512, 10 + 90 * 510 / 512}));
    // The bar goes back to 0 once the run is over.
    EXPECT_EQ(rig.update.values.bar, 0);
    EXPECT_FALSE(rig.update.running());
}

TEST(FirmwareUpdate, ControllerAlreadyInItsBootloaderSkipsTheFirstRestart) {
    UpdateRig rig;
    write_bytes(rig.update.values.path, firmware_file(firmware_body(1000, 0x0433)));
    // A first run stopped during programming leaves the controller in its bootloader.
    rig.update.start();
    rig.run([&](int counter) {
        // Stop comes before the step of counter 60, so only ticks 51..59 programmed: 9 ticks of
        // two pages give the 18 pages checked below.
        if (counter == 60) rig.update.stop();
    });
    EXPECT_EQ(rig.update.outcome(), UpdateOutcome::Stopped);
    EXPECT_EQ(rig.update.values.bar, 0);
    EXPECT_FALSE(rig.host.paused);
    EXPECT_EQ(rig.sim.controller.run_mode(), sim::RunMode::Bootloader);
    // Stop shows no message box, unlike a failure.
    EXPECT_TRUE(rig.sim.ui.messages.empty());
    const std::size_t first_run_pages = rig.page_indices().size();
    EXPECT_EQ(first_run_pages, 18u);

    rig.update.start();
    rig.run();
    EXPECT_EQ(rig.update.outcome(), UpdateOutcome::Completed);
    EXPECT_EQ(rig.control_writes(reg::kFirmwareEnterBootloader), 1);  // only the first run's
    const auto pages = rig.page_indices();
    ASSERT_EQ(pages.size(), first_run_pages + 512);
    EXPECT_EQ(pages[first_run_pages], 0);  // written again from page 0
    // The second run alone has completed the image, and its version is the one now reported.
    EXPECT_EQ(rig.sim.controller.firmware_version(), 0x0433);
}

TEST(FirmwareUpdate, RefusedBeforeAnythingIsSent) {
    // Each case sets the link's active node, the selected node, the file contents and the expected
    // error text.
    struct Case {
        const char* name;
        std::uint8_t active;
        std::uint8_t selected;
        std::vector<std::uint8_t> file;  // empty: no file at all
        std::string message;             // "%s" is the path
    };
    const std::vector<std::uint8_t> good = firmware_file(firmware_body(1000, 0x0500));
    std::vector<std::uint8_t> not_tab = good;
    // Changes only the second byte of an otherwise good file.
    not_tab[1] = ' ';
    // The first 32 bytes of a good file, with nothing after them.
    const std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 32);
    const std::vector<std::uint8_t> short_header(good.begin(), good.begin() + 20);
    const std::vector<Case> cases = {
        {"broadcast", 0, 0, good, "Firmware update can't use broadcast Node ID 0"},
        {"other node", 1, 5, good, "Selected Node is different with active Node."},
        {"missing", 1, 1, {}, "File %s can't open !"},
        {"not 8 TAB", 1, 1, not_tab, "%s is not a valid KQR firmware!"},
        {"header only", 1, 1, header_only, "%s is not a valid KQR firmware!"},
        {"short header", 1, 1, short_header, "%s is not a valid KQR firmware!"},
        {"empty", 1, 1, std::vector<std::uint8_t>{'8'}, "%s is not a valid KQR firmware!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRig rig;
        rig.sim.link.set_active_node(c.active);
        rig.update.values.selected_node = c.selected;
        // An empty file vector means the "missing" case writes no file at all.
        if (!c.file.empty()) write_bytes(rig.update.values.path, c.file);
        rig.update.start();
        // Each refusal ends the run in its first step.
        EXPECT_EQ(rig.run(), 1);
        std::string expected = c.message;
        // Puts the rig's real path in place of %s, since the path differs for every rig.
        if (const auto at = expected.find("%s"); at != std::string::npos)
            expected.replace(at, 2, rig.update.values.path);
        ASSERT_EQ(rig.sim.ui.messages.size(), 1u);
        EXPECT_EQ(rig.sim.ui.messages[0].text, expected);
        EXPECT_EQ(rig.sim.ui.messages[0].caption, "Error");
        // No request reached the port, which shows the checks happen before anything is sent.
        EXPECT_TRUE(rig.sim.port.requests.empty());
        EXPECT_EQ(rig.update.outcome(), UpdateOutcome::Stopped);
        EXPECT_EQ(rig.update.values.bar, 0);
    }
}

TEST(FirmwareUpdate, OldFirmwareVersionsAreSentElsewhere) {
    struct Case {
        std::uint16_t version;
        bool ok;  // the answer to the STM programmer question
        std::string message;
        bool system_bootloader;
    };
    const std::vector<Case> cases = {
        {0x0321, false, "Please use Gen1 user boot loader update utility", false},
        {0x0300, false, "", false},
        {0x0300, true,
         "Please use STM programmer load bootloader to 0x08000000, and set single bank mode", true},
    };
    for (const Case& c : cases) {
        // version*10 + ok keeps the two 0x0300 cases apart in the trace.
        SCOPED_TRACE(c.version * 10 + c.ok);
        sim::ControllerConfig config;
        config.firmware_version = c.version;
        UpdateRig rig(config);
        write_bytes(rig.update.values.path, firmware_file(firmware_body(1000, 0x0500)));
        // One answer is queued in every case. The question text is only checked for versions below
        // 0x0321.
        rig.sim.ui.answers.push_back(c.ok);
        rig.update.start();
        rig.run();
        // For 0x0321 the Gen1 message comes without the question. For 0x0300 the question is
        // asked, and only OK leads to the system bootloader write and the "info" message.
        if (c.version < 0x0321) {
            ASSERT_EQ(rig.sim.ui.questions.size(), 1u);
            EXPECT_EQ(rig.sim.ui.questions[0].text,
                      "The KQR firmware version is V0300, Only support UFD bootloader. If you want "
                      "use STM programmer load KQR bootloader now, please click OK.");
        }
        EXPECT_EQ(rig.sim.ui.message_texts(), c.message.empty()
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{c.message});
        // None of these versions gets the firmware control command.
        EXPECT_TRUE(rig.sim.port.writes_to(reg::kFirmwareControl).empty());
        EXPECT_EQ(rig.sim.port.writes_to(reg::kSystemBootloader).size(),
                  c.system_bootloader ? 1u : 0u);
        // The one disconnect comes with the system bootloader write.
        EXPECT_EQ(rig.host.disconnects, c.system_bootloader ? 1 : 0);
        EXPECT_EQ(rig.sim.ui.messages.empty() ? std::string() : rig.sim.ui.messages[0].caption,
                  c.message.empty() ? "" : "info");
        EXPECT_FALSE(rig.host.paused);
        // Sampling is stopped exactly once, whichever way the case ends.
        EXPECT_EQ(rig.host.sampling_stops, 1);
    }
}

TEST(FirmwareUpdate, SilentControllerIsReportedAtTheCheck) {
    UpdateRig rig;
    write_bytes(rig.update.values.path, firmware_file(firmware_body(1000, 0x0500)));
    rig.sim.controller.faults().silence = true;
    rig.update.start();
    // The run ends after two steps, one more than the refusals made before anything is sent.
    EXPECT_EQ(rig.run(), 2);
    EXPECT_EQ(
        rig.sim.ui.message_texts(),
        std::vector<std::string>{
            "KQR can't be connected now, Please connect it and make sure Node ID is correct"});
    EXPECT_FALSE(rig.host.paused);
}

TEST(FirmwareUpdate, RefusedPageStopsWithTheOffsetOfThatPage) {
    UpdateRig rig;
    write_bytes(rig.update.values.path, firmware_file(firmware_body(1000, 0x0500)));
    rig.update.start();
    // From counter 60 on, every request gets an exception answer: the first page
    // of that tick is page (60 - 51) * 2.
    rig.run([&](int counter) {
        if (counter == 60) rig.sim.controller.faults().exception = 1.0;
    });
    // The failing tick starts at page 18, and 18 * 256 = 4608 bytes.
    EXPECT_EQ(rig.sim.ui.message_texts(), std::vector<std::string>{"Write Error at offset 4608"});
    EXPECT_EQ(rig.sim.ui.messages[0].caption, "Error");
    EXPECT_EQ(rig.update.outcome(), UpdateOutcome::Stopped);
    EXPECT_EQ(rig.update.values.bar, 0);
    EXPECT_FALSE(rig.host.paused);
    // After a failed page the controller stays in its bootloader.
    EXPECT_EQ(rig.sim.controller.run_mode(), sim::RunMode::Bootloader);
}

TEST(FirmwareUpdate, PageTheControllerFailsToProgramStopsWithItsOffset) {
    // Page 18 is the first page of the tick at counter 60, and page 19 is the second.
    for (int page : {18, 19}) {  // the first and the second page of a tick
        SCOPED_TRACE(page);
        UpdateRig rig;
        write_bytes(rig.update.values.path, firmware_file(firmware_body(1000, 0x0500)));
        rig.sim.controller.fail_firmware_page(page);
        rig.update.start();
        rig.run();
        EXPECT_EQ(rig.sim.ui.message_texts(),
                  std::vector<std::string>{"Write Error at offset " + std::to_string(page * 256)});
        // The failed page is the last one sent: nothing is written after it.
        EXPECT_EQ(rig.page_indices().back(), page);
        EXPECT_EQ(rig.update.outcome(), UpdateOutcome::Stopped);
        EXPECT_FALSE(rig.host.paused);
        // The version is still 0x0426, not the file's 0x0500, so the new image was never started.
        EXPECT_EQ(rig.sim.controller.firmware_version(), 0x0426);
    }
}

TEST(FirmwareUpdate, LostStepOfAPageIsSentAgainAndThePageLands) {
    // Page 20 is the first of the tick at counter 61; its requests are the
    // window halves, the index, BB00 and the status read, in that order.
    struct Case {
        const char* lost;
        int nth;
        std::size_t index_writes;  // of page 20
    };
    // The link itself sends a block write or a read again; a lost single write
    // makes the page go again.
    const Case cases[] = {
        {"window low", 1, 1}, {"window high", 2, 1}, {"page index", 3, 2},
        {"BB00", 4, 2},       {"status read", 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lost);
        UpdateRig rig;
        const auto body = firmware_body(20000, 0x0507);
        write_bytes(rig.update.values.path, firmware_file(body));
        rig.update.start();
        rig.run([&](int counter) {
            if (counter != 61) return;
            // Resetting requests_heard makes drop_nth count from the first request of this tick.
            // That tick starts with page 20 = (61-51)*2.
            rig.sim.controller.faults().requests_heard = 0;
            rig.sim.controller.faults().drop_nth = c.nth;
        });
        EXPECT_EQ(rig.sim.controller.faults().drop_nth, 0);  // the request was lost
        EXPECT_EQ(rig.update.outcome(), UpdateOutcome::Completed);
        std::vector<std::uint8_t> expected(body);
        expected.resize(kFirmwareImageBytes, 0xFF);
        EXPECT_EQ(rig.sim.controller.firmware_image(), expected);
        const auto pages = rig.page_indices();
        EXPECT_EQ(static_cast<std::size_t>(std::count(pages.begin(), pages.end(), 20)),
                  c.index_writes);
        // The other 511 pages are sent once each, plus page 20's index writes, for example 513
        // when the index write is lost.
        EXPECT_EQ(pages.size(), 511 + c.index_writes);
    }
}

TEST(FirmwareImage, ShortBodyIsPaddedWithFF) {
    TempFolder folder("image");
    const auto body = firmware_body(1000, 0x0500);
    write_bytes(folder.file("a.ECB"), firmware_file(body));
    std::vector<std::uint8_t> image;
    ASSERT_EQ(read_firmware_image(folder.file("a.ECB"), image), ImageRead::Ok);
    ASSERT_EQ(image.size(), static_cast<std::size_t>(kFirmwareImageBytes));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), image.begin()));
    // Every byte after the 1000-byte body is 0xFF.
    EXPECT_TRUE(std::all_of(image.begin() + 1000, image.end(), [](auto b) { return b == 0xFF; }));

    // A longer body is cut at 128 KiB.
    const auto long_body = firmware_body(kFirmwareImageBytes + 500, 0x0500);
    write_bytes(folder.file("b.ECB"), firmware_file(long_body));
    ASSERT_EQ(read_firmware_image(folder.file("b.ECB"), image), ImageRead::Ok);
    // The comparison runs over the image's length, so the 500 bytes past 128 KiB are not in it.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), long_body.begin()));
}

}  // namespace
}  // namespace kqr::test
