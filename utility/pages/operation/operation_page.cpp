/*
 * Builds the operation page: target channel, mode and set points, the status line of every
 * channel, temperature profiles and push data logging, all backed by one OperationActions plus a
 * ProfileEditorActions for the profile editor. take_values reads every control into a copy of
 * actions_->values and commits it only when every field is accepted; show_values writes the stored
 * values back to every control. Handlers run their action through Page::act, which, as the
 * comments at load and the profile status list show, skips the action when a field is refused.
 * Timer-driven log flushes refresh only the log line so that fields being typed are kept.
 */
#include "utility/pages/operation/operation_page.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/settings/settings_block.h"
#include "utility/pages/controls.h"
#include "utility/pages/shell.h"

namespace kqr {

// Page ------------------------------------------------------------------------

namespace {

// A drop-down list that is filled just before it opens; it stays shut when
// the filling was refused.
class RefreshedList : public QComboBox {
  public:
    // Returns false to keep the list shut; when no function is set the list opens as usual.
    std::function<bool()> before_popup;
    void showPopup() override {
        if (before_popup && !before_popup()) return;
        QComboBox::showPopup();
    }
};

// The controller holds set points as floats: the shortest text that the field
// reads back as the same float, so that Apply without edits sends what the
// channel holds.
QString set_point_text(double value) {
    // Example: 16777217 becomes the float 16777216; "%.6g" gives 1.67772e+07 and "%.7g"
    // 1.677722e+07, neither of which reads back as that float, and "%.8g" gives 16777216, which
    // does.
    const float f = static_cast<float>(value);
    // Infinity and NaN fall back to the ordinary field text of the double.
    if (!std::isfinite(f)) return field_text(value);
    for (int digits = 6; digits < 9; ++digits) {
        const std::string text = format_text("%.*g", digits, f);
        if (static_cast<float>(std::strtod(text.c_str(), nullptr)) == f)
            return QString::fromStdString(text);
    }
    // Nine significant digits always read back as the same float.
    return QString::fromStdString(format_text("%.9g", f));
}

// Widgets are packed to the left; the trailing stretch takes the spare width.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets) {
    auto* layout = new QHBoxLayout;
    for (QWidget* w : widgets) layout->addWidget(w);
    layout->addStretch();
    return layout;
}

}  // namespace

// The editor's folder lambda calls log_folder() on each use, so it sees the folder current at that
// time.
OperationPage::OperationPage(Shell& shell, QWidget* parent)
    : Page(shell, parent),
      actions_(std::make_unique<OperationActions>(shell.link(), shell.ui(), clock_)),
      editor_(std::make_unique<ProfileEditorActions>(shell.link(), shell.ui(),
                                                     [this] { return log_folder(); })) {
    build();
    // The main window swallows Enter; no button should look like it takes it.
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);
    show_values();
}

OperationPage::~OperationPage() = default;

void OperationPage::build() {
    auto* layout = new QGridLayout(this);
    layout->addWidget(build_operation(), 0, 0);
    layout->addWidget(build_status(), 0, 1);
    layout->addWidget(build_profiles(), 1, 0);
    layout->addWidget(build_push(), 1, 1);
    // Row 2 is empty and takes the spare height, keeping the group boxes at the top.
    layout->setRowStretch(2, 1);
}

QWidget* OperationPage::build_operation() {
    auto* box = new QGroupBox("Operation");
    auto* grid = new QGridLayout(box);
    target_ = named(new QComboBox, "target");
    // Indexes 0 to kChannels-1 are channels, then All channels and Group; v.target stores this
    // index.
    for (int c = 1; c <= reg::kChannels; ++c) target_->addItem(QString("CH %1").arg(c));
    target_->addItems({"All channels", "Group"});
    grid->addWidget(target_, 0, 0);

    const char* names[] = {"mode_voltage", "mode_temperature", "mode_profile", "mode_current",
                           "mode_follow"};
    auto* group = new QButtonGroup(box);
    // The button id and loop index m is the OperationMode value that take_values and show_values
    // cast to and from, so the names here must follow the enum's order.
    for (int m = 0; m < 5; ++m) {
        // The caption of the second mode carries a comma on the page.
        const QString title = QString(kOperationModeNames[m]) + (m == 1 ? "," : "");
        modes_[m] = named(new QRadioButton(title), names[m]);
        group->addButton(modes_[m], m);
        grid->addWidget(modes_[m], m + 1, 0);
    }
    voltage_ = named_field("voltage");
    temperature_ = named_field("temperature");
    ramp_limit_ = named_field("ramp_limit");
    current_ = named_field("current");
    profile_number_ = named(new QComboBox, "profile_number");
    for (int p = 1; p <= reg::kProfiles; ++p) profile_number_->addItem(QString::number(p));
    follow_sensor_ = named(new QComboBox, "follow_sensor");
    // take_values stores the list index, not the sensor code; follow_sensor_code maps index i to
    // its code.
    for (int i = 0; i < reg::kSensorCodeCount - 6; ++i)
        follow_sensor_->addItem(QString::fromStdString(sensor_name(follow_sensor_code(i))));
    grid->addLayout(row({voltage_, new QLabel("V")}), 1, 1);
    grid->addLayout(row({temperature_, new QLabel("C"), new QLabel("Ramping Limit"), ramp_limit_,
                         new QLabel("C/S")}),
                    2, 1);
    grid->addLayout(row({profile_number_}), 3, 1);
    grid->addLayout(row({current_, new QLabel("A")}), 4, 1);
    grid->addLayout(row({follow_sensor_}), 5, 1);
    auto_off_ = named_field("auto_off");
    grid->addLayout(row({new QLabel("Auto off Timer"), auto_off_, new QLabel("S")}), 6, 0, 1, 2);
    auto* apply = named(new QPushButton("Apply"), "apply");
    auto* off = named(new QPushButton("OFF"), "off");
    grid->addLayout(row({apply, off}), 7, 0, 1, 2);

    connect(apply, &QPushButton::clicked, this, [this] { act(&OperationActions::apply); });
    connect(off, &QPushButton::clicked, this, [this] { act(&OperationActions::off); });
    // activated fires only on a user's choice, not on setCurrentIndex, so show_values does not
    // trigger choose_target.
    connect(target_, &QComboBox::activated, this, [this](int index) { choose_target(index); });
    connect(profile_number_, &QComboBox::activated, this,
            [this](int index) { Page::act([&] { actions_->choose_profile_number(index); }); });
    return box;
}

QWidget* OperationPage::build_status() {
    auto* box = new QGroupBox("All Channels Status");
    auto* grid = new QGridLayout(box);
    for (int c = 0; c < reg::kChannels; ++c) {
        grid->addWidget(new QLabel(QString("CH %1").arg(c + 1)), c, 0);
        status_[c] = named(new QLineEdit, QString("status_%1").arg(c + 1));
        status_[c]->setReadOnly(true);
        status_[c]->setMinimumWidth(380);
        grid->addWidget(status_[c], c, 1);
    }
    auto* check = named(new QPushButton("Check Current Status"), "check_status");
    grid->addWidget(check, reg::kChannels, 1, Qt::AlignRight);
    auto* store =
        named(new QPushButton("Save current operating setting as default"), "save_default");
    auto* reload = named(new QPushButton("Load default operation setting"), "load_default");
    grid->addLayout(row({store, reload}), reg::kChannels + 1, 0, 1, 2);
    // Unlike OperationPage::load, this status check runs only when every field is accepted.
    connect(check, &QPushButton::clicked, this,
            [this] { Page::act([this] { actions_->load(); }); });
    connect(store, &QPushButton::clicked, this, [this] { act(&OperationActions::save_default); });
    connect(reload, &QPushButton::clicked, this, [this] { act(&OperationActions::load_default); });
    return box;
}

QWidget* OperationPage::build_profiles() {
    auto* box = new QGroupBox("Temperature Profile");
    auto* layout = new QVBoxLayout(box);
    profile_choice_ = named(new QComboBox, "profile_choice");
    profile_choice_->setMinimumWidth(260);
    // kProfiles empty items are placed here so that show_values can rename each index p with
    // setItemText.
    for (int p = 0; p < reg::kProfiles; ++p) profile_choice_->addItem(QString());
    auto* edit = named(new QPushButton("Edit/Create temperature profile"), "edit_profiles");
    layout->addLayout(row({profile_choice_, edit}));
    auto* boxes = new QGridLayout;
    for (int p = 0; p < reg::kProfiles; ++p) {
        profile_boxes_[p] = named(new QCheckBox(QString("Profile%1").arg(p + 1)),
                                  QString("profile_box_%1").arg(p + 1));
        // Four boxes per row: profile index 5 sits at row 1, column 1.
        boxes->addWidget(profile_boxes_[p], p / 4, p % 4);
    }
    layout->addLayout(boxes);
    auto* start = named(new QPushButton("Start"), "profile_start");
    pause_ = named(new QPushButton("Pause"), "profile_pause");
    // Hidden until Start; Start shows it inside the action, so it appears only when the action
    // ran, and nothing here hides it again.
    pause_->setVisible(false);
    auto* stop = named(new QPushButton("Stop"), "profile_stop");
    layout->addLayout(row({start, pause_, stop}));
    auto* list = named(new RefreshedList, "profile_status");
    profile_status_ = list;
    profile_status_->setMinimumWidth(560);
    layout->addWidget(profile_status_);

    connect(edit, &QPushButton::clicked, this, [this] { edit_profiles(); });
    connect(profile_choice_, &QComboBox::activated, this,
            [this](int index) { Page::act([&] { actions_->choose_profile(index); }); });
    connect(start, &QPushButton::clicked, this, [this] {
        Page::act([this] {
            pause_->setVisible(true);
            // Start sends command 0; Pause and Stop send named register constants.
            actions_->profile_command(0);
        });
    });
    connect(pause_, &QPushButton::clicked, this,
            [this] { Page::act([this] { actions_->profile_command(reg::kProfilePause); }); });
    connect(stop, &QPushButton::clicked, this,
            [this] { Page::act([this] { actions_->profile_command(reg::kProfileStop); }); });
    // The list is refilled with the values taken first, so a typed value
    // that was not applied yet stays in its field.
    list->before_popup = [this] {
        bool taken = false;
        Page::act([&] {
            taken = true;
            actions_->read_profile_status();
        });
        // False when the action was skipped for a refused field, which keeps the list shut.
        return taken;
    };
    // Whatever line is chosen, the list shows its first line again.
    connect(profile_status_, &QComboBox::activated, this,
            [this] { profile_status_->setCurrentIndex(0); });
    return box;
}

QWidget* OperationPage::build_push() {
    auto* box = new QGroupBox("Auto push data logging");
    auto* layout = new QVBoxLayout(box);
    const char* items[OperationValues::kPushItems] = {
        "CH 1 info",           "CH 2 info",           "CH 3 info",
        "CH 4 info",           "CH 5 info",           "CH 6 info",
        "System temperature ", "System Power",        "A1-A8 Temperature",
        "A1-A8 Resistance",    "Digital Sensor 1-16", "CH1-6 Temperature swing duration",
        "Temp and Voltage"};
    auto* grid = new QGridLayout;
    for (int i = 0; i < OperationValues::kPushItems; ++i) {
        push_items_[i] = named(new QCheckBox(items[i]), QString("push_item_%1").arg(i));
        // The first six items fill column 0, rows 0 to 5; later ones go to column 1 from row 0, so
        // item 8 lands at row 2, column 1.
        grid->addWidget(push_items_[i], i < 6 ? i : i - 6, i < 6 ? 0 : 1);
    }
    layout->addLayout(grid);
    log_control_ = named(new QCheckBox("log CONTROL message"), "log_control");
    log_interval_ = named_field("log_interval");
    layout->addLayout(
        row({log_control_, new QLabel("Log Interval"), log_interval_, new QLabel("Second")}));
    auto* start = named(new QPushButton("Start"), "push_start");
    auto* stop = named(new QPushButton("Stop"), "push_stop");
    log_control_word_ = named(new QLabel, "log_control_word");
    log_lines_ = named(new QLabel, "log_lines");
    layout->addLayout(row({start, stop, log_control_word_, log_lines_}));
    log_name_ = named(new QLineEdit, "log_name");
    log_name_->setMinimumWidth(220);
    auto* open = named(new QPushButton("Open"), "open_log");
    notepad_ = named(new QRadioButton("Notepad"), "viewer_notepad");
    excel_ = named(new QRadioButton("EXCEL"), "viewer_excel");
    layout->addLayout(row({new QLabel("Log Name :"), log_name_, open, notepad_, excel_}));
    auto* folder = named(new QPushButton("Log Folder"), "choose_log_folder");
    log_folder_ = named(new QLineEdit, "log_folder");
    log_folder_->setMinimumWidth(320);
    layout->addLayout(row({folder, log_folder_}));

    connect(start, &QPushButton::clicked, this, [this] { act(&OperationActions::start_push); });
    connect(stop, &QPushButton::clicked, this, [this] { act(&OperationActions::stop_push); });
    connect(open, &QPushButton::clicked, this, [this] { act(&OperationActions::open_log); });
    connect(folder, &QPushButton::clicked, this,
            [this] { act(&OperationActions::choose_log_folder); });
    // The box acts at once (it only sets a flag of the link), whatever the other fields hold.
    connect(log_control_, &QCheckBox::toggled, this,
            [this](bool on) { actions_->set_log_control(on); });
    return box;
}

// Works on a copy, so a refused field leaves every stored value unchanged. When no mode button is
// checked, the previous mode is kept.
bool OperationPage::take_values() {
    OperationValues v = actions_->values;
    FieldReader read(shell_.ui());
    v.target = target_->currentIndex();
    for (int m = 0; m < 5; ++m)
        if (modes_[m]->isChecked()) v.mode = static_cast<OperationMode>(m);
    read.number(*voltage_, v.voltage);
    read.number(*temperature_, v.temperature);
    read.number(*ramp_limit_, v.ramp_limit);
    read.number(*current_, v.current);
    v.profile_number = profile_number_->currentIndex();
    v.follow_sensor = follow_sensor_->currentIndex();
    // Auto-off must be from 0 to kMaxAutoOffSeconds; the set points are read without a range.
    read.number(*auto_off_, v.auto_off, 0, kMaxAutoOffSeconds);
    v.profile_choice = profile_choice_->currentIndex();
    for (int p = 0; p < reg::kProfiles; ++p) v.profile_boxes[p] = profile_boxes_[p]->isChecked();
    for (int i = 0; i < OperationValues::kPushItems; ++i)
        v.push_items[i] = push_items_[i]->isChecked();
    v.log_control = log_control_->isChecked();
    // Interval from 0 to 65535 seconds.
    read.number(*log_interval_, v.log_interval, 0, 65535);
    // Anything but Notepad checked, including neither, stores the spreadsheet viewer.
    v.viewer = notepad_->isChecked() ? Viewer::TextEditor : Viewer::Spreadsheet;
    v.log_folder = log_folder_->text().toStdString();
    v.log_name = log_name_->text().toStdString();
    if (!read.ok()) return false;
    // Committed only here, after every numeric field was accepted.
    actions_->values = v;
    return true;
}

void OperationPage::show_values() {
    const OperationValues& v = actions_->values;
    target_->setCurrentIndex(v.target);
    // The mode indexes the five buttons directly, so it must lie in 0..4.
    modes_[static_cast<int>(v.mode)]->setChecked(true);
    voltage_->setText(set_point_text(v.voltage));
    temperature_->setText(set_point_text(v.temperature));
    ramp_limit_->setText(set_point_text(v.ramp_limit));
    current_->setText(set_point_text(v.current));
    profile_number_->setCurrentIndex(v.profile_number);
    follow_sensor_->setCurrentIndex(v.follow_sensor);
    auto_off_->setText(field_text(v.auto_off));
    for (int c = 0; c < reg::kChannels; ++c)
        status_[c]->setText(QString::fromStdString(v.channel_status[c]));
    for (int p = 0; p < reg::kProfiles; ++p) {
        profile_choice_->setItemText(p, QString::fromStdString(v.profile_choices[p]));
        profile_boxes_[p]->setChecked(v.profile_boxes[p]);
    }
    profile_choice_->setCurrentIndex(v.profile_choice);
    // Refilled from scratch; when there are no status lines a placeholder line is added, so index
    // 0 always exists for setCurrentIndex.
    profile_status_->clear();
    for (const std::string& line : v.profile_status)
        profile_status_->addItem(QString::fromStdString(line));
    if (v.profile_status.empty()) profile_status_->addItem("Click to check profile status......");
    profile_status_->setCurrentIndex(0);
    for (int i = 0; i < OperationValues::kPushItems; ++i)
        push_items_[i]->setChecked(v.push_items[i]);
    {
        // Blocked so that restoring the box does not call set_log_control through its toggled
        // handler.
        const QSignalBlocker quiet(log_control_);
        log_control_->setChecked(v.log_control);
    }
    log_interval_->setText(field_text(v.log_interval));
    (v.viewer == Viewer::TextEditor ? notepad_ : excel_)->setChecked(true);
    log_folder_->setText(QString::fromStdString(v.log_folder));
    // The log part is shared with flush_push_log.
    show_log_state();
}

// The word is shown as four hex digits: 0x2a gives "Log control:002a". The log name field is
// rewritten here too, on every flush.
void OperationPage::show_log_state() {
    const OperationValues& v = actions_->values;
    log_control_word_->setText(
        QString::fromStdString(format_text("Log control:%04x", v.log_control_word)));
    log_lines_->setText(QString("Logs %1").arg(v.log_lines));
    log_name_->setText(QString::fromStdString(v.log_name));
}

// Calls the given member function of actions_ through Page::act.
void OperationPage::act(void (OperationActions::*action)()) {
    Page::act([&] { ((*actions_).*action)(); });
}

void OperationPage::choose_target(int index) {
    // While a field is refused the list stays on the target whose values are shown.
    if (!take_values()) {
        const QSignalBlocker quiet(target_);
        target_->setCurrentIndex(actions_->values.target);
        return;
    }
    // The target is switched only after the current fields were stored, then every field shows the
    // new target's values.
    actions_->choose_target(index);
    show_values();
}

void OperationPage::load() {
    // Not Page::act: the loader after Connect runs even when a field is refused
    // (that field keeps its last good value).
    take_values();
    // Loads the device values and then shows them in every field.
    actions_->load();
    show_values();
}

void OperationPage::flush_push_log() {
    // Only the log state is shown again: the user may be typing in the other fields.
    actions_->flush_push();
    show_log_state();
}

// Runs the editor as a modal dialog on the shared editor actions; once it closes, the profile list
// is refreshed.
void OperationPage::edit_profiles() {
    Page::act([this] {
        ProfileEditorDialog dialog(*editor_, shell_.ui(), this);
        dialog.open_profile();
        dialog.exec();
        actions_->refresh_profile_list();
    });
}

}  // namespace kqr
