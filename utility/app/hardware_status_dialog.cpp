/*
 * Shows the fault words of the two TEC gate-driver chips and the system status word as rows of
 * labels: a label is enabled when its bit is 1 and greyed when it is 0. The constructor builds one
 * label per caption from the two caption tables and then reads the device once. update_status
 * reads the five words over the shell's link into values_, and show_fields repaints every field
 * and label from values_. clear_error writes the clear word and then reads again, and show_values
 * sets values_ directly without touching the link.
 */
#include "utility/app/hardware_status_dialog.h"

#include <cstdio>

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/register_map.h"
#include "utility/pages/shell.h"

namespace kqr {

// Four caption rows, indexed [word][bit] with bit 0 first, matching driver_labels_ and
// values_.driver_words; words 0-1 belong to U50 and 2-3 to U80. The table is a function-local
// static, so it is built on the first call and the returned reference stays valid.
const std::array<std::array<const char*, HardwareStatusDialog::kDriverBits>, 4>&
HardwareStatusDialog::driver_items() {
    static const std::array<std::array<const char*, kDriverBits>, 4> items = {{
        {"CH3  Low side MOSFET Overcurrent", "CH3  High side MOSFET Overcurrent",
         "CH2  Low side MOSFET Overcurrent", "CH2  High side MOSFET Overcurrent",
         "CH1  Low side MOSFET Overcurrent", "CH1  High side MOSFET Overcurrent",
         "Over Temperature Shutdown(>170C)", "Under voltage lockout", "Gate Driver Faulty *",
         "Over current protection", "nFaulty"},
        {"CH3  low side Gate Driver  faulty ", "CH3  High side Gate Driver  faulty ",
         "CH2  low side Gate Driver  faulty ", "CH2  High side Gate Driver  faulty ",
         "CH1  Low side Gate Driver  faulty ", "CH1  High side Gate Driver  faulty ",
         "charge pump under voltage", "Over Temperature Warning(>150) ", "CH3 overcurrent",
         "CH2 Overcurrent", "CH1 Overcurrent"},
        {"CH6  Low side MOSFET Overcurrent", "CH6  High side MOSFET Overcurrent",
         "CH5  Low side MOSFET Overcurrent", "CH5  High side MOSFET Overcurrent",
         "CH4  Low side MOSFET Overcurrent", "CH4  High side MOSFET Overcurrent",
         "Over Temperature Shutdown(>170C)", "Under voltage lockout", "Gate Driver Faulty *",
         "Over current protection", "nFaulty"},
        {"CH6  low side Gate Driver  faulty ", "CH6  High side Gate Driver  faulty ",
         "CH5  low side Gate Driver  faulty ", "CH5  High side Gate Driver  faulty ",
         "CH4  Low side Gate Driver  faulty ", "CH4  High side Gate Driver  faulty ",
         "charge pump under voltage", "Over Temperature Warning(>150) ", "CH6 overcurrent",
         "CH5 Overcurrent", "CH4 Overcurrent"},
    }};
    return items;
}

// The 16 captions are indexed by bit of the system status word; the constructor skips any caption
// whose first character is the terminator.
const std::array<const char*, 16>& HardwareStatusDialog::system_items() {
    // Bits 6 and 7 are reserved and get no item.
    static const std::array<const char*, 16> items = {"CH1 voltage sensor is good",
                                                      "CH2 voltage sensor is good",
                                                      "CH3 voltage sensor is good",
                                                      "CH4 voltage sensor is good",
                                                      "CH5 voltage sensor is good",
                                                      "CH6 voltage sensor is good",
                                                      "",
                                                      "",
                                                      "TEC CH1-3 Gate Driver is working",
                                                      "TEC CH4-6 Gate driver is working",
                                                      "EXT ADC is working",
                                                      "NVRAM is working",
                                                      "Temperature range are safe",
                                                      "Power Input voltage Correct",
                                                      "MOSFET DRIVER  IC is working",
                                                      "MOSFET gate enabled  "};
    return items;
}

HardwareStatusDialog::HardwareStatusDialog(Shell& shell, QWidget* parent)
    : QDialog(parent), shell_(shell) {
    setWindowTitle("Hardware  status");

    auto* drivers = new QHBoxLayout;
    // Group g is one chip; its two columns show words 2g and 2g+1, so g=1, column 0 is word 2 (C).
    static constexpr const char* kGroups[] = {"TEC channel 1-3 (U50)", "TEC channel 4-6 (U80)"};
    for (int g = 0; g < 2; ++g) {
        auto* box = new QGroupBox(kGroups[g]);
        auto* grid = new QGridLayout(box);
        for (int column = 0; column < 2; ++column) {
            const int word = 2 * g + column;
            auto* field = new QLineEdit;
            field->setReadOnly(true);
            field->setMaximumWidth(80);
            word_fields_[word] = field;
            // The hex field takes row 0 and bit b's label takes row 1+b, so bit 0 sits right under
            // the field.
            grid->addWidget(field, 0, column);
            for (int bit = 0; bit < kDriverBits; ++bit) {
                auto* item = new QLabel(driver_items()[word][bit]);
                driver_labels_[word][bit] = item;
                grid->addWidget(item, 1 + bit, column);
            }
        }
        drivers->addWidget(box);
    }

    auto* system = new QGroupBox("System Status");
    auto* system_grid = new QGridLayout(system);
    int row = 0;
    for (int bit = 0; bit < 16; ++bit) {
        // A skipped bit keeps a null entry in system_labels_, which show_fields tests before
        // touching it.
        if (*system_items()[bit] == '\0') continue;
        auto* item = new QLabel(system_items()[bit]);
        system_labels_[bit] = item;
        // row counts only the shown items, so the 14 labels fill two columns of 7: bits 0-5 and 8
        // go down column 0, and bit 9 starts column 1 at row 0.
        system_grid->addWidget(item, row % 7, row / 7);
        ++row;
    }
    power_warning_ = new QLabel("Please Check thermal fuse or input power");
    power_warning_->setStyleSheet("color: red; font-weight: bold;");
    // Row 7 is just below the 7-row item grid, and the warning spans both of its columns.
    system_grid->addWidget(power_warning_, 7, 0, 1, 2);

    auto* notes = new QVBoxLayout;
    for (const char* text :
         {"MOSFET overcurrent: >60A in 4uS", "CHx over current: Average Current > 40A in 1mS",
          "Gate Driver Faulty: Gate voltage can't reach target in 50nS",
          "*There is a problem with gray items"})
        notes->addWidget(new QLabel(text));

    auto* update = new QPushButton("Update Status");
    auto* clear = new QPushButton("Clear Error");
    auto* ok = new QPushButton("OK");
    // Without auto-default, Enter in the dialog does not press whichever button last had focus.
    for (QPushButton* b : {update, clear, ok}) b->setAutoDefault(false);
    connect(update, &QPushButton::clicked, this, [this] { update_status(); });
    connect(clear, &QPushButton::clicked, this, [this] { clear_error(); });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(update);
    buttons->addWidget(clear);
    buttons->addWidget(ok);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(drivers);
    layout->addWidget(system);
    layout->addLayout(notes);
    layout->addLayout(buttons);

    // The dialog opens already filled with a fresh read of the active node.
    update_status();
}

void HardwareStatusDialog::update_status() {
    Link& link = shell_.link();
    // The node is fetched on each call, so a node change in the shell applies to the next update.
    const std::uint8_t node = shell_.active_node();
    // Unanswered reads leave what the words held before; the dialog shows that.
    link.modbus_read(node, reg::kDriverStatusAB.segment, reg::kDriverStatusAB.offset, 2,
                     &values_.driver_words[0]);
    // Each driver read asks for two registers, so AB fills words 0-1 and CD fills words 2-3.
    link.modbus_read(node, reg::kDriverStatusCD.segment, reg::kDriverStatusCD.offset, 2,
                     &values_.driver_words[2]);
    link.modbus_read(node, reg::kSystemStatus.segment, reg::kSystemStatus.offset, 1,
                     &values_.system_status);
    // The repaint runs even when reads fail, so stale words show again.
    show_fields();
}

void HardwareStatusDialog::clear_error() {
    // After the clear word is written, the reread shows which fault bits are still set.
    shell_.link().modbus_write_single_reg(shell_.active_node(), reg::kClearError.segment,
                                          reg::kClearError.offset, reg::kClearErrorWord);
    update_status();
}

void HardwareStatusDialog::show_values(const DriverStatusValues& values) {
    values_ = values;
    show_fields();
}

void HardwareStatusDialog::show_fields() {
    for (int word = 0; word < 4; ++word) {
        char text[8];
        // A 16-bit word gives at most four hex digits plus the terminator, which fits the 8-byte
        // buffer; 0x0A05 becomes "0A05".
        std::snprintf(text, sizeof text, "%04X", values_.driver_words[word]);
        word_fields_[word]->setText(text);
        for (int bit = 0; bit < kDriverBits; ++bit)
            driver_labels_[word][bit]->setEnabled((values_.driver_words[word] >> bit) & 1);
    }
    for (int bit = 0; bit < 16; ++bit)
        if (system_labels_[bit] != nullptr)
            system_labels_[bit]->setEnabled((values_.system_status >> bit) & 1);
    // Bit 13 is the "Power Input voltage Correct" item, so the warning appears when it is 0: a
    // status of 0x2000 hides it and 0x0000 shows it.
    power_warning_->setVisible(((values_.system_status >> kPowerInputBit) & 1) == 0);
}

}  // namespace kqr
