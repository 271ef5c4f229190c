#include "ZarnixLib/YOL.h"

namespace kelm {

const std::map<std::string, HXR::Operation>& YOL::model_operations() const {
    static const std::map<std::string, Operation> table = {
        {"Init", Operation{[](HXR& d, Args a) -> OpTask {
                               co_return co_await static_cast<YOL&>(d).own("Init", std::move(a),
                                                                           "write");
                           },
                           0, 0, true}},
        {"Change", Operation{[](HXR& d, Args a) -> OpTask {
                                 co_return co_await static_cast<YOL&>(d).own("F", std::move(a),
                                                                             "write");
                             },
                             2, 2, true}},
    };
    return table;
}

}  // namespace kelm
