# Provides LUA_SOURCE_DIR: the pristine Lua 5.3.6 release, unpacked into the
# build tree. The tarball is LUA_TARBALL when given, else the upstream
# tarball that Debian's lua5.3 source package carries, fetched with apt.
# Either way its SHA-256 must match the release's.

set(LUA_TARBALL_SHA256
    fc5fd69bb8736323f026672b1b7235da613d7177e72558893a0bdcd320466d60)
set(LUA_TARBALL "$ENV{LUA_TARBALL}" CACHE FILEPATH
    "Lua 5.3.6 release tarball (fetched through apt when empty)")

if(NOT LUA_SOURCE_DIR)
  set(lua_root "${CMAKE_BINARY_DIR}/_deps/lua")
  set(LUA_SOURCE_DIR "${lua_root}/lua-5.3.6")

  if(NOT EXISTS "${LUA_SOURCE_DIR}/src/lua.h")
    set(tarball "${LUA_TARBALL}")
    if(NOT tarball)
      file(MAKE_DIRECTORY "${lua_root}/download")
      file(GLOB tarball "${lua_root}/download/lua5.3_5.3.6.orig.tar.gz")
      if(NOT tarball)
        message(STATUS "Fetching Lua 5.3.6 through the lua5.3 source package")
        execute_process(
          COMMAND apt-get source --download-only lua5.3
          WORKING_DIRECTORY "${lua_root}/download"
          RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
        file(GLOB tarball "${lua_root}/download/lua5.3_5.3.6.orig.tar.gz")
        if(NOT result EQUAL 0 OR NOT tarball)
          message(FATAL_ERROR
            "Cannot fetch the lua5.3 source package (${errors}).\n"
            "Run './dev setup' to add source entries for apt, or give the "
            "release tarball with -DLUA_TARBALL=/path/lua-5.3.6.tar.gz.")
        endif()
      endif()
    endif()

    file(SHA256 "${tarball}" hash)
    if(NOT hash STREQUAL LUA_TARBALL_SHA256)
      message(FATAL_ERROR "${tarball}: SHA-256 ${hash} is not Lua 5.3.6's "
                          "${LUA_TARBALL_SHA256}")
    endif()
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${lua_root}")
    if(NOT EXISTS "${LUA_SOURCE_DIR}/src/lua.h")
      message(FATAL_ERROR "${tarball} holds no lua-5.3.6/src/lua.h")
    endif()
  endif()
endif()

# Lua's library sources: the core and the standard libraries, without the
# standalone interpreter and compiler.
set(LUA_LIBRARY_SOURCES)
foreach(name lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject
             lopcodes lparser lstate lstring ltable ltm lundump lvm lzio
             lauxlib lbaselib lbitlib lcorolib ldblib liolib lmathlib loslib
             lstrlib ltablib lutf8lib loadlib linit)
  list(APPEND LUA_LIBRARY_SOURCES "${LUA_SOURCE_DIR}/src/${name}.c")
endforeach()
