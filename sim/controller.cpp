// Register memory, the register protocol and the command registers of segment 0F.

#include "sim/controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "link/link_settings.h"
#include "link/register_map.h"
#include "link/side_file.h"

namespace kqr::sim {

namespace r = kqr::reg;

namespace {

// Codes placed in the third byte of an exception answer built by exception().
constexpr std::uint8_t kExIllegalFunction = 0x01;
constexpr std::uint8_t kExIllegalAddress = 0x02;
constexpr std::uint8_t kExIllegalValue = 0x03;
constexpr std::uint8_t kExDeviceFailure = 0x04;

// True when reg lies in the half-open range [offset, offset + count): covers(10, 3, 12) is true,
// covers(10, 3, 13) is false.
bool covers(int offset, int count, int reg) {
    return reg >= offset && reg < offset + count;
}

}  // namespace

// EEPROM and firmware image start all 0xFF, the erased state; register memory starts zeroed.
Controller::Controller(const ControllerConfig& config)
    : config_(config),
      ram_(kSegments * kRegisters, 0),
      eeprom_(kEepromBytes, 0xFF),
      rng_(config.seed),
      image_(kFirmwarePages * 256, 0xFF) {
    ambient_ = config_.ambient;
    app_version_ = config_.firmware_version;
    node_ = config_.node;
    setup_physics();
    bool loaded = false;
    // A stored file counts only when it yields exactly kEepromBytes. A shorter file counts as not
    // loaded, so factory contents are built and persist() writes them over it.
    if (!config_.eeprom_file.empty()) {
        std::ifstream in(config_.eeprom_file, std::ios::binary);
        if (in) {
            in.read(reinterpret_cast<char*>(eeprom_.data()), kEepromBytes);
            loaded = in.gcount() == kEepromBytes;
        }
    }
    if (!loaded) {
        factory_eeprom();
        persist();
    }
    // The plants and the lid start at ambient and the board 6 degrees above it, before the
    // power-on in application mode.
    for (auto& p : plants_) p.reset(ambient_);
    lid_ = ambient_;
    board_ = ambient_ + 6.0;
    power_on(RunMode::Application);
}

Controller::~Controller() = default;

// ---------------------------------------------------------------------------
// Memory.

float Controller::ram_f32(int segment, int offset) const {
    // A float spans two registers, its low 16 bits in the first: 1.0f (bits 0x3F800000) is kept as
    // 0x0000 followed by 0x3F80.
    const std::uint32_t bits = ram_[segment * kRegisters + offset] |
                               (std::uint32_t{ram_[segment * kRegisters + offset + 1]} << 16);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

void Controller::store_f32(int segment, int offset, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    ram(segment, offset) = static_cast<std::uint16_t>(bits & 0xFFFF);
    ram(segment, offset + 1) = static_cast<std::uint16_t>(bits >> 16);
}

std::uint16_t Controller::reg(int segment, int offset) {
    // Reads through reg() recompute the live values first when a change has marked them stale;
    // set_reg writes straight to memory and marks nothing.
    if (live_dirty_) refresh_live();
    return ram(segment, offset);
}

void Controller::set_reg(int segment, int offset, std::uint16_t value) {
    ram(segment, offset) = value;
}

float Controller::reg_f32(int segment, int offset) {
    if (live_dirty_) refresh_live();
    return ram_f32(segment, offset);
}

void Controller::set_reg_f32(int segment, int offset, float value) {
    store_f32(segment, offset, value);
}

bool Controller::writable(int segment) const {
    // Only the block window, the command segment and the EEPROM-backed segments take protocol
    // writes; every other segment is read-only to a master.
    return segment == r::kSegBlockWindow || segment == r::kSegCommand ||
           (segment >= r::kFirstEepromSegment && segment <= r::kLastEepromSegment);
}

void Controller::page_to_ram(int page) {
    const std::uint8_t* b = eeprom_block(page);
    bool erased = true;
    // A page counts as erased only when all 256 bytes are 0xFF.
    for (int i = 0; i < 256; ++i) erased = erased && b[i] == 0xFF;
    const int seg = r::kFirstEepromSegment + page;
    if (erased) {
        // An erased page loads the factory defaults (the factory tools, "Erase EEPROM").
        factory_segment(seg, &ram(seg, 0));
        return;
    }
    // Each register is kept as two bytes, low byte first: the bytes 0x34, 0x12 load as 0x1234.
    for (int i = 0; i < kRegisters; ++i)
        ram(seg, i) = static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

void Controller::ram_to_page(int page) {
    std::uint8_t* b = eeprom_block(page);
    const int seg = r::kFirstEepromSegment + page;
    // Stale live values are refreshed first, so the page stores current contents.
    if (live_dirty_) refresh_live();
    for (int i = 0; i < kRegisters; ++i) {
        b[2 * i] = static_cast<std::uint8_t>(ram(seg, i) & 0xFF);
        b[2 * i + 1] = static_cast<std::uint8_t>(ram(seg, i) >> 8);
    }
}

void Controller::persist() const {
    // Without a file, EEPROM changes stay in memory only.
    if (!config_.eeprom_file.empty()) save_eeprom_file();
}

bool Controller::save_eeprom_file() const {
    if (config_.eeprom_file.empty()) return false;
    return write_file_atomically(config_.eeprom_file, eeprom_.data(), kEepromBytes);
}

// ---------------------------------------------------------------------------
// Register protocol.

bool Controller::hear_request() {
    auto& f = config_.faults;
    answer_delay_ms_ = 0.0;
    // Requests are counted only while a one-request fault is armed.
    if (f.drop_nth <= 0 && f.late_nth <= 0) return true;
    const int n = ++f.requests_heard;
    // The late fault fires once at its count, sets the answer delay and disarms itself.
    if (n == f.late_nth) {
        answer_delay_ms_ = f.late_ms;
        f.late_nth = 0;
    }
    // With drop_nth 3, the third request heard after arming gets no answer, and the fault disarms
    // itself.
    if (n != f.drop_nth) return true;
    f.drop_nth = 0;
    return false;
}

void Controller::exception(std::uint8_t function, std::uint8_t code,
                           std::vector<std::uint8_t>& answer) const {
    // Three bytes: node, function with the exception flag set, and the code.
    answer = {static_cast<std::uint8_t>(node_),
              static_cast<std::uint8_t>(function | r::kExceptionFlag), code};
}

bool Controller::handle_frame(const std::uint8_t* frame, int n, std::vector<std::uint8_t>& answer) {
    // A restart whose time is up ends before the frame is looked at.
    finish_restart_if_due();
    if (!listening() || n < 2) return false;
    const std::uint8_t address = frame[0];
    // Broadcast and the own node are heard; while node_ is 0, every address is.
    if (address != r::kBroadcastNode && address != node_ && node_ != 0) return false;
    // A dropped request gives false, meaning no answer at all, like a lost frame.
    if (!hear_request()) return false;

    const std::uint8_t fn = frame[1];
    answer.clear();
    // Cleared for each frame; commands that restart the controller set it during the write.
    suppress_answer_ = false;
    auto& f = config_.faults;
    std::uniform_real_distribution<double> uni(0.0, 1.0);

    if (fn == r::kFnRead) {
        if (n < 6) return exception(fn, kExIllegalValue, answer), true;
        // The count comes high byte first, while register values travel low byte first.
        const int seg = frame[2], off = frame[3], count = (frame[4] << 8) | frame[5];
        if (count < 1 || count > r::kMaxReadCount)
            return exception(fn, kExIllegalValue, answer), true;
        if (seg >= kSegments || off + count > kRegisters)
            return exception(fn, kExIllegalAddress, answer), true;
        // Random exceptions come only after validation, so a malformed request still gets its
        // exact code.
        if (f.exception > 0 && uni(rng_) < f.exception)
            return exception(fn, kExDeviceFailure, answer), true;
        if (live_dirty_) refresh_live();
        int send = count;
        // A wrong count sends one register fewer, or two when one was asked: count 3 sends 2
        // registers with byte count 4.
        if (f.wrong_count > 0 && uni(rng_) < f.wrong_count)
            send = count > 1 ? count - 1 : count + 1;
        answer.reserve(3 + 2 * send);
        answer.push_back(node_);
        answer.push_back(fn);
        answer.push_back(static_cast<std::uint8_t>(2 * send));
        for (int i = 0; i < send; ++i) {
            // min keeps the extra register of count + 1 inside the segment by repeating its last
            // register.
            const std::uint16_t v = ram(seg, std::min(off + i, kRegisters - 1));
            answer.push_back(static_cast<std::uint8_t>(v & 0xFF));
            answer.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        return true;
    }
    if (fn == r::kFnWriteSingle) {
        if (n < 6) return exception(fn, kExIllegalValue, answer), true;
        const int seg = frame[2], off = frame[3];
        const std::uint16_t value = static_cast<std::uint16_t>(frame[4] | (frame[5] << 8));
        if (seg >= kSegments || off >= kRegisters || !writable(seg))
            return exception(fn, kExIllegalAddress, answer), true;
        if (f.exception > 0 && uni(rng_) < f.exception)
            return exception(fn, kExDeviceFailure, answer), true;
        // Cleared before the write, so only a block store failing in this write answers with a
        // device failure.
        block_save_failed_ = false;
        write_registers(seg, off, &value, 1);
        // A restarting command suppresses the answer entirely.
        if (suppress_answer_) return false;
        if (block_save_failed_) return exception(fn, kExDeviceFailure, answer), true;
        // The answer echoes the request's address and value bytes.
        answer = {node_, fn, frame[2], frame[3], frame[4], frame[5]};
        return true;
    }
    if (fn == r::kFnWriteMultiple) {
        if (n < 7) return exception(fn, kExIllegalValue, answer), true;
        const int seg = frame[2], off = frame[3], field = (frame[4] << 8) | frame[5],
                  bytes = frame[6];
        // The registers are the data that came (the byte count); a count field above the
        // 123 that fit a frame is echoed as it came (the service driver's clamped writes).
        if (field < 1 || bytes < 2 || bytes % 2 != 0 || n < 7 + bytes ||
            (field <= r::kMaxWriteCount && bytes != 2 * field))
            return exception(fn, kExIllegalValue, answer), true;
        // With field 200 and 246 data bytes, 123 registers are written and 200 is echoed.
        const int count = bytes / 2;
        if (seg >= kSegments || off + count > kRegisters || !writable(seg))
            return exception(fn, kExIllegalAddress, answer), true;
        if (f.exception > 0 && uni(rng_) < f.exception)
            return exception(fn, kExDeviceFailure, answer), true;
        std::vector<std::uint16_t> values(count);
        for (int i = 0; i < count; ++i)
            values[i] = static_cast<std::uint16_t>(frame[7 + 2 * i] | (frame[8 + 2 * i] << 8));
        block_save_failed_ = false;
        write_registers(seg, off, values.data(), count);
        if (suppress_answer_) return false;
        if (block_save_failed_) return exception(fn, kExDeviceFailure, answer), true;
        answer = {node_, fn, frame[2], frame[3], frame[4], frame[5]};
        return true;
    }
    exception(fn, kExIllegalFunction, answer);
    return true;
}

// ---------------------------------------------------------------------------
// Writes and command effects.

bool Controller::protected_ok(std::uint16_t expected) {
    if (armed_unlock_ == expected) return true;
    ++ignored_commands_;
    return false;
}

bool Controller::write_registers(int segment, int offset, const std::uint16_t* values, int count) {
    // Beside handle_frame's checks this rejects negative arguments, so direct callers get false
    // instead of an exception.
    if (segment < 0 || segment >= kSegments || offset < 0 || count < 1 ||
        offset + count > kRegisters || !writable(segment))
        return false;
    finish_restart_if_due();
    const bool channel_seg = segment >= r::kSegChannel && segment < r::kSegChannel + r::kChannels;
    // The old auto-off time is kept before the loop, so a changed value can be told apart below.
    const std::uint16_t old_auto_off = channel_seg ? ram(segment, r::channel::kAutoOff) : 0;
    for (int i = 0; i < count; ++i) {
        const int off = offset + i;
        // Skipping the mode register leaves the old mode in memory for the comparison below.
        if (channel_seg && off == r::channel::kMode) continue;  // a command, handled below
        ram(segment, off) = values[i];
    }
    live_dirty_ = true;

    if (channel_seg && covers(offset, count, r::channel::kMode)) {
        // The index of the mode register within this write picks the written code.
        const std::uint16_t code = values[r::channel::kMode - offset];
        // A block written back carries the state it read; only a change is a command there.
        if (count == 1 || code != ram(segment, r::channel::kMode))
            channel_mode_command(segment - r::kSegChannel, code);
    }
    // The auto-off time may follow the mode command (the Operation page writes 2D, then 4B):
    // a new value (re)starts the timer of a running channel.
    if (channel_seg && covers(offset, count, r::channel::kAutoOff)) {
        const std::uint16_t t = ram(segment, r::channel::kAutoOff);
        ChannelControl& ch = channels_[segment - r::kSegChannel];
        // The timer restarts only when the time was written alone or has changed, and the channel
        // is not off. Units are 100 ms (50 gives 5000 ms from now), and 0 clears it.
        if ((count == 1 || t != old_auto_off) && ram(segment, r::channel::kMode) != r::mode::kOff)
            ch.auto_off_at = t != 0 ? now_ms_ + t * 100.0 : -1.0;
    }

    if (segment == r::kSegCommand) {
        if (covers(offset, count, r::kUnlock.offset)) {
            // Any write covering the unlock register arms its word; the firmware word also opens a
            // firmware session, which outlives this write.
            armed_unlock_ = ram(segment, r::kUnlock.offset);
            if (armed_unlock_ == unlock_words().firmware) firmware_session_ = true;
        }
        // Commands in ascending register order; multi-register values once.
        static constexpr std::uint8_t kCommands[] = {r::kI2cStart.offset,
                                                     r::kClock.offset,
                                                     r::kAutoTuneCommand.offset,
                                                     r::kExtAdcCommand.offset,
                                                     r::kApply.offset,
                                                     r::kSegmentCommand.offset,
                                                     r::kClearError.offset,
                                                     r::kPushControl.offset,
                                                     r::kProfileCommand.offset,
                                                     r::kSystemBootloader.offset,
                                                     r::kReset.offset,
                                                     r::kBaseResistanceCalibration.offset,
                                                     r::kBlockCommand.offset,
                                                     r::kMultiTrigger.offset,
                                                     r::kNodeChange.offset,
                                                     r::kConverterResistance.offset,
                                                     r::kConverterTemperature.offset,
                                                     r::kAnalogCalibration.offset,
                                                     r::kFirmwareControl.offset};
        // Each command runs at most once per write, after all registers are stored, so it reads
        // arguments written in the same request.
        for (std::uint8_t c : kCommands) {
            int width = 1;
            // The clock and the converters span two registers and the node change four; a write
            // touching any of them runs the command once.
            if (c == r::kClock.offset || c == r::kConverterResistance.offset ||
                c == r::kConverterTemperature.offset)
                width = 2;
            if (c == r::kNodeChange.offset) width = 4;
            bool hit = false;
            for (int k = 0; k < width; ++k) hit = hit || covers(offset, count, c + k);
            if (hit) command(segment, c);
        }
    }
    // An unlock word is good for the one write that follows it; the block window
    // (segment 0E) may be filled in between (transfer_eeprom_block).
    const bool only_unlock = segment == r::kSegCommand && offset == r::kUnlock.offset && count == 1;
    // Disarming comes after the commands ran, so they still saw the armed word.
    if (!only_unlock && segment != r::kSegBlockWindow) armed_unlock_ = -1;
    return true;
}

void Controller::command(int segment, int offset) {
    // v is the first register of the command; multi-register commands read the rest themselves.
    const std::uint16_t v = ram(segment, offset);
    const auto& words = unlock_words();
    const bool app = run_mode_ == RunMode::Application;
    switch (offset) {
        case r::kI2cStart.offset:
            // A transfer starts when 0 is written to the start register.
            if (v == 0) i2c_transfer();
            break;
        case r::kClock.offset: {
            // The 32-bit millisecond clock is read low word first and is kept together with the
            // time it was set.
            const std::uint32_t ms =
                ram(segment, offset) | (std::uint32_t{ram(segment, offset + 1)} << 16);
            clock_base_ms_ = ms;
            clock_set_at_ = now_ms_;
            break;
        }
        case r::kAutoTuneCommand.offset:
            // Commands guarded by app are ignored while a bootloader runs.
            if (app) auto_tune_command(v);
            break;
        case r::kExtAdcCommand.offset:
            ext_adc_command(v);
            break;
        case r::kApply.offset:
            // Settings are read live by the control loop; apply restarts the object models.
            for (auto& ch : channels_) ch.model_init = false;
            break;
        case r::kSegmentCommand.offset:
            if (protected_ok(words.segment)) segment_command(v);
            break;
        case r::kClearError.offset:
            if (v == r::kClearErrorWord) clear_error();
            break;
        case r::kPushControl.offset:
            if (app) push_command(v);
            break;
        case r::kProfileCommand.offset:
            if (app) profile_command(v);
            break;
        case r::kSystemBootloader.offset:
            if (v == r::kSystemBootloaderWord && protected_ok(words.system_bootloader)) {
                // The controller restarts before it would answer, so the answer is suppressed.
                suppress_answer_ = true;
                restart(RunMode::SystemBootloader, config_.system_bootloader_ms);
            }
            break;
        case r::kReset.offset:
            if (v == r::kResetWord && protected_ok(words.reset)) {
                suppress_answer_ = true;
                // A reset stays in the bootloader when one runs, and otherwise restarts the
                // application.
                restart(
                    run_mode_ == RunMode::Bootloader ? RunMode::Bootloader : RunMode::Application,
                    config_.restart_ms);
            }
            break;
        case r::kBaseResistanceCalibration.offset:
            base_calibration(v);
            break;
        case r::kBlockCommand.offset:
            if (protected_ok(words.block_window)) block_command(v);
            break;
        case r::kMultiTrigger.offset:
            if (app) multi_channel_command(v);
            break;
        case r::kNodeChange.offset:
            node_change();
            break;
        case r::kConverterResistance.offset:
            converter(true);
            break;
        case r::kConverterTemperature.offset:
            converter(false);
            break;
        case r::kAnalogCalibration.offset:
            analog_calibration(v);
            break;
        case r::kFirmwareControl.offset:
            firmware_command(v);
            break;
        default:
            break;
    }
}

void Controller::segment_command(std::uint16_t word) {
    // The high byte is the operation and the low byte the segment; segments outside the EEPROM
    // range are ignored.
    const int op = word >> 8, seg = word & 0xFF;
    if (seg < r::kFirstEepromSegment || seg > r::kLastEepromSegment) return;
    const int page = seg - r::kFirstEepromSegment;
    if (op == r::kSegmentLoad) {
        page_to_ram(page);
        // A loaded channel segment runs its stored operating setting.
        if (seg >= r::kSegChannel && seg < r::kSegChannel + r::kChannels) {
            const std::uint16_t code = ram(seg, r::channel::kMode);
            // The mode is set to off first, so channel_mode_command sees a change and restarts the
            // stored mode from where the channel stands.
            ram(seg, r::channel::kMode) = r::mode::kOff;
            channel_mode_command(seg - r::kSegChannel, code);
        }
    } else if (op == r::kSegmentSave) {
        ram_to_page(page);
        persist();
    } else if (op == r::kSegmentErase) {
        std::memset(eeprom_block(page), 0xFF, 256);
        persist();
    } else {
        return;
    }
    // Only a completed operation records an EEPROM time, a value near 3.5 ms plus noise; unknown
    // operations returned above.
    last_eeprom_us_ = 3500.0 + 400.0 * std::abs(noise(1.0));
    live_dirty_ = true;
}

void Controller::block_command(std::uint16_t word) {
    const int op = word >> 8, block = word & 0xFF;
    // The high byte is the operation and the low byte the block; a block beyond kEepromBlocks is
    // ignored.
    if (block >= r::kEepromBlocks) return;
    std::uint8_t* b = eeprom_block(block);
    if (op == r::kBlockFetch) {
        for (int i = 0; i < kRegisters; ++i)
            ram(r::kSegBlockWindow, i) = static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    } else if (op == r::kBlockStore) {
        for (int failing : failing_blocks_) {
            // An entry below 0 ("save-fail all") fails every store, not just one block.
            if (failing == block || failing < 0) {
                block_save_failed_ = true;  // answered with an exception, nothing stored
                return;
            }
        }
        for (int i = 0; i < kRegisters; ++i) {
            const std::uint16_t v = ram(r::kSegBlockWindow, i);
            b[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
            b[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        persist();
    } else {
        return;
    }
    last_eeprom_us_ = 3200.0 + 400.0 * std::abs(noise(1.0));
}

void Controller::multi_channel_command(std::uint16_t mask_word) {
    // Bit c selects channel c, and only the low six bits count. The group word takes its mask from
    // the system segment's group members instead.
    int mask = mask_word & 0x3F;
    if (mask_word == r::kMultiGroup) mask = ram(r::kSegSystem, r::sys::kGroupMembers) & 0x3F;
    const std::uint16_t code = ram(r::kSegCommand, r::kMultiMode.offset);
    for (int c = 0; c < r::kChannels; ++c) {
        if (!(mask & (1 << c))) continue;
        const int seg = r::kSegChannel + c;
        // Only the values of the commanded mode are taken over.
        if (code == r::mode::kConstantVoltage) {
            ram(seg, r::channel::kVoltageSetPoint) = ram(r::kSegCommand, r::kMultiVoltage.offset);
            ram(seg, r::channel::kVoltageSetPoint + 1) =
                ram(r::kSegCommand, r::kMultiVoltage.offset + 1);
        } else if (code == r::mode::kConstantTemperature) {
            for (int k = 0; k < 2; ++k) {
                ram(seg, r::channel::kTemperatureSetPoint + k) =
                    ram(r::kSegCommand, r::kMultiTemperature.offset + k);
                ram(seg, r::channel::kRampLimit + k) =
                    ram(r::kSegCommand, r::kMultiRamp.offset + k);
            }
        } else if (code == r::mode::kProfile) {
            ram(seg, r::channel::kProfileIndex) = ram(r::kSegCommand, r::kMultiProfile.offset);
        } else if (code == r::mode::kConstantCurrent) {
            ram(seg, r::channel::kCurrentSetPoint) = ram(r::kSegCommand, r::kMultiCurrent.offset);
            ram(seg, r::channel::kCurrentSetPoint + 1) =
                ram(r::kSegCommand, r::kMultiCurrent.offset + 1);
        }
        // The auto-off time is copied for every commanded channel, whatever the mode.
        ram(seg, r::channel::kAutoOff) = ram(r::kSegCommand, r::kMultiAutoOff.offset);
        channel_mode_command(c, code);
    }
}

void Controller::channel_mode_command(int c, std::uint16_t code) {
    const int seg = r::kSegChannel + c;
    ChannelControl& ch = channels_[c];
    if (code == r::mode::kShutdownA || code == r::mode::kShutdownB) return;  // states, not commands
    const std::uint16_t old = ram(seg, r::channel::kMode);
    ram(seg, r::channel::kMode) = code;
    // Ramps start where the channel stands; the same constant temperature again keeps its ramp.
    ch.restart(old != code, old == code && code == r::mode::kConstantTemperature,
               controlled_temperature(c), now_ms_);
    const std::uint16_t auto_off = ram(seg, r::channel::kAutoOff);
    // The auto-off time counts in 100 ms steps from now; 0 or an off command clears the timer
    // (-1).
    ch.auto_off_at = (auto_off != 0 && code != r::mode::kOff) ? now_ms_ + auto_off * 100.0 : -1.0;
    live_dirty_ = true;
}

void Controller::profile_command(std::uint16_t word) {
    // The high byte is the action (and the start delay), and the low nibble selects the profile.
    const int action = word >> 8, p = word & 0x0F;
    ProfileRun& run = profiles_[p];
    if (action == r::kProfilePause) {
        // Only a running (1) or delayed (2) profile can be paused.
        if (run.run_state == 1 || run.run_state == 2) run.run_state = r::kRunStatePaused;
    } else if (action == r::kProfileStop) {
        run.run_state = 0;
        run.has_target = false;
    } else if (run.run_state == r::kRunStatePaused) {
        run.run_state = 1;  // a start resumes a paused profile
    } else {
        run = ProfileRun{};
        const int seg = r::kSegProfile + p;
        // Begin at the mean temperature of the channels that run this profile.
        double sum = 0.0;
        int n = 0;
        for (int c = 0; c < r::kChannels; ++c) {
            const int cs = r::kSegChannel + c;
            if (ram(cs, r::channel::kMode) == r::mode::kProfile &&
                (ram(cs, r::channel::kProfileIndex) & 0x0F) == p) {
                const double t = controlled_temperature(c);
                // Readings of 799.5 or more are left out of the mean; without any valid channel,
                // the profile's own first temperatures are used.
                if (t < 799.5) sum += t, ++n;
            }
        }
        // The start temperatures are signed hundredths: 2500 gives 25.00.
        const double first = static_cast<std::int16_t>(ram(seg, r::profile::kTm0)) * 0.01;
        const double first1 = static_cast<std::int16_t>(ram(seg, r::profile::kTm1)) * 0.01;
        run.tm0 = n ? sum / n : first;
        run.tm1 = n ? sum / n : first1;
        // The action value doubles as the start delay in seconds, and a non-zero one starts in the
        // delayed state 2.
        run.delay_s = action;
        run.run_state = action > 0 ? 2 : 1;
        run.has_target = true;
    }
    live_dirty_ = true;
}

void Controller::auto_tune_command(std::uint16_t word) {
    // Word 0 stops tuning on every channel.
    if (word == 0) {
        for (auto& ch : channels_) ch.tuning = false;
        return;
    }
    if ((word & 0xFF00) != r::kAutoTuneStart) return;
    for (int c = 0; c < r::kChannels; ++c) {
        // The low bits form the channel mask, one bit per channel.
        if (!(word & (1 << c))) continue;
        ChannelControl& ch = channels_[c];
        ch.start_auto_tune(now_ms_);
        // A disabled channel is not tuned, and its tune state records why.
        if (!channel_enabled(c)) ch.tuning = false, ch.tune = tune_state::kChannelDisabled;
    }
    live_dirty_ = true;
}

void Controller::push_command(std::uint16_t word) {
    push_word_ = word;
    if (word != 0) {
        push_header_due_ = true;
        push_seq_ = 0;
        push_accum_ = 0.0;
        // For example, now 1234.5 ms gives an origin of 1230 ms.
        push_origin_ms_ = std::floor(now_ms_ / 10.0) * 10.0;  // on the 10 ms step grid
    }
}

void Controller::clear_error() {
    driver_words_.fill(0);
    for (int c = 0; c < r::kChannels; ++c) {
        std::uint16_t& m = ram(r::kSegChannel + c, r::channel::kMode);
        // Only the shutdown states go back to off; running modes are left as they are.
        if (m == r::mode::kShutdownA || m == r::mode::kShutdownB) m = r::mode::kOff;
    }
    live_dirty_ = true;
}

void Controller::node_change() {
    std::uint8_t id[6];
    // Six id bytes come from three registers, low byte first, and the new node from the low byte
    // of the fourth.
    for (int i = 0; i < 3; ++i) {
        const std::uint16_t v = ram(r::kSegCommand, r::kNodeChange.offset + i);
        id[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        id[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    const int new_node = ram(r::kSegCommand, r::kNodeChange.offset + 3) & 0xFF;
    // An id that is not this board's uuid makes the request another board's, so it is ignored.
    if (std::memcmp(id, config_.uuid.data(), 6) != 0) return;
    if (new_node < 1 || new_node > r::kMaxNode) return;
    node_ = static_cast<std::uint8_t>(new_node);
    // The address is kept in the board page (register 7E), so it survives a restart.
    ram(r::kSegBoard, kNodeStoreOffset) = node_;
    std::uint8_t* b = eeprom_block(r::kSegBoard - r::kFirstEepromSegment);
    // The node is stored as low byte node, high byte 0, mirrored in memory and in the EEPROM
    // block, then persisted.
    b[2 * kNodeStoreOffset] = node_;
    b[2 * kNodeStoreOffset + 1] = 0;
    persist();
    live_dirty_ = true;
}

void Controller::converter(bool resistance_to_temperature) {
    const int type = ram(r::kSegCommand, r::kConverterSensorType.offset);
    SensorParams p{};
    // The built-in thermistor needs no parameters; any other type outside the table is ignored.
    bool builtin = type == r::analog_input::kBuiltInThermistor;
    if (!builtin) {
        if (type < 0 || type >= r::kAnalogSensorTypes) return;
        const auto a = r::analog_sensor_type(type);
        for (int i = 0; i < r::kSensorTypeParameters; ++i)
            p[i] = ram_f32(a.segment, a.offset + 16 + 2 * i);
    }
    if (resistance_to_temperature) {
        const double ohm = ram_f32(r::kSegCommand, r::kConverterResistance.offset);
        const double t = builtin ? builtin_thermistor_temperature(ohm) : type_temperature(p, ohm);
        // The result overwrites the input in the same registers, so a read after the command
        // returns it.
        store_f32(r::kSegCommand, r::kConverterResistance.offset, static_cast<float>(t));
    } else {
        const double t = ram_f32(r::kSegCommand, r::kConverterTemperature.offset);
        const double ohm = builtin ? builtin_thermistor_resistance(t) : type_resistance(p, t);
        store_f32(r::kSegCommand, r::kConverterTemperature.offset, static_cast<float>(ohm));
    }
}

void Controller::base_calibration(std::uint16_t word) {
    // The low byte must be the calibration word and the high byte names the input.
    if ((word & 0xFF) != r::kBaseCalibrationWord) return;
    const int i = word >> 8;
    if (i >= r::kAnalogInputs) return;
    const int base = r::kAnalogInputRecordRegisters * i;
    const int type = ram(r::kSegAnalogInputs, base + r::analog_input::kType) & 0xFF;
    if (type > r::analog_input::kBuiltInThermistor) return;
    const double target = ram_f32(r::kSegCommand, r::kCalibrationTarget.offset);
    const double measured = analog_ohms_[i];
    // Cable resistance is kept in milliohms: 250 subtracts 0.25 ohm.
    const double cable = ram(r::kSegAnalogInputs, base + r::analog_input::kCableMilliohm) * 0.001;
    const double ratio = ram_f32(r::kSegAnalogInputs, base + r::analog_input::kBaseRatio);
    const double sensor = measured - cable;
    // The negated tests also turn away NaN.
    if (!(measured > 0.0) || !(sensor > 0.0) || !(ratio > 0.0)) return;
    const double reported = sensor_temp_[i];
    if (reported > 799.5 || std::fabs(reported - target) > 5.0) return;  // too far off: unchanged
    double expected;
    if (type == r::analog_input::kBuiltInThermistor) {
        expected = builtin_thermistor_resistance(target);
    } else {
        SensorParams p{};
        const auto a = r::analog_sensor_type(type);
        for (int k = 0; k < r::kSensorTypeParameters; ++k)
            p[k] = ram_f32(a.segment, a.offset + 16 + 2 * k);
        expected = type_resistance(p, target);
    }
    if (!(expected > 0.0)) return;
    // The new ratio is sensor over expected: a sensor at 1100 ohm where 1000 are expected gives
    // 1.1.
    store_f32(r::kSegAnalogInputs, base + r::analog_input::kBaseRatio,
              static_cast<float>(sensor / expected));
}

void Controller::analog_calibration(std::uint16_t word) {
    // op keeps the high byte in place, to compare with the calibration words, and i is the input.
    const int op = word & 0xFF00, i = word & 0xFF;
    if (i >= r::kAnalogInputs) return;
    const int base = r::kAnalogInputRecordRegisters * i;
    // The gain index is three bits, and each step doubles the full-scale value.
    const int gain_index = ram(r::kSegAnalogInputs, base + r::analog_input::kGainIndex) & 7;
    const double full = 1.038 * 16777216.0 * (1 << gain_index);
    const double rp = ram_f32(r::kSegBoard, r::board::kPullUpResistor);
    const double raw = analog_raw_[i];
    if (op == r::kGainCalibration) {
        // The reference resistor hangs on the input: the gain that makes the reading match it.
        const double ref = ram_f32(r::kSegCommand, r::kReferenceResistance.offset);
        const double open = ram_f32(r::kSegBoard, r::board::kOpenResistances + 2 * i);
        if (!(ref > 0.0) || !(open > 0.0) || !(rp > 0.0)) return;
        // The reference in parallel with the input's own resistance: 1000 ohm with 1,000,000 gives
        // about 999 ohm. y is the divider fraction against the pull-up.
        const double rpar = 1.0 / (1.0 / ref + 1.0 / open);
        const double y = rpar / (rp + rpar);
        const double gain = raw / (full * y);
        // Gains outside 0.9 to 1.1 are refused and leave the stored gain as it was.
        if (gain < 0.9 || gain > 1.1) return;
        store_f32(r::kSegBoard, r::board::kAdcGains + 2 * i, static_cast<float>(gain));
    } else if (op == r::kOpenCalibration) {
        // Nothing on the input: the reading is the input's own resistance.
        const double gain = ram_f32(r::kSegBoard, r::board::kAdcGains + 2 * i);
        // A non-positive stored gain is taken as 1.
        const double y = raw / (full * (gain > 0.0 ? gain : 1.0));
        if (!(y > 0.0) || y >= 1.0) return;
        // Solving the divider for the input: with a 10 kohm pull-up and y = 0.98, the open
        // resistance is 490 kohm, which lies within the accepted range.
        const double open = rp * y / (1.0 - y);
        if (open < 100000.0 || open > 2000000.0) return;
        store_f32(r::kSegBoard, r::board::kOpenResistances + 2 * i, static_cast<float>(open));
    }
    live_dirty_ = true;
}

void Controller::ext_adc_command(std::uint16_t word) {
    // Only the low six bits form the converter register address.
    const int address = ram(r::kSegCommand, r::kExtAdcAddress.offset) & 0x3F;
    if (word == r::kExtAdcRead) {
        ram(r::kSegCommand, r::kExtAdcData.offset) = ext_adc_[address];
    } else if (word == r::kExtAdcWrite) {
        if (address != 0)
            ext_adc_[address] = ram(r::kSegCommand, r::kExtAdcData.offset);  // 0 is the ID
    }
}

void Controller::i2c_transfer() {
    // The mailbox as bytes: 0 bus 1..3, 1 device id, 2 bytes after byte 4, 3 bytes to read, 4..
    // address, data.
    std::uint8_t box[46];
    // The mailbox is the first 23 registers of the command segment, read as 46 bytes, low byte
    // first.
    for (int i = 0; i < 23; ++i) {
        box[2 * i] = static_cast<std::uint8_t>(ram(r::kSegCommand, i) & 0xFF);
        box[2 * i + 1] = static_cast<std::uint8_t>(ram(r::kSegCommand, i) >> 8);
    }
    const int bus = box[0] - 1, id = box[1], follow = box[2], to_read = box[3];
    I2cDevice* dev = nullptr;
    for (auto& d : i2c_)
        if (d.bus == bus && d.address == (id & 0xFE)) dev = &d;
    // The start register stays 0 when no device matches or the length is out of range; 1 is
    // written only after a completed transfer.
    ram(r::kSegCommand, r::kI2cStart.offset) = 0;
    if (!dev || follow < 1 || follow > 40) return;
    const int reg_addr = box[4];  // the simulated devices use 8-bit register addresses
    if (to_read > 0) {
        const int at = 4 + follow;
        // Read bytes follow the sent bytes and stop at the mailbox end. Each device register gives
        // its high byte first, and the register index wraps at 16: four bytes from register 2 are
        // regs[2] high, low, then regs[3] high, low.
        for (int k = 0; k < to_read && at + k < 46; ++k) {
            const std::uint16_t v = dev->regs[(reg_addr + k / 2) & 15];
            box[at + k] = static_cast<std::uint8_t>(k % 2 == 0 ? v >> 8 : v & 0xFF);
        }
    } else if (follow > 1) {
        const int data = follow - 1;
        if (reg_addr != 0 && reg_addr != 0x0F) {  // temperature and id are read only
            std::uint16_t v = box[5];
            // One data byte is stored as the value; two are joined high byte first.
            if (data >= 2) v = static_cast<std::uint16_t>((box[5] << 8) | box[6]);
            dev->regs[reg_addr & 15] = v;
        }
    }
    for (int i = 0; i < 23; ++i)
        ram(r::kSegCommand, i) = static_cast<std::uint16_t>(box[2 * i] | (box[2 * i + 1] << 8));
    ram(r::kSegCommand, r::kI2cStart.offset) = 1;
}

void Controller::firmware_command(std::uint16_t word) {
    const auto& words = unlock_words();
    switch (word) {
        case r::kFirmwareQueryMode:
            // The query leaves the current mode as the status.
            firmware_status_ = run_mode_ == RunMode::Bootloader ? r::kFirmwareModeBootloader
                                                                : r::kFirmwareModeApplication;
            break;
        case r::kFirmwareEnterBootloader:
        case r::kFirmwareFactoryBootloader:
            // Entering the bootloader needs the application running and the firmware unlock word.
            if (run_mode_ == RunMode::Application && protected_ok(words.firmware)) {
                suppress_answer_ = true;
                restart(RunMode::Bootloader, config_.restart_ms);
            }
            break;
        case r::kFirmwareProgramPage: {
            const int page = ram(r::kSegCommand, r::kFirmwarePageIndex.offset);
            firmware_status_ = 0;
            // The page is refused, with status 0, unless the bootloader runs with an open firmware
            // session and the page is in range and not the failing page.
            if (run_mode_ != RunMode::Bootloader || !firmware_session_ || page >= kFirmwarePages ||
                page == failing_page_) {
                ++ignored_commands_;
                break;
            }
            for (int i = 0; i < kRegisters; ++i) {
                const std::uint16_t v = ram(r::kSegBlockWindow, i);
                // One page is the 256 bytes of the block window, each register stored low byte
                // first.
                image_[page * 256 + 2 * i] = static_cast<std::uint8_t>(v & 0xFF);
                image_[page * 256 + 2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            image_written_ = true;
            firmware_status_ = 1;
            break;
        }
        case r::kFirmwareStartApplication:
            if (run_mode_ == RunMode::Bootloader && firmware_session_) {
                suppress_answer_ = true;
                finish_download();
            } else {
                ++ignored_commands_;
            }
            break;
        default:
            break;
    }
    // The status overwrites the command register, so reading it back reports the outcome.
    ram(r::kSegCommand, r::kFirmwareControl.offset) = firmware_status_;
}

}  // namespace kqr::sim
