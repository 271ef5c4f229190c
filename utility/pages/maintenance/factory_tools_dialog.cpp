/*
 * Modal Factory Tools dialog with register read and write, I2C access, EEPROM blocks, an editable
 * board record and device commands. Most buttons hand a FactoryToolsActions operation to act. The
 * modelling buttons open ModelTools directly instead. As on the Advanced page, the state sits in
 * actions_->values: take_values copies the widgets into it only when every field reads, and
 * show_values paints it back. The dialog either shares the caller's ModelTools or creates and owns
 * its own.
 */
#include "utility/pages/maintenance/factory_tools_dialog.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/link_settings.h"
#include "link/text_helpers.h"
#include "utility/pages/controls.h"
#include "utility/pages/fields.h"
#include "utility/pages/maintenance/board_info_box.h"
#include "utility/pages/shell.h"

namespace kqr {

// Dialog ---------------------------------------------------------------------------

namespace {

// Enter presses nothing on the bench.
QPushButton* button(const QString& caption, const QString& name) {
    return named_button(caption, name, false);
}

// Adds four exclusive radio buttons in rows row..row+3, with ids 0..3 named prefix plus id.
// take_values casts the checked id to RegisterType, so the caption order must match that enum.
// Button 0 starts checked, so the group always has a checked id.
QButtonGroup* type_group(QWidget* owner, QGridLayout* grid, int row, int column,
                         const QString& prefix) {
    static const char* kTypes[] = {"uint16_t (HEX)", "int16_t (decimal)", "Long(decimal)", "Float"};
    auto* group = new QButtonGroup(owner);
    for (int t = 0; t < 4; ++t) {
        auto* radio = new QRadioButton(kTypes[t]);
        radio->setObjectName(prefix + QString::number(t));
        group->addButton(radio, t);
        grid->addWidget(radio, row + t, column, 1, 2);
    }
    group->button(0)->setChecked(true);
    return group;
}

}  // namespace

// own_tools_ is created only when no tools are passed, and tools_ then binds to it, so own_tools_
// must be initialized before tools_.
FactoryToolsDialog::FactoryToolsDialog(Shell& shell, MaintenanceHost& host, QWidget* parent,
                                       ModelTools* tools)
    : QDialog(parent),
      shell_(shell),
      actions_(std::make_unique<FactoryToolsActions>(shell.link(), shell.ui(), clock_, host)),
      own_tools_(tools != nullptr ? nullptr : std::make_unique<ModelTools>(shell, *this)),
      tools_(tools != nullptr ? *tools : *own_tools_) {
    setWindowTitle("    Factory Tools");
    setObjectName("factory_tools");
    auto* grid = new QGridLayout(this);
    grid->addWidget(build_registers(), 0, 0);
    grid->addWidget(build_i2c(), 0, 1);
    grid->addWidget(build_eeprom(), 1, 0, 1, 2);
    grid->addWidget(build_board(), 0, 2);
    grid->addWidget(build_commands(), 1, 2);
    // Reads the board record before the first paint, so the dialog opens showing it.
    actions_->load_board();
    show_values();
}

FactoryToolsDialog::~FactoryToolsDialog() = default;

QWidget* FactoryToolsDialog::build_registers() {
    auto* box = new QGroupBox("Register");
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel("Address(HEX)"), 0, 0);
    read_address_ = named_field("read_address", 80);
    grid->addWidget(read_address_, 0, 1);
    read_result_ = shown_field("read_result");
    grid->addWidget(read_result_, 1, 0, 1, 2);
    read_type_ = type_group(this, grid, 2, 0, "read_type_");
    auto* read = button("Read", "read");
    grid->addWidget(read, 6, 0, 1, 2);

    grid->addWidget(new QLabel("Address(HEX)"), 0, 2);
    write_address_ = named_field("write_address", 80);
    grid->addWidget(write_address_, 0, 3);
    write_value_ = named_field("write_value", kAnyWidth);
    grid->addWidget(write_value_, 1, 2, 1, 2);
    write_type_ = type_group(this, grid, 2, 2, "write_type_");
    auto* write = button("Write", "write");
    grid->addWidget(write, 6, 2, 1, 2);

    ext_adc_ = new QCheckBox("ADS131 ");
    ext_adc_->setObjectName("ext_adc");
    grid->addWidget(ext_adc_, 7, 0, 1, 2);

    grid->addWidget(new QLabel("Task"), 8, 0);
    task_ = new QComboBox;
    task_->setObjectName("task");
    // Task index t is stored as values.task; show_values sets the combo back from it.
    for (int t = 0; t < kFactoryTasks; ++t) task_->addItem(factory_task_name(t));
    grid->addWidget(task_, 8, 1, 1, 3);
    grid->addWidget(new QLabel("Interval "), 9, 0);
    // Interval and duty are display-only fields filled from task_interval and task_duty.
    task_interval_ = shown_field("task_interval", 90);
    grid->addWidget(task_interval_, 9, 1);
    grid->addWidget(new QLabel("mS"), 9, 2);
    grid->addWidget(new QLabel("Duty Time"), 10, 0);
    task_duty_ = shown_field("task_duty", 90);
    grid->addWidget(task_duty_, 10, 1);
    grid->addWidget(new QLabel("uS"), 10, 2);

    connect(read, &QPushButton::clicked, this, [this] { act([this] { actions_->read(); }); });
    connect(write, &QPushButton::clicked, this, [this] { act([this] { actions_->write(); }); });
    // clicked carries the new checked state and fires only on a user's click, so show_values'
    // setChecked never triggers it.
    connect(ext_adc_, &QCheckBox::clicked, this,
            [this](bool on) { act([this, on] { actions_->set_ext_adc(on); }); });
    connect(task_, &QComboBox::activated, this,
            [this](int t) { act([this, t] { actions_->choose_task(t); }); });
    return box;
}

QWidget* FactoryToolsDialog::build_i2c() {
    auto* box = new QGroupBox("I2C");
    auto* grid = new QGridLayout(box);
    i2c_bus_ = new QComboBox;
    i2c_bus_->setObjectName("i2c_bus");
    i2c_bus_->addItems({"BUS 1", "BUS 2", "BUS 3"});
    grid->addWidget(i2c_bus_, 0, 0, 1, 2);
    grid->addWidget(new QLabel("8 bit ID (HEX)"), 1, 0);
    i2c_id_ = named_field("i2c_id", 60);
    grid->addWidget(i2c_id_, 1, 1);
    grid->addWidget(new QLabel("Address(HEX)"), 2, 0);
    i2c_address_ = named_field("i2c_address", 60);
    grid->addWidget(i2c_address_, 2, 1);
    i2c_width_ = new QComboBox;
    i2c_width_->setObjectName("i2c_width");
    i2c_width_->addItems({"8bit", "16bit"});
    grid->addWidget(i2c_width_, 3, 0, 1, 2);
    grid->addWidget(new QLabel("Bytes"), 4, 0);
    i2c_length_ = named_field("i2c_length", 60);
    grid->addWidget(i2c_length_, 4, 1);
    auto* read = button("READ", "i2c_read");
    grid->addWidget(read, 5, 0, 1, 2);
    auto* write = button("WRITE", "i2c_write");
    grid->addWidget(write, 6, 0);
    i2c_data_ = named_field("i2c_data", kAnyWidth);
    grid->addWidget(i2c_data_, 6, 1);
    i2c_result_ = shown_field("i2c_result");
    i2c_result_->setMinimumWidth(240);
    grid->addWidget(i2c_result_, 7, 0, 1, 2);
    connect(read, &QPushButton::clicked, this, [this] { act([this] { actions_->i2c_read(); }); });
    connect(write, &QPushButton::clicked, this, [this] { act([this] { actions_->i2c_write(); }); });
    return box;
}

QWidget* FactoryToolsDialog::build_eeprom() {
    auto* box = new QGroupBox("EEPROM");
    auto* grid = new QGridLayout(box);
    eeprom_choice_ = new QComboBox;
    eeprom_choice_->setObjectName("eeprom_choice");
    // With index -1 the combo shows the placeholder, and no block is chosen until the user picks
    // one.
    eeprom_choice_->setPlaceholderText("Check EEPROM");
    for (int b = 0; b < reg::kEepromSegmentCount; ++b)
        eeprom_choice_->addItem(qstring(eeprom_block_name(b)));
    eeprom_choice_->setCurrentIndex(-1);
    grid->addWidget(eeprom_choice_, 0, 0, 1, 2);
    grid->addWidget(new QLabel("EEPROM BLOCK"), 1, 0);
    eeprom_block_ = shown_field("eeprom_block", 60);
    grid->addWidget(eeprom_block_, 1, 1);
    grid->addWidget(new QLabel("Segment"), 2, 0);
    segment_ = named_field("segment", 60);
    grid->addWidget(segment_, 2, 1);
    auto* content = button("EEPROM Content", "eeprom_content");
    auto* erase = button("Erase EEPROM", "erase_eeprom");
    auto* to_ram = button("EEPROM to RAM", "eeprom_to_ram");
    auto* to_eeprom = button("RAM to EEPROM", "ram_to_eeprom");
    grid->addWidget(content, 3, 0, 1, 2);
    grid->addWidget(erase, 4, 0, 1, 2);
    grid->addWidget(to_ram, 5, 0, 1, 2);
    grid->addWidget(to_eeprom, 6, 0, 1, 2);
    grid->setRowStretch(7, 1);
    eeprom_view_ = new QPlainTextEdit;
    eeprom_view_->setObjectName("eeprom_view");
    eeprom_view_->setReadOnly(true);
    eeprom_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    const QFontMetrics metrics(eeprom_view_->font());
    // Wide enough for 60 'W' characters plus 30 pixels and tall enough for 17 lines plus 12
    // pixels, so a dump line fits without wrapping.
    eeprom_view_->setMinimumWidth(metrics.horizontalAdvance(QString(60, 'W')) + 30);
    eeprom_view_->setMinimumHeight(metrics.lineSpacing() * 17 + 12);
    grid->addWidget(eeprom_view_, 0, 2, 8, 1);
    connect(eeprom_choice_, &QComboBox::activated, this,
            [this](int b) { act([this, b] { actions_->choose_eeprom_block(b); }); });
    connect(content, &QPushButton::clicked, this,
            [this] { act([this] { actions_->show_eeprom(); }); });
    connect(erase, &QPushButton::clicked, this,
            [this] { act([this] { actions_->erase_eeprom(); }); });
    connect(to_ram, &QPushButton::clicked, this,
            [this] { act([this] { actions_->eeprom_to_ram(); }); });
    connect(to_eeprom, &QPushButton::clicked, this,
            [this] { act([this] { actions_->ram_to_eeprom(); }); });
    return box;
}

QWidget* FactoryToolsDialog::build_board() {
    // Edited: the record fields and channel boxes can be changed here.
    board_ = new BoardInfoBox("Board Information", "Installed  Channel", true);
    QGridLayout& grid = board_->grid();
    auto* load = button("Load board Info", "load_board");
    auto* save = button("Save board Info", "save_board");
    // Load and save share one row, each spanning two of the four columns.
    const int buttons = board_->take_row();
    grid.addWidget(load, buttons, 0, 1, 2);
    grid.addWidget(save, buttons, 2, 1, 2);
    true_supply_ = named_field("true_supply", 70);
    auto* vdd = button("Correct_VDD", "correct_vdd");
    // The true supply field, its unit and Correct_VDD sit on the next row the box hands out.
    const int supply = board_->take_row();
    grid.addWidget(true_supply_, supply, 0);
    grid.addWidget(new QLabel("V"), supply, 1);
    grid.addWidget(vdd, supply, 2, 1, 2);
    connect(load, &QPushButton::clicked, this, [this] { act([this] { actions_->load_board(); }); });
    connect(save, &QPushButton::clicked, this, [this] { act([this] { actions_->save_board(); }); });
    connect(vdd, &QPushButton::clicked, this, [this] { act([this] { actions_->correct_vdd(); }); });
    return board_;
}

QWidget* FactoryToolsDialog::build_commands() {
    auto* box = new QGroupBox("Commands");
    auto* grid = new QGridLayout(box);
    auto* reboot = button("Hard  Reboot", "hard_reboot");
    auto* model = button("Update Object Model ", "update_object_model");
    auto* boot = button("Update Bootloader", "update_bootloader");
    command_logging_ = new QCheckBox("Logging all command");
    command_logging_->setObjectName("command_logging");
    life_test_ = new QCheckBox("Enable Life test Log");
    life_test_->setObjectName("life_test");
    auto* sample = button("Sample modeling", "sample_modeling");
    auto* tec = button("TEC modeling", "tec_modeling");
    auto* tcoef = button("Calibrate T Coef", "calibrate_t_coef");
    grid->addWidget(reboot, 0, 0);
    grid->addWidget(model, 0, 1);
    grid->addWidget(boot, 1, 0);
    grid->addWidget(command_logging_, 2, 0);
    grid->addWidget(life_test_, 2, 1);
    grid->addWidget(sample, 3, 0);
    grid->addWidget(tec, 3, 1);
    grid->addWidget(tcoef, 4, 0);
    connect(reboot, &QPushButton::clicked, this,
            [this] { act([this] { actions_->hard_reboot(); }); });
    connect(model, &QPushButton::clicked, this,
            [this] { act([this] { actions_->update_object_model(); }); });
    connect(boot, &QPushButton::clicked, this,
            [this] { act([this] { actions_->update_bootloader(); }); });
    connect(command_logging_, &QCheckBox::clicked, this,
            [this](bool on) { act([this, on] { actions_->set_command_logging(on); }); });
    connect(life_test_, &QCheckBox::clicked, this,
            [this](bool on) { act([this, on] { actions_->set_life_test(on); }); });
    // These open the tool windows directly rather than through act.
    connect(sample, &QPushButton::clicked, this, [this] { tools_.open(ModelTool::SampleModel); });
    connect(tec, &QPushButton::clicked, this, [this] { tools_.open(ModelTool::TecModel); });
    connect(tcoef, &QPushButton::clicked, this,
            [this] { tools_.open(ModelTool::TemperatureCoefficient); });
    return box;
}

bool FactoryToolsDialog::take_values() {
    // Edits a copy, so a refused field leaves the stored values untouched.
    FactoryValues v = actions_->values;
    FieldReader read(shell_.ui());
    // Addresses and the write value are kept as trimmed text; the register type decides how they
    // are read.
    v.read_address = read_address_->text().trimmed().toStdString();
    v.read_type = static_cast<RegisterType>(read_type_->checkedId());
    v.write_address = write_address_->text().trimmed().toStdString();
    v.write_value = write_value_->text().trimmed().toStdString();
    v.write_type = static_cast<RegisterType>(write_type_->checkedId());
    v.ext_adc = ext_adc_->isChecked();
    v.i2c_bus = i2c_bus_->currentIndex();
    // The I2C id, address and data are taken as typed, without trimming.
    v.i2c_id = i2c_id_->text().toStdString();
    v.i2c_address = i2c_address_->text().toStdString();
    v.i2c_wide_address = i2c_width_->currentIndex() == 1;
    // The reply must fit the mailbox behind the request header and address.
    read.integer(*i2c_length_, v.i2c_read_length, 0, 40);
    v.i2c_data = i2c_data_->text().toStdString();
    // The segment must lie in 0..255.
    read.integer(*segment_, v.segment, 0, 255);
    board_->take_info(read, v.board);
    read.number(*true_supply_, v.true_supply);
    // The values are replaced only when every read succeeded.
    if (!read.ok()) return false;
    actions_->values = v;
    return true;
}

void FactoryToolsDialog::show_values() {
    const FactoryValues& v = actions_->values;
    read_address_->setText(qstring(v.read_address));
    // The stored type selects the radio button with the same id.
    read_type_->button(static_cast<int>(v.read_type))->setChecked(true);
    read_result_->setText(qstring(v.read_result));
    write_address_->setText(qstring(v.write_address));
    write_value_->setText(qstring(v.write_value));
    write_type_->button(static_cast<int>(v.write_type))->setChecked(true);
    ext_adc_->setChecked(v.ext_adc);
    i2c_bus_->setCurrentIndex(v.i2c_bus);
    i2c_id_->setText(qstring(v.i2c_id));
    i2c_address_->setText(qstring(v.i2c_address));
    i2c_width_->setCurrentIndex(v.i2c_wide_address ? 1 : 0);
    i2c_length_->setText(QString::number(v.i2c_read_length));
    i2c_data_->setText(qstring(v.i2c_data));
    i2c_result_->setText(qstring(v.i2c_result));
    task_->setCurrentIndex(v.task);
    task_interval_->setText(qstring(v.task_interval));
    task_duty_->setText(qstring(v.task_duty));
    eeprom_block_->setText(QString::number(v.eeprom_block));
    segment_->setText(QString::number(v.segment));
    // Bytes above 7F are shown as they are, not read as UTF-8.
    const QString dump =
        QString::fromLatin1(v.eeprom_view.data(), static_cast<int>(v.eeprom_view.size()))
            .remove('\r');
    // The text is replaced only when it changed, since setPlainText would reset the view's scroll
    // position and cursor.
    if (eeprom_view_->toPlainText() != dump) eeprom_view_->setPlainText(dump);
    board_->show_info(v.board);
    true_supply_->setText(qstring(field_number_text(v.true_supply)));
    command_logging_->setChecked(v.command_logging);
    life_test_->setChecked(v.life_test);
}

}  // namespace kqr
