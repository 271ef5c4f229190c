#pragma once

// Driver of the NAX board: the HXR operations and "Init" on its own node.

#include "ZarnixLib/HXR.h"

namespace kelm {

class NAX : public InitBoard {
  public:
    using InitBoard::InitBoard;
    std::string get_module_name() const override { return "NAX"; }
};

}  // namespace kelm
