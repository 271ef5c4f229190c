#pragma once

// The "Advanced" page: the nodes on the bus and the board
// information of the selected one, bus id change, the ADC calibrations, clock,
// restart, the factory login, the firmware update and the settings files.

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/operations/maintenance/advanced_operations.h"
#include "utility/operations/maintenance/firmware_update.h"
#include "utility/operations/maintenance/settings_backup.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/maintenance/factory_tools_dialog.h"
#include "utility/pages/page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kqr {

class BoardInfoBox;
class Link;

// The "Advanced" page.
class AdvancedPage : public Page {
  public:
    static constexpr int kScanProbes = AdvancedActions::kScanProbes;

    explicit AdvancedPage(Shell& shell, QWidget* parent = nullptr);
    ~AdvancedPage() override;

    // Entry 0 is always broadcast (node 0).
    const std::vector<NodeEntry>& node_table() const { return actions_->values.nodes; }
    int selected() const { return actions_->values.selected; }
    void select_broadcast();
    void scan_bus();
    void rescan_and_adopt();

    bool take_values() override;
    void show_values() override;

    AdvancedActions& actions() { return *actions_; }
    FirmwareUpdate& firmware() { return *firmware_; }
    SettingsBackupActions& settings() { return *settings_; }
    MaintenanceHost& host();

    // The user's actions, for tests.
    void update_clicked();
    void firmware_tick();
    bool firmware_timer_running() const;
    void factory_login_clicked();
    void open_tool(int which);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    class Host;

    QWidget* build_nodes();
    QWidget* build_board();
    QWidget* build_calibration();
    QWidget* build_firmware();
    QWidget* build_maintenance();
    void show_firmware();
    void browse_firmware();
    template <typename Operation>
    QPushButton* action_button(const char* caption, const char* name, Operation operation);

    SystemClock clock_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<AdvancedActions> actions_;
    std::unique_ptr<FirmwareUpdate> firmware_;
    std::unique_ptr<SettingsBackupActions> settings_;
    // The modelling dialogs, kept for the program's life; the factory tools open them too.
    std::unique_ptr<ModelTools> model_tools_;
    QTimer* firmware_timer_ = nullptr;

    QComboBox* node_list_ = nullptr;
    QProgressBar* scan_bar_ = nullptr;
    QLineEdit* bus_id_ = nullptr;
    BoardInfoBox* board_ = nullptr;
    QLineEdit* uuid_ = nullptr;
    QLineEdit* short_id_ = nullptr;
    QLabel* application_version_ = nullptr;
    QLabel* bootloader_version_ = nullptr;
    QComboBox* gain_ = nullptr;
    QLineEdit* actual_resistance_ = nullptr;
    std::array<QCheckBox*, reg::kAnalogInputs> inputs_{};
    QLineEdit* firmware_path_ = nullptr;
    QProgressBar* firmware_bar_ = nullptr;
    QPushButton* update_ = nullptr;
    QPushButton* save_settings_ = nullptr;
    QPushButton* load_settings_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* factory_login_ = nullptr;
};

}  // namespace kqr
