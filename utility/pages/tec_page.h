#pragma once

#include "utility/pages/page.h"

namespace kqr {

// The "TEC" page: limits, PID, sensors and object model of one channel.
class Cmenu9 : public Page {
  public:
    explicit Cmenu9(Shell& shell, QWidget* parent = nullptr) : Page(shell, parent) {}
};

}  // namespace kqr
