/*
 * Builds the YOL table once, on first call; "Change" sends "F" with exactly two arguments.
 */
#include "ZarnixLib/YOL.h"

namespace kelm {

const OperationTable& YOL::operations() const {
    static const OperationTable table = with_hxr_operations({
        {"Init", own_operation("Init", 0, "write")},
        {"Change", own_operation("F", 2, "write")},
    });
    return table;
}

}  // namespace kelm
