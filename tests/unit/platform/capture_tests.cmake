# Capture and display tests: pure parts, the fake screen, and the x11 backend against private Xvfb
# servers (each test starts its own; the whole group runs in a few seconds).
find_package(X11 REQUIRED)
add_library(corvane_test_xvfb STATIC ${CMAKE_CURRENT_LIST_DIR}/xvfb_server.cpp)
target_include_directories(corvane_test_xvfb PUBLIC ${CMAKE_CURRENT_LIST_DIR})
corvane_add_unit_test(capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/displays_test.cpp ${CMAKE_CURRENT_LIST_DIR}/capture_x11_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fake_screen_test.cpp
  LIBS corvane_platform corvane_platform_fake corvane_test_xvfb X11::X11 X11::Xfixes)
