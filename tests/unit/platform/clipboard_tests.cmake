# Clipboard tests: the x11 backend against private Xvfb servers, with xclip and scripted X clients as
# the other programs (tests that need xclip skip without it).
find_package(X11 REQUIRED)
corvane_add_unit_test(clipboard_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_x11_test.cpp
  LIBS corvane_platform corvane_test_xvfb X11::X11)
corvane_add_unit_test(clipboard_jobs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_jobs_test.cpp
  LIBS corvane_platform)
