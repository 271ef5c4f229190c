#pragma once

namespace kqr {

// The yield step of long loops. Dispatches the window messages that are
// waiting and returns 0; returns 1 when the user asked to close a window or
// quit, in which case that request is held back until control returns to the
// main loop, so the caller can stop its loop first.
int pump_window_messages();

}  // namespace kqr
