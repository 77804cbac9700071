# Checks that EXE carries an icon group with the resource number 1 (the window's and the Start-menu
# entry's icon): cmake -DOBJDUMP=<objdump> -DEXE=<program> -P check_icon.cmake
execute_process(COMMAND ${OBJDUMP} -x ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -x ${EXE} failed (${rc})")
endif()
# The resource directory lists each type (RT_GROUP_ICON is 14) followed by its table of numbers.
string(REGEX MATCH "Entry: ID: 0x00000e, Value: 0x[0-9a-f]+\n[^\n]*Name Table[^\n]*\n[^\n]*Entry: ID: 0x000001," found "${dump}")
if(NOT found)
  message(FATAL_ERROR "${EXE} has no icon group number 1")
endif()
