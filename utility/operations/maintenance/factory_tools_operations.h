#pragma once

// The Factory Tools values and operations, and what the maintenance operations
// (factory tools, firmware update, settings files) need of the window around
// them: the host, a window's or none.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/operations/maintenance/board_info.h"
#include "utility/operations/ui_services.h"

namespace kqr {

class Link;
class Shell;

// The window around the maintenance operations: the main window in the
// utility, nothing but the port in kqr_tool.
class MaintenanceHost {
  public:
    virtual ~MaintenanceHost() = default;
    // Close the port; open it again as the Connect button does.
    virtual void disconnect() = 0;
    virtual void connect() = 0;
    // The node every operation addresses; changing it loads the pages for it.
    virtual std::uint8_t active_node() const = 0;
    virtual void set_active_node(std::uint8_t node) = 0;
    // Whether the port is open, and the page loading that follows Connect.
    virtual bool port_open() const = 0;
    virtual void load_pages() = 0;
    // Keeps the dashboard poll away from the link during a long sequence.
    virtual void set_pause_polling(bool on) = 0;
    // Lets waiting window messages run between the transactions of a long loop.
    virtual void yield() = 0;
    // The Wave form page's "Stop".
    virtual void stop_sampling() = 0;
    // The Advanced page's board information of its selected node.
    virtual void refresh_board() = 0;
    virtual std::string log_folder() const = 0;
    // The supply voltage the dashboard showed last (PSU_V), 0 when none.
    virtual double shown_supply_voltage() const = 0;
};

// The host when no window is around (kqr_tool): disconnect closes the port and
// connect opens the same device again; there is nothing to pause or refresh.
class WindowlessHost : public MaintenanceHost {
  public:
    WindowlessHost(Link& link, std::string device, std::string log_folder);
    void disconnect() override;
    void connect() override;
    std::uint8_t active_node() const override;
    void set_active_node(std::uint8_t node) override;
    bool port_open() const override;
    void load_pages() override {}
    void set_pause_polling(bool) override {}
    void yield() override {}
    void stop_sampling() override {}
    void refresh_board() override {}
    std::string log_folder() const override { return log_folder_; }
    double shown_supply_voltage() const override { return 0.0; }

  private:
    Link& link_;
    std::string device_;
    std::string log_folder_;
};

// "Hard  Reboot": the reset command, disconnect, 1 s, connect again. Also the
// restart after a settings file was loaded and the Advanced page's "Reset MCU". False when
// the reset was not sent under an acknowledged unlock word, or was answered (refused).
bool restart_controller(Link& link, Clock& clock, MaintenanceHost& host);

// Firmware versions up to this one have no update bootloader of their own.
constexpr std::uint16_t kGen1FirmwareVersion = 0x0321;

enum class RegisterType { Hex16, Signed16, Long, Float };

constexpr int kFactoryTasks = 14;
constexpr int kI2cBuses = 3;

// The dialog's values ("field values").
struct FactoryValues {
    std::string read_address = "0002";
    RegisterType read_type = RegisterType::Hex16;
    std::string read_result;
    std::string write_address = "0F2E";
    std::string write_value = "0001";
    RegisterType write_type = RegisterType::Hex16;
    bool ext_adc = false;

    int i2c_bus = 0;  // BUS 1..3
    std::string i2c_id = "90";
    std::string i2c_address = "00";
    bool i2c_wide_address = false;
    int i2c_read_length = 1;
    std::string i2c_data;
    std::string i2c_result;

    int task = 0;
    std::string task_interval = "0";
    std::string task_duty = "0";

    int eeprom_block = 0;
    int segment = 32;
    std::string eeprom_view;

    BoardInfo board;
    bool board_loaded = false;  // the record has been read once at least

    double true_supply = 24.0;
    bool command_logging = false;
    bool life_test = false;
};

// List texts.
const char* factory_task_name(int task);   // " 0: 1mS Interrupt service" ...
std::string eeprom_block_name(int block);  // " 0:T_Profile( 1)" ... "47:Reserve"

// The I2C mailbox request: bus 1..3, 8-bit id, counts, address (high byte
// first when wide), data.
std::vector<std::uint8_t> i2c_request(int bus, std::uint8_t id, std::uint16_t address, bool wide,
                                      const std::vector<std::uint8_t>& data, int read_length);
// The new supply correction factor, or nothing when the shown voltage is below
// 5 V or the factor would leave 0.95..1.05.
std::optional<float> corrected_supply_factor(double shown, double true_voltage, float factor);

// The Factory Tools operations on their values, the active node and the host.
class FactoryToolsActions {
  public:
    FactoryToolsActions(Link& link, UiServices& ui, Clock& clock, MaintenanceHost& host);

    FactoryValues values;

    void read();
    void write();
    void set_ext_adc(bool on);
    void choose_task(int task);
    void i2c_read();
    void i2c_write();
    void choose_eeprom_block(int block);
    void show_eeprom();
    void erase_eeprom();
    void eeprom_to_ram();
    void ram_to_eeprom();
    bool load_board();
    void save_board();
    void correct_vdd();
    void hard_reboot();
    void update_object_model();
    void update_bootloader();
    void set_command_logging(bool on);
    void set_life_test(bool on);

  private:
    std::uint8_t node() const;
    void segment_command(std::uint8_t op);
    bool take_fields_into_fresh_board();
    void write_board();
    float supply_factor() const;

    Link& link_;
    UiServices& ui_;
    Clock& clock_;
    MaintenanceHost& host_;
};

}  // namespace kqr
