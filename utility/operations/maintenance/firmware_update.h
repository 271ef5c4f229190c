#pragma once

// The controller firmware update of the Advanced page as a state machine: one
// step per 80 ms tick, driven by the page's timer or by kqr_tool's loop. The
// controller restarts into its bootloader, takes the image page by page through
// the transfer window, and restarts into the new application.

#include <cstdint>
#include <string>
#include <vector>

#include "utility/operations/ui_services.h"

namespace kqr {

class Link;
class MaintenanceHost;

constexpr int kFirmwareTickMs = 80;
constexpr int kFirmwareHeaderBytes = 32;
constexpr int kFirmwarePageBytes = 256;
constexpr int kFirmwareImageBytes = 131072;
constexpr int kFirmwarePages = kFirmwareImageBytes / kFirmwarePageBytes;

enum class ImageRead { Ok, CannotOpen, Invalid };

// The image to write: the body after the 32-byte header, 0xFF beyond its end.
// A file must start with "8" and TAB and hold a whole header and at least one
// body byte.
ImageRead read_firmware_image(const std::string& path, std::vector<std::uint8_t>& image);

struct FirmwareValues {
    std::string path;                // "Firmware"
    std::uint8_t selected_node = 0;  // the node of the page's node list entry
    int bar_minimum = 0;             // "Progress" range, remembered at the start
    int bar_maximum = 100;
    int bar = 0;
};

// How the last run ended.
enum class UpdateOutcome { None, Stopped, Completed, StillInBootloader };

class FirmwareUpdate {
  public:
    // The counter value after the last page.
    static constexpr int kAfterLastPage = 51 + kFirmwareImageBytes / 512;  // 307

    FirmwareUpdate(Link& link, UiServices& ui, MaintenanceHost& host);

    FirmwareValues values;

    // "Update" while idle: counter 1, bar 0. The caller starts its 80 ms tick.
    void start();
    // "Stop" while running, and the end of a run that failed.
    void stop();
    // One tick: the step of the current counter.
    void step();

    bool running() const { return counter_ != 0; }
    int counter() const { return counter_; }
    UpdateOutcome outcome() const { return outcome_; }
    // From the restart into the bootloader on: a stop now would leave the
    // controller without its application.
    bool controller_leaving_application() const { return counter_ > 3; }
    // Where the run is, in words, for progress lines.
    std::string phase() const;

  private:
    void load();
    void check();
    void enter_bootloader();
    void confirm_bootloader();
    void program_pages();
    enum class PageResult { Programmed, Refused, Unconfirmed };
    PageResult try_page();
    bool program_page();
    void finish();
    void wait_for_answer(int done_counter);
    bool unlock();
    std::uint16_t query_mode();
    void set_bar_percent(int percent);
    void pause_polling();
    void resume_polling();
    void error(const std::string& text, const std::string& caption);
    void cannot_connect();

    Link& link_;
    UiServices& ui_;
    MaintenanceHost& host_;
    int counter_ = 0;
    int range_ = 100;
    int offset_ = 0;
    std::uint16_t mode_ = 0;
    bool paused_ = false;
    UpdateOutcome outcome_ = UpdateOutcome::None;
    std::vector<std::uint8_t> image_;
};

}  // namespace kqr
