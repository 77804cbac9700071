# Cross-compiles Corvane for 64-bit Windows with Debian's mingw-w64 (posix threads) against the
# libraries scripts/windows-deps builds:
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DCORVANE_WINDEPS_PREFIX=$(scripts/windows-deps --print-prefix)
#
# Without CORVANE_WINDEPS_PREFIX the prefix scripts/windows-deps would use is taken.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CORVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVANE_MINGW}-windres)
set(CMAKE_AR ${CORVANE_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVANE_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects read this file again; hand them the values worked out below.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_WINDEPS_PREFIX CORVANE_MINGW_INCLUDE)

if(NOT CORVANE_WINDEPS_PREFIX)
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps --print-prefix
                  OUTPUT_VARIABLE CORVANE_WINDEPS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(CORVANE_WINDEPS_PREFIX ${CORVANE_WINDEPS_PREFIX} CACHE PATH "the cross-built libraries (scripts/windows-deps)")
endif()

# Header-only libraries of the build machine (Boost, nlohmann/json) reach the compiler through a folder
# that holds only links to them: /usr/include itself on the path would let glibc's headers shadow
# mingw's.
if(NOT CORVANE_MINGW_INCLUDE)
  set(CORVANE_MINGW_INCLUDE ${CMAKE_BINARY_DIR}/mingw-include)
endif()
foreach(h boost nlohmann)
  if(NOT EXISTS ${CORVANE_MINGW_INCLUDE}/${h} AND EXISTS /usr/include/${h})
    file(MAKE_DIRECTORY ${CORVANE_MINGW_INCLUDE})
    file(CREATE_LINK /usr/include/${h} ${CORVANE_MINGW_INCLUDE}/${h} SYMBOLIC)
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH ${CORVANE_WINDEPS_PREFIX} /usr/${CORVANE_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the cross-built prefix and answers with the static link lines.
set(ENV{PKG_CONFIG_LIBDIR} ${CORVANE_WINDEPS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")
set(PKG_CONFIG_ARGN --static CACHE STRING "")

set(OPENSSL_ROOT_DIR ${CORVANE_WINDEPS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(GTest_DIR ${CORVANE_WINDEPS_PREFIX}/lib/cmake/GTest CACHE PATH "")

# Windows 10 API level; Asio's sources are large enough to need the big object format; the Beast
# sources do not assemble unoptimised ("string table overflow"), so -O1 is the floor: it comes first
# on the command line, where a build type's -O2 or -O3 overrides it and the Debug type's -g keeps it.
# The printf family is mingw's own C99 one (%zu and %lld on every Windows), and our format checks
# follow it (CORVANE_PRINTF_FORMAT, core/printf_format.h). g++ 12 reports out-of-bounds copies inside
# libstdc++'s string code at -O1 that cannot happen (its known false positives); they stay off here.
set(corvane_mingw_flags "-O1 -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -Wa,-mbig-obj -D__USE_MINGW_ANSI_STDIO=1 -DCORVANE_PRINTF_FORMAT=gnu_printf")
set(corvane_mingw_cxx_flags "${corvane_mingw_flags} -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict")
set(CMAKE_C_FLAGS_INIT "${corvane_mingw_flags}")
set(CMAKE_CXX_FLAGS_INIT "${corvane_mingw_cxx_flags}")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CORVANE_MINGW_INCLUDE} ${CORVANE_WINDEPS_PREFIX}/include)
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${CORVANE_WINDEPS_PREFIX}/include)
# A static program: no libstdc++, libgcc or winpthread DLLs beside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -L${CORVANE_WINDEPS_PREFIX}/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -L${CORVANE_WINDEPS_PREFIX}/lib")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -L${CORVANE_WINDEPS_PREFIX}/lib")
