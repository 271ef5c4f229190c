/*
 * Builds the Advanced maintenance page, whose buttons run operations from AdvancedActions,
 * FirmwareUpdate, SettingsBackupActions and ModelTools. The page's state lives in
 * actions_->values: take_values copies the widgets into it only when every field reads, and
 * show_values paints it back onto the widgets. Most buttons hand their operation to act, while
 * Browse, Update and the tool buttons call page methods directly. The nested Host lets the
 * operations reach the shell and the page (port, active node, message pump, board refresh). A
 * firmware update runs in steps: update_clicked starts it and a QTimer calls firmware_tick, one
 * step per timeout, until the operation stops.
 */
#include "utility/pages/maintenance/advanced_page.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/pages/controls.h"
#include "utility/pages/fields.h"
#include "utility/pages/maintenance/board_info_box.h"
#include "utility/pages/shell.h"
#include "utility/pages/window_pump.h"

namespace kqr {

// Widgets ----------------------------------------------------------------------

// The main window as the maintenance operations see it.
class AdvancedPage::Host : public MaintenanceHost {
  public:
    // Holds references only, so the page must outlive its Host; the page owns it through host_.
    explicit Host(AdvancedPage& page) : page_(page), shell_(page.shell_) {}
    void disconnect() override { shell_.disconnect_port(); }
    void connect() override {
        // Connect may scan the ports and let window messages run: no tick meanwhile.
        const bool ticking = page_.firmware_timer_->isActive();
        page_.firmware_timer_->stop();
        shell_.connect_port();
        // The timer is restarted only if it was running before, so a connect made while no update
        // runs never starts ticks.
        if (ticking) page_.firmware_timer_->start(kFirmwareTickMs);
    }
    std::uint8_t active_node() const override { return shell_.active_node(); }
    void set_active_node(std::uint8_t node) override { shell_.set_active_node(node); }
    bool port_open() const override { return shell_.link().is_open(); }
    void load_pages() override { shell_.load_pages(); }
    void set_pause_polling(bool on) override { shell_.set_pause_polling(on); }
    void yield() override { pump_window_messages(); }
    void stop_sampling() override { shell_.stop_sampling(); }
    // Refreshes the board record through the actions, then repaints the whole page from the
    // updated values.
    void refresh_board() override {
        page_.actions_->refresh_board();
        page_.show_values();
    }
    std::string log_folder() const override { return shell_.log_folder(); }
    double shown_supply_voltage() const override { return shell_.shown_supply_voltage(); }

  private:
    AdvancedPage& page_;
    Shell& shell_;
};

// The initializers rely on the declaration order: clock_ and host_ come before the operation
// objects that take references to them.
AdvancedPage::AdvancedPage(Shell& shell, QWidget* parent)
    : Page(shell, parent),
      host_(std::make_unique<Host>(*this)),
      actions_(std::make_unique<AdvancedActions>(shell.link(), shell.ui(), clock_, *host_)),
      firmware_(std::make_unique<FirmwareUpdate>(shell.link(), shell.ui(), *host_)),
      settings_(std::make_unique<SettingsBackupActions>(shell.link(), shell.ui(), clock_, *host_)),
      model_tools_(std::make_unique<ModelTools>(shell, *this)) {
    setObjectName("advanced_page");
    // The timer is a child of the page; it ticks every kFirmwareTickMs only between start and stop
    // calls.
    firmware_timer_ = new QTimer(this);
    firmware_timer_->setInterval(kFirmwareTickMs);
    connect(firmware_timer_, &QTimer::timeout, this, [this] { firmware_tick(); });

    auto* grid = new QGridLayout(this);
    grid->addWidget(build_nodes(), 0, 0);
    // Column 0 holds nodes above the board box (rows 1 and 2), column 1 holds calibration (rows 0
    // and 1) above firmware, and column 2 holds the maintenance column across all three rows; row
    // 3 takes the spare height.
    grid->addWidget(build_board(), 1, 0, 2, 1);
    grid->addWidget(build_calibration(), 0, 1, 2, 1);
    grid->addWidget(build_firmware(), 2, 1);
    grid->addWidget(build_maintenance(), 0, 2, 3, 1);
    grid->setRowStretch(3, 1);

    // The scan bar and node list share one grid cell: below 100 percent the bar replaces the list,
    // and at 100 the list returns.
    actions_->on_scan_progress = [this](int percent) {
        scan_bar_->setVisible(percent < 100);
        node_list_->setVisible(percent >= 100);
        scan_bar_->setValue(percent);
        scan_bar_->repaint();  // the scan does not let window messages run
    };
    // Each progress report also refreshes the save and load buttons from the settings values
    // before forwarding the counts to the shell.
    settings_->on_progress = [this](int done, int total) {
        save_settings_->setEnabled(settings_->values.save_enabled);
        load_settings_->setEnabled(settings_->values.load_enabled);
        shell_.show_progress(done, total);
    };
    // Paints the initial values once every widget exists.
    show_values();
}

// Stops the timer first, because it is a child that the base class deletes only after the
// operation objects it ticks are gone.
AdvancedPage::~AdvancedPage() {
    firmware_timer_->stop();
}

MaintenanceHost& AdvancedPage::host() {
    return *host_;
}

// The operation is copied into the click handler. Turning off autoDefault keeps Enter from
// clicking the button.
template <typename Operation>
QPushButton* AdvancedPage::action_button(const char* caption, const char* name,
                                         Operation operation) {
    auto* b = new QPushButton(caption);
    b->setObjectName(name);
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, [this, operation] { act(operation); });
    return b;
}

QWidget* AdvancedPage::build_nodes() {
    auto* box = new QGroupBox("Nodes");
    auto* grid = new QGridLayout(box);
    node_list_ = new QComboBox;
    node_list_->setObjectName("node_list");
    // Half the width of 44 'W' characters plus 150 pixels; with a 10-pixel W this gives 44 × 10 /
    // 2 + 150 = 370.
    node_list_->setMinimumWidth(QFontMetrics(font()).horizontalAdvance(QString(44, 'W')) / 2 + 150);
    scan_bar_ = new QProgressBar;
    scan_bar_->setObjectName("scan_progress");
    scan_bar_->setRange(0, 100);
    scan_bar_->setVisible(false);
    grid->addWidget(node_list_, 0, 0, 1, 3);
    // Sits over the node list in the same cell; show_values and the scan callback make exactly one
    // of the two visible.
    grid->addWidget(scan_bar_, 0, 0, 1, 3);
    grid->addWidget(action_button("Scan Network", "scan_network", [this] { actions_->scan_bus(); }),
                    1, 0);
    grid->addWidget(
        action_button("Set as active node", "set_active_node", [this] { actions_->set_active(); }),
        1, 1, 1, 2);
    bus_id_ = named_field("bus_id", kAnyWidth);
    bus_id_->setMaximumWidth(60);
    grid->addWidget(bus_id_, 2, 0);
    grid->addWidget(
        action_button("Change BUS ID", "change_bus_id", [this] { actions_->change_bus_id(); }), 2,
        1, 1, 2);
    // activated fires only on a user's choice, so the setCurrentIndex calls in show_values never
    // reach choose_entry.
    connect(node_list_, &QComboBox::activated, this,
            [this](int position) { act([this, position] { actions_->choose_entry(position); }); });
    return box;
}

QWidget* AdvancedPage::build_board() {
    // Not edited: the record fields are read-only and the channel boxes are disabled.
    board_ = new BoardInfoBox("Board  Information", "Installed Channel", false);
    uuid_ = board_->add_field("UUID", shown_field("uuid"));
    short_id_ = board_->add_field("Device Short ID", shown_field("short_id"));
    application_version_ = named(new QLabel, "application_version");
    // take_row appends each version label below the box's own rows across all four columns, and
    // the last taken row absorbs spare height.
    board_->grid().addWidget(application_version_, board_->take_row(), 0, 1, 4);
    bootloader_version_ = named(new QLabel, "bootloader_version");
    board_->grid().addWidget(bootloader_version_, board_->take_row(), 0, 1, 4);
    board_->grid().setRowStretch(board_->take_row(), 1);
    return board_;
}

QWidget* AdvancedPage::build_calibration() {
    auto* box = new QGroupBox("ADC calibration");
    auto* grid = new QGridLayout(box);
    gain_ = new QComboBox;
    gain_->setObjectName("gain");
    // Index i shows gain 1 << i, so entries run Gain=1, 2, 4 up to 128, and the index itself is
    // stored as gain_index.
    for (int i = 0; i < 8; ++i) gain_->addItem(QString("Gain=%1").arg(1 << i));
    grid->addWidget(gain_, 0, 0, 1, 2);
    // One checkbox per analog input, in rows from 1 downward; their captions come from
    // input_captions in show_values.
    for (int i = 0; i < reg::kAnalogInputs; ++i) {
        inputs_[i] = new QCheckBox;
        inputs_[i]->setObjectName(QString("input_%1").arg(i + 1));
        grid->addWidget(inputs_[i], 1 + i, 0, 1, 2);
    }
    grid->addWidget(new QLabel("Actual resistance"), 9, 0);
    actual_resistance_ = named_field("actual_resistance", kAnyWidth);
    grid->addWidget(actual_resistance_, 9, 1);
    grid->addWidget(action_button("Read ADC", "read_adc", [this] { actions_->read_adc(); }), 10, 0);
    grid->addWidget(
        action_button("Calibration", "calibration", [this] { actions_->calibrate_gain(); }), 10, 1);
    grid->addWidget(
        action_button("Cali Open_R", "cali_open_r", [this] { actions_->calibrate_open(); }), 11, 0);
    // As with the node list, only a user's pick changes the gain; show_values setting the index
    // does not.
    connect(gain_, &QComboBox::activated, this,
            [this](int index) { act([this, index] { actions_->change_gain(index); }); });
    return box;
}

QWidget* AdvancedPage::build_firmware() {
    auto* box = new QGroupBox("Firmware Update");
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel("Firmware"), 0, 0);
    firmware_path_ = named_field("firmware_path", kAnyWidth);
    grid->addWidget(firmware_path_, 0, 1, 1, 2);
    auto* browse = new QPushButton("Browse");
    browse->setObjectName("browse");
    browse->setAutoDefault(false);
    grid->addWidget(browse, 1, 2);
    grid->addWidget(new QLabel("Progress"), 2, 0);
    firmware_bar_ = new QProgressBar;
    firmware_bar_->setObjectName("firmware_progress");
    firmware_bar_->setRange(0, 100);
    grid->addWidget(firmware_bar_, 2, 1, 1, 2);
    // Serves as both start and stop: show_firmware switches its caption between "Update" and
    // "Stop".
    update_ = new QPushButton("Update");
    update_->setObjectName("update");
    update_->setAutoDefault(false);
    grid->addWidget(update_, 3, 2);
    connect(browse, &QPushButton::clicked, this, [this] { browse_firmware(); });
    connect(update_, &QPushButton::clicked, this, [this] { update_clicked(); });
    return box;
}

QWidget* AdvancedPage::build_maintenance() {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* settings = new QGroupBox("Settings");
    auto* s = new QVBoxLayout(settings);
    save_settings_ =
        action_button("Save full setting to file", "save_settings", [this] { settings_->save(); });
    load_settings_ = action_button("Load full setting from file", "load_settings",
                                   [this] { settings_->load(); });
    s->addWidget(save_settings_);
    s->addWidget(load_settings_);
    s->addWidget(action_button("Reset MCU", "reset_mcu", [this] { actions_->reset_mcu(); }));
    // Reads the local wall-clock time at the moment of the click and passes the broken-down time
    // to the operation.
    s->addWidget(action_button("Update Time", "update_time", [this] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        actions_->update_time(local);
    }));
    layout->addWidget(settings);

    auto* tools = new QGroupBox("Tools");
    auto* t = new QVBoxLayout(tools);
    const char* captions[] = {"Object thermal model generator", "TEC model generator",
                              "Calibrate Temperature coefficient"};
    const char* names[] = {"object_model", "tec_model", "temperature_coefficient"};
    // The index is cast straight to ModelTool in open_tool, so these captions must stay in that
    // enum's order.
    for (int which = 0; which < 3; ++which) {
        auto* b = new QPushButton(captions[which]);
        b->setObjectName(names[which]);
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, [this, which] { open_tool(which); });
        t->addWidget(b);
    }
    // Hidden along with the login button until values.factory_revealed is set.
    password_ = named_field("password", kAnyWidth);
    password_->setEchoMode(QLineEdit::Password);
    factory_login_ = new QPushButton("Factory login");
    factory_login_->setObjectName("factory_login");
    factory_login_->setAutoDefault(false);
    connect(factory_login_, &QPushButton::clicked, this, [this] { factory_login_clicked(); });
    t->addWidget(password_);
    t->addWidget(factory_login_);
    layout->addWidget(tools);
    layout->addStretch();
    return column;
}

void AdvancedPage::select_broadcast() {
    // Entry 0 of the node table is broadcast, so selecting 0 addresses node 0.
    actions_->values.selected = 0;
    show_values();
}

void AdvancedPage::scan_bus() {
    actions_->scan_bus();
    show_values();
}

void AdvancedPage::rescan_and_adopt() {
    actions_->rescan_and_adopt();
    show_values();
}

// Toggles the update: while it is running, a click stops both the operation and the timer;
// otherwise the fields are read and a new update starts.
void AdvancedPage::update_clicked() {
    if (firmware_->running()) {
        firmware_->stop();
        firmware_timer_->stop();
        show_firmware();
        return;
    }
    // When a field is refused, nothing starts and the timer stays idle.
    if (!take_values()) return;
    FirmwareValues& f = firmware_->values;
    f.path = actions_->values.firmware_path;
    f.selected_node = actions_->selected_node();
    // Passes on the bar's range so the operation can scale its progress; show_firmware later adds
    // values.bar to the minimum.
    f.bar_minimum = firmware_bar_->minimum();
    f.bar_maximum = firmware_bar_->maximum();
    firmware_->start();
    firmware_timer_->start(kFirmwareTickMs);
    show_firmware();
}

// Runs one update step per timeout. The final show after the stop paints the last progress and
// puts "Update" back on the button.
void AdvancedPage::firmware_tick() {
    firmware_->step();
    if (!firmware_->running()) firmware_timer_->stop();
    show_firmware();
}

bool AdvancedPage::firmware_timer_running() const {
    return firmware_timer_->isActive();
}

void AdvancedPage::show_firmware() {
    // values.bar is an offset from the bar's minimum; with the 0..100 range a value of 40 shows
    // 40.
    firmware_bar_->setValue(firmware_bar_->minimum() + firmware_->values.bar);
    update_->setText(firmware_->running() ? "Stop" : "Update");
}

void AdvancedPage::browse_firmware() {
    // Reads the fields first so a path typed by hand is kept and used as the dialog's start point.
    if (!take_values()) return;
    const auto path = shell_.ui().open_file_name("Browse", actions_->values.firmware_path,
                                                 "KQR firmware(*.ECB)|*.ECB");
    // A cancelled dialog returns no path and leaves the old one in place; the page is repainted
    // either way.
    if (path) actions_->values.firmware_path = *path;
    show_values();
}

void AdvancedPage::factory_login_clicked() {
    // The dialog opens only when every field reads and the login operation succeeds.
    if (!take_values() || !actions_->factory_login()) return;
    // Passes the page's own ModelTools, so tool windows opened from the dialog are the same ones
    // the page's buttons open.
    FactoryToolsDialog dialog(shell_, *host_, this, model_tools_.get());
    dialog.exec();
    // exec blocks until the dialog closes; the repaint then shows whatever it changed in the
    // shared values.
    show_values();
}

void AdvancedPage::open_tool(int which) {
    model_tools_->open(static_cast<ModelTool>(which));
}

void AdvancedPage::keyPressEvent(QKeyEvent* event) {
    // Return, Enter and Escape are swallowed here; every other key goes to the base page.
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();  // the page never closes or triggers on these
            return;
        default:
            Page::keyPressEvent(event);
    }
}

bool AdvancedPage::take_values() {
    // Works on a copy, so a refused field leaves actions_->values exactly as it was.
    AdvancedValues v = actions_->values;
    FieldReader read(shell_.ui());
    // An empty list reports index -1, which keeps the previous selection.
    if (node_list_->currentIndex() >= 0) v.selected = node_list_->currentIndex();
    // Any integer is taken; "Change BUS ID" gives its own message outside 1..247.
    read.integer(*bus_id_, v.bus_id, INT_MIN, INT_MAX);
    v.gain_index = gain_->currentIndex();
    read.number(*actual_resistance_, v.actual_resistance);
    for (int i = 0; i < reg::kAnalogInputs; ++i) v.inputs[i] = inputs_[i]->isChecked();
    v.firmware_path = firmware_path_->text().toStdString();
    // The path and password are taken as raw text, without checks.
    v.password = password_->text().toStdString();
    if (!read.ok()) return false;
    // All or nothing: the values are replaced only after every read succeeded.
    actions_->values = v;
    return true;
}

void AdvancedPage::show_values() {
    const AdvancedValues& v = actions_->values;
    QStringList entries;
    for (std::size_t i = 0; i < v.nodes.size(); ++i)
        entries << qstring(node_entry_text(static_cast<int>(i), v.nodes[i]));
    QStringList shown;
    for (int i = 0; i < node_list_->count(); ++i) shown << node_list_->itemText(i);
    // The list is rebuilt only when its texts differ, so an unchanged list is not cleared and
    // refilled on every repaint.
    if (shown != entries) {
        node_list_->clear();
        node_list_->addItems(entries);
    }
    node_list_->setCurrentIndex(v.selected);
    // During a scan the progress bar takes the list's place.
    node_list_->setVisible(!v.scanning);
    scan_bar_->setVisible(v.scanning);
    bus_id_->setText(QString::number(v.bus_id));
    board_->show_info(v.board);
    uuid_->setText(qstring(v.uuid));
    short_id_->setText(QString::number(v.short_id));
    application_version_->setText(qstring(v.application_version));
    bootloader_version_->setText(qstring(v.bootloader_version));
    gain_->setCurrentIndex(v.gain_index);
    actual_resistance_->setText(qstring(field_number_text(v.actual_resistance)));
    for (int i = 0; i < reg::kAnalogInputs; ++i) {
        inputs_[i]->setChecked(v.inputs[i]);
        inputs_[i]->setText(qstring(v.input_captions[i]));
    }
    firmware_path_->setText(qstring(v.firmware_path));
    password_->setText(qstring(v.password));
    // The password field and login button stay hidden until the factory entry is revealed.
    password_->setVisible(v.factory_revealed);
    factory_login_->setVisible(v.factory_revealed);
    // Both settings buttons follow the settings operation's own flags, not the page's values.
    save_settings_->setEnabled(settings_->values.save_enabled);
    load_settings_->setEnabled(settings_->values.load_enabled);
    show_firmware();
}

}  // namespace kqr
