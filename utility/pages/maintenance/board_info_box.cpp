/*
 * Group box that lays out a board record in a four-column grid: a caption and a field per row for
 * name, serial, date code, version and hardware id, then a caption row and the channel checkboxes
 * three to a row. A row counter, row_, hands out rows through take_row, so the owner can append
 * its own rows beneath. show_info paints a BoardInfo, and take_info reads the editable fields back
 * through a FieldReader.
 */
#include "utility/pages/maintenance/board_info_box.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "utility/pages/controls.h"
#include "utility/pages/fields.h"

namespace kqr {

namespace {

constexpr int kColumns = 4;
constexpr int kChannelsPerRow = 3;

}  // namespace

// edited decides whether the four record fields accept typing and the channel boxes can be ticked;
// the hardware id is always a shown field.
BoardInfoBox::BoardInfoBox(const QString& title, const QString& installed_caption, bool edited)
    : QGroupBox(title), grid_(new QGridLayout(this)) {
    auto record_field = [edited](const char* name) {
        QLineEdit* f = named_field(name, kAnyWidth);
        f->setReadOnly(!edited);
        return f;
    };
    name_ = add_field("Board Name", record_field("board_name"));
    serial_ = add_field("Board SN", record_field("board_serial"));
    date_code_ = add_field("Date code", record_field("date_code"));
    version_ = add_field("Board Version", record_field("board_version"));
    hardware_id_ = add_field("Hardware ID", shown_field("hardware_id"));
    grid_->addWidget(new QLabel(installed_caption), take_row(), 0, 1, kColumns);
    for (int c = 0; c < reg::kChannels; ++c) {
        installed_[c] =
            named(new QCheckBox(QString("CH %1").arg(c + 1)), QString("installed_%1").arg(c + 1));
        installed_[c]->setEnabled(edited);
        // Channel c goes to row row_ + c / 3 and column c % 3; channel index 4 (CH 5) lands one
        // row down in column 1.
        grid_->addWidget(installed_[c], row_ + c / kChannelsPerRow, c % kChannelsPerRow);
    }
    // Rounds the channel rows up; 8 channels would take (8 + 2) / 3 = 3 rows.
    row_ += (reg::kChannels + kChannelsPerRow - 1) / kChannelsPerRow;
}

QLineEdit* BoardInfoBox::add_field(const QString& caption, QLineEdit* field) {
    // The caption uses the current row, and take_row in the next call then claims that same row
    // and advances.
    grid_->addWidget(new QLabel(caption), row_, 0);
    grid_->addWidget(field, take_row(), 1, 1, kColumns - 1);
    return field;
}

void BoardInfoBox::show_info(const BoardInfo& info) {
    name_->setText(qstring(info.name));
    serial_->setText(qstring(info.serial));
    date_code_->setText(qstring(info.date_code));
    version_->setText(QString::number(info.version));
    hardware_id_->setText(QString::number(info.hardware_id));
    for (int c = 0; c < reg::kChannels; ++c) installed_[c]->setChecked(info.installed[c]);
}

// The hardware id is never read back, and the version must lie in 0..65535; refused fields are
// recorded in read.
void BoardInfoBox::take_info(FieldReader& read, BoardInfo& info) {
    read.text(*name_, info.name, kNameCharacters);
    read.text(*serial_, info.serial, kNameCharacters);
    read.text(*date_code_, info.date_code, kDateCharacters);
    read.integer(*version_, info.version, 0, 65535);
    for (int c = 0; c < reg::kChannels; ++c) info.installed[c] = installed_[c]->isChecked();
}

}  // namespace kqr
