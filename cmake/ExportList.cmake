# Writes the dynamic list of the static rig: the functions that the
# interpreter library exports, the lua_*, luaL_* and luaopen_* ones, and no
# other. The static rig exports exactly these, so that a C module loaded
# into it finds the same functions as in a program that runs on the library.
#
#   cmake -DNM=nm -DLIBRARY=Lua53.dll -DOUT=exports.list -P ExportList.cmake

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read the symbols of ${LIBRARY}")
endif()
string(REGEX MATCHALL "[ \t](lua_[A-Za-z0-9_]+|luaL_[A-Za-z0-9_]+|luaopen_[A-Za-z0-9_]+)\n"
       names "${symbols}")
set(list "{\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  string(APPEND list "  ${name};\n")
endforeach()
string(APPEND list "};\n")
file(WRITE "${OUT}" "${list}")
