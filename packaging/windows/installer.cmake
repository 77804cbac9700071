# The Windows setup program, Corvane-Setup-<version>.exe in the build folder, made with Debian's NSIS
# (makensis) from corvane.nsi once corvane.exe and corvane-sign.exe are built. The version is the
# program's own (kVersion in src/app/config.h).
find_program(CORVANE_MAKENSIS makensis REQUIRED)
file(STRINGS ${CMAKE_SOURCE_DIR}/src/app/config.h corvane_version_line REGEX "kVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" CORVANE_VERSION "${corvane_version_line}")
if(NOT CORVANE_VERSION)
  message(FATAL_ERROR "the program's version was not found in src/app/config.h")
endif()
set(CORVANE_SETUP ${CMAKE_BINARY_DIR}/Corvane-Setup-${CORVANE_VERSION}.exe)
add_custom_command(OUTPUT ${CORVANE_SETUP}
  COMMAND ${CORVANE_MAKENSIS} -V2 -DVERSION=${CORVANE_VERSION} -DBINDIR=$<TARGET_FILE_DIR:corvane>
          -DOUTFILE=${CORVANE_SETUP} -DICON=${CMAKE_BINARY_DIR}/corvane.ico ${CMAKE_CURRENT_LIST_DIR}/corvane.nsi
  DEPENDS corvane corvane-sign corvane_icon ${CMAKE_CURRENT_LIST_DIR}/corvane.nsi
  COMMENT "Making the setup program Corvane-Setup-${CORVANE_VERSION}.exe"
  VERBATIM)
add_custom_target(corvane_setup ALL DEPENDS ${CORVANE_SETUP})

# The program's icon (resource 1 of corvane.exe, also the setup program's), drawn by make_icon.py from
# the shapes of packaging/corvane.svg.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CORVANE_ICON ${CMAKE_BINARY_DIR}/corvane.ico)
add_custom_command(OUTPUT ${CORVANE_ICON}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/make_icon.py ${CORVANE_ICON}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_icon.py
  COMMENT "Drawing the program's icon"
  VERBATIM)
file(WRITE ${CMAKE_BINARY_DIR}/corvane_icon.rc "1 ICON \"${CORVANE_ICON}\"\n")
add_custom_target(corvane_icon DEPENDS ${CORVANE_ICON})
target_sources(corvane PRIVATE ${CMAKE_BINARY_DIR}/corvane_icon.rc)
add_dependencies(corvane corvane_icon)
