# The backend choice (pure), and the gnome backend against private headless GNOME compositors (mutter
# with PipeWire and WirePlumber on a private session bus; each test starts its own and stops it when
# done). A compositor renders in software on several cores, so these tests take one lock and never run
# side by side. corvane-wlprobe is the Wayland client that shows the pattern and reports the input.
add_executable(gnome_backend_test ${CMAKE_CURRENT_LIST_DIR}/backend_select_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/gnome_backend_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mutter_desktop.cpp)
target_link_libraries(gnome_backend_test PRIVATE corvane_platform GTest::gtest GTest::gtest_main GTest::gmock)
target_precompile_headers(gnome_backend_test REUSE_FROM corvane_test_pch)
set_target_properties(gnome_backend_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(gnome_backend_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit RESOURCE_LOCK corvane_gnome_desktop)
if(TARGET corvane-wlprobe)
  add_dependencies(gnome_backend_test corvane-wlprobe)
endif()
