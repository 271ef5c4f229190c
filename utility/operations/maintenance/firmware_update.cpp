#include "utility/operations/maintenance/firmware_update.h"

#include <cstdio>
#include <fstream>

#include "link/link.h"
#include "link/link_settings.h"
#include "link/register_map.h"
#include "utility/operations/maintenance/factory_tools_operations.h"

namespace kqr {

namespace {

constexpr int kFirstRetry = 31;      // unlock attempts before the bootloader check
constexpr int kConfirm = 50;         // bootloader check, then programming from 51
constexpr int kFirstReconnect = 26;  // 22 ticks after the restart command
constexpr int kPageHalf = kFirmwarePageBytes / 2;
constexpr int kPageTries = 3;   // attempts at a page whose steps go unanswered
constexpr int kQueryTries = 3;  // attempts at a mode query

}  // namespace

ImageRead read_firmware_image(const std::string& path, std::vector<std::uint8_t>& image) {
    image.assign(kFirmwareImageBytes, 0xFF);
    std::ifstream file(path, std::ios::binary);
    if (!file) return ImageRead::CannotOpen;
    char header[kFirmwareHeaderBytes];
    file.read(header, sizeof header);
    if (file.gcount() < static_cast<std::streamsize>(sizeof header)) return ImageRead::Invalid;
    if (header[0] != '8' || header[1] != '\t') return ImageRead::Invalid;
    file.read(reinterpret_cast<char*>(image.data()), kFirmwareImageBytes);
    // An image of nothing but 0xFF would leave the controller without an application.
    if (file.gcount() == 0) return ImageRead::Invalid;
    return ImageRead::Ok;
}

FirmwareUpdate::FirmwareUpdate(Link& link, UiServices& ui, MaintenanceHost& host)
    : link_(link), ui_(ui), host_(host) {}

void FirmwareUpdate::start() {
    range_ = values.bar_maximum - values.bar_minimum;
    counter_ = 1;
    values.bar = 0;
    outcome_ = UpdateOutcome::None;
}

void FirmwareUpdate::stop() {
    counter_ = 0;
    values.bar = 0;
    resume_polling();
    if (outcome_ == UpdateOutcome::None) outcome_ = UpdateOutcome::Stopped;
}

std::string FirmwareUpdate::phase() const {
    if (counter_ == 0) return "idle";
    if (counter_ < 3) return "checking";
    if (counter_ <= kConfirm) return "entering the bootloader";
    if (counter_ < kAfterLastPage) return "programming";
    return "starting the new application";
}

void FirmwareUpdate::step() {
    constexpr int N = kAfterLastPage;
    const int c = counter_;
    if (c == 0) return;
    if (c == 1) {
        load();
    } else if (c == 2) {
        check();
    } else if (c == 3) {
        enter_bootloader();
    } else if (c < kFirstReconnect) {
        ++counter_;  // the controller restarts
    } else if (c == kFirstReconnect) {
        host_.connect();
        ++counter_;
    } else if (c < kFirstRetry) {
        ++counter_;
    } else if (c < kConfirm) {
        wait_for_answer(kConfirm);
    } else if (c == kConfirm) {
        confirm_bootloader();
    } else if (c < N) {
        program_pages();
    } else if (c == N + 1) {
        host_.disconnect();
        ++counter_;
    } else if (c < N + 10) {
        ++counter_;
    } else if (c == N + 10) {
        host_.connect();
        ++counter_;
    } else if (c < N + 21) {
        ++counter_;
    } else if (c < N + 30) {
        wait_for_answer(N + 30);
    } else {
        finish();
    }
}

void FirmwareUpdate::load() {
    const std::string& path = values.path;
    std::string text;
    if (link_.active_node() == reg::kBroadcastNode) {
        text = "Firmware update can't use broadcast Node ID 0";
    } else if (link_.active_node() != values.selected_node) {
        text = "Selected Node is different with active Node.";
    } else {
        switch (read_firmware_image(path, image_)) {
            case ImageRead::CannotOpen:
                text = "File " + path + " can't open !";
                break;
            case ImageRead::Invalid:
                text = path + " is not a valid KQR firmware!";
                break;
            case ImageRead::Ok:
                break;
        }
    }
    if (!text.empty()) {
        ui_.message(text, "Error", MessageIcon::Warning);
        stop();
        return;
    }
    set_bar_percent(5);
    counter_ = 2;
}

void FirmwareUpdate::check() {
    host_.stop_sampling();
    pause_polling();
    std::uint16_t version = 0;
    // An unanswered version read is no reason to offer the system bootloader.
    if (!unlock() || !link_.modbus_read(link_.active_node(), reg::kFirmwareVersion.segment,
                                        reg::kFirmwareVersion.offset, 1, &version)) {
        cannot_connect();
        return;
    }
    if (version < kGen1FirmwareVersion) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "The KQR firmware version is V%04x, Only support UFD bootloader. If you "
                      "want use STM programmer load KQR bootloader now, please click OK.",
                      version);
        if (ui_.ask_ok_cancel(text, "Warning")) {
            const std::uint8_t node = link_.active_node();
            link_.modbus_write_single_reg(node, reg::kUnlock.segment, reg::kUnlock.offset,
                                          unlock_words().system_bootloader);
            link_.modbus_write_single_reg(node, reg::kSystemBootloader.segment,
                                          reg::kSystemBootloader.offset,
                                          reg::kSystemBootloaderWord);
            host_.disconnect();
            ui_.message(
                "Please use STM programmer load bootloader to 0x08000000, and set single "
                "bank mode",
                "info", MessageIcon::Information);
        }
        stop();
        return;
    }
    if (version == kGen1FirmwareVersion) {
        error("Please use Gen1 user boot loader update utility", "info");
        return;
    }
    mode_ = 0;
    query_mode();
    if (mode_ == reg::kFirmwareModeBootloader || mode_ == reg::kFirmwareModeApplication)
        counter_ = 3;
    else
        error("Current Firmware not support Bootloader", "Error");
}

void FirmwareUpdate::enter_bootloader() {
    if (mode_ == reg::kFirmwareModeBootloader) {  // already there: no restart
        counter_ = kConfirm;
        return;
    }
    if (!unlock()) {
        cannot_connect();
        return;
    }
    // The controller restarts at once and does not answer this write.
    link_.modbus_write_single_reg(link_.active_node(), reg::kFirmwareControl.segment,
                                  reg::kFirmwareControl.offset, reg::kFirmwareEnterBootloader);
    host_.disconnect();
    counter_ = 4;
}

void FirmwareUpdate::wait_for_answer(int done_counter) {
    counter_ = unlock() ? done_counter : counter_ + 1;
}

void FirmwareUpdate::confirm_bootloader() {
    mode_ = reg::kFirmwareModeApplication;  // what an unanswered query leaves
    unlock();
    query_mode();
    if (mode_ != reg::kFirmwareModeBootloader) {
        error("Can't enter to bootloader mode", "Error");
        return;
    }
    set_bar_percent(10);
    offset_ = 0;
    host_.stop_sampling();
    pause_polling();
    host_.refresh_board();
    counter_ = kConfirm + 1;
}

// One attempt at the page at the offset. The steps stop at the first one not
// acknowledged: a page index or BB00 sent after a lost window write would
// program a stale window, and one sent after a lost index write would program
// the previous page with this page's bytes. 0F:74 is read only after an
// acknowledged BB00, so the status read is this page's and not the last one's.
FirmwareUpdate::PageResult FirmwareUpdate::try_page() {
    const std::uint8_t node = link_.active_node();
    const std::uint8_t* page = &image_[offset_];
    const auto index = static_cast<std::uint16_t>(offset_ / kFirmwarePageBytes);
    const bool sent =
        link_.modbus_write_multiple_reg(node, reg::kBlockWindowLow.segment,
                                        reg::kBlockWindowLow.offset, reg::kBlockWindowHalf, page) &&
        link_.modbus_write_multiple_reg(node, reg::kBlockWindowHigh.segment,
                                        reg::kBlockWindowHigh.offset, reg::kBlockWindowHalf,
                                        page + kPageHalf) &&
        link_.modbus_write_single_reg(node, reg::kFirmwarePageIndex.segment,
                                      reg::kFirmwarePageIndex.offset, index) &&
        link_.modbus_write_single_reg(node, reg::kFirmwareControl.segment,
                                      reg::kFirmwareControl.offset, reg::kFirmwareProgramPage);
    std::uint16_t status = 0;
    if (!sent || !link_.modbus_read(node, reg::kFirmwareControl.segment,
                                    reg::kFirmwareControl.offset, 1, &status))
        return PageResult::Unconfirmed;
    return status != 0 ? PageResult::Programmed : PageResult::Refused;
}

// Every step of a page can be repeated without harm, so a page whose steps
// went unanswered is sent again; a page the controller refused is not.
bool FirmwareUpdate::program_page() {
    for (int attempt = 0; attempt < kPageTries; ++attempt) {
        const PageResult result = try_page();
        if (result != PageResult::Unconfirmed) return result == PageResult::Programmed;
    }
    return false;
}

void FirmwareUpdate::program_pages() {
    for (int k = 0; k < 2; ++k) {
        if (!program_page()) {
            char text[64];
            std::snprintf(text, sizeof text, "Write Error at offset %d", offset_);
            error(text, "Error");
            return;
        }
        offset_ += kFirmwarePageBytes;
    }
    values.bar = range_ * (offset_ * 90 / kFirmwareImageBytes + 10) / 100;
    if (++counter_ == kAfterLastPage) {
        resume_polling();
        // The controller leaves the bootloader at once and does not answer this write.
        link_.modbus_write_single_reg(link_.active_node(), reg::kFirmwareControl.segment,
                                      reg::kFirmwareControl.offset, reg::kFirmwareStartApplication);
        counter_ = kAfterLastPage + 1;
    }
}

void FirmwareUpdate::finish() {
    query_mode();
    values.bar = range_;
    counter_ = 0;
    host_.refresh_board();
    if (mode_ == reg::kFirmwareModeApplication) {
        outcome_ = UpdateOutcome::Completed;
        ui_.message("Firmware Update completed!", "info", MessageIcon::Information);
        values.bar = 0;
    } else {
        outcome_ = UpdateOutcome::StillInBootloader;
        ui_.message("Firmware Update completed, but Firmware still running at Bootloader mode.",
                    "info", MessageIcon::Warning);
    }
}

bool FirmwareUpdate::unlock() {
    return link_.modbus_write_single_reg(link_.active_node(), reg::kUnlock.segment,
                                         reg::kUnlock.offset, unlock_words().firmware) != 0;
}

// The mode read counts only after an acknowledged DDDD: without it 0F:74 still
// holds what the last command left there (a page status, or 0 after a restart).
// Unanswered, the mode stays what it was.
std::uint16_t FirmwareUpdate::query_mode() {
    const std::uint8_t node = link_.active_node();
    for (int attempt = 0; attempt < kQueryTries; ++attempt) {
        std::uint16_t mode = 0;
        if (link_.modbus_write_single_reg(node, reg::kFirmwareControl.segment,
                                          reg::kFirmwareControl.offset, reg::kFirmwareQueryMode) &&
            link_.modbus_read(node, reg::kFirmwareControl.segment, reg::kFirmwareControl.offset, 1,
                              &mode)) {
            mode_ = mode;
            break;
        }
    }
    return mode_;
}

void FirmwareUpdate::set_bar_percent(int percent) {
    values.bar = range_ * percent / 100;
}

void FirmwareUpdate::pause_polling() {
    host_.set_pause_polling(true);
    paused_ = true;
}

void FirmwareUpdate::resume_polling() {
    if (!paused_) return;
    host_.set_pause_polling(false);
    paused_ = false;
}

void FirmwareUpdate::error(const std::string& text, const std::string& caption) {
    ui_.message(text, caption, caption == "Error" ? MessageIcon::Error : MessageIcon::Information);
    stop();
}

void FirmwareUpdate::cannot_connect() {
    error("KQR can't be connected now, Please connect it and make sure Node ID is correct",
          "Error");
}

}  // namespace kqr
