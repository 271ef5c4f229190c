/*
 * Asks the UI for a PUSH_data CSV log; the folder is joined without adding a separator.
 */
#include "utility/operations/models/model_operations.h"

#include "utility/operations/ui_services.h"

namespace kqr {

std::optional<std::string> choose_push_log(UiServices& ui, const std::string& log_folder) {
    return ui.open_file_name("Browse push data", log_folder + "PUSH_data*", "Log data(CSV)|*.CSV");
}

}  // namespace kqr
