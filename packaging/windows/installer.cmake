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
          -DOUTFILE=${CORVANE_SETUP} ${CMAKE_CURRENT_LIST_DIR}/corvane.nsi
  DEPENDS corvane corvane-sign ${CMAKE_CURRENT_LIST_DIR}/corvane.nsi
  COMMENT "Making the setup program Corvane-Setup-${CORVANE_VERSION}.exe"
  VERBATIM)
add_custom_target(corvane_setup ALL DEPENDS ${CORVANE_SETUP})
