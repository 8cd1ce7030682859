# The 32-bit Windows target: this same source tree cross-built with
# mingw-w64 into ${CMAKE_BINARY_DIR}/win32 as part of every build. It gives
# win32/rig/Lua53.dll, win32/rig/rig.exe and win32/wrapnik.exe. The tool
# file is assembled by the host's assemble program, and the Lua sources
# unpacked for the host are used again. Building needs only mingw-w64; the
# tests run the Windows programs under Wine.
#
# Skipped, with a message, when the cross compiler is missing, or when
# configured with -DWRAPNIK_WIN32_DISABLE=ON. WRAPNIK_WIN32 tells whether
# the target is built, WRAPNIK_WINE where Wine is (false when it is not).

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
else()
  set(WRAPNIK_WIN32 ON)
  if(WRAPNIK_WINE)
    message(STATUS "Windows target: ${WRAPNIK_WIN32_DIR}")
  else()
    message(STATUS "Windows target: ${WRAPNIK_WIN32_DIR}, its tests skipped: "
                   "wine not found (install wine and wine32:i386, or run "
                   "./dev setup)")
  endif()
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
    BUILD_BYPRODUCTS "${WRAPNIK_WIN32_DIR}/wrapnik.exe"
    DEPENDS assemble)

  # Windows programs need no Windows tool: the Linux tool with the rig of
  # wrapnik.exe (-r) must write the assembled wrapnik.exe byte for byte.
  # The copy of an earlier check goes first: holding the same bytes as
  # PROGRAM, it would be refused as OUT.
  set(scratch "${CMAKE_BINARY_DIR}/CMakeFiles/win32-from-linux")
  set(stamp "${scratch}/identical.stamp")
  file(MAKE_DIRECTORY "${scratch}")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${scratch}/wrapnik.exe"
    COMMAND "${CMAKE_BINARY_DIR}/wrapnik" -r "${WRAPNIK_WIN32_DIR}/wrapnik.exe"
            -m "${CMAKE_BINARY_DIR}/builder/?.lua" "${scratch}/wrapnik.exe"
            tarp
    COMMAND "${CMAKE_COMMAND}" -E compare_files "${scratch}/wrapnik.exe"
            "${WRAPNIK_WIN32_DIR}/wrapnik.exe"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    WORKING_DIRECTORY "${scratch}"
    DEPENDS "${CMAKE_BINARY_DIR}/wrapnik" "${WRAPNIK_WIN32_DIR}/wrapnik.exe"
    COMMENT "Checking that the Linux tool writes wrapnik.exe byte for byte")
  add_custom_target(win32_from_linux ALL DEPENDS "${stamp}")
  add_dependencies(win32_from_linux win32 wrapnik_tool)
endif()
