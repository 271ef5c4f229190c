/*
 * Handles the ADC temperature coefficient dialog, working on a push log and on the controller's
 * registers. process computes the coefficients from a log and shows them as text. save_to_eeprom
 * parses that text back, writes the selected channels' floats, saves the board segment and reads
 * the values back into stored_text. load and apply move the compensation settings between the
 * dialog values and the system and board registers, and the loaded flag keeps apply from writing
 * fields that were never read. Every register path checks link_ first, so with no link only the
 * log work takes effect.
 */
#include "utility/operations/models/tcoef_operations.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "link/link.h"
#include "link/register_map.h"
#include "utility/models/adc_coefficient.h"
#include "utility/models/model_text.h"
#include "utility/operations/models/model_operations.h"
#include "utility/operations/ui_services.h"

namespace kqr {

using models::format_text;

namespace {

// Each coefficient is a float spread over two 16-bit registers.
constexpr int kCoefficientRegisters = 2 * models::kAdcInputs;

}  // namespace

TcoefActions::TcoefActions(Link* link, UiServices& ui, std::function<std::string()> log_folder)
    : link_(link), ui_(ui), log_folder_(std::move(log_folder)) {}

// The two registers are copied in memory order into the float, so the word order follows the
// host's layout. On a failed or unlinked read, value is left untouched.
bool TcoefActions::read_float(std::uint8_t segment, std::uint8_t offset, double& value) {
    std::uint16_t r[2];
    if (!link_ || !link_->modbus_read(link_->active_node(), segment, offset, 2, r)) return false;
    float f;
    std::memcpy(&f, r, sizeof f);
    value = f;
    return true;
}

// The reverse of read_float; whether the write succeeded is not checked.
void TcoefActions::write_float(std::uint8_t segment, std::uint8_t offset, double value) {
    if (!link_) return;
    const auto f = static_cast<float>(value);
    std::uint16_t r[2];
    std::memcpy(r, &f, sizeof f);
    link_->modbus_write_multiple_reg(link_->active_node(), segment, offset, 2, r);
}

// Load runs first, so pull_high_ohm and tcr_ppm come from the controller before process uses them;
// it has run even if the dialog is then cancelled.
void TcoefActions::browse() {
    load();
    const auto path = choose_push_log(ui_, log_folder_());
    if (!path) return;
    process(*path);
}

// The path is stored even when the log is refused, while log_ keeps the earlier log.
bool TcoefActions::process(const std::string& path) {
    values.log_path = path;
    models::AdcLogResult r = models::read_adc_log(path);
    if (r.outcome != models::LogOutcome::Loaded) {
        values.status = r.status;
        return false;
    }
    log_ = std::move(r.log);
    // Uses the current pull_high_ohm and tcr_ppm, whether read from the controller or still the
    // defaults.
    const models::AdcCoefficients c =
        models::adc_coefficients(log_, values.pull_high_ohm, values.tcr_ppm);
    values.result_text = models::coefficients_text(c.result);
    values.status = models::pull_high_text(c.pull_high);
    const std::string full_scale = models::full_scale_text(c.at_full_scale);
    if (!full_scale.empty()) ui_.message(full_scale, "Warning", MessageIcon::Warning);
    return true;
}

void TcoefActions::load_default() {
    values.result_text = kDefaultCoefficients;
}

void TcoefActions::save_to_eeprom() {
    float k[models::kAdcInputs] = {};
    // read counts the numbers parsed. For example, "1e-5,2e-5" gives 2, so only channels 0 and 1
    // can be written, and an empty text gives EOF (-1), so nothing is written.
    const int read = std::sscanf(values.result_text.c_str(), "%f,%f,%f,%f,%f,%f,%f,%f", &k[0],
                                 &k[1], &k[2], &k[3], &k[4], &k[5], &k[6], &k[7]);
    bool any = false;
    for (bool b : values.channels) any = any || b;
    // Only a message: the EEPROM save and the read-back below still run.
    if (!any)
        ui_.message("No any channel be selected! Nothing to do. ", "Warning",
                    MessageIcon::Information);
    // A channel whose number the text does not hold keeps its stored value.
    for (int c = 0; c < models::kAdcInputs && c < read; ++c)
        if (values.channels[static_cast<std::size_t>(c)])
            write_float(reg::kSegBoard,
                        static_cast<std::uint8_t>(reg::board::kAdcTempCoefficients + 2 * c), k[c]);
    // The board segment is saved whether or not any coefficient was written.
    if (link_) link_->AccessEEPROM(SegmentMode::Save, reg::kSegBoard);
    // The read-back shows what the controller now holds, next to the edited result text.
    load_from_eeprom();
}

void TcoefActions::load_from_eeprom() {
    std::uint16_t r[kCoefficientRegisters];
    // One read covers every coefficient; on failure stored_text keeps its earlier text.
    if (!link_ || !link_->modbus_read(link_->active_node(), reg::kSegBoard,
                                      reg::board::kAdcTempCoefficients, kCoefficientRegisters, r))
        return;
    std::array<double, models::kAdcInputs> k{};
    for (int c = 0; c < models::kAdcInputs; ++c) {
        float f;
        // Coefficient c sits at registers 2c and 2c+1.
        std::memcpy(&f, r + 2 * c, sizeof f);
        k[static_cast<std::size_t>(c)] = f;
    }
    values.stored_text = models::coefficients_text(k);
}

void TcoefActions::load() {
    if (!link_) return;
    const std::uint8_t node = link_->active_node();
    std::uint16_t r = 0;
    bool all = true;
    // The register holds signed tenths of ppm; for example, raw 50 gives 5.0, and 0xFFCE (-50)
    // gives -5.0.
    if (link_->modbus_read(node, reg::kSegBoard, reg::board::kPullUpTempCoefficient, 1, &r))
        values.tcr_ppm = static_cast<std::int16_t>(r) * 0.1;
    else
        all = false;
    if (link_->modbus_read(node, reg::kSegSystem, reg::sys::kFlags, 1, &r))
        values.auto_compensation = (r & reg::sys::kFlagAutoCompensation) != 0;
    else
        all = false;
    // The read comes before && so it always runs; with all first, an earlier failure would skip
    // it.
    all = read_float(reg::kSegSystem, reg::sys::kCompensationTemperature,
                     values.compensation_temperature) &&
          all;
    all = read_float(reg::kSegSystem, reg::sys::kCompensationRatio, values.ratio) && all;
    // The resistor read is left out of all, so loaded never depends on it.
    read_float(reg::kSegBoard, reg::board::kPullUpResistor, values.pull_high_ohm);
    // Once set, loaded stays true even if later loads fail.
    values.loaded = values.loaded || all;
}

void TcoefActions::apply() {
    if (!link_) return;
    // The fields hold the dialog's defaults until a load: never write those.
    if (!values.loaded) {
        ui_.message("The compensation settings were not loaded; nothing was applied.", "Warning",
                    MessageIcon::Warning);
        return;
    }
    const std::uint8_t node = link_->active_node();
    // Truncation is toward zero: 5.07 ppm gives 50 and -5.07 gives -50, which is sent as its
    // two's-complement 16-bit value.
    const auto tcr = static_cast<std::int16_t>(std::trunc(values.tcr_ppm * 10));
    link_->modbus_write_single_reg(node, reg::kSegBoard, reg::board::kPullUpTempCoefficient,
                                   static_cast<std::uint16_t>(tcr));
    // The other flag bits are the System page's: written back as read, and
    // not at all when they could not be read.
    std::uint16_t flags = 0;
    // A read-modify-write that changes only the auto-compensation bit.
    if (link_->modbus_read(node, reg::kSegSystem, reg::sys::kFlags, 1, &flags)) {
        if (values.auto_compensation)
            flags |= reg::sys::kFlagAutoCompensation;
        else
            flags &= static_cast<std::uint16_t>(~reg::sys::kFlagAutoCompensation);
        link_->modbus_write_single_reg(node, reg::kSegSystem, reg::sys::kFlags, flags);
    }
    write_float(reg::kSegSystem, reg::sys::kCompensationTemperature,
                values.compensation_temperature);
    write_float(reg::kSegSystem, reg::sys::kCompensationRatio, values.ratio);
    // The message depends only on the save; the writes before it are not checked.
    if (link_->AccessEEPROM(SegmentMode::Save, reg::kSegSystem))
        ui_.message("New settings are stored to EEPROM.", "info", MessageIcon::Information);
}

}  // namespace kqr
