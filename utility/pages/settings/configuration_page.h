#pragma once

#include "utility/pages/page.h"

class QTabWidget;

namespace kqr {

class SystemPage;
class AnalogSensorPage;
class DigitalSensorPage;
class FanPage;
class TecPage;
class AutoTuningPage;

// The "Configuration" page: only a frame holding the nested set of the six
// device configuration pages, so the main page bar stays short.
class ConfigurationPage : public Page {
  public:
    // A frame of pages: its values are those of the pages it holds.
    bool take_values() override { return true; }
    void show_values() override {}

    explicit ConfigurationPage(Shell& shell, QWidget* parent = nullptr);

    // Adds the six pages in their order and brings the System page to the front.
    void build_pages();

    QTabWidget& tabs() { return *tabs_; }
    SystemPage& system() { return *system_; }
    AnalogSensorPage& analog_sensor() { return *analog_sensor_; }
    DigitalSensorPage& digital_sensor() { return *digital_sensor_; }
    FanPage& fan() { return *fan_; }
    TecPage& tec() { return *tec_; }
    AutoTuningPage& auto_tuning() { return *auto_tuning_; }

  private:
    QTabWidget* tabs_;
    SystemPage* system_ = nullptr;
    AnalogSensorPage* analog_sensor_ = nullptr;
    DigitalSensorPage* digital_sensor_ = nullptr;
    FanPage* fan_ = nullptr;
    TecPage* tec_ = nullptr;
    AutoTuningPage* auto_tuning_ = nullptr;
};

}  // namespace kqr
