# Joins the builder's stage module and its helper modules into the one
# chunk that the tool carries as its record 'tarp':
#
#   cmake -DOUT=FILE [-DBUILDER_DIR=DIR] -P assembly/join.cmake
#
# Every line of DIR/tarp.lua (DIR is builder/ beside this script unless
# given) that reads
#   local NAME = require("NAME")
# is replaced by the text of the helper module DIR/NAME.lua, kept as a
# long string and compiled at the first use of one of its fields:
#   local NAME = helper("NAME", [==[
#   ...the text of NAME.lua...
#   ]==])
# so that a build compiles only the helpers it needs (a plain build needs
# neither the scanner of -a nor the resource writer of the Windows
# options), each helper is a local of the one chunk, and none enters
# package.loaded (where -a would take it for a module that needs no
# carrying). A helper that requires another the same way gets the one
# joined before it. Errors in a helper name it as NAME.lua, with its own
# line numbers.
#
# Each
#   module_text("NAME")
# in tarp.lua is replaced by the text of the module that the tool gives to
# programs, DIR/../modules/NAME.lua (MODULES_DIR/NAME.lua when given), as a
# long string, byte for byte: the tool carries it as data and writes it
# into the programs that need it (builder/supplied.lua).
#
# The build does this for build/builder/tarp.lua; a running wrapnik makes a
# new tool of it with
#   wrapnik -m "build/builder/?.lua" NEW tarp

cmake_minimum_required(VERSION 3.20)

if(NOT OUT)
  message(FATAL_ERROR "usage: cmake -DOUT=FILE [-DBUILDER_DIR=DIR] "
                      "[-DMODULES_DIR=DIR] -P join.cmake")
endif()
if(NOT BUILDER_DIR)
  get_filename_component(BUILDER_DIR "${CMAKE_CURRENT_LIST_DIR}/../builder"
                         ABSOLUTE)
endif()
if(NOT MODULES_DIR)
  get_filename_component(MODULES_DIR "${BUILDER_DIR}/../modules" ABSOLUTE)
endif()

# Sets 'out' to the level of a long bracket that can hold 'text': one whose
# closing bracket the text lacks.
function(long_bracket_level text out)
  set(level "")
  while(TRUE)
    string(FIND "${text}" "]${level}]" at)
    if(at EQUAL -1)
      break()
    endif()
    string(APPEND level "=")
  endwhile()
  set(${out} "${level}" PARENT_SCOPE)
endfunction()

# Stands before the first helper: makes a helper's table, which compiles
# the helper and takes its fields at the first use of one. 'helpers' holds
# the helpers joined so far, for one that requires another.
set(helper_function [=[
local helpers = {}
local function helper(name, text)
  local joined = helpers
  return setmetatable({}, {__index = function(proxy, key)
    local module = assert(load(text, "=" .. name .. ".lua"))(joined)
    setmetatable(proxy, nil)
    for field, value in pairs(module) do proxy[field] = value end
    return module[key]
  end})
end
]=])

file(READ "${BUILDER_DIR}/tarp.lua" chunk)
string(REGEX MATCHALL "module_text\\(\"[a-z0-9_]+\"\\)" texts "${chunk}")
string(REGEX MATCHALL "local [a-z_]+ = require\\(\"[a-z_]+\"\\)\n" lines
       "${chunk}")
if(NOT lines)
  message(FATAL_ERROR "${BUILDER_DIR}/tarp.lua requires no helper module")
endif()
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^local ([a-z_]+) = require\\(\"([a-z_]+)\"\\)\n$"
         "\\1;\\2" names "${line}")
  list(GET names 0 local_name)
  list(GET names 1 module)
  if(NOT local_name STREQUAL module)
    message(FATAL_ERROR "tarp.lua: 'local ${local_name}' must be named as "
                        "its module '${module}'")
  endif()
  file(READ "${BUILDER_DIR}/${module}.lua" text)
  if(NOT text MATCHES "\n$")
    message(FATAL_ERROR "${BUILDER_DIR}/${module}.lua does not end with a "
                        "line break")
  endif()
  # Every start of the tool lexes the helpers' texts: their comment lines
  # are left empty, which keeps the line numbers. So a helper holds no
  # string that spans lines, in which a line that begins with "--" would
  # be emptied too; one that opens a long bracket at the end of a line is
  # refused here.
  if(text MATCHES "\\[=*\\[[ \t]*\n")
    message(FATAL_ERROR "${BUILDER_DIR}/${module}.lua: a long bracket "
                        "opens at the end of a line")
  endif()
  string(REGEX REPLACE "\n[ \t]*--[^\n]*" "\n" text "\n${text}")
  string(SUBSTRING "${text}" 1 -1 text)
  string(REGEX MATCHALL "local [a-z_]+ = require\\(\"[a-z_]+\"\\)\n" uses
         "${text}")
  foreach(use IN LISTS uses)
    string(REGEX REPLACE "^local ([a-z_]+) = require\\(\"([a-z_]+)\"\\)\n$"
           "\\1;\\2" used "${use}")
    list(GET used 0 used_local)
    list(GET used 1 used_module)
    if(NOT used_local STREQUAL used_module OR
       NOT used_module IN_LIST joined)
      message(FATAL_ERROR "${module}.lua requires '${used_module}', which "
                          "tarp.lua must require before it")
    endif()
    string(REPLACE "local ${used_module} = require(\"${used_module}\")\n"
           "local ${used_module} = (...).${used_module}\n" text "${text}")
  endforeach()
  long_bracket_level("${text}" level)
  string(FIND "${chunk}" "\n${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "tarp.lua: '${line}' must stand on a line of its own")
  endif()
  set(joined_helper "local ${module} = helper(\"${module}\", [${level}[\n${text}]${level}])\nhelpers.${module} = ${module}\n")
  if(NOT joined)
    string(PREPEND joined_helper "${helper_function}")
  endif()
  list(APPEND joined "${module}")
  string(REPLACE "\n${line}" "\n${joined_helper}" chunk "${chunk}")
endforeach()

foreach(use IN LISTS texts)
  string(REGEX REPLACE "^module_text\\(\"([a-z0-9_]+)\"\\)$" "\\1" module
         "${use}")
  file(READ "${MODULES_DIR}/${module}.lua" text)
  long_bracket_level("${text}" level)
  # The line break behind the opening bracket is not part of the string.
  string(REPLACE "${use}" "[${level}[\n${text}]${level}]" chunk "${chunk}")
endforeach()
file(WRITE "${OUT}" "${chunk}")
