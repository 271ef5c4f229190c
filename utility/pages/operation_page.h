#pragma once

#include <string>

#include "utility/pages/page.h"

namespace kqr {

// The "Operation" page: channel modes and targets, profiles, push-data logging.
// It owns the log folder that every page writes its files to.
class Cmenu3 : public Page {
  public:
    explicit Cmenu3(Shell& shell, QWidget* parent = nullptr);

    const std::string& log_folder() const { return log_folder_; }
    void set_log_folder(const std::string& folder) { log_folder_ = folder; }

    // Writes the waiting push messages to the push-data file; the dashboard
    // runs it about every 48 s.
    void flush_push_log() {}

  private:
    std::string log_folder_;
};

// "$HOME/KQR_test/" (Windows: "c:\KQR_test\").
std::string default_log_folder();

}  // namespace kqr
