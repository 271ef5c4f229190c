/*
 * Helpers shared by the settings pages. Floats are stored in register blocks as two consecutive
 * 16-bit words. apply_and_store writes an apply word, then saves a segment to EEPROM and tells the
 * user how it went. The rest builds named Qt fields and lists, including the sensor choice list,
 * whose names come from sensor_choice_code by position.
 */
#include "utility/pages/settings_block.h"

#include <cstring>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>

#include "link/link.h"
#include "link/register_map.h"
#include "utility/app/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/operation_page.h"

namespace kqr {

// memcpy copies the two words into the float in host byte order without breaking aliasing rules;
// offset counts 16-bit words, not bytes.
float block_float(const std::uint16_t* block, int offset) {
    float value;
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

// The value is narrowed to float first, so any precision beyond float is lost before storing.
void set_block_float(std::uint16_t* block, int offset, double value) {
    const float f = static_cast<float>(value);
    std::memcpy(block + offset, &f, sizeof f);
}

std::vector<std::string> sensor_choice_names() {
    std::vector<std::string> names;
    // Names follow position order, so list index p corresponds to sensor_choice_code(p).
    for (int p = 0; p < kSensorChoices; ++p) names.push_back(sensor_name(sensor_choice_code(p)));
    return names;
}

int sensor_choice_code(int position) {
    return follow_sensor_code(position);
}

bool apply_and_store(Link& link, UiServices& ui, std::uint8_t segment, std::uint16_t apply_word,
                     const char* no_response) {
    const bool applied = link.modbus_write_single_reg(link.active_node(), reg::kApply.segment,
                                                      reg::kApply.offset, apply_word) != 0;
    // The EEPROM save runs only when the apply write succeeded. Either failure shows no_response
    // and returns false.
    if (!applied || link.AccessEEPROM(SegmentMode::Save, segment) == 0) {
        ui.message(no_response, "Warning", MessageIcon::Warning);
        return false;
    }
    ui.message(kStoredToEeprom, "info", MessageIcon::Information);
    return true;
}

QLineEdit* named_field(const QString& name, int width) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setMaximumWidth(width);
    return edit;
}

QComboBox* named_list(const QString& name, const QStringList& items) {
    auto* combo = new QComboBox;
    combo->setObjectName(name);
    combo->addItems(items);
    return combo;
}

QComboBox* sensor_list(const QString& name) {
    QStringList items;
    for (const std::string& n : sensor_choice_names()) items << QString::fromStdString(n);
    return named_list(name, items);
}

QHBoxLayout* control_row(std::initializer_list<QWidget*> widgets) {
    auto* layout = new QHBoxLayout;
    for (QWidget* w : widgets) layout->addWidget(w);
    // The trailing stretch keeps the row's widgets packed to the left.
    layout->addStretch();
    return layout;
}

QString field_text(double value) {
    return QString::fromStdString(field_number_text(value));
}

}  // namespace kqr
