# The parts of the toolset below Qt: the link, the models, the operations, the
# simulators' in-process libraries, their tests and bench_fits. This is what
# builds for Windows while Qt for Windows is not to be had; on Linux it shows
# that nothing here needs more than the C++ library.

if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # Debian's wine64 package leaves its program off PATH. The prefix lives in
  # the build folder so that test runs never touch the user's ~/.wine.
  find_program(KQR_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  if(KQR_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env
      WINEPREFIX=${PROJECT_BINARY_DIR}/wine WINEDEBUG=-all ${KQR_WINE})
  endif()
endif()

add_subdirectory(link)
add_subdirectory(utility/models)
add_subdirectory(utility/operations)
add_subdirectory(sim)
add_subdirectory(tests)
add_subdirectory(bench/models)
