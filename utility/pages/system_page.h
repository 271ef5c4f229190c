#pragma once

#include "utility/pages/page.h"

namespace kqr {

// The "System" page: the system settings block 30:00..30:4F. Its ambient
// sensor is what the dashboard shows as T_AMB.
class Cmenu5 : public Page {
  public:
    explicit Cmenu5(Shell& shell, QWidget* parent = nullptr) : Page(shell, parent) {}

    // Sensor code of the ambient sensor (0-7 A1-A8, 8 T_ADC, 9 T_MCU, 16-31 D1-D16).
    int ambient_sensor() const { return ambient_sensor_; }
    void set_ambient_sensor(int code) { ambient_sensor_ = code; }

  private:
    int ambient_sensor_ = 0;
};

}  // namespace kqr
