#pragma once

#include "utility/pages/page.h"

namespace kqr {

// The "FAN" page: sensor, mode, target and limits of the three fans.
class Cmenu8 : public Page {
  public:
    explicit Cmenu8(Shell& shell, QWidget* parent = nullptr) : Page(shell, parent) {}
};

}  // namespace kqr
