#pragma once

// Sets the fit engine's thread count (KQR_FIT_THREADS) for the fits that
// follow; nullptr removes it, so the engine takes the machine's.

#include <cstdlib>

namespace kqr::test {

inline void set_fit_threads(const char* threads) {
#ifdef _WIN32
    // setenv is POSIX; an empty value removes the variable here.
    _putenv_s("KQR_FIT_THREADS", threads != nullptr ? threads : "");
#else
    if (threads != nullptr)
        setenv("KQR_FIT_THREADS", threads, 1);
    else
        unsetenv("KQR_FIT_THREADS");
#endif
}

}  // namespace kqr::test
