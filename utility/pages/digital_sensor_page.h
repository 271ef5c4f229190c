#pragma once

#include "utility/pages/page.h"

namespace kqr {

// The "Digital Sensor" page: type, bus, address and calibration of D1..D16.
class Cmenu16 : public Page {
  public:
    explicit Cmenu16(Shell& shell, QWidget* parent = nullptr) : Page(shell, parent) {}
};

}  // namespace kqr
