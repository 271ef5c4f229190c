#pragma once

// One simulated six-channel TEC controller: register memory of segments
// 00..4F, 128 EEPROM blocks, every command register with its
// effect, the addressed text commands of the service's controller driver, the
// bootloaders of both firmware-update paths, and a thermal plant per channel that the
// controller's modes drive. The Bus (bus.h) carries its frames.

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "link/register_map.h"
#include "sim/channel_control.h"
#include "sim/sensor_models.h"
#include "sim/thermal_plant.h"

namespace kqr::sim {

// Faults of one controller, switchable at any time.
struct FaultConfig {
    bool silence = false;      // answers nothing and pushes nothing
    double garbage = 0.0;      // probability (0..1) of junk bytes before an outgoing line
    double split_ms = 0.0;     // > 0: lines leave in pieces this many ms apart
    double slow_ms = 0.0;      // every answer leaves this much later
    double exception = 0.0;    // probability of an exception answer instead of the good one
    double wrong_count = 0.0;  // probability that a read answer carries a wrong byte count
    // One-request faults, so that a test can aim at each step of an operation in
    // turn: requests heard are counted from the moment the fault is switched on
    // (1 = the next one); that one request is not heard at all (no effect, no
    // answer), or is answered late_ms later than its due time.
    int drop_nth = 0;
    int late_nth = 0;
    double late_ms = 0.0;
    int requests_heard = 0;
};

struct ControllerConfig {
    std::uint8_t node = 1;  // 0: answers every request with address 0 in byte 0
    std::array<std::uint8_t, 6> uuid{0x4B, 0x51, 0x52, 0x00, 0x00, 0x01};
    std::string eeprom_file;  // empty: the EEPROM lives in memory only
    std::uint32_t seed = 1;
    std::uint16_t firmware_version = 0x0426;
    std::uint16_t bootloader_version = 0xB105;
    double ambient = 25.0;                  // air temperature, C
    bool noise = true;                      // sensor noise on/off
    double restart_ms = 500.0;              // silence after a reset or a bootloader switch
    double system_bootloader_ms = 10000.0;  // silence after 0F:50 = AB12
    FaultConfig faults;
};

// What hangs on an analog input instead of its factory sensor (for calibration work).
struct AnalogAttachment {
    enum class Kind { Sensor, Open, Short, Resistor };
    Kind kind = Kind::Sensor;
    double ohms = 0.0;
};

enum class RunMode { Application, Bootloader, SystemBootloader };

// Mode codes that drive the output (the others are off, shutdown states and errors).
inline bool is_run_mode(std::uint16_t m) {
    namespace mode = reg::mode;
    return m == mode::kConstantVoltage || m == mode::kConstantTemperature || m == mode::kProfile ||
           m == mode::kConstantCurrent ||
           (m >= mode::kFollowSensor && m < mode::kFollowSensor + reg::kSensorCodeCount);
}

// System status word (00:03): bits 0-5 the channels' voltage sensors, then these.
namespace status_bit {
constexpr std::uint16_t kDriver13 = 1u << 8;
constexpr std::uint16_t kDriver46 = 1u << 9;
constexpr std::uint16_t kExtAdc = 1u << 10;
constexpr std::uint16_t kNvram = 1u << 11;
constexpr std::uint16_t kTemperatureSafe = 1u << 12;
constexpr std::uint16_t kPowerInput = 1u << 13;
constexpr std::uint16_t kMosfetDriver = 1u << 14;
constexpr std::uint16_t kGateEnabled = 1u << 15;
}  // namespace status_bit

// Driver words A and C (01:00, 01:08): per-chip bits besides the channels' overcurrents.
namespace driver_bit {
constexpr std::uint16_t kUnderVoltage = 1u << 7;
constexpr std::uint16_t kOverCurrentProtection = 1u << 9;
constexpr std::uint16_t kNotFaulty = 1u << 10;  // "nFaulty"
}  // namespace driver_bit

// What is wired to a fan output: a 2-pin fan has no speed signal; a 4-pin fan
// follows the 25 kHz PWM_CTRL signal, the others run at full speed on it.
enum class FanKind { TwoPin, ThreePin, FourPin };

class Controller {
  public:
    static constexpr int kSegments = 0x50;
    static constexpr int kRegisters = 128;
    static constexpr int kEepromBytes = 128 * 256;
    static constexpr int kFirmwarePages = 512;
    // Board page register that keeps a node address set through 0F:63 (not in the
    // register map: the controller's own choice within segment 31's spare registers).
    static constexpr int kNodeStoreOffset = 0x7E;

    explicit Controller(const ControllerConfig& config);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Identity.
    std::uint8_t node() const { return node_; }
    const std::array<std::uint8_t, 6>& uuid() const { return config_.uuid; }
    const ControllerConfig& config() const { return config_; }

    // Registers as the host would read them (live values refreshed first), and
    // raw stores without any command effect.
    std::uint16_t reg(int segment, int offset);
    void set_reg(int segment, int offset, std::uint16_t value);
    float reg_f32(int segment, int offset);
    void set_reg_f32(int segment, int offset, float value);

    // A register write as the host makes it, with command effects and unlock
    // rules. Returns false for an address that cannot be written.
    bool write_registers(int segment, int offset, const std::uint16_t* values, int count);

    // EEPROM: 128 blocks of 256 bytes; block p (0..47) is the page of RAM segment 0x20 + p.
    const std::uint8_t* eeprom_block(int block) const { return &eeprom_[block * 256]; }
    std::uint8_t* eeprom_block(int block) { return &eeprom_[block * 256]; }
    bool save_eeprom_file() const;

    // Protocol, called by the bus. A frame is the decoded request bytes; the
    // answer gets the frame bytes to send. False: nothing is sent.
    bool handle_frame(const std::uint8_t* frame, int n, std::vector<std::uint8_t>& answer);
    // A text line "/" [node] "#" command "(" ... ")" without CR LF; the answer is a whole line.
    bool handle_text(const std::string& line, std::string& answer);
    // The extra delay of the answer just made (the late-nth fault), taken once.
    double take_answer_delay() { return std::exchange(answer_delay_ms_, 0.0); }
    // Runs the controller for ms of its time; pushed lines (whole wire lines) are appended.
    void advance(double ms, std::vector<std::string>& pushed);
    // False while the controller restarts or sits in the system bootloader.
    bool listening();
    RunMode run_mode() const { return run_mode_; }
    double now_ms() const { return now_ms_; }

    // Answers carry an LRC unless the system settings say "no integrity check" (30:00 bit 15).
    bool lrc_answers() const {
        return !(ram(reg::kSegSystem, reg::sys::kFlags) & reg::sys::kFlagNoIntegrityCheck);
    }

    FaultConfig& faults() { return config_.faults; }
    std::mt19937& rng() { return rng_; }

    // Physics and bench hooks (the control channel, sim/control_channel.h, reaches them all).
    ThermalPlant& plant(int channel) { return plants_[channel]; }
    void set_ambient(double celsius) { ambient_ = celsius, ambient_rate_ = 0.0; }
    // The air moves to celsius over seconds of controller time (0: at once).
    void ramp_ambient(double celsius, double seconds);
    double ambient() const { return ambient_; }
    // Drives the heated lid (heater cover) towards celsius; NaN gives it back to the profiles.
    void drive_lid(double celsius) { lid_drive_ = celsius; }
    double lid() const { return lid_; }
    void attach_analog(int input, AnalogAttachment attachment);
    // A digital sensor port (0..15) whose device is unplugged (reads open) or back.
    void plug_digital(int port, bool plugged);
    // Temperature that the controller reads for a sensor code (C; 800/801/805 special values).
    double sensor_temperature(int code) const { return sensor_temp_[code & 31]; }
    void power_cycle();  // off and on again: RAM reloaded from EEPROM
    // Injects a gate-driver fault on a channel (0..5): driver words and lamp show it, the
    // output stops until clear error (0F:2C).
    void inject_driver_fault(int channel);
    // The supply of a channel fails (true) or comes back: its voltage-sensor bit and the
    // power-input bit of 00:03 clear, its chip reports under-voltage lockout, it does not drive.
    void set_supply_fault(int channel, bool failed);
    // Fans 0..2: a fan that is stuck (stopped) or turns again; what kind of fan is wired.
    void stop_fan(int fan, bool stopped);
    void set_fan_kind(int fan, FanKind kind);
    double fan_speed(int fan) const { return fan_speed_[fan]; }  // 0..1 of full speed
    // The level that the outside world puts on GPIO pin 0..5 (used where it is an input).
    void set_gpio_input(int pin, bool high);
    // 30:1D as it reads now: the level of every pin.
    std::uint16_t gpio_levels() const { return gpio_levels_; }
    // EEPROM block stores (0F:55 BA) of this block fail with an exception answer and store
    // nothing; -1 every block. clear_block_save_failures() ends it.
    void fail_block_saves(int block) { failing_blocks_.push_back(block); }
    void clear_block_save_failures() { failing_blocks_.clear(); }
    // Programming firmware page N (BB00) fails (0F:74 reads 0); -1 none.
    void fail_firmware_page(int page) { failing_page_ = page; }
    void set_firmware_version(std::uint16_t version) { app_version_ = version; }
    void set_restart_ms(double ms) { config_.restart_ms = ms; }
    // True values of the plant and the board, "key=value" separated by blanks.
    std::string snapshot() const;

    // Firmware.
    std::uint16_t firmware_version() const { return app_version_; }
    const std::vector<std::uint8_t>& firmware_image() const { return image_; }

    // Counters for tests.
    int ignored_commands() const { return ignored_commands_; }
    int restarts() const { return restarts_; }

  private:
    struct ProfileRun {
        int run_state = 0;  // 0 idle, 1 running, 2 waiting to start, 0xFE paused
        bool has_target = false;
        int step = 0;
        int cycles = 0;
        double elapsed_s = 0.0;
        double delay_s = 0.0;
        double tm0 = 25.0, tm1 = 25.0;
        bool holding = false;
        double hold_left_s = 0.0;
    };

    // A physical temperature probe with a first-order lag.
    enum class Source { Plate, Sink, Object, Lid, Air, Board };
    struct Probe {
        Source source = Source::Air;
        int channel = 0;
        double t90 = 1.0;
        double element = 25.0;
    };
    struct AnalogInput {
        Probe probe;
        int true_type = 0;        // index into the factory database (true characteristic)
        double r_scale = 1.0;     // true sensor resistance error
        double cable = 0.3;       // true lead resistance, ohm
        double gain_error = 1.0;  // true ADC gain of the input
        double open_r = 387000.0;
        double tco = 1.0e-5;  // true ADC temperature coefficient
        AnalogAttachment attachment;
    };
    enum class I2cKind { Tmp117, Lm75a };
    struct I2cDevice {
        int bus = 0;  // 0..2
        std::uint8_t address = 0x90;
        I2cKind kind = I2cKind::Tmp117;
        Probe probe;
        std::array<std::uint16_t, 16> regs{};
    };

    // controller.cpp: memory, protocol, commands.
    std::uint16_t& ram(int segment, int offset) { return ram_[segment * kRegisters + offset]; }
    std::uint16_t ram(int segment, int offset) const { return ram_[segment * kRegisters + offset]; }
    float ram_f32(int segment, int offset) const;
    void store_f32(int segment, int offset, float value);
    bool writable(int segment) const;
    void command(int segment, int offset);
    void channel_mode_command(int channel, std::uint16_t code);
    void segment_command(std::uint16_t word);
    void block_command(std::uint16_t word);
    void profile_command(std::uint16_t word);
    void multi_channel_command(std::uint16_t mask);
    void auto_tune_command(std::uint16_t word);
    void push_command(std::uint16_t word);
    void firmware_command(std::uint16_t word);
    void node_change();
    void converter(bool resistance_to_temperature);
    void base_calibration(std::uint16_t word);
    void analog_calibration(std::uint16_t word);
    void i2c_transfer();
    void ext_adc_command(std::uint16_t word);
    void clear_error();
    bool protected_ok(std::uint16_t expected);
    void page_to_ram(int page);
    void ram_to_page(int page);
    void persist() const;
    void exception(std::uint8_t function, std::uint8_t code,
                   std::vector<std::uint8_t>& answer) const;

    // controller_factory.cpp: factory contents.
    void factory_segment(int segment, std::uint16_t* regs) const;
    void factory_eeprom();
    void setup_physics();

    // controller_run.cpp: lifecycle, plant, sensors, control, push.
    void power_on(RunMode mode);
    void restart(RunMode mode, double silence_ms);
    void finish_restart_if_due();
    void step10(std::vector<std::string>& pushed);
    void sample_sensors();
    double measure_analog(int input, int gain_index, int filter_level);
    void sample_digital();
    double probe_source(const Probe& probe) const;
    void update_probe(Probe& probe, double dt);
    void control(double dt);
    void control_channel(int c, double dt);
    ChannelSettings channel_settings(int c) const;
    ChannelInputs channel_inputs(int c) const;
    bool channel_enabled(int c) const;
    bool channel_faulted(int c) const;
    bool shutdown_due(const ChannelInputs& in);
    bool mode_output(int c, std::uint16_t state, const ChannelSettings& s, ChannelInputs in,
                     double dt, double& u);
    void share_supply();
    void run_profiles(double dt);
    void run_fans(double dt);
    double fan_target_speed(int f, int mode, double duty, double max_duty) const;
    void run_gpio();
    bool gpio_allows(int c) const;
    void run_environment(double dt);
    void drift_sensors(double dt);
    void refresh_live();
    void refresh_status();
    void refresh_channels();
    void refresh_runs();
    void emit_push_header(std::vector<std::string>& pushed);
    void emit_push_data(std::vector<std::string>& pushed);
    double noise(double sigma);
    double controlled_temperature(int c) const;
    double object_temperature(int c) const;
    int lamp(int c) const;

    // controller_text.cpp: addressed text commands and bootloaders.
    using TextArgs = std::vector<std::string>;
    struct TextCommand;
    static const TextCommand kTextCommands[];
    std::string text_version(const TextArgs& args);
    std::string text_device_info(const TextArgs& args);
    std::string text_get_data(const TextArgs& args);
    std::string text_set_data(const TextArgs& args);
    std::string text_prepare_download(const TextArgs& args);
    std::string text_download_block(const TextArgs& args);
    std::string text_download_complete(const TextArgs& args);
    std::string text_set_channel(const TextArgs& args);
    std::string text_channel_status(const TextArgs& args);
    std::string kelz_get(const std::string& object, std::string& status);
    std::string kelz_set(const std::string& object, const std::vector<std::string>& values);
    std::string version_text() const;
    void finish_download();
    std::uint16_t derive_new_version() const;

    ControllerConfig config_;
    std::uint8_t node_ = 1;
    std::vector<std::uint16_t> ram_;
    std::vector<std::uint8_t> eeprom_;
    std::mt19937 rng_;
    std::normal_distribution<double> gauss_{0.0, 1.0};

    double now_ms_ = 0.0;
    double step_accum_ = 0.0;
    std::uint64_t steps_ = 0;
    double control_accum_ = 0.0;
    double push_accum_ = 0.0;
    double push_origin_ms_ = 0.0;
    std::uint32_t push_seq_ = 0;
    bool push_header_due_ = false;
    std::uint16_t push_word_ = 0;

    RunMode run_mode_ = RunMode::Application;
    bool restarting_ = false;
    double restart_until_ = 0.0;
    RunMode restart_into_ = RunMode::Application;

    int armed_unlock_ = -1;  // last word written to 0F:22, -1 when consumed
    bool firmware_session_ = false;
    bool suppress_answer_ = false;
    double answer_delay_ms_ = 0.0;
    // Counts a request heard for the one-request faults; false when it is to be lost.
    bool hear_request();
    bool block_save_failed_ = false;  // the write that carried 0F:55 gets an exception answer
    int ignored_commands_ = 0;
    int restarts_ = 0;
    std::uint16_t firmware_status_ = 0;

    std::uint16_t app_version_ = 0;
    std::vector<std::uint8_t> image_;       // 128 KiB image programmed through 0E/0F:73
    std::vector<std::uint8_t> text_image_;  // image received by DownloadFirmwareV3
    bool image_written_ = false;
    bool text_image_written_ = false;

    double clock_base_ms_ = 0.0;  // 0F:1C value at clock_set_at_
    double clock_set_at_ = 0.0;
    double last_eeprom_us_ = 0.0;

    double ambient_ = 25.0;
    double ambient_target_ = 25.0;
    double ambient_rate_ = 0.0;  // C per ms of an ambient ramp, 0: none
    double lid_ = 25.0;
    double lid_drive_ = std::numeric_limits<double>::quiet_NaN();
    double board_ = 31.0;
    std::array<ThermalPlant, 6> plants_{};
    std::array<ChannelControl, 6> channels_{};
    std::array<ProfileRun, 16> profiles_{};
    std::array<AnalogInput, 8> analog_{};
    std::vector<I2cDevice> i2c_;
    std::array<std::uint16_t, 64> ext_adc_{};
    std::array<double, 32> sensor_temp_{};
    std::array<double, 8> analog_raw_{};
    std::array<double, 8> analog_ohms_{};
    std::array<double, 3> fan_duty_{};
    std::array<double, 3> fan_speed_{};
    std::array<FanKind, 3> fan_kind_{FanKind::FourPin, FanKind::FourPin, FanKind::ThreePin};
    std::array<bool, 3> fan_stopped_{};
    std::array<bool, 6> gpio_input_{true, false, false, false, false, true};
    std::array<bool, 6> gpio_was_active_{};
    std::array<double, 6> gpio_pulse_until_{};
    std::uint16_t gpio_api_bits_ = 0;
    std::uint16_t gpio_levels_ = 0;
    std::array<bool, 16> digital_unplugged_{};
    std::array<bool, 6> supply_fault_{};
    std::vector<int> failing_blocks_;
    int failing_page_ = -1;
    std::array<double, 32> sensor_drift_{};
    std::array<int, 3> fan_on_{};  // hysteresis modes
    std::array<std::uint16_t, 4> driver_words_{};
    double supply_error_ = 1.004;
    bool live_dirty_ = true;
};

}  // namespace kqr::sim
