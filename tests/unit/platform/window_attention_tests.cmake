# Finding the program's window by title and drawing attention to it, against private Xvfb servers
# (one with openbox as the window manager).
find_package(X11 REQUIRED)
corvane_add_unit_test(window_attention_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_attention_x11_test.cpp
  LIBS corvane_platform corvane_test_xvfb X11::X11)
