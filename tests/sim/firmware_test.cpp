// The bootloaders: the utility's register sequence and the
// service's text commands.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link_settings.h"
#include "sim_rig.h"

namespace kqr::sim::test {
namespace {

// Runs the simulated controller's two firmware update paths and checks its run mode, version and
// stored image. Over registers, query_mode unlocks and writes kQueryMode to read back 2 in the
// application or 1 in the bootloader. After an unlocked enter-bootloader command, each 256-byte
// page goes as two 64-register writes to segment 0x0E, then its index is set and kProgramPage
// issued, before start-application. Over text, PrepareForDownloadv3 restarts into the bootloader,
// DownloadFirmwareV3 sends numbered hex blocks, and DownloadComplete restarts into the new
// application.
constexpr std::uint16_t kQueryMode = 0xDDDD;
constexpr std::uint16_t kProgramPage = 0xBB00;

std::uint16_t query_mode(SimRig& rig) {
    rig.put(r::kUnlock.segment, r::kUnlock.offset, unlock_words().firmware);
    rig.put(r::kFirmwareControl.segment, r::kFirmwareControl.offset, kQueryMode);
    return rig.u16(r::kFirmwareControl.segment, r::kFirmwareControl.offset);
}

TEST(SimFirmware, RegisterUpdateThroughTheBootloader) {
    SimRig rig;
    EXPECT_EQ(query_mode(rig), 2);  // application
    // Without its word the restart into the bootloader is ignored.
    EXPECT_TRUE(rig.put(r::kFirmwareControl.segment, r::kFirmwareControl.offset,
                        r::kFirmwareEnterBootloader));
    EXPECT_EQ(rig.ctl->run_mode(), RunMode::Application);
    ASSERT_TRUE(rig.put(r::kUnlock.segment, r::kUnlock.offset, unlock_words().firmware));
    // Once unlocked, this put returns false, whereas the locked attempt returned true and left the
    // mode unchanged.
    EXPECT_FALSE(rig.put(r::kFirmwareControl.segment, r::kFirmwareControl.offset,
                         r::kFirmwareEnterBootloader));
    // 1.8 s of simulated time covers the restart before the mode is queried again.
    rig.run_s(1.8);
    EXPECT_EQ(query_mode(rig), 1);  // bootloader
    EXPECT_EQ(rig.ctl->run_mode(), RunMode::Bootloader);

    // 512 pages of 256 bytes cover the 131072-byte image exactly; the marker sits inside page 2.
    std::vector<std::uint8_t> image(131072, 0xFF);
    const std::uint8_t marker[] = {'K', 'Q', 'R', 'V', 0x30, 0x04};
    std::copy(std::begin(marker), std::end(marker), image.begin() + 0x200);
    for (int page = 0; page < 512; ++page) {
        const std::uint8_t* p = image.data() + 256 * page;
        // Each 64-register write carries 128 bytes, so a page needs writes at register offsets
        // 0x00 and 0x40.
        ASSERT_NE(rig.link.modbus_write_multiple_reg(1, 0x0E, 0x00, 64, p), 0);
        ASSERT_NE(rig.link.modbus_write_multiple_reg(1, 0x0E, 0x40, 64, p + 128), 0);
        ASSERT_TRUE(rig.put(r::kFirmwarePageIndex.segment, r::kFirmwarePageIndex.offset,
                            static_cast<std::uint16_t>(page)));
        ASSERT_TRUE(rig.put(r::kFirmwareControl.segment, r::kFirmwareControl.offset, kProgramPage));
        // The control register must read nonzero after each page; on failure, the page number is
        // printed.
        ASSERT_NE(rig.u16(r::kFirmwareControl.segment, r::kFirmwareControl.offset), 0) << page;
    }
    EXPECT_FALSE(rig.put(r::kFirmwareControl.segment, r::kFirmwareControl.offset,
                         r::kFirmwareStartApplication));
    rig.run_s(1.5);
    EXPECT_EQ(query_mode(rig), 2);
    // The version is read at segment 0x00 after the application starts from the programmed image.
    EXPECT_EQ(rig.u16(0x00, r::kFirmwareVersion.offset), 0x0430);
    // The stored image must equal all 131072 bytes that were written.
    EXPECT_EQ(rig.ctl->firmware_image(), image);
}

TEST(SimFirmware, ServiceTextUpdate) {
    SimRig rig;
    Controller& c = *rig.ctl;
    std::string a;
    ASSERT_TRUE(c.handle_text("/01#DownloadFirmwareV3(0,00)", a));
    // Outside the bootloader, a download block is refused with code 0x0081.
    EXPECT_EQ(a, "@01#DownloadFirmwareV3(0,0x0081)\r\n");  // not in the bootloader
    ASSERT_TRUE(c.handle_text("/01#PrepareForDownloadv3()", a));
    EXPECT_EQ(a, "@01#PrepareForDownloadv3(0x0070)\r\n");
    // handle_text returns false while the controller restarts; 0.6 s later it answers in boot
    // mode.
    EXPECT_FALSE(c.handle_text("/01#GetFWVersion()", a));  // restarting
    rig.run_s(0.6);
    ASSERT_TRUE(c.handle_text("/01#GetFWVersion()", a));
    EXPECT_EQ(a, "@01#GetFWVersion(0x0000,KB1.05)\r\n");  // "B" second: boot mode, tag KB1
    const std::string piece(32, 'A');
    std::string block = "/01#DownloadFirmwareV3(0";
    // Block 0 carries 16 pieces of 32 characters, which is 256 bytes, and block 1 carries two
    // 4-character fields, which is 4 bytes. That gives the 260-byte image checked at the end, one
    // byte per pair of hex characters.
    for (int k = 0; k < 16; ++k) block += "," + piece;
    ASSERT_TRUE(c.handle_text(block + ")", a));
    EXPECT_EQ(a, "@01#DownloadFirmwareV3(0,0x0000)\r\n");
    ASSERT_TRUE(c.handle_text("/01#DownloadFirmwareV3(1,0102,0304)", a));
    EXPECT_EQ(a, "@01#DownloadFirmwareV3(1,0x0000)\r\n");
    ASSERT_TRUE(c.handle_text("/01#DownloadComplete()", a));
    EXPECT_EQ(a, "@01#DownloadComplete(0x0070)\r\n");
    rig.run_s(0.6);
    ASSERT_TRUE(c.handle_text("/01#GetFWVersion()", a));
    EXPECT_EQ(a, "@01#GetFWVersion(0x0000,KA4.27)\r\n");  // a new application
    EXPECT_EQ(c.firmware_image().size(), 260u);
}

}  // namespace
}  // namespace kqr::sim::test
