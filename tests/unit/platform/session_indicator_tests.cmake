# The session indicator window against a private Xvfb server (and openbox where it is installed).
find_package(X11 REQUIRED)
corvane_add_unit_test(session_indicator_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_indicator_x11_test.cpp
  LIBS corvane_platform corvane_test_xvfb X11::X11)
