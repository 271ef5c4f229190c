/*
 * Builds the System settings page from five sections and moves values between its widgets and the
 * SystemActions object it owns. take_values reads every typed field into a copy of the stored
 * values and commits the copy only when all of them pass. show_values writes the stored values
 * back, and it also sets which channel boxes are enabled and which GPIO controls are visible for
 * the chosen mode. Changes that alter what is shown, such as the GPIO mode, the expert box or the
 * compensation radios, run take_values and then show_values. The GPIO level radios, the reload and
 * save buttons and the GPIO switch reach the controller through SystemActions at once.
 */
#include "utility/pages/settings/system_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/settings/settings_block.h"
#include "utility/pages/shell.h"

namespace kqr {

// Page ------------------------------------------------------------------------

SystemPage::SystemPage(Shell& shell, QWidget* parent)
    : Page(shell, parent), actions_(std::make_unique<SystemActions>(shell.link(), shell.ui())) {
    // The widgets must exist before show_values fills them, and actions_ is already built so the
    // handlers connected in build can use it.
    build();
    show_values();
}

SystemPage::~SystemPage() = default;

// Protection and channels share row 0, GPIO and data push share row 1, and the expert panel spans
// both columns of row 2. Stretching the empty row 3 keeps the sections packed at the top.
void SystemPage::build() {
    auto* grid = new QGridLayout(this);
    grid->addWidget(build_limits(), 0, 0);
    grid->addWidget(build_channels(), 0, 1);
    grid->addWidget(build_gpio(), 1, 0);
    grid->addWidget(build_push(), 1, 1);
    grid->addWidget(build_expert(), 2, 0, 1, 2);
    grid->setRowStretch(3, 1);
}

QWidget* SystemPage::build_limits() {
    auto* box = new QGroupBox("Protection");
    auto* grid = new QGridLayout(box);
    current_limit_ = named_field("system_current_limit");
    tec_shutdown_ = named_field("system_tec_shutdown");
    heatsink_shutdown_ = named_field("system_heatsink_shutdown");
    debounce_ = named_field("system_debounce");
    // take_values stores the current index of this list as values.ambient.
    ambient_ = sensor_list("system_ambient_sensor");
    grid->addWidget(new QLabel("Power supply current limit"), 0, 0);
    grid->addLayout(control_row({current_limit_, new QLabel("A")}), 0, 1);
    grid->addWidget(new QLabel("Forced shutdown temperature"), 1, 0, 1, 2);
    grid->addWidget(new QLabel("TEC  >"), 2, 0, Qt::AlignRight);
    grid->addLayout(control_row({tec_shutdown_, new QLabel("C")}), 2, 1);
    grid->addWidget(new QLabel("Heatsink  >"), 3, 0, Qt::AlignRight);
    grid->addLayout(control_row({heatsink_shutdown_, new QLabel("C")}), 3, 1);
    grid->addWidget(new QLabel("Only the relevant CH  will be shutdown"), 4, 0, 1, 2);
    grid->addWidget(new QLabel("\"stable\" debounce period"), 5, 0);
    grid->addLayout(control_row({debounce_, new QLabel("S")}), 5, 1);
    grid->addWidget(new QLabel("Ambient sensor"), 6, 0);
    grid->addLayout(control_row({ambient_}), 6, 1);
    return box;
}

QWidget* SystemPage::build_channels() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* group_box = new QGroupBox("Group control");
    auto* group_layout = new QVBoxLayout(group_box);
    auto* group_row = new QHBoxLayout;
    auto* enable_box = new QGroupBox("Software Enable TEC_channel");
    auto* enable_layout = new QVBoxLayout(enable_box);
    auto* enable_row = new QHBoxLayout;
    // Each channel gets a group box and an enable box at the same array index c, captioned and
    // named with c+1, so CH 1 is index 0.
    for (int c = 0; c < reg::kChannels; ++c) {
        group_[c] = new QCheckBox(QString("CH %1").arg(c + 1));
        group_[c]->setObjectName(QString("system_group_%1").arg(c + 1));
        group_row->addWidget(group_[c]);
        enable_[c] = new QCheckBox(QString("CH %1").arg(c + 1));
        enable_[c]->setObjectName(QString("system_enable_%1").arg(c + 1));
        enable_row->addWidget(enable_[c]);
    }
    auto* group_note = new QLabel(
        "If  several TECs serve same plate, group those channels will improve the uniformity "
        "during fast ramping.  The group function also can be use to control multiple channels by "
        "one GPIO.");
    group_note->setWordWrap(true);
    group_layout->addLayout(group_row);
    group_layout->addWidget(group_note);
    enable_layout->addLayout(enable_row);
    enable_layout->addWidget(new QLabel(
        "TEC channel  operate need meet below two condition: \n1: Software Enabled \n2: GPIO is "
        "not force it stop."));
    layout->addWidget(group_box);
    layout->addWidget(enable_box);
    save_ = new QPushButton("Save Setting");
    save_->setObjectName("system_save");
    layout->addLayout(control_row({save_}));
    connect(save_, &QPushButton::clicked, this, [this] { act([this] { actions_->save(); }); });
    return panel;
}

QWidget* SystemPage::build_gpio() {
    auto* box = new QGroupBox("GPIO Config");
    auto* grid = new QGridLayout(box);
    QStringList gpios, channels, profiles;
    // GPIO list index g-1 is GPIO g, and the index is kept in values.gpio.
    for (int g = 1; g <= kGpioCount; ++g) gpios << QString("GPIO %1").arg(g);
    for (int c = 1; c <= reg::kChannels; ++c) channels << QString("Channel %1").arg(c);
    // Group comes after the channels, so its index is reg::kChannels. Profiles are numbered from
    // 0, so index p is Profile p.
    channels << "Group";
    for (int p = 0; p < reg::kProfiles; ++p) profiles << QString("Profile %1").arg(p);
    gpio_ = named_list("system_gpio", gpios);
    // The mode index is stored as gpio_config.mode, and through gpio_visibility it decides which
    // of the controls below are shown.
    gpio_mode_ =
        named_list("system_gpio_mode",
                   {"Input (Signal only)", "Input ( TEC Enable ) ", "Input ( T_profile_Enable )",
                    "Output ( TEC_RUN )", "Output ( T_Stable )", "Output ( T_Ramping/Stable )",
                    "Output (API)", "Output (API 500mS Pulse)"});
    gpio_channel_ = named_list("system_gpio_channel", channels);
    gpio_profile_ = named_list("system_gpio_profile", profiles);
    // Index 0 maps push_pull and normal_polarity to true, and index 1 maps them to false.
    gpio_output_ = named_list("system_gpio_output", {"Output Pushpull", "Output  open drain"});
    gpio_polarity_ = named_list("system_gpio_polarity",
                                {"Normal Polarity (H-Enable)", "Reverse Polarity (L-Enable)"});
    level_low_ = new QRadioButton("0");
    level_low_->setObjectName("system_gpio_level_0");
    level_high_ = new QRadioButton("1");
    level_high_->setObjectName("system_gpio_level_1");
    // The group keeps at most one level checked. Unlike the other GPIO fields, a click sends its
    // level through set_gpio_level at once instead of waiting for Save.
    auto* levels = new QButtonGroup(box);
    levels->addButton(level_low_);
    levels->addButton(level_high_);
    grid->addLayout(control_row({gpio_, gpio_mode_}), 0, 0);
    grid->addLayout(control_row({gpio_channel_, gpio_profile_, level_low_, level_high_}), 1, 0);
    grid->addLayout(control_row({gpio_output_}), 2, 0);
    grid->addLayout(control_row({gpio_polarity_}), 3, 0);
    // Row 1 keeps at least 28 pixels, so it does not collapse when show_values hides its channel,
    // profile and level controls.
    grid->setRowMinimumHeight(1, 28);

    // activated fires only on user picks, so the setCurrentIndex calls here and in show_values
    // never re-enter this handler. The pick commits the fields of the shown GPIO before
    // select_gpio moves to the new one.
    connect(gpio_, &QComboBox::activated, this, [this](int gpio) {
        // A refused field keeps the GPIO shown, as its lists still show its word.
        if (!take_values()) {
            gpio_->setCurrentIndex(actions_->values.gpio);
            return;
        }
        actions_->select_gpio(gpio);
        show_values();
    });
    // Taking and then showing the values re-applies gpio_visibility for the new mode. If a field
    // is refused, the refresh is skipped and the controls stay as they were for the old mode.
    connect(gpio_mode_, &QComboBox::activated, this, [this] {
        if (take_values()) show_values();
    });
    connect(level_low_, &QRadioButton::clicked, this,
            [this] { act([this] { actions_->set_gpio_level(false); }); });
    connect(level_high_, &QRadioButton::clicked, this,
            [this] { act([this] { actions_->set_gpio_level(true); }); });
    return box;
}

QWidget* SystemPage::build_push() {
    auto* box = new QGroupBox("Power on data push");
    auto* grid = new QGridLayout(box);
    // The index is stored as values.data_port: 0 for TTL UART, 1 for RS485, 2 for USB CDC.
    data_port_ = named_list("system_data_port", {"TTL UART", "RS485 Port", "USB CDC"});
    log_control_ = named_field("system_log_control");
    log_interval_ = named_field("system_log_interval");
    grid->addWidget(new QLabel("Data Port"), 0, 0);
    grid->addLayout(control_row({data_port_}), 0, 1);
    grid->addWidget(new QLabel("Log control"), 1, 0);
    grid->addLayout(control_row({log_control_}), 1, 1);
    grid->addWidget(new QLabel("Data Logging Interval"), 2, 0);
    grid->addLayout(control_row({log_interval_, new QLabel("Second")}), 2, 1);
    return box;
}

QWidget* SystemPage::build_expert() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    expert_ = new QCheckBox("Expert option");
    expert_->setObjectName("system_expert");
    layout->addWidget(expert_);

    expert_box_ = new QWidget;
    auto* grid = new QGridLayout(expert_box_);
    // The interval list is editable, so a value that is not in the list can be typed; take_values
    // keeps the text, not the index.
    pid_interval_ =
        named_list("system_pid_interval", {"50", "100", "200", "400", "800", "1000", "10000"});
    pid_interval_->setEditable(true);
    // Filter stores the list index, so 8 is stored as 0 and 24 as 3.
    filter_ = named_list("system_filter", {"8", "12", "16", "24"});
    voltage_ramp_ = named_field("system_voltage_ramp");
    adc_gain_ = named_field("system_adc_gain");
    auto* reload = new QPushButton("Load setting from MCU");
    reload->setObjectName("system_load");
    grid->addWidget(new QLabel("PID_Control interval"), 0, 0);
    grid->addLayout(control_row({pid_interval_, new QLabel("mS")}), 0, 1);
    grid->addWidget(new QLabel("Filter level"), 0, 2);
    grid->addLayout(control_row({filter_}), 0, 3);
    grid->addWidget(new QLabel("Voltage Ramping rate"), 1, 0);
    grid->addLayout(control_row({voltage_ramp_, new QLabel("V/mS")}), 1, 1);
    grid->addWidget(new QLabel("ADC Gain Compensation ratio"), 1, 2);
    grid->addLayout(control_row({adc_gain_}), 1, 3);
    grid->addLayout(control_row({reload}), 2, 0, 1, 4);
    layout->addWidget(expert_box_);

    // Both groups exist but are never shown: the controller's own defaults hold.
    compensation_box_ = new QGroupBox("Temperature compensation");
    compensation_auto_ = new QRadioButton("Auto");
    compensation_auto_->setObjectName("system_compensation_auto");
    compensation_constant_ = new QRadioButton("Constant");
    compensation_constant_->setObjectName("system_compensation_constant");
    // Although its group is hidden, take_values still reads this field, so it must hold a number
    // for a read to succeed; show_values keeps it filled from values.
    compensation_value_ = named_field("system_compensation_value");
    auto* compensation = new QHBoxLayout(compensation_box_);
    compensation->addWidget(compensation_auto_);
    compensation->addWidget(compensation_constant_);
    compensation->addWidget(compensation_value_);
    integrity_box_ = new QGroupBox("Data package Integrity Check");
    integrity_lrc_ = new QRadioButton("LRC");
    integrity_lrc_->setObjectName("system_integrity_lrc");
    integrity_none_ = new QRadioButton("None");
    integrity_none_->setObjectName("system_integrity_none");
    auto* integrity = new QHBoxLayout(integrity_box_);
    integrity->addWidget(integrity_lrc_);
    integrity->addWidget(integrity_none_);
    layout->addWidget(compensation_box_);
    layout->addWidget(integrity_box_);
    compensation_box_->setVisible(false);
    integrity_box_->setVisible(false);

    // Checking Expert option commits the fields and lets show_values show or hide the expert
    // panel.
    connect(expert_, &QCheckBox::clicked, this, [this] {
        if (take_values()) show_values();
    });
    connect(reload, &QPushButton::clicked, this, [this] { act([this] { actions_->load(); }); });
    // Switching between the compensation radios refreshes the page, so the constant field is
    // enabled only while Constant is checked.
    connect(compensation_auto_, &QRadioButton::clicked, this, [this] {
        if (take_values()) show_values();
    });
    connect(compensation_constant_, &QRadioButton::clicked, this, [this] {
        if (take_values()) show_values();
    });
    return panel;
}

void SystemPage::load() {
    take_values();  // a refused field keeps its last good value; the loader goes on
    // The load runs even when a field was refused, and show_values then overwrites every field
    // from values.
    actions_->load();
    show_values();
}

bool SystemPage::take_values() {
    // Fields are read into a copy, and only a read in which every field passes replaces
    // actions_->values.
    SystemValues v = actions_->values;
    FieldReader read(shell_.ui());
    int pid_interval = 0;
    // The interval is parsed into a scratch int only to check that it is a whole number in range.
    // The text is what is kept, so 75 is stored as "75", while 40000 makes the read fail.
    read.integer(*pid_interval_->lineEdit(), pid_interval, -32768, 32767);
    v.pid_interval = pid_interval_->currentText().toStdString();
    read.number(*current_limit_, v.current_limit);
    read.number(*tec_shutdown_, v.tec_shutdown);
    read.number(*heatsink_shutdown_, v.heatsink_shutdown, 0, 65535);
    read.integer(*debounce_, v.debounce, 0, 65535);
    read.integer(*voltage_ramp_, v.voltage_ramp, 0, 65535);
    read.number(*adc_gain_, v.adc_gain_ratio);
    read.number(*compensation_value_, v.compensation_constant);
    // log_control is kept as text, and 4 is passed to the reader as its limit.
    read.text(*log_control_, v.log_control, 4);
    read.number(*log_interval_, v.log_interval, 0, 65535);
    // When a field is refused, no list, check box or radio is taken either.
    if (!read.ok()) return false;
    v.ambient = ambient_->currentIndex();
    v.filter = filter_->currentIndex();
    // A data port index of -1 keeps the stored port; the ambient and filter indices are taken as
    // they are.
    if (data_port_->currentIndex() >= 0) v.data_port = data_port_->currentIndex();
    v.auto_compensation = compensation_auto_->isChecked();
    v.no_integrity_check = integrity_none_->isChecked();
    for (int c = 0; c < reg::kChannels; ++c) {
        v.group[c] = group_[c]->isChecked();
        v.enable[c] = enable_[c]->isChecked();
    }
    // The mode index is taken as it is, while channel and profile keep their stored values when no
    // item is current.
    v.gpio_config.mode = gpio_mode_->currentIndex();
    if (gpio_channel_->currentIndex() >= 0) v.gpio_config.channel = gpio_channel_->currentIndex();
    if (gpio_profile_->currentIndex() >= 0) v.gpio_config.profile = gpio_profile_->currentIndex();
    v.gpio_config.push_pull = gpio_output_->currentIndex() == 0;
    v.gpio_config.normal_polarity = gpio_polarity_->currentIndex() == 0;
    v.expert = expert_->isChecked();
    actions_->values = v;
    return true;
}

// Every widget is set from values, so this also undoes any edit that take_values refused.
void SystemPage::show_values() {
    const SystemValues& v = actions_->values;
    current_limit_->setText(field_text(v.current_limit));
    tec_shutdown_->setText(field_text(v.tec_shutdown));
    heatsink_shutdown_->setText(field_text(v.heatsink_shutdown));
    debounce_->setText(QString::number(v.debounce));
    ambient_->setCurrentIndex(v.ambient);
    for (int c = 0; c < reg::kChannels; ++c) {
        // Bit c of channels_present stands for CH c+1. A clear bit disables both boxes of that
        // channel, but they still show the stored states. For example, a mask of 5 (binary 101)
        // enables only CH 1 and CH 3.
        const bool present = (v.channels_present >> c & 1) != 0;
        group_[c]->setChecked(v.group[c]);
        group_[c]->setEnabled(present);
        enable_[c]->setChecked(v.enable[c]);
        enable_[c]->setEnabled(present);
    }
    gpio_->setCurrentIndex(v.gpio);
    const GpioConfig& g = v.gpio_config;
    gpio_mode_->setCurrentIndex(g.mode);
    gpio_channel_->setCurrentIndex(g.channel);
    gpio_profile_->setCurrentIndex(g.profile);
    gpio_output_->setCurrentIndex(g.push_pull ? 0 : 1);
    gpio_polarity_->setCurrentIndex(g.normal_polarity ? 0 : 1);
    // gpio_visibility decides from the mode alone which GPIO controls apply; hidden controls still
    // keep their values and take_values still reads them.
    const GpioVisibility shown = gpio_visibility(g.mode);
    gpio_polarity_->setVisible(shown.polarity);
    gpio_output_->setVisible(shown.output_type);
    gpio_channel_->setVisible(shown.channel);
    gpio_profile_->setVisible(shown.profile);
    level_low_->setVisible(shown.level);
    level_high_->setVisible(shown.level);
    (actions_->gpio_level() ? level_high_ : level_low_)->setChecked(true);
    data_port_->setCurrentIndex(v.data_port);
    log_control_->setText(QString::fromStdString(v.log_control));
    log_interval_->setText(field_text(v.log_interval));
    expert_->setChecked(v.expert);
    expert_box_->setVisible(v.expert);
    // setEditText shows the stored text even when it is not one of the list's items.
    pid_interval_->setEditText(QString::fromStdString(v.pid_interval));
    filter_->setCurrentIndex(v.filter);
    voltage_ramp_->setText(QString::number(v.voltage_ramp));
    adc_gain_->setText(field_text(v.adc_gain_ratio));
    (v.auto_compensation ? compensation_auto_ : compensation_constant_)->setChecked(true);
    compensation_value_->setText(field_text(v.compensation_constant));
    // The constant value can be edited only while Constant is selected.
    compensation_value_->setEnabled(!v.auto_compensation);
    (v.no_integrity_check ? integrity_none_ : integrity_lrc_)->setChecked(true);
    // Save stays disabled until values report loaded.
    save_->setEnabled(v.loaded);
}

}  // namespace kqr
