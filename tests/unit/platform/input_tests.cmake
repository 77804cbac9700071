# Input tests: the pure parts of the x11 backend, and the backend with the session layer against
# private Xvfb servers (each test starts its own).
find_package(X11 REQUIRED)
corvane_add_unit_test(input_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_keys_test.cpp ${CMAKE_CURRENT_LIST_DIR}/input_x11_test.cpp
  LIBS corvane_input corvane_platform corvane_test_xvfb X11::X11 X11::Xrandr)
