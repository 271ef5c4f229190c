#pragma once

// The "Board Information" box of the Advanced page (shown) and of the Factory
// tools (edited): name, serial, date code, version, hardware id and the
// installed channels. Its owner adds rows of its own below them.

#include <array>

#include <QGroupBox>
#include <QString>

#include "link/register_map.h"
#include "utility/operations/maintenance/board_info.h"

class QCheckBox;
class QGridLayout;
class QLineEdit;

namespace kqr {

class FieldReader;

class BoardInfoBox : public QGroupBox {
  public:
    // Edited: the record's fields and channels may be changed (the hardware id never).
    BoardInfoBox(const QString& title, const QString& installed_caption, bool edited);

    void show_info(const BoardInfo& info);
    // The edited fields into info; refused fields go to read.
    void take_info(FieldReader& read, BoardInfo& info);

    // A caption and a field spanning the rest of the next row.
    QLineEdit* add_field(const QString& caption, QLineEdit* field);
    QGridLayout& grid() { return *grid_; }
    // The next free row, taken.
    int take_row() { return row_++; }

  private:
    QGridLayout* grid_;
    int row_ = 0;
    QLineEdit* name_ = nullptr;
    QLineEdit* serial_ = nullptr;
    QLineEdit* date_code_ = nullptr;
    QLineEdit* version_ = nullptr;
    QLineEdit* hardware_id_ = nullptr;
    std::array<QCheckBox*, reg::kChannels> installed_{};
};

}  // namespace kqr
