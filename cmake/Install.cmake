# Installation and the Debian package.
#
#   cmake --install build --prefix PREFIX      (./dev install [PREFIX])
#   cpack --config build/CPackConfig.cmake     (./dev package)
#
# PREFIX/bin/wrapnik                 the tool
# PREFIX/lib/wrapnik/wrapnik-static  the static rig of --static
# PREFIX/lib/wrapnik/wrapnik-aarch64, wrapnik-aarch64-static
#                                    the aarch64 tools, when they were built
# PREFIX/share/man/man1/wrapnik.1    its manual page
# PREFIX/share/doc/wrapnik/          README.md, LICENSE, LICENSE.Lua and, with
#                                    the Windows tool, LICENSE.mingw-w64
# PREFIX/share/wrapnik/wrapnik.exe   the 32-bit Windows tool, when it was built
# PREFIX/share/wrapnik/wrapnik64.exe the 64-bit Windows tool, when it was built
# PREFIX/share/lua/5.3/wrapnik/files.lua  the module wrapnik.files for
#                                    programs run from their sources, where
#                                    Lua's default path finds it
#
# The tools are installed as plain files, never as targets: stripping a
# wrapnik program removes its payload, and "cmake --install --strip" (like
# CPack's strip step) strips installed targets only.

include(GNUInstallDirs)

set(doc_build_dir "${CMAKE_BINARY_DIR}/doc")

# The manual page, with the version of the help text.
configure_file("${PROJECT_SOURCE_DIR}/doc/wrapnik.1.in"
               "${doc_build_dir}/wrapnik.1" @ONLY)

# Lua's notice, as its release states it at the end of lua.h. Every program
# carries Lua, so the notice travels with the tool.
file(READ "${LUA_SOURCE_DIR}/src/lua.h" lua_header)
if(NOT lua_header MATCHES "\n(\\* Copyright \\(C\\) [^\n]* Lua\\.org.*SOFTWARE\\.)\n\\*+/")
  message(FATAL_ERROR "${LUA_SOURCE_DIR}/src/lua.h: no copyright notice")
endif()
string(REGEX REPLACE "(^|\n)\\* ?" "\\1" lua_notice "${CMAKE_MATCH_1}")
file(CONFIGURE OUTPUT "${doc_build_dir}/LICENSE.Lua" CONTENT
"wrapnik and every program it writes carry the Lua 5.3.6 interpreter, under
this licence (from the end of lua.h in Lua's release):

${lua_notice}
")

install(PROGRAMS "${CMAKE_BINARY_DIR}/wrapnik"
        DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The static rig of --static, where the tool looks for it: lib/wrapnik of
# the tree whose bin/ holds the tool (not a multiarch directory).
install(PROGRAMS "${CMAKE_BINARY_DIR}/lib/wrapnik/wrapnik-static"
        DESTINATION lib/wrapnik)
install(FILES "${doc_build_dir}/wrapnik.1"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/modules/wrapnik/files.lua"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lua/5.3/wrapnik")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
              "${doc_build_dir}/LICENSE.Lua"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The Windows tools are data on Linux: the -r and --target options read
# their rigs, and they run under Wine. They and every Windows program carry
# mingw-w64's start-up code and parts of its C library, whose licence asks
# for its notice in binary copies: it is taken from the copyright files of
# the Debian packages that hold that code on this machine.
set(mingw_notices "")
set(mingw_packages "")
foreach(windows win32 win64)
  string(TOUPPER "${windows}" upper)
  if(NOT WRAPNIK_${upper})
    continue()
  endif()
  execute_process(
    COMMAND "${WRAPNIK_${upper}_COMPILER}" -print-file-name=crt2.o
    OUTPUT_VARIABLE crt OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${crt}" crt)
  execute_process(
    COMMAND dpkg-query --search "${crt}"
    OUTPUT_VARIABLE crt_package OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  string(REGEX REPLACE ":.*" "" crt_package "${crt_package}")
  set(mingw_copyright "/usr/share/doc/${crt_package}/copyright")
  if(crt_package AND EXISTS "${mingw_copyright}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${mingw_copyright}")
    file(READ "${mingw_copyright}" notice)
    list(APPEND mingw_packages "${crt_package}")
    string(APPEND mingw_notices "
The copyright file of the ${crt_package} package:

${notice}")
  else()
    message(WARNING "The copyright file of the package that holds ${crt} was "
                    "not found: the Windows tool is installed without "
                    "mingw-w64's notice")
  endif()
endforeach()
if(mingw_packages)
  list(JOIN mingw_packages " and " mingw_packages)
  file(CONFIGURE OUTPUT "${doc_build_dir}/LICENSE.mingw-w64" CONTENT
"The Windows tools (share/wrapnik/wrapnik.exe, share/wrapnik/wrapnik64.exe)
and every Windows program they write carry runtime code of mingw-w64
(start-up code and parts of its C library), under these terms (the
copyright files of the ${mingw_packages} packages that the Windows tools
were built with):
${mingw_notices}")
  install(FILES "${doc_build_dir}/LICENSE.mingw-w64"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
if(WRAPNIK_WIN32)
  install(FILES "${WRAPNIK_WIN32_DIR}/wrapnik.exe"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/wrapnik")
endif()
if(WRAPNIK_WIN64)
  install(FILES "${WRAPNIK_WIN64_DIR}/wrapnik.exe"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/wrapnik"
          RENAME wrapnik64.exe)
endif()
# The aarch64 tools, whose rigs --target linux-aarch64 and
# linux-aarch64-static give; data on x86-64, where they run under qemu-user.
if(WRAPNIK_AARCH64)
  install(PROGRAMS "${WRAPNIK_AARCH64_DIR}/wrapnik"
          DESTINATION lib/wrapnik RENAME wrapnik-aarch64)
  install(PROGRAMS "${WRAPNIK_AARCH64_DIR}/lib/wrapnik/wrapnik-static"
          DESTINATION lib/wrapnik RENAME wrapnik-aarch64-static)
endif()

# The Debian package: build/wrapnik_<version>_amd64.deb.
set(WRAPNIK_PACKAGE_CONTACT "the wrapnik authors <wrapnik@wrapnik.invalid>"
    CACHE STRING "Maintainer of the Debian package, as 'Name <address>'")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wrapnik)
set(CPACK_PACKAGE_VENDOR "the wrapnik authors")
set(CPACK_PACKAGE_CONTACT "${WRAPNIK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "makes self-running Lua programs")
set(CPACK_PACKAGE_DESCRIPTION
"wrapnik writes one executable file from Lua 5.3 modules: a small native
runner with the modules appended behind it. When the file starts, it runs
the first module as the program, with the others ready for require. The
program needs nothing installed: it carries its own Lua 5.3.6 interpreter.")
if(WRAPNIK_WIN32 OR WRAPNIK_WIN64)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
.
The package also holds the Windows tools (32- and 64-bit), whose rigs the
tool gives Windows programs (--target), and which run on Windows or
under Wine.")
endif()
if(WRAPNIK_AARCH64)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
.
It holds the tools for 64-bit ARM Linux (aarch64) too, as data: their
rigs give the programs for that platform (--target linux-aarch64).")
  set(CPACK_WRAPNIK_FOREIGN_TOOLS "lib/wrapnik/wrapnik-aarch64"
      "lib/wrapnik/wrapnik-aarch64-static")
endif()
set(CPACK_STRIP_FILES ON)  # strips targets only: the tools stay whole
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps runs on the native tools only (DebianDepends.cmake).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/DebianDepends.cmake")
set(CPACK_WRAPNIK_BINARY_DIR "${CMAKE_BINARY_DIR}")
set(CPACK_WRAPNIK_NATIVE_TOOLS "${CMAKE_BINARY_DIR}/wrapnik"
    "${CMAKE_BINARY_DIR}/lib/wrapnik/wrapnik-static")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What a Debian package holds beyond the installed files.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/DebianTree.cmake")
set(CPACK_WRAPNIK_DOC_DIR "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_WRAPNIK_MAN_DIR "${CMAKE_INSTALL_MANDIR}")
include(CPack)
