#pragma once

#include "utility/pages/page.h"

namespace kqr {

// The "Analog Temperature Sensor" page: sensor type, gain, cable and calibration of A1..A8.
class Cmenu6 : public Page {
  public:
    explicit Cmenu6(Shell& shell, QWidget* parent = nullptr) : Page(shell, parent) {}
};

}  // namespace kqr
