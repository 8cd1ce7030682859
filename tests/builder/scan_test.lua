-- Cases of scan.required_names: a source text and the names it requires
-- by a literal name, in order.

local scan = require("scan")
local expect = require("expect")

local sources = {
  {"call forms", [===[
local a = require "a"
local b = require 'b'
local c = require("c")
local d = require [[d]] .. [==[]==] .. require [==[e]==]
local f = require ( "f" )
]===], {"a", "b", "c", "d", "e", "f"}},
  {"pcall and _G", [[
local ok, g = pcall(require, "g")
local h = _G.require("h")
local ok2 = pcall ( require , 'i' )
]], {"g", "h", "i"}},
  {"comments and strings hide calls", [=[
-- require "no1"
--[[ require "no2" ]]
--[==[ require "no3" ]==]
local s = "require 'no4'"
local t = 'require("no5")'
local u = [[require "no6"]]
local v = "\"require 'no7'"
local w = require "yes"
]=], {"yes"}},
  {"not a call of the global", [[
local x = obj.require("no1")
local y = obj:require("no2")
local z = myrequire("no3")
local r = require_all("no4")
local q = require(name)
local p = require("a" .. b)
local o = pcall(f, require, "no5")
]], {}},
  {"names that no record could carry", [[
require ""
require "with space"
require("]] .. ("x"):rep(128) .. [[")
require("]] .. ("y"):rep(127) .. [[")
]], {("y"):rep(127)}},
  {"a string with an escape is no name", [[
require "a\110b"
require "plain"
]], {"plain"}},
  {"an unfinished string ends at the line", [[
local s = "open
require "after"
]], {"after"}},
  {"escaped line breaks and \z", "local s = \"a\\\nrequire 'in'\"\n" ..
     "local t = \"b\\z\n   require 'in2'\"\nrequire 'out'\n", {"out"}},
  {"byte-order mark and first line", "\239\187\191#!/usr/bin/lua require 'no'\n" ..
     "require 'yes'\n", {"yes"}},
  {"a first line of # alone", "#require 'no'\nrequire 'yes'", {"yes"}},
  {"bytecode has no names", string.dump(load("require 'x'")), {}},
  {"concatenation is code, not a field", [[
local s = "a"..require("b")
]], {"b"}},
  {"at the very end", [[require"end"]], {"end"}},
  {"repeats are kept in order", [[
require "a" require "b" require "a"
]], {"a", "b", "a"}},
  {"long brackets with levels", "local s = [=[ ]] require 'no' ]=] " ..
     "require 'yes'", {"yes"}},
  {"an unclosed comment runs to the end", "--[[ require 'no'", {}},
  {"CR line ends", "-- comment\rrequire 'a'\r\nrequire 'b'", {"a", "b"}},
}

local cases = {}
for _, source in ipairs(sources) do
  cases[#cases + 1] = {source[1], function()
    expect.equal(scan.required_names(source[2]), source[3])
  end}
end
return cases
