# The targets that this same source tree is cross-built for, each into a
# directory of its own in the build tree as part of every build: a sub-build
# with its own toolchain file, which uses the host's assemble program and
# the Lua sources unpacked for the host. Each gives DIR/rig/ (the rig and
# its library) and DIR/wrapnik (the tool on that rig); the tests run what
# they make under Wine or qemu-user.
#
#   win32    32-bit Windows (i686 mingw-w64)     win32/wrapnik.exe
#   win64    64-bit Windows (x86-64 mingw-w64)   win64/wrapnik.exe
#   aarch64  64-bit ARM Linux (aarch64 gcc)      aarch64/wrapnik and
#                                                aarch64/lib/wrapnik/wrapnik-static
#
# A target is skipped, with a message, when its cross compiler is missing,
# or when configured with -DWRAPNIK_<NAME>_DISABLE=ON. WRAPNIK_<NAME> tells
# whether it is built, WRAPNIK_<NAME>_DIR where; WRAPNIK_WINE where Wine is
# (false when it is not).

find_program(WRAPNIK_WINE wine)
include(ExternalProject)

# The cross-built target 'name' (win32, ...): TOOLCHAIN its toolchain file
# in cmake/, COMPILER the cross compiler that it needs, PACKAGES the Debian
# packages that hold it, TOOLS its tool files below its directory (the first
# is the tool). Every tool file must be what the Linux tool writes with -r
# of it, byte for byte: Windows programs need no Windows tool, nor ARM ones
# an ARM machine.
function(wrapnik_cross_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TITLE;TOOLCHAIN;COMPILER;PACKAGES"
                        "TOOLS")
  string(TOUPPER "${name}" upper)
  option(WRAPNIK_${upper}_DISABLE "Do not build the ${arg_TITLE} target" OFF)
  set(dir "${CMAKE_BINARY_DIR}/${name}")
  set(WRAPNIK_${upper} OFF PARENT_SCOPE)
  set(WRAPNIK_${upper}_DIR "${dir}" PARENT_SCOPE)
  find_program(WRAPNIK_${upper}_COMPILER ${arg_COMPILER})
  if(WRAPNIK_${upper}_DISABLE)
    message(STATUS "${arg_TITLE} target skipped: WRAPNIK_${upper}_DISABLE is ON")
    return()
  elseif(NOT WRAPNIK_${upper}_COMPILER)
    message(STATUS "${arg_TITLE} target skipped: ${arg_COMPILER} not found "
                   "(install ${arg_PACKAGES}, or run ./dev setup)")
    return()
  endif()
  set(WRAPNIK_${upper} ON PARENT_SCOPE)
  message(STATUS "${arg_TITLE} target: ${dir}")

  set(products)
  foreach(tool IN LISTS arg_TOOLS)
    list(APPEND products "${dir}/${tool}")
  endforeach()
  ExternalProject_Add(${name}
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${dir}"
    PREFIX "${CMAKE_BINARY_DIR}/CMakeFiles/${name}"
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${arg_TOOLCHAIN}"
      "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
      "-DLUA_SOURCE_DIR=${LUA_SOURCE_DIR}"
      "-DWRAPNIK_ASSEMBLE=$<TARGET_FILE:assemble>"
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${products}
    DEPENDS assemble)

  # The copy of an earlier check goes first: holding the same bytes as
  # PROGRAM, it would be refused as OUT.
  set(scratch "${CMAKE_BINARY_DIR}/CMakeFiles/${name}-from-linux")
  set(commands)
  foreach(tool IN LISTS arg_TOOLS)
    string(MAKE_C_IDENTIFIER "${tool}" copy)
    list(APPEND commands
      COMMAND "${CMAKE_COMMAND}" -E rm -f "${scratch}/${copy}"
      COMMAND "${CMAKE_BINARY_DIR}/wrapnik" -r "${dir}/${tool}"
              -m "${CMAKE_BINARY_DIR}/builder/?.lua" "${scratch}/${copy}" tarp
      COMMAND "${CMAKE_COMMAND}" -E compare_files "${scratch}/${copy}"
              "${dir}/${tool}")
  endforeach()
  set(stamp "${scratch}/identical.stamp")
  file(MAKE_DIRECTORY "${scratch}")
  add_custom_command(
    OUTPUT "${stamp}"
    ${commands}
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    WORKING_DIRECTORY "${scratch}"
    DEPENDS "${CMAKE_BINARY_DIR}/wrapnik" ${products}
    COMMENT "Checking that the Linux tool writes the ${arg_TITLE} tools byte for byte")
  add_custom_target(${name}_from_linux ALL DEPENDS "${stamp}")
  add_dependencies(${name}_from_linux ${name} wrapnik_tool)
endfunction()

wrapnik_cross_target(win32 TITLE "Windows i386" TOOLCHAIN mingw-i686.cmake
  COMPILER i686-w64-mingw32-g++ PACKAGES g++-mingw-w64-i686
  TOOLS wrapnik.exe)
wrapnik_cross_target(win64 TITLE "Windows x86-64" TOOLCHAIN mingw-x86_64.cmake
  COMPILER x86_64-w64-mingw32-g++ PACKAGES g++-mingw-w64-x86-64
  TOOLS wrapnik.exe)

wrapnik_cross_target(aarch64 TITLE "Linux AArch64" TOOLCHAIN aarch64-linux.cmake
  COMPILER aarch64-linux-gnu-g++ PACKAGES g++-aarch64-linux-gnu
  TOOLS wrapnik lib/wrapnik/wrapnik-static)

find_program(WRAPNIK_QEMU_AARCH64 qemu-aarch64-static)
if(WRAPNIK_AARCH64 AND NOT WRAPNIK_QEMU_AARCH64)
  message(STATUS "The Linux AArch64 target's tests skipped: "
                 "qemu-aarch64-static not found (install qemu-user-static, "
                 "or run ./dev setup)")
endif()

if(NOT WRAPNIK_WINE AND (WRAPNIK_WIN32 OR WRAPNIK_WIN64))
  message(STATUS "The Windows targets' tests skipped: wine not found "
                 "(install wine, wine32:i386 and wine64, or run ./dev setup)")
endif()
