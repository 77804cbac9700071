# Screen guard platform tests: the x11 reader of the foreground window against private Xvfb servers
# (some with openbox as the window manager), and the /proc process list.
find_package(X11 REQUIRED)
corvane_add_unit_test(guard_platform_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/guard_x11_test.cpp
  LIBS corvane_platform corvane_test_xvfb X11::X11)
