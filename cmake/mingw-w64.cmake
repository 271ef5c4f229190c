# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kqr_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kqr_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kqr_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kqr_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${kqr_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs carry their C and C++ runtimes and winpthreads, so that they
# run on a machine (or under wine) without MinGW's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
