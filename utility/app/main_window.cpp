/*
 * Builds and drives the utility's main window: four page tabs, a column of six channel panels, a
 * strip of sensor and board values, and a connection row with the node, push count, COM selector,
 * Connect, progress bar and HW status. The displayed text lives in dashboard_.values() and
 * values_, and show_fields copies it into the widgets. Connect resolves the COM text to a device
 * path, falls back to a port scan when that fails, reads the hardware ID, loads the pages and
 * starts a timer. Each tick pumps received data, polls the dashboard every kTicksPerPoll ticks and
 * repaints. Disconnect closes the port, stops the timer and greys the lamps.
 */
#include "utility/app/main_window.h"
#include "kqr_version.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/register_map.h"
#include "utility/app/hardware_status_dialog.h"
#include "utility/app/pictures.h"
#include "utility/app/ports.h"
#include "utility/app/qt_serial_port.h"
#include "utility/app/ui_services.h"
#include "utility/pages/controls.h"
#include "utility/pages/logging/waveform_page.h"
#include "utility/pages/maintenance/advanced_page.h"
#include "utility/pages/operation/operation_page.h"
#include "utility/pages/sensors/analog_sensor_page.h"
#include "utility/pages/sensors/digital_sensor_page.h"
#include "utility/pages/settings/auto_tuning_page.h"
#include "utility/pages/settings/configuration_page.h"
#include "utility/pages/settings/fan_page.h"
#include "utility/pages/settings/system_page.h"
#include "utility/pages/settings/tec_page.h"
#include "utility/pages/window_pump.h"

namespace kqr {

namespace {

// The minimum width is the advance of chars 'W' glyphs, so values up to that length fit and the
// layout does not shift as the text changes.
QLabel* value_label(const QFont& font, int chars) {
    auto* label = new QLabel;
    label->setFont(font);
    label->setMinimumWidth(QFontMetrics(font).horizontalAdvance(QString(chars, 'W')));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QPushButton* button(const QString& caption) {
    auto* b = new QPushButton(caption);
    b->setAutoDefault(false);  // Enter never presses a button of the main window
    return b;
}

// Scroll bars whose line step is one hundredth and page step one tenth of
// the hidden extent; Qt resets the steps whenever it lays out the area.
class StepScrollArea : public QScrollArea {
  public:
    // Example: a hidden extent of 850 pixels gives a line step of 8 and a page step of 85, while
    // an extent of 0 gives 1 and 1 because of the max with 1.
    void apply_steps() {
        for (QScrollBar* bar : {horizontalScrollBar(), verticalScrollBar()}) {
            const int hidden = bar->maximum() - bar->minimum();
            bar->setSingleStep(std::max(1, hidden / 100));
            bar->setPageStep(std::max(1, hidden / 10));
        }
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        apply_steps();
    }
    // QScrollArea filters resize events of its widget. The base handler runs first so the bar
    // ranges are updated before the steps are computed from them.
    bool eventFilter(QObject* target, QEvent* event) override {
        const bool handled = QScrollArea::eventFilter(target, event);
        if (event->type() == QEvent::Resize) apply_steps();
        return handled;
    }
};

}  // namespace

// The hook runs before the list opens, so the main window can refill it with a fresh port scan
// before the user sees it.
void ComSelector::showPopup() {
    if (before_popup) before_popup();
    QComboBox::showPopup();
}

MainWindow::MainWindow(Link& link, PortList& ports, UiServices& ui, QWidget* parent)
    : QDialog(parent), link_(link), port_list_(ports), ui_(ui), dashboard_(link, *this) {
    // The link learns the node before build(), since the pages are built against this link.
    link_.set_active_node(values_.active_node);
    build();
    QDir().mkpath(qstring(log_folder()));  // no error when it exists or cannot be made
    // Until a connection is made, all lamps are grey and the status line reports a closed port;
    // show_fields paints that state.
    for (Lamp& lamp : dashboard_.values().channel_lamp) lamp = Lamp::Grey;
    dashboard_.values().status_line = "COM Port is closed";
    show_fields();
}

MainWindow::~MainWindow() = default;

void MainWindow::build() {
    // The page font, set once for the program before any widget of it is made:
    // the pages and the dialogs they open (windows of their own, which inherit
    // no widget's font) share it.
    QFont page_font("Consolas", 8);
    page_font.setStyleHint(QFont::Monospace);
    QApplication::setFont(page_font);
    setWindowTitle(QString("KQR utility V") + kToolsetVersion);
    setWindowIcon(QIcon(logo_pixmap()));
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);

    auto* content = new QWidget;
    auto* grid = new QGridLayout(content);
    // With SetMinimumSize the content never shrinks below its size hint, so a small window gets
    // scroll bars instead of squeezed widgets.
    grid->setSizeConstraint(QLayout::SetMinimumSize);

    auto* page_area = new QFrame;
    page_area->setFrameShape(QFrame::StyledPanel);
    auto* page_layout = new QVBoxLayout(page_area);
    pages_ = new QTabWidget;
    page_layout->addWidget(pages_);
    page_area->setMinimumSize(820, 520);
    // pages_ must exist before build_pages, which adds its tabs to it.
    build_pages();

    grid->addWidget(page_area, 0, 0);
    grid->addWidget(build_status_column(), 0, 1);
    grid->addWidget(build_status_strip(), 1, 0, 1, 2);
    grid->addWidget(build_connection_row(), 2, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(0, 1);

    auto* scroll = new StepScrollArea;
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Steps are set once here because no resize event has occurred yet.
    scroll->apply_steps();
    scroll_ = scroll;

    // Linux desktops have no window system menu: the about entry has its own menu.
    auto* menu_bar = new QMenuBar;
    QMenu* system_menu = menu_bar->addMenu("&System");
    system_menu->addSeparator();
    system_menu->addAction("&About KQR_utility...", this, [this] { show_about(); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setMenuBar(menu_bar);
    outer->addWidget(scroll_);

    // The wanted size is the content hint plus the menu bar height and a 4-pixel margin, capped at
    // 1600x1000; any content beyond the cap is reached by scrolling.
    const QSize wanted = content->sizeHint() + QSize(4, menu_bar->sizeHint().height() + 4);
    resize(wanted.boundedTo(QSize(1600, 1000)));
}

void MainWindow::build_pages() {
    operation_ = new OperationPage(*this);
    waveform_ = new WaveformPage(*this);
    configuration_ = new ConfigurationPage(*this);
    advanced_ = new AdvancedPage(*this);
    pages_->addTab(operation_, "     Operation     ");
    pages_->addTab(waveform_, "Wave form");
    pages_->addTab(configuration_, "     Configuration     ");
    pages_->addTab(advanced_, "Advanced");
    pages_->setCurrentIndex(0);
    // Each tab is made current in turn, and the configuration page builds its sub-pages while it
    // is current. The sequence ends on Operation, the tab the window opens on.
    pages_->setCurrentIndex(1);
    pages_->setCurrentIndex(2);
    configuration_->build_pages();
    pages_->setCurrentIndex(3);
    pages_->setCurrentIndex(0);
}

QWidget* MainWindow::build_status_column() {
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    auto* logo = new QLabel;
    logo->setPixmap(logo_pixmap());
    logo->setAlignment(Qt::AlignCenter);
    layout->addWidget(logo);

    auto* panels = new QGridLayout;
    for (int j = 0; j < 6; ++j) {
        auto* panel = new QGroupBox(QString("CH %1").arg(j + 1));
        auto* lines = new QGridLayout(panel);
        lines->setVerticalSpacing(1);
        channel_lamps_[j] = new QLabel;
        // The lamp spans all four value rows in column 1, at the top.
        lines->addWidget(channel_lamps_[j], 0, 1, 4, 1, Qt::AlignTop);
        for (int k = 0; k < 4; ++k) {
            channel_lines_[j][k] = value_label(fixed, 15);
            lines->addWidget(channel_lines_[j][k], k, 0);
        }
        // The panels form three rows of two: channel 4 (j=3) lands at row 1, column 1.
        panels->addWidget(panel, j / 2, j % 2);
    }
    layout->addLayout(panels);
    layout->addStretch();
    return column;
}

QWidget* MainWindow::build_status_strip() {
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto* strip = new QGroupBox;
    auto* row = new QHBoxLayout(strip);

    auto* sensors = new QGridLayout;
    sensors->setVerticalSpacing(2);
    sensors->setHorizontalSpacing(16);
    for (int i = 0; i < 8; ++i) {
        analog_lines_[i] = value_label(fixed, 14);
        // The eight analog lines fill rows 0-1 in fours (i=5 goes to row 1, column 1); the digital
        // lines and group radios follow in rows 2 and 3.
        sensors->addWidget(analog_lines_[i], i / 4, i % 4);
    }
    static constexpr const char* kGroups[] = {"D1-4", "D5-8", "D9-12", "D13-16"};
    for (int i = 0; i < 4; ++i) {
        digital_lines_[i] = value_label(fixed, 15);
        sensors->addWidget(digital_lines_[i], 2, i);
        group_radios_[i] = new QRadioButton(kGroups[i]);
        // i is captured by value, so each radio selects its own group.
        connect(group_radios_[i], &QRadioButton::clicked, this,
                [this, i] { set_digital_group(i); });
        sensors->addWidget(group_radios_[i], 3, i);
    }
    // Only the radio is checked here; values_.digital_group keeps its own initial value.
    group_radios_[0]->setChecked(true);
    row->addLayout(sensors);
    row->addSpacing(24);

    auto* values = new QGridLayout;
    values->setVerticalSpacing(2);
    values->setHorizontalSpacing(8);
    // Pair c puts its caption in column 2c and its value in column 2c+1, so T_AMB (c=1) uses
    // columns 2 and 3.
    auto named = [&](const char* name, int r, int c, int chars) {
        values->addWidget(new QLabel(name), r, 2 * c);
        QLabel* value = value_label(fixed, chars);
        values->addWidget(value, r, 2 * c + 1);
        return value;
    };
    t_mcu_ = named("T_MCU", 0, 0, 11);
    t_amb_ = named("T_AMB", 0, 1, 11);
    psu_v_ = named("PSU_V", 1, 0, 11);
    power_ = named("Power", 1, 1, 11);
    values->addWidget(new QLabel("GPIO status"), 2, 0);
    gpio_ = value_label(fixed, 17);
    values->addWidget(gpio_, 2, 1, 1, 3);
    row->addLayout(values);
    row->addStretch();
    return strip;
}

QWidget* MainWindow::build_connection_row() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);

    auto* fields = new QGridLayout;
    fields->addWidget(new QLabel("Active Node"), 0, 0);
    active_node_field_ = new QLineEdit;
    active_node_field_->setReadOnly(true);
    active_node_field_->setMaximumWidth(50);
    fields->addWidget(active_node_field_, 0, 1);
    fields->addWidget(new QLabel("Push Message"), 0, 2);
    push_count_field_ = new QLineEdit;
    push_count_field_->setReadOnly(true);
    push_count_field_->setMaximumWidth(80);
    fields->addWidget(push_count_field_, 0, 3);
    status_line_ = new QLabel;
    status_line_->setMinimumWidth(420);
    status_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fields->addWidget(status_line_, 1, 0, 1, 5);
    fields->setColumnStretch(4, 1);
    layout->addLayout(fields, 1);

    layout->addWidget(new QLabel("COM"));
    com_ = new ComSelector;
    com_->setEditable(true);
    com_->setMinimumWidth(180);
    com_->setInsertPolicy(QComboBox::NoInsert);
    com_->setEditText(qstring(values_.com_text));
    // Opening the list triggers a full port scan, which also closes the link's port.
    com_->before_popup = [this] { scan_com_ports(); };
    layout->addWidget(com_);

    connect_ = button("Connect");
    connect(connect_, &QPushButton::clicked, this, [this] { connect_clicked(); });
    layout->addWidget(connect_);
    connection_lamp_ = new QLabel;
    layout->addWidget(connection_lamp_);

    progress_ = new QProgressBar;
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setMinimumWidth(140);
    layout->addWidget(progress_);

    auto* hw = button("HW status");
    connect(hw, &QPushButton::clicked, this, [this] { open_hardware_status(); });
    layout->addWidget(hw);
    return row;
}

void MainWindow::set_active_node(std::uint8_t node) {
    values_.active_node = node;
    link_.set_active_node(node);
    active_node_field_->setText(QString::number(node));
}

void MainWindow::show_progress(int done, int total) {
    // A total of zero or less is ignored, which avoids dividing by zero. With a 0-100 range, 3 of
    // 12 gives 100*3/12 = 25; multiplying first keeps the integer result exact.
    if (total <= 0) return;
    const int span = progress_->maximum() - progress_->minimum();
    progress_->setValue(progress_->minimum() + span * done / total);
}

std::string MainWindow::log_folder() const {
    return operation_->log_folder();
}

void MainWindow::stop_sampling() {
    waveform_->stop();
}

double MainWindow::shown_supply_voltage() const {
    // atof reads the leading number of the formatted text and gives 0 for empty text.
    return std::atof(dashboard_.values().psu_v.c_str());  // "%9.3f V"; 0 before the first poll
}

int MainWindow::ambient_sensor() const {
    return configuration_->system().ambient_sensor();
}

void MainWindow::flush_push_log() {
    operation_->flush_push_log();
}

void MainWindow::rescan_nodes() {
    advanced_->rescan_and_adopt();
}

bool MainWindow::connected() const {
    return link_.is_open();
}

void MainWindow::take_fields() {
    // The text is trimmed, so " 3 " selects port 3 in device_for.
    values_.com_text = com_->currentText().trimmed().toStdString();
}

void MainWindow::show_fields() {
    const DashboardValues& v = dashboard_.values();
    for (int j = 0; j < 6; ++j) {
        channel_lamps_[j]->setPixmap(lamp_pixmap(v.channel_lamp[j]));
        channel_lines_[j][0]->setText(qstring(v.channel_temperature[j]));
        channel_lines_[j][1]->setText(qstring(v.channel_voltage[j]));
        channel_lines_[j][2]->setText(qstring(v.channel_current[j]));
        channel_lines_[j][3]->setText(qstring(v.channel_heat_sink[j]));
    }
    for (int i = 0; i < 8; ++i) analog_lines_[i]->setText(qstring(v.analog[i]));
    for (int i = 0; i < 4; ++i) digital_lines_[i]->setText(qstring(v.digital[i]));
    t_mcu_->setText(qstring(v.t_mcu));
    t_amb_->setText(qstring(v.t_amb));
    psu_v_->setText(qstring(v.psu_v));
    power_->setText(qstring(v.power));
    gpio_->setText(qstring(v.gpio));
    connection_lamp_->setPixmap(lamp_pixmap(v.connection_lamp, 22));
    push_count_field_->setText(QString::number(v.push_count));
    status_line_->setText(qstring(v.status_line));
    active_node_field_->setText(QString::number(values_.active_node));
    // The combo's text is reset only when it differs from values_.com_text, which wins over what
    // the combo currently shows.
    if (com_->currentText().toStdString() != values_.com_text)
        com_->setEditText(qstring(values_.com_text));
}

// Text starting with '/' is used as a device path; number becomes its 1-based position in the port
// list, or 0 when it is not listed. Otherwise a leading digit 1-9 is read as a 1-based index: "3"
// gives ports[2], while "0", "X" or "" give an empty path.
std::string MainWindow::device_for(const std::string& com_text, int& number) {
    number = 0;
    if (!com_text.empty() && com_text[0] == '/') {
        const auto ports = port_list_.ports();
        const auto at = std::find(ports.begin(), ports.end(), com_text);
        if (at != ports.end()) number = static_cast<int>(at - ports.begin()) + 1;
        return com_text;
    }
    if (com_text.empty() || com_text[0] < '1' || com_text[0] > '9') return "";
    number = std::atoi(com_text.c_str());
    const auto ports = port_list_.ports();
    // When the index is out of range, number keeps the parsed value even though the path is empty.
    if (number < 1 || number > static_cast<int>(ports.size())) return "";
    return ports[number - 1];
}

bool MainWindow::open_com(int n) {
    const auto ports = port_list_.ports();
    // n is 1-based, and any value outside the port list fails without touching the link.
    if (n < 1 || n > static_cast<int>(ports.size())) return false;
    return link_.port().open(ports[n - 1]);
}

void MainWindow::scan_com_ports() {
    take_fields();
    // The node is reset to 0 and the scan flag is cleared, so the next connection scans the bus
    // again.
    advanced_->select_broadcast();
    set_active_node(0);
    values_.node_scan_done = false;
    show_fields();

    link_.port().close();
    com_->clear();
    int found = 0;
    values_.first_port_found = 0;
    const auto ports = port_list_.ports();
    // At most kMaxScanPort ports are tried, and each one is opened and closed in turn.
    const int last = std::min<int>(kMaxScanPort, static_cast<int>(ports.size()));
    for (int n = 1; n <= last; ++n) {
        pump_window_messages();  // the scan always runs to the end
        if (!link_.port().open(ports[n - 1])) continue;
        std::uint16_t presence = 0;
        // A port counts as found when a read of the presence register at the broadcast node
        // returns nonzero. Its item shows the number n and keeps the device path as data and
        // tooltip.
        if (link_.modbus_read(reg::kBroadcastNode, reg::kPresenceCheck.segment,
                              reg::kPresenceCheck.offset, 1, &presence) != 0) {
            ++found;
            if (values_.first_port_found == 0) values_.first_port_found = n;
            com_->addItem(QString::number(n), qstring(ports[n - 1]));
            com_->setItemData(com_->count() - 1, qstring(ports[n - 1]), Qt::ToolTipRole);
        }
        link_.port().close();
    }
    // "X" marks an empty scan; device_for turns it into an empty path.
    if (found == 0) com_->addItem("X");
    com_->setCurrentIndex(0);
    // The COM text becomes the first item, which is the first port found or "X".
    values_.com_text = com_->currentText().toStdString();
}

void MainWindow::connect_clicked() {
    take_fields();
    int n = 0;
    const std::string device = device_for(values_.com_text, n);
    // device_for runs before this test, but when the link is open the click only disconnects.
    if (link_.is_open()) {
        disconnect_port();
        return;
    }
    // An empty path or a failed open falls back to a scan and the first port it finds.
    if (device.empty() || !link_.port().open(device)) {
        // The system's reason, taken before the scan opens other ports.
        const std::string reason =
            device.empty() ? "" : open_failure_text(last_open_failure(link_.device_port()));
        const std::string typed = values_.com_text;
        scan_com_ports();
        if (values_.first_port_found == 0) {
            values_.com_text = typed;  // left for the user to correct, not replaced by "X"
            show_fields();
            std::string text =
                "No device is connected or it is controlled by another application now";
            if (!reason.empty()) text += "\n\n" + reason;
            ui_.message(text, "ERROR", MessageIcon::Error);
            return;
        }
        n = values_.first_port_found;
        values_.com_text = std::to_string(n);
        // If the found port will not open, the window stays unconnected with the Connect caption.
        if (!open_com(n)) {
            show_fields();
            return;
        }
    }
    connect_->setText("Disconnect");
    // "COM Port is closed" would be wrong from here on; the next push message fills the line.
    dashboard_.values().status_line.clear();
    // n is 0 when a '/' path that is not in the port list was opened directly.
    run_connection(n);
    show_fields();
}

void MainWindow::run_connection(int n) {
    dashboard_.values().connection_lamp = Lamp::Red;
    std::uint16_t hardware_id = 0;
    // A read returning 0 only warns. The timer still starts and the COM selector is still
    // disabled, so Disconnect is still needed to close the port.
    if (link_.modbus_read(values_.active_node, reg::kHardwareId.segment, reg::kHardwareId.offset, 1,
                          &hardware_id) == 0) {
        ui_.message(
            "Device no response, please make sure NODE ID and serial port number are correct",
            "Warning", MessageIcon::Warning);
    } else {
        // The bar advances in thirds: with 0-100 it reads 33 after the ID, 66 after the
        // configuration pages and 100 after the operation page.
        progress_->setValue(progress_->maximum() / 3);
        // The bus scan runs only once between port scans, because scan_com_ports clears the flag.
        if (!values_.node_scan_done) {
            values_.node_scan_done = true;
            advanced_->scan_bus();
        }
        load_pages();
    }
    com_->setEnabled(false);
    ticks_ = 0;
    // ticks_ is reset so the first poll comes a full kTicksPerPoll ticks after connecting.
    timer_.start(kTimerMs, this);
    values_.connected_com = n;
    values_.pause_polling = false;
}

void MainWindow::load_pages() {
    ConfigurationPage& c = *configuration_;
    // The configuration sub-pages load in this order before the operation page.
    for (Page* page :
         std::initializer_list<Page*>{&c.system(), &c.analog_sensor(), &c.digital_sensor(),
                                      &c.fan(), &c.tec(), &c.auto_tuning()})
        page->load();
    progress_->setValue(2 * progress_->maximum() / 3);
    operation_->load();
    progress_->setValue(progress_->maximum());
}

void MainWindow::disconnect_port() {
    DashboardValues& v = dashboard_.values();
    for (Lamp& lamp : v.channel_lamp) lamp = Lamp::Grey;
    connect_->setText("Connect");
    v.connection_lamp = Lamp::Grey;
    com_->setEnabled(true);
    link_.port().close();
    v.status_line = "COM Port is closed";
    progress_->setValue(0);
    // The timer stops after the port closes, so no further ticks pump or poll a closed port.
    timer_.stop();
    show_fields();
}

void MainWindow::set_digital_group(int group) {
    values_.digital_group = group;
    group_radios_[group]->setChecked(true);
}

void MainWindow::tick() {
    link_.pump_receive();
    // Received data is pumped on every tick, while ticks_ counts up to kTicksPerPoll, triggers one
    // dashboard poll and starts again.
    if (++ticks_ >= kTicksPerPoll) {
        ticks_ = 0;
        dashboard_.poll();
    }
    show_fields();
}

void MainWindow::timerEvent(QTimerEvent* event) {
    // Only timer_'s events tick; any other timer goes to QDialog.
    if (event->timerId() == timer_.timerId())
        tick();
    else
        QDialog::timerEvent(event);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();  // the main window never closes on these
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void MainWindow::show_about() {
    QMessageBox about(this);
    about.setWindowTitle("About KQR_utility");
    about.setIconPixmap(logo_pixmap());
    about.setText(QString("KQR  utility, Version ") + kToolsetVersion);
    about.setStandardButtons(QMessageBox::Ok);
    about.exec();
}

void MainWindow::open_hardware_status() {
    // The window itself serves as the dialog's Shell, and exec blocks until the dialog closes, so
    // the ticks stop meanwhile.
    HardwareStatusDialog dialog(*this, this);
    dialog.exec();
}

}  // namespace kqr
