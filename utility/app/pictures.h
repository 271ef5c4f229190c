#pragma once

// The pictures of the main window, drawn at start: the logo and the lamps
// (grey, red and blue dots, a green ball).

#include <QPixmap>

#include "utility/operations/operation/dashboard.h"

namespace kqr {

QPixmap logo_pixmap();
QPixmap lamp_pixmap(Lamp lamp, int size = 18);

}  // namespace kqr
