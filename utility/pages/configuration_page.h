#pragma once

#include "utility/pages/page.h"

class QTabWidget;

namespace kqr {

class Cmenu5;
class Cmenu6;
class Cmenu16;
class Cmenu8;
class Cmenu9;
class Cmenu10;

// The "Configuration" page: only a frame holding the nested set of the six
// device configuration pages, so the main page bar stays short.
class Cmenu15 : public Page {
  public:
    // A frame of pages: its values are those of the pages it holds.
    bool take_values() override { return true; }
    void show_values() override {}

    explicit Cmenu15(Shell& shell, QWidget* parent = nullptr);

    // Adds the six pages in their order and brings the System page to the front.
    void build_pages();

    QTabWidget& tabs() { return *tabs_; }
    Cmenu5& system() { return *system_; }
    Cmenu6& analog_sensor() { return *analog_sensor_; }
    Cmenu16& digital_sensor() { return *digital_sensor_; }
    Cmenu8& fan() { return *fan_; }
    Cmenu9& tec() { return *tec_; }
    Cmenu10& auto_tuning() { return *auto_tuning_; }

  private:
    QTabWidget* tabs_;
    Cmenu5* system_ = nullptr;
    Cmenu6* analog_sensor_ = nullptr;
    Cmenu16* digital_sensor_ = nullptr;
    Cmenu8* fan_ = nullptr;
    Cmenu9* tec_ = nullptr;
    Cmenu10* auto_tuning_ = nullptr;
};

}  // namespace kqr
