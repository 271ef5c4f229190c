/*
 * Runs the controller's relay auto-tune and turns its results into PID settings. start clears the
 * command register, then writes the start code plus a bit mask of the checked channels. refresh,
 * the periodic poll, reads the status block and copies Ku, Tu and Vdt into the rows while running.
 * It then recomputes each checked row's PID from the chosen method and stops the tune once no
 * checked channel is below kTuneDone. save writes each tuned row's Ku, Tu and PID into its channel
 * segment and EEPROM, stops the tune and sends the apply command.
 */
#include "utility/operations/settings/auto_tuning_operations.h"

#include "link/link.h"
#include "utility/operations/fields.h"
#include "utility/operations/settings/settings_block.h"
#include "utility/operations/ui_services.h"

namespace kqr {

const char* const kTuningMethodNames[kTuningMethods] = {
    "High precision (Fast)", "Less oscillation (Slow)", "Standard (Middle)", "Classic PID",
    "Classic PI"};

namespace {

namespace ch = reg::channel;
namespace live = reg::live;

struct RuleFactors {
    float a, b, c, d;
};
// For each method, a scales Ku into Kp, and b, c and d scale Tu into Ti, Td and the sensor delay;
// Classic PI has no derivative or delay.
constexpr RuleFactors kRules[kTuningMethods] = {{0.4f, 0.3f, 0.125f, 0.167f},
                                                {0.455f, 1.1f, 0.08f, 0.25f},
                                                {0.4f, 0.5f, 0.125f, 0.25f},
                                                {0.35f, 0.5f, 0.125f, 0.125f},
                                                {0.45f, 0.8f, 0.0f, 0.0f}};
constexpr double kUnreportedVdt = -0.2;
constexpr int kTuneResults = 4;  // Ku and Tu known, Vdt being measured

// Gain schedule: slow plants (long Tu) take more proportional gain.
float gain_factor(int method, float tu) {
    switch (method) {
        case 0:
            // Both schedules are continuous at their corners: the fast method reaches 2.25 at Tu
            // 8, and the other two reach 2.0 at Tu 35.
            return tu <= 5 ? 1.0f : tu <= 8 ? 1.0f + (tu - 5) / 2.4f : 2.25f;
        case 1:
        case 2:
            return tu <= 5 ? 1.0f : tu <= 35 ? 1.0f + (tu - 5) / 30.0f : 2.0f;
        default:
            return 1.0f;
    }
}

// Integral stretch of the slow method for fast plants.
float integral_factor(int method, float tu) {
    if (method != 1) return 1.0f;
    // Falls from 2 at Tu 3 to 1 at Tu 15; Tu 9, for example, gives 1.5.
    return tu < 3 ? 2.0f : tu < 15 ? 2.0f - (tu - 3) / 12.0f : 1.0f;
}

}  // namespace

PidParameters tuning_rule(int method, float ku, float tu) {
    // method must be 0..4. Example: Standard with Ku 10 and Tu 20 has a gain factor of 1.5, giving
    // Kp 6, Ti 10, Td 2.5 and a sensor delay of 5.
    const RuleFactors& r = kRules[method];
    return {r.a * ku * gain_factor(method, tu), r.b * tu * integral_factor(method, tu), r.c * tu,
            r.d * tu};
}

std::string tune_status_text(int status) {
    static const char* const texts[] = {
        "Start ", "Waiting for temperaure stablized ", "Start ramping up ", "Checking Ku and Tu ",
        "Waiting for temperature stabilized at new level, checking Vdt "};
    return status >= 0 && status < kTuneDone ? texts[status] : "";
}

void take_tune_result(TuneRow& row, int status, double ku, double tu, double vdt) {
    // Only statuses 4 and 5 carry results; any other code leaves the row as it was.
    if (status != kTuneResults && status != kTuneDone) return;
    row.ku = ku;
    row.tu = tu;
    if (status == kTuneDone) row.vdt = vdt == 0 ? kUnreportedVdt : vdt;
}

// Operations ------------------------------------------------------------------

bool AutoTuneActions::start() {
    const std::uint8_t node = link_.active_node();
    // Writing 0 first clears any earlier command before the start code; the answer to this write
    // is not checked.
    link_.modbus_write_single_reg(node, reg::kAutoTuneCommand.segment, reg::kAutoTuneCommand.offset,
                                  0);
    std::uint16_t mask = 0;
    for (int c = 0; c < reg::kChannels; ++c)
        if (values.rows[c].checked) mask = static_cast<std::uint16_t>(mask | 1u << c);
    if (link_.modbus_write_single_reg(
            node, reg::kAutoTuneCommand.segment, reg::kAutoTuneCommand.offset,
            static_cast<std::uint16_t>(reg::kAutoTuneStart + mask)) == 0) {
        ui_.message(kNoResponseDevice, "Warning", MessageIcon::Warning);
        values.running = false;
        return false;
    }
    values.running = true;
    return true;
}

void AutoTuneActions::stop() {
    link_.modbus_write_single_reg(link_.active_node(), reg::kAutoTuneCommand.segment,
                                  reg::kAutoTuneCommand.offset, 0);
    values.running = false;
    values.status_line = "Auto Tune Stopped.";
}

void AutoTuneActions::cancel() {
    if (values.running) stop();
}

bool AutoTuneActions::refresh() {
    // Cycles 0..3, giving one to four dots after the status text.
    values.dots = (values.dots + 1) % 4;
    // On no answer the rows go on with what the status buffer last held.
    const bool answered = link_.modbus_read(link_.active_node(), reg::kAutoTuneStatus.segment,
                                            reg::kAutoTuneStatus.offset, reg::kAutoTuneStatusCount,
                                            status_.data()) != 0;
    auto status_float = [this](std::uint8_t offset, int c) {
        // Indices are relative to live::kTuneState, and each channel's float sits two registers
        // after the previous channel's.
        return static_cast<double>(block_float(status_.data(), offset - live::kTuneState + 2 * c));
    };
    for (int c = 0; c < reg::kChannels; ++c) {
        TuneRow& row = values.rows[c];
        if (!row.checked) continue;
        const int state = status_[c];
        row.status = format_text("%2X", state);
        // Results are taken only while running, but the PID below is recomputed on every call, so
        // a method change still takes effect.
        if (values.running)
            take_tune_result(row, state, status_float(live::kTuneKu, c),
                             status_float(live::kTuneTu, c), status_float(live::kTuneVdt, c));
        const PidParameters pid =
            tuning_rule(values.method, static_cast<float>(row.ku), static_cast<float>(row.tu));
        row.kp = pid.kp;
        row.ti = pid.ti;
        row.td = pid.td;
        row.sensor_delay = pid.sensor_delay;
    }
    // The status line follows the first checked channel still below kTuneDone. When none is left,
    // a running tune is stopped, which also sets the stopped text.
    int busy = -1;
    for (int c = 0; c < reg::kChannels && busy < 0; ++c)
        if (values.rows[c].checked && status_[c] < kTuneDone) busy = c;
    if (busy >= 0) {
        const int state = status_[busy];
        values.status_line =
            state == 0 ? ""
                       : format_text("Channel %d %s%s", busy + 1, tune_status_text(state).c_str(),
                                     std::string(values.dots + 1, '.').c_str());
    } else if (values.running) {
        stop();
    }
    return answered;
}

bool AutoTuneActions::save() {
    const std::uint8_t node = link_.active_node();
    std::string report = "Update ";
    bool any = false;
    for (int c = 0; c < reg::kChannels; ++c) {
        const TuneRow& row = values.rows[c];
        // A Kp of 0 marks a row with no usable result (Ku 0, for example), so nothing is written
        // for it.
        if (!row.checked || row.kp == 0) continue;
        const auto segment = static_cast<std::uint8_t>(reg::kSegChannel + c);
        std::uint16_t ku_tu[4], pid[10];
        set_block_float(ku_tu, 0, row.ku);
        set_block_float(ku_tu, 2, row.tu);
        // The five floats fill ten registers from kKp in this order, with Vdt after the sensor
        // delay.
        const double pid_values[5] = {row.kp, row.ti, row.td, row.sensor_delay, row.vdt};
        for (int i = 0; i < 5; ++i) set_block_float(pid, 2 * i, pid_values[i]);
        if (link_.modbus_write_multiple_reg(node, segment, ch::kLastKu, 4, ku_tu) == 0 ||
            link_.modbus_write_multiple_reg(node, segment, ch::kKp, 10, pid) == 0 ||
            link_.AccessEEPROM(SegmentMode::Save, segment) == 0) {
            // Channels before this one are stored; this one and the rest are not.
            ui_.message(kNoResponseDevice, "Warning", MessageIcon::Warning);
            return false;
        }
        report += format_text("CH%d,", c + 1);
        any = true;
    }
    cancel();
    if (link_.modbus_write_single_reg(node, reg::kApply.segment, reg::kApply.offset,
                                      reg::kApplyAutoTune) == 0) {
        ui_.message(kNoResponseDevice, "Warning", MessageIcon::Warning);
        return false;
    }
    ui_.message(kStoredToEeprom, "info", MessageIcon::Information);
    // Lists each saved channel with a trailing comma, for example "Update CH1,CH3,".
    if (any) ui_.message(report, "info", MessageIcon::Information);
    if (after_save) after_save();
    return true;
}

}  // namespace kqr
