/*
 * Gives the page its starting log folder: a fixed folder on Windows, a folder under the user's
 * home directory elsewhere; set_log_folder may replace it later.
 */
#include "utility/pages/operation_page.h"

#include <QDir>

namespace kqr {

std::string default_log_folder() {
#ifdef _WIN32
    return "c:\\KQR_test\\";
#else
    return (QDir::homePath() + "/KQR_test/").toStdString();
#endif
}

Cmenu3::Cmenu3(Shell& shell, QWidget* parent)
    : Page(shell, parent), log_folder_(default_log_folder()) {}

}  // namespace kqr
