// The hardware status dialog against a simulated controller.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>

#include "link/register_map.h"
#include "sim_rig.h"
#include "utility/app/hardware_status_dialog.h"

namespace kqr::test {
namespace {

// Fixture for every dialog test: a rig with one simulated port holding a controller at node 1, and
// a main window already connected to it, so each dialog built here reads over a live link.
class HardwareStatus : public testing::Test {
  protected:
    // The controller reference is taken from the rig, so the rig must be built first; the member
    // order (rig, then controller) keeps that true.
    HardwareStatus() : rig({"/dev/sim1"}), controller(rig.add_controller("/dev/sim1", 1)) {
        rig.window().com_selector().setEditText("1");
        rig.window().connect_clicked();
    }

    // The words the dialog reads, as the controller holds them.
    std::array<std::uint16_t, 4> words() {
        // Reads the four driver words straight from the simulated controller's registers in
        // segment 0x01, bypassing the dialog, so the tests can compare what the dialog shows with
        // what the controller holds.
        return {controller.reg(0x01, 0x00), controller.reg(0x01, 0x01), controller.reg(0x01, 0x08),
                controller.reg(0x01, 0x09)};
    }

    // Checks that each word appears as four upper-case hex digits in some line edit, that each
    // driver item is enabled exactly when its bit is set, and then the same rule for the system
    // status items.
    void expect_items_follow(const HardwareStatusDialog& dialog,
                             const std::array<std::uint16_t, 4>& w, std::uint16_t status) {
        for (int word = 0; word < 4; ++word) {
            char hex[8];
            // For example 0x0614 becomes "0614"; eight bytes hold the four digits and the
            // terminator.
            std::snprintf(hex, sizeof hex, "%04X", w[word]);
            const auto fields = dialog.findChildren<QLineEdit*>();
            bool shown = false;
            // Any matching field is enough; the check does not tie a word to a particular field.
            for (auto* f : fields) shown |= f->text() == hex;
            EXPECT_TRUE(shown) << hex;
            for (int bit = 0; bit < HardwareStatusDialog::kDriverBits; ++bit)
                EXPECT_EQ(dialog.driver_item(word, bit)->isEnabled(), ((w[word] >> bit) & 1) != 0)
                    << word << " " << bit;
        }
        for (int bit = 0; bit < 16; ++bit) {
            // Bits 6 and 7 have no item, so system_item gives null for them and calling isEnabled
            // on it would crash.
            if (bit == 6 || bit == 7) continue;
            EXPECT_EQ(dialog.system_item(bit)->isEnabled(), ((status >> bit) & 1) != 0) << bit;
        }
    }

    SimRig rig;
    sim::Controller& controller;
};

TEST_F(HardwareStatus, ItemsFollowTheWordsReadFromTheController) {
    // Faults on channels 1, 2 and 6 set known bits in all four words.
    for (int channel : {0, 1, 5}) controller.inject_driver_fault(channel);
    HardwareStatusDialog dialog(rig.window());
    EXPECT_EQ(dialog.windowTitle(), "Hardware  status");
    const std::array<std::uint16_t, 4> expected{0x0614, 0x0600, 0x0601, 0x0100};
    // ASSERT ends the test if the simulator's words differ, because every check below depends on
    // these exact values.
    ASSERT_EQ(words(), expected);
    EXPECT_EQ(dialog.values().driver_words, expected);
    expect_items_follow(dialog, expected, dialog.values().system_status);
    // 0x0614 has bit 4 set and bit 5 clear, so item (0, 4) is enabled and item (0, 5) is not.
    EXPECT_TRUE(dialog.driver_item(0, 4)->isEnabled());
    EXPECT_EQ(dialog.driver_item(0, 4)->text(), "CH1  Low side MOSFET Overcurrent");
    EXPECT_FALSE(dialog.driver_item(0, 5)->isEnabled());
    // Word 3 is 0x0100, whose only set bit is bit 8.
    EXPECT_TRUE(dialog.driver_item(3, 8)->isEnabled());
    EXPECT_EQ(dialog.driver_item(3, 8)->text(), "CH6 overcurrent");
    // The gate-driver bits of the status word are down with the faults.
    EXPECT_FALSE(dialog.system_item(8)->isEnabled());
    EXPECT_FALSE(dialog.system_item(9)->isEnabled());
    EXPECT_TRUE(dialog.system_item(13)->isEnabled());
    // These faults leave status bit 13 set, so the power warning stays hidden.
    EXPECT_TRUE(dialog.power_warning()->isHidden());
}

TEST_F(HardwareStatus, GivenWordsAndThePowerWarning) {
    HardwareStatusDialog dialog(rig.window());
    // show_values replaces the read values without asking the controller; 0x07FF sets bits 0 to 10
    // of word 0.
    dialog.show_values({{0x07FF, 0x0000, 0x0000, 0x0000}, 0xFFFF});
    expect_items_follow(dialog, {0x07FF, 0, 0, 0}, 0xFFFF);
    for (int bit = 0; bit < HardwareStatusDialog::kDriverBits; ++bit)
        EXPECT_TRUE(dialog.driver_item(0, bit)->isEnabled());
    EXPECT_EQ(dialog.driver_item(0, 10)->text(), "nFaulty");
    EXPECT_EQ(dialog.driver_item(2, 5)->text(), "CH4  High side MOSFET Overcurrent");
    EXPECT_TRUE(dialog.power_warning()->isHidden());

    // 0xDFFF clears only bit 13, which both disables item 13 and shows the power warning, while
    // item 12 stays enabled.
    dialog.show_values({{0, 0, 0, 0}, 0xDFFF});
    EXPECT_FALSE(dialog.power_warning()->isHidden());
    EXPECT_FALSE(dialog.system_item(13)->isEnabled());
    EXPECT_EQ(dialog.system_item(13)->text(), "Power Input voltage Correct");
    EXPECT_TRUE(dialog.system_item(12)->isEnabled());
}

TEST_F(HardwareStatus, ReserveBitsHaveNoItem) {
    HardwareStatusDialog dialog(rig.window());
    EXPECT_EQ(dialog.system_item(6), nullptr);
    EXPECT_EQ(dialog.system_item(7), nullptr);
    // No label anywhere in the dialog may read "Reserve".
    for (auto* label : dialog.findChildren<QLabel*>()) EXPECT_NE(label->text(), "Reserve");
}

TEST_F(HardwareStatus, ClearErrorSendsTheCommandAndShowsTheClearedWords) {
    controller.inject_driver_fault(1);
    HardwareStatusDialog dialog(rig.window());
    const auto before = words();
    // Precondition: the injected fault must leave some bit set, or clearing it would prove
    // nothing.
    ASSERT_NE(before, (std::array<std::uint16_t, 4>{}));
    EXPECT_EQ(dialog.values().driver_words, before);
    expect_items_follow(dialog, before, dialog.values().system_status);

    // Sends the clear command and reads the words again, so both the controller and the dialog
    // must now hold all zeros.
    dialog.clear_error();
    EXPECT_EQ(words(), (std::array<std::uint16_t, 4>{}));
    EXPECT_EQ(dialog.values().driver_words, (std::array<std::uint16_t, 4>{}));
    // {} stands for four zero words, so every driver item must be disabled.
    expect_items_follow(dialog, {}, dialog.values().system_status);
}

}  // namespace
}  // namespace kqr::test
