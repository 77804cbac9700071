# cmake -DOBJDUMP=<mingw objdump> -DEXE=<program.exe> -P check_imports.cmake
# Fails when the program imports a DLL that Windows does not ship: a library that should have been
# linked statically.
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed (${rc})")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${out}")
if(NOT names)
  message(FATAL_ERROR "${EXE}: no import table found")
endif()
set(bad "")
foreach(n ${names})
  string(REPLACE "DLL Name: " "" dll "${n}")
  string(TOLOWER "${dll}" low)
  # The system's DLLs: kernel32, user32, ws2_32, msvcrt, bcrypt, api-ms-win-*, ... Library DLLs built by
  # mingw are named lib*.dll (and zlib's zlib1.dll).
  if(low MATCHES "^lib.*\\.dll$" OR low MATCHES "^zlib1\\.dll$" OR low MATCHES "^(libgcc|libstdc|libwinpthread)")
    list(APPEND bad ${dll})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${EXE} imports non-system DLLs: ${bad}")
endif()
string(REPLACE "DLL Name: " "" all "${names}")
message(STATUS "${EXE} imports only system DLLs: ${all}")
