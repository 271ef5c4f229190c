/*
 * Declares MainWindow, a QDialog that is also the Shell and the DashboardHost, so one object
 * answers both interfaces. Most of their overrides read or write a field of MainValues, and
 * connect_port forwards to connect_clicked. The window keeps references to the Link, PortList and
 * UiServices it is given, so those must outlive it. Its widget pointers start null and are set by
 * the private build steps. The widget accessors dereference them without checks, so they may be
 * used only once the widgets exist.
 */
#pragma once

// The main window: the page set, the live status column and strip, and the
// connection controls with their workflow (COM-port scan, Connect,
// Disconnect, page loading, the 120 ms timer with the dashboard poll).

#include <array>
#include <cstdint>
#include <string>

#include <QBasicTimer>
#include <QComboBox>
#include <QDialog>

#include "utility/operations/operation/dashboard.h"
#include "utility/pages/shell.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTabWidget;

namespace kqr {

class Link;
class PortList;
class UiServices;
class WaveformPage;
class OperationPage;
class AdvancedPage;
class ConfigurationPage;

// The editable COM list; opening it first runs the scan.
class ComSelector : public QComboBox {
  public:
    std::function<void()> before_popup;
    void showPopup() override;
};

// The values the main window owns and shows.
struct MainValues {
    // The default text names COM 10, which PortList maps to entry 9 of its list, since COM n is
    // entry n - 1.
    std::string com_text = "10";
    // A std::uint8_t, so node numbers run from 0 to 255.
    std::uint8_t active_node = 0;
    int first_port_found = 0;
    bool node_scan_done = false;
    int connected_com = 0;
    bool pause_polling = false;
    int digital_group = 0;
};

class MainWindow : public QDialog, public Shell, public DashboardHost {
  public:
    static constexpr int kTimerMs = 120;
    static constexpr int kTicksPerPoll = 4;
    // Equals the count of names HostPortList::ports lists on Windows, COM 1 to 254.
    static constexpr int kMaxScanPort = 254;

    // link, ports and ui are held as references, not copied, so each must stay alive as long as
    // the window.
    MainWindow(Link& link, PortList& ports, UiServices& ui, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shell
    Link& link() override { return link_; }
    UiServices& ui() override { return ui_; }
    std::uint8_t active_node() const override { return values_.active_node; }
    void set_active_node(std::uint8_t node) override;
    bool pause_polling() const override { return values_.pause_polling; }
    void set_pause_polling(bool on) override { values_.pause_polling = on; }
    void show_progress(int done, int total) override;
    QProgressBar& progress_bar() { return *progress_; }
    std::string log_folder() const override;
    void connect_port() override { connect_clicked(); }
    void disconnect_port() override;
    void load_pages() override;
    void stop_sampling() override;
    double shown_supply_voltage() const override;

    // DashboardHost
    int digital_group() const override { return values_.digital_group; }
    int ambient_sensor() const override;
    void flush_push_log() override;
    void rescan_nodes() override;
    void show_fields() override;

    // The user's actions and the timer, callable directly by tests.
    void scan_com_ports();
    void connect_clicked();
    void set_digital_group(int group);
    void tick();
    void show_about();
    void open_hardware_status();

    bool connected() const;
    // True from the moment the QBasicTimer is started until it is stopped.
    bool timer_running() const { return timer_.isActive(); }
    const MainValues& values() const { return values_; }
    Dashboard& dashboard() { return dashboard_; }

    // Widgets, for tests and screenshots.
    ComSelector& com_selector() { return *com_; }
    QPushButton& connect_button() { return *connect_; }
    QTabWidget& pages() { return *pages_; }
    QScrollArea& scroll_area() { return *scroll_; }
    OperationPage& operation() { return *operation_; }
    WaveformPage& waveform() { return *waveform_; }
    ConfigurationPage& configuration() { return *configuration_; }
    AdvancedPage& advanced() { return *advanced_; }
    QLabel& channel_line(int channel, int line) { return *channel_lines_[channel][line]; }
    // i must be 0 to 7.
    QLabel& analog_line(int i) { return *analog_lines_[i]; }
    // i must be 0 to 3.
    QLabel& digital_line(int i) { return *digital_lines_[i]; }
    QLabel& channel_lamp_label(int channel) { return *channel_lamps_[channel]; }
    QLabel& connection_lamp_label() { return *connection_lamp_; }
    QLabel& gpio_line() { return *gpio_; }
    QLabel& status_line() { return *status_line_; }
    QLabel& t_mcu_line() { return *t_mcu_; }
    QLabel& t_amb_line() { return *t_amb_; }
    QLabel& psu_line() { return *psu_v_; }
    QLabel& power_line() { return *power_; }
    QLineEdit& active_node_field() { return *active_node_field_; }
    QLineEdit& push_count_field() { return *push_count_field_; }
    // Read from the dashboard's values, not from the label, so it holds the state even before the
    // label is repainted.
    Lamp connection_lamp() const { return dashboard_.values().connection_lamp; }

    // The device a COM text names (a device path, or COM n by its number); ""
    // when it names none. number gets n, or 0 for a path or no number.
    std::string device_for(const std::string& com_text, int& number);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    void build();
    QWidget* build_status_column();
    QWidget* build_status_strip();
    QWidget* build_connection_row();
    void build_pages();
    void take_fields();
    bool open_com(int n);
    void run_connection(int n);

    Link& link_;
    PortList& port_list_;
    UiServices& ui_;
    MainValues values_;
    Dashboard dashboard_;
    QBasicTimer timer_;
    // Counts timer ticks, for the poll that kTicksPerPoll spaces out.
    int ticks_ = 0;

    QScrollArea* scroll_ = nullptr;
    QTabWidget* pages_ = nullptr;
    OperationPage* operation_ = nullptr;
    WaveformPage* waveform_ = nullptr;
    ConfigurationPage* configuration_ = nullptr;
    AdvancedPage* advanced_ = nullptr;

    // The empty braces value-initialise every pointer to nullptr.
    std::array<QLabel*, 6> channel_lamps_{};
    std::array<std::array<QLabel*, 4>, 6> channel_lines_{};
    std::array<QLabel*, 8> analog_lines_{};
    std::array<QLabel*, 4> digital_lines_{};
    // Four radio buttons, the same count as digital_lines_.
    std::array<QRadioButton*, 4> group_radios_{};
    QLabel* t_mcu_ = nullptr;
    QLabel* t_amb_ = nullptr;
    QLabel* psu_v_ = nullptr;
    QLabel* power_ = nullptr;
    QLabel* gpio_ = nullptr;
    QLineEdit* active_node_field_ = nullptr;
    QLineEdit* push_count_field_ = nullptr;
    QLabel* status_line_ = nullptr;
    ComSelector* com_ = nullptr;
    QPushButton* connect_ = nullptr;
    QLabel* connection_lamp_ = nullptr;
    QProgressBar* progress_ = nullptr;
};

}  // namespace kqr
