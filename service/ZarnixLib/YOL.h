#pragma once

// Driver of the YOL board: the HXR operations, "Init" and a filter change
// ("F" with filter and speed) on its own node.

#include "ZarnixLib/HXR.h"

namespace kelm {

class YOL : public HXR {
  public:
    using HXR::HXR;
    std::string get_module_name() const override { return "YOL"; }
    const OperationTable& operations() const override;
};

}  // namespace kelm
