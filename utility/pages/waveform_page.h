#pragma once

#include "utility/pages/page.h"

namespace kqr {

// The "Wave form" page: samples, history, strip chart and waveform CSV files.
class Cmenu2 : public Page {
  public:
    explicit Cmenu2(Shell& shell, QWidget* parent = nullptr) : Page(shell, parent) {}
};

}  // namespace kqr
