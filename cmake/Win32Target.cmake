# The 32-bit Windows target: this same source tree cross-built with
# mingw-w64 into ${CMAKE_BINARY_DIR}/win32 as part of every build. It gives
# win32/rig/Lua53.dll, win32/rig/rig.exe and win32/wrapnik.exe; the tests
# run them under Wine. The tool file is assembled by the host's assemble
# program, and the Lua sources unpacked for the host are used again.
#
# Skipped, with a message, when the cross compiler or Wine is missing, or
# when configured with -DWRAPNIK_WIN32_DISABLE=ON. WRAPNIK_WIN32 tells the
# tests whether the target is built.

option(WRAPNIK_WIN32_DISABLE "Do not build the 32-bit Windows target" OFF)
set(WRAPNIK_WIN32 OFF)
set(WRAPNIK_WIN32_DIR "${CMAKE_BINARY_DIR}/win32")

find_program(WRAPNIK_MINGW_CXX i686-w64-mingw32-g++)
find_program(WRAPNIK_WINE wine)

if(WRAPNIK_WIN32_DISABLE)
  message(STATUS "Windows target skipped: WRAPNIK_WIN32_DISABLE is ON")
elseif(NOT WRAPNIK_MINGW_CXX)
  message(STATUS "Windows target skipped: i686-w64-mingw32-g++ not found "
                 "(install g++-mingw-w64-i686, or run ./dev setup)")
elseif(NOT WRAPNIK_WINE)
  message(STATUS "Windows target skipped: wine not found "
                 "(install wine and wine32:i386, or run ./dev setup)")
else()
  set(WRAPNIK_WIN32 ON)
  message(STATUS "Windows target: ${WRAPNIK_WIN32_DIR}")
  include(ExternalProject)
  ExternalProject_Add(win32
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${WRAPNIK_WIN32_DIR}"
    PREFIX "${CMAKE_BINARY_DIR}/CMakeFiles/win32"
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake"
      "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
      "-DLUA_SOURCE_DIR=${LUA_SOURCE_DIR}"
      "-DWRAPNIK_ASSEMBLE=$<TARGET_FILE:assemble>"
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    DEPENDS assemble)
endif()
