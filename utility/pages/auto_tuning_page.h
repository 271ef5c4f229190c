#pragma once

#include "utility/pages/page.h"

namespace kqr {

// The "Auto Tuning" page: relay auto-tune of the channels and the PID rules.
class Cmenu10 : public Page {
  public:
    explicit Cmenu10(Shell& shell, QWidget* parent = nullptr) : Page(shell, parent) {}
};

}  // namespace kqr
