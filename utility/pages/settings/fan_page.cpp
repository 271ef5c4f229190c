/*
 * Builds the FAN settings page and moves values between its widgets and the FanActions object it
 * owns, which keeps the settings of the shown fan in its values member. take_values reads the
 * editable fields into a copy of those values and writes the copy back only when every field
 * passes, so a refused entry leaves the stored values as they were. show_values writes the stored
 * values back into every widget. Switching fans, loading, saving and the status check all go
 * through FanActions, and a fan switch first commits the edits of the fan being shown. The Save
 * button is enabled and the fan picture drawn only after values report loaded.
 */
#include "utility/pages/settings/fan_page.h"

#include <algorithm>

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "link/link.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/settings/settings_block.h"
#include "utility/pages/shell.h"

namespace kqr {

// Page ------------------------------------------------------------------------

namespace {

// A fan seen from the front: frame, four blades, hub.
QPixmap fan_picture(int size = 120) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::darkGray, 3));
    p.setBrush(QColor(235, 235, 235));
    // The frame is inset 3 pixels so the 3-pixel pen stays inside the pixmap; at the default 120
    // it spans 3 to 117, with 12-pixel corner radii.
    p.drawRoundedRect(3, 3, size - 6, size - 6, 12, 12);
    p.translate(size / 2.0, size / 2.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(70, 110, 170));
    for (int i = 0; i < 4; ++i) {
        // Each blade is an ellipse that starts 6 pixels right of the centre, is 24 pixels tall and
        // is 0.36 of the size long (43.2 at 120). The 90-degree turn after each blade gives four
        // blades at right angles.
        p.drawEllipse(QRectF(6, -12, size * 0.36, 24));
        p.rotate(90);
    }
    p.setBrush(Qt::darkGray);
    p.drawEllipse(QPointF(0, 0), size * 0.1, size * 0.1);
    return pixmap;
}

}  // namespace

FanPage::FanPage(Shell& shell, QWidget* parent)
    : Page(shell, parent), actions_(std::make_unique<FanActions>(shell.link(), shell.ui())) {
    // actions_ is already built in the initializer list, because the handlers connected in build
    // call it. show_values then fills the new widgets from its values.
    build();
    show_values();
}

FanPage::~FanPage() = default;

void FanPage::build() {
    auto* layout = new QGridLayout(this);
    fan_ = new QComboBox;
    fan_->setObjectName("fan_select");
    // Item index f-1 carries the caption FAN f, so the index is the zero-based fan number kept in
    // values.fan.
    for (int f = 1; f <= reg::kFans; ++f) fan_->addItem(QString("FAN %1").arg(f));
    sensor_ = sensor_list("fan_sensor");
    layout->addLayout(control_row({fan_, new QLabel("Temperature Sensor"), sensor_}), 0, 0, 1, 2);

    auto* mode_box = new QGroupBox("Control Mode");
    auto* mode_layout = new QVBoxLayout(mode_box);
    // The caption order is the index order. Radio m gets button id m, and take_values stores m as
    // the mode, whatever number its caption shows.
    const char* captions[kFanModes] = {
        "Mode 1: Adjust ratio on Power output pin.  200HZ PWM (proportional control)*",
        "Mode 2: Adjust ratio on PWM_CTRL signal pin. 25KHZ PWM (proportional control)**",
        "Mode 5: Resistor heater, PWM on  Vout pin  200HZ  (proportional control )",
        "Mode 4: Turn to maximum when temperature  lower than target ( Hysteresis )",
        "Mode 3: Turn to maximum when temperature higher than target ( Hysteresis )"};
    auto* group = new QButtonGroup(mode_box);
    for (int m = 0; m < kFanModes; ++m) {
        modes_[m] = new QRadioButton(captions[m]);
        modes_[m]->setObjectName(QString("fan_mode_%1").arg(m));
        group->addButton(modes_[m], m);
        mode_layout->addWidget(modes_[m]);
    }
    // The radio at kFanHiddenMode is still built and grouped, so show_values can check it and
    // take_values can read it back, but it is not shown.
    modes_[kFanHiddenMode]->setVisible(false);
    layout->addWidget(mode_box, 1, 0, 1, 2);

    auto* settings = new QGroupBox("Setting");
    auto* grid = new QGridLayout(settings);
    target_ = named_field("fan_target");
    kp_ = named_field("fan_kp");
    ti_ = named_field("fan_ti");
    td_ = named_field("fan_td");
    // Ti and Td are hidden, yet take_values still reads them and show_values still fills them, so
    // their values pass through unchanged.
    ti_->setVisible(false);
    td_->setVisible(false);
    hysteresis_ = named_field("fan_hysteresis");
    max_duty_ = new QComboBox;
    max_duty_->setObjectName("fan_max_duty");
    max_duty_->addItem("0%  Turn OFF");
    max_duty_->addItem("10% ");
    // The items run 0%, 10%, then 10*s% for s from 2 to kFanDutySteps-2, then 100%, which gives
    // kFanDutySteps items. Each index below the last reads as that index times ten percent (index
    // 3 shows 30%), and the index itself is stored as max_duty.
    for (int s = 2; s < kFanDutySteps - 1; ++s) max_duty_->addItem(QString("%1%").arg(10 * s));
    max_duty_->addItem("100%  Fully On");
    grid->addWidget(new QLabel("Target Temperature"), 0, 0);
    grid->addLayout(control_row({target_, new QLabel("C")}), 0, 1);
    grid->addWidget(new QLabel("Proportional control"), 1, 0);
    grid->addLayout(control_row({new QLabel("Kp"), kp_, ti_, td_}), 1, 1);
    grid->addWidget(new QLabel("Hysteresis"), 2, 0);
    grid->addLayout(control_row({hysteresis_, new QLabel("C")}), 2, 1);
    grid->addWidget(new QLabel("Maximum PWM"), 3, 0);
    grid->addLayout(control_row({max_duty_}), 3, 1);
    layout->addWidget(settings, 2, 0);

    auto* state = new QGroupBox("Status");
    auto* state_grid = new QGridLayout(state);
    duty_ = named_field("fan_duty");
    // PWM and RPM are read-only, and take_values never reads them; they only display duty and rpm
    // from values.
    duty_->setReadOnly(true);
    rpm_ = named_field("fan_rpm");
    rpm_->setReadOnly(true);
    auto* check = new QPushButton("Check");
    check->setObjectName("fan_check");
    picture_ = new QLabel;
    picture_->setObjectName("fan_picture");
    picture_->setMinimumSize(120, 120);
    state_grid->addWidget(new QLabel("PWM"), 0, 0);
    state_grid->addLayout(control_row({duty_, new QLabel("%")}), 0, 1);
    state_grid->addWidget(new QLabel("RPM***"), 1, 0);
    state_grid->addLayout(control_row({rpm_, new QLabel("( Rotations Per Minute )")}), 1, 1);
    state_grid->addLayout(control_row({check}), 2, 1);
    state_grid->addWidget(picture_, 0, 2, 3, 1);
    layout->addWidget(state, 2, 1);

    auto* notes = new QLabel(
        "*   Mode 1 suitable for any type FAN \n**  Mode 2 only suitable for 4 wire FAN\n*** Only "
        "3 pin or 4 pin FAN able to report RPM ");
    layout->addWidget(notes, 3, 0, 1, 2);
    save_ = new QPushButton("Save Setting");
    save_->setObjectName("fan_save");
    layout->addLayout(control_row({save_}), 4, 0, 1, 2);
    layout->setRowStretch(5, 1);

    // activated fires only for user picks, not for setCurrentIndex, so restoring the shown fan
    // below does not re-enter this handler.
    connect(fan_, &QComboBox::activated, this, [this](int fan) {
        // A refused field keeps the fan shown; so does a pick the controller does not answer.
        if (!take_values()) {
            fan_->setCurrentIndex(actions_->values.fan);
            return;
        }
        actions_->select_fan(fan);
        show_values();
    });
    connect(save_, &QPushButton::clicked, this, [this] { act([this] { actions_->save(); }); });
    connect(check, &QPushButton::clicked, this, [this] { act([this] { actions_->status(); }); });
}

void FanPage::load() {
    take_values();  // a refused field keeps its last good value; the loader goes on
    // The load runs even when a field was refused, and show_values then overwrites every field
    // with what values holds.
    actions_->load();
    show_values();
}

bool FanPage::take_values() {
    // Fields are read into a copy, so a refused field leaves actions_->values untouched; the copy
    // replaces it only at the end.
    FanValues v = actions_->values;
    FieldReader read(shell_.ui());
    read.number(*target_, v.target);
    read.number(*kp_, v.kp);
    read.number(*ti_, v.ti);
    read.number(*td_, v.td);
    // Hysteresis must be a whole number from 1 to 10; for example, 12 is refused and the whole
    // read fails.
    read.integer(*hysteresis_, v.hysteresis, 1, 10);
    // Returning here, before the list and radio choices are taken, discards every value read so
    // far.
    if (!read.ok()) return false;
    v.sensor = sensor_->currentIndex();
    for (int m = 0; m < kFanModes; ++m)
        if (modes_[m]->isChecked()) v.mode = m;
    // An index of -1, which means no item is current, keeps the stored max_duty.
    if (max_duty_->currentIndex() >= 0) v.max_duty = max_duty_->currentIndex();
    actions_->values = v;
    return true;
}

void FanPage::show_values() {
    const FanValues& v = actions_->values;
    fan_->setCurrentIndex(v.fan);
    sensor_->setCurrentIndex(v.sensor);
    // A mode outside 0 to kFanModes-1 leaves the radios as they were.
    if (v.mode >= 0 && v.mode < kFanModes) modes_[v.mode]->setChecked(true);
    target_->setText(field_text(v.target));
    kp_->setText(field_text(v.kp));
    ti_->setText(field_text(v.ti));
    td_->setText(field_text(v.td));
    hysteresis_->setText(QString::number(v.hysteresis));
    max_duty_->setCurrentIndex(v.max_duty);
    duty_->setText(field_text(v.duty));
    rpm_->setText(QString::number(v.rpm));
    // The picture is drawn once, the first time values report loaded, and kept after that.
    if (v.loaded && picture_->pixmap().isNull()) picture_->setPixmap(fan_picture());
    // Save stays disabled until values report loaded, so the button cannot send settings before a
    // load has filled them.
    save_->setEnabled(v.loaded);
}

}  // namespace kqr
