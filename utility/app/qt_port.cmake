# The Qt serial port of the link and the host's port list: their own small
# library so that tests of the other layers and kqr_tool open a pty through the
# same code the utility uses.
if(TARGET kqr_qt_port)
  return()
endif()
find_package(Qt6 REQUIRED COMPONENTS Core SerialPort)
add_library(kqr_qt_port STATIC ${CMAKE_CURRENT_LIST_DIR}/qt_serial_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ports.cpp)
target_include_directories(kqr_qt_port PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kqr_qt_port PUBLIC kqr_link Qt6::Core Qt6::SerialPort)
