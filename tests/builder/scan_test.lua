-- Cases of scan.requires: a source text and the names it requires by a
-- literal name, in order; which of them it only tries; and what it may
-- compute.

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

-- A source text, the names it requires and those of them that it only
-- tries (each occurrence in order).
local tried = {
  {"pcall(require, name)", [[
local ok, a = pcall(require, "a")
local b = require "b"
local ok2, c = _G.pcall(_G.require, 'c')
]], {"a", "b", "c"}, {"a", "c"}},
  {"inside a function passed to pcall or xpcall", [=[
local ok, m = pcall(function()
  return require "a", require("b")
end)
local ok2 = xpcall(function() require "c" end, debug.traceback)
require "d"
]=], {"a", "b", "c", "d"}, {"a", "b", "c"}},
  {"blocks inside the function", [=[
pcall(function(x)
  if x then require "a" elseif y then require "b" else end
  for i = 1, 2 do local function f() require "c" end end
  while x do x = nil end
  repeat x = 1 until x
  do end
  return require "d"
end)
require "e"
]=], {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d"}},
  {"end in strings, comments and names", [=[
pcall(function()
  local s = "end" .. 'end' .. [[end]] -- end
  --[[ end ]] local endx, xend, t = 1, 2, {}
  t.done = t.iffy
  require "a"
end) require "b"
]=], {"a", "b"}, {"a"}},
  {"nested pcalls", [=[
pcall(function()
  pcall(function() require "a" end)
  require "b"
end)
require "c"
]=], {"a", "b", "c"}, {"a", "b"}},
  {"not a pcall of a function", [=[
mypcall(function() require "a" end)
t.pcall(function() require "b" end)
pcall(f, function() require "c" end)
pcall(functional) require "d"
pcall(require) require "e"
]=], {"a", "b", "c", "d", "e"}, {}},
  {"an unclosed function runs to the end", [=[
pcall(function()
  require "a"
]=], {"a"}, {"a"}},
  {"the same name required and tried", [[
pcall(require, "a")
require "a"
]], {"a", "a"}, {"a"}},
}

-- A source text, whether it calls require with a computed argument and
-- the literal prefixes of such arguments.
local computed = {
  {"literal names only", [[
require "a" require("b.c") pcall(require, "d")
local s = "e.f" .. "luarocks.fs.%s"
]], false, {}},
  {"literal prefixes", [=[
local h = require("busted.outputHandlers." .. name)
local ok, t = pcall(require, 'ldoc.html.' .. name:gsub('%.', '_'))
local c = require ('pl.'..name)[key] or require('pl.' .. other)
local x = require [[no.]] .. name
]=], true, {{"busted.outputHandlers.", ""}, {"ldoc.html.", ""}, {"pl.", ""}}},
  {"what is no prefix", [[
require("a" .. name) require("a.b" .. name) require(".a." .. name)
require("a..b." .. name) require("a b." .. name) require("1a." .. name)
require("a.\x62." .. name) require(("a.") .. name) require("a." or name)
]], true, {}},
  {"other computed arguments", [[
require(name) require(t[k]) require(f()) require("x" or "y")
_G.require(name) pcall(require, name) pcall(require, "a", "b")
require()
]], true, {}},
  {"no calls of require", [[
local require = require
require = nil
local t = {require = true}
t.require(name) t:require(name)
xpcall(require, name)
]], false, {}},
  {"a local that holds a prefix", [[
local prefix = "a.b."
local other = 'c.' -- a comment
require(prefix .. name)
pcall(require, other .. name:lower())
]], true, {{"a.b.", ""}, {"c.", ""}}},
  {"a local assigned more than once, or not to a prefix alone", [[
local twice = "a." twice = "b."
local listed, other = "c.", "d."
local joined = "e." .. x
local ored = "f." or x
local called = ("g."):lower()
local compared = "h." == x
local plain = "i"
local shadowed = "j."
local function f(shadowed) return require(shadowed .. x) end
global = "k."
for looped in pairs(t) do end local looped = "l."
local fielded = "m." local t = {fielded = 1}
require(twice .. x) require(listed .. x) require(joined .. x)
require(ored .. x) require(called .. x) require(compared .. x)
require(plain .. x) require(global .. x) require(looped .. x)
require(fielded .. x) require(t.field .. x) require(undeclared .. x)
]], true, {}},
  {"a local seen through strings and comments", [[
local prefix = "a."
local s = "prefix = 'b.'" -- prefix = "c."
require(prefix .. name)
]], true, {{"a.", ""}}},
  {"computed after the last literal require", [[
require "a"
return require(m)
]], true, {}},
}

-- A source text, the module's own name, and what it then requires: the
-- names, whether it computes any other, and the prefixes.
local lmod_i18n = [[
local i18n = {}
local store
local path = (...):gsub("%.init$","")
local plural      = require(path .. '.plural')
local interpolate = require(path .. '.interpolate')
local function dotSplit(str) return str end
local function localizedTranslate(key, loc, data)
  local path, length = dotSplit(loc .. "." .. key)
  return path[length]
end
function i18n.loadFile(path)
  local chunk = assert(loadfile(path))
  return chunk
end
return i18n
]]
local relative = {
  {"Lmod's i18n, required as i18n", lmod_i18n, "i18n",
   {"i18n.plural", "i18n.interpolate"}, false, {}},
  {"Lmod's i18n, required as i18n.init", lmod_i18n, "i18n.init",
   {"i18n.plural", "i18n.interpolate"}, false, {}},
  {"the parent's name by match", [[
local here = (...):match("(.-)[^%.]+$")
local util = require(here .. "util")
]], "app.core.main", {"app.core.util"}, false, {}},
  {"match on a name of one word gives no parent", [[
local here = (...):match("(.-)[^%.]+$")
require(here .. "util")
]], "main", {"util"}, false, {}},
  {"the name itself", [[
local name = ...
local core = require(name .. ".core")
require(... .. ".direct") require((...) .. '.parens')
]], "lib", {"lib.core", "lib.direct", "lib.parens"}, false, {}},
  {"a local made from another one", [[
local name = ...
local parent = name:match("^(.*)%.[^.]+$")
local base = parent .. ".impl"
require(base .. ".one") require(base)
]], "pkg.sub", {"pkg.impl.one", "pkg.impl"}, false, {}},
  {"the functions of the string table and sub", [[
require(string.gsub(..., "%.[^.]*$", "") .. ".x")
require(string.match(..., "^[^.]+") .. ".y")
require((...):sub(1, -4) .. "z")
require(string.sub(..., 2, 4))
local p = (...):gsub("a", "b", 1)
require(p)
]], "abc.def", {"abc.x", "abc.y", "abc.z", "bc.", "bbc.def"}, false, {}},
  {"tried and in functions", [[
local here = (...):match("(.-)[^%.]+$")
local ok = pcall(require, here .. "maybe")
local function load(kind) return require(here .. kind) end
local function get() return require(here .. "later") end
]], "a.b", {"a.maybe", "a.later"}, true, {{"a.", ""}}},
  {"a prefix when the rest is computed", [[
local name = ...
local driver = require(name .. ".drivers." .. kind)
local other = require((...) .. "." .. (kind))
]], "db", {}, true, {{"db.drivers.", ""}, {"db.", ""}}},
  {"'...' after functions and in blocks", [[
local function f(...) return ... end
local t = {g = function() end}
if x then
  local name = ...
  do require(name .. ".in_block") end
end
for i = 1, 2 do require((...) .. ".in_loop") end
]], "m", {"m.in_block", "m.in_loop"}, false, {}},
  {"literal arguments are as before", [[
local prefix = "a.b."
require(prefix .. x) require("c." .. y) require("d" .. ".e")
]], "m", {}, true, {{"c.", ""}, {"a.b.", ""}}},
}

-- Sources where the module's name gives nothing: its computed requires
-- stay computed, and the literal prefixes found as before.
local not_relative = {
  {"no name: the main module gets its parameters", [[
local name = ...
require(name .. ".core")
]], nil},
  {"a reassigned local", [[
local path = (...):gsub("%.init$", "")
path = "other"
require(path .. ".x")
]], "m"},
  {"a local assigned in a function", [[
local path = (...):gsub("%.init$", "")
local function f() path = "other" end
require(path .. ".x")
]], "m"},
  {"a local declared twice", [[
local path = ...
local path = path .. ".sub"
require(path .. ".x")
]], "m"},
  {"a parameter of the function that requires", [[
local path = ...
local function f(path) return require(path .. ".x") end
]], "m"},
  {"a local of that function", [[
local path = ...
local function f() local path = g() return require(path .. ".x") end
]], "m"},
  {"'...' of a function", [[
local function f(...) local name = ... return require(name .. ".x") end
local g = function(...) return require((...) .. ".y") end
]], "m"},
  {"arguments that are no literals", [[
local p = (...):gsub(pattern, "")
local q = (...):gsub("%.init$", replacement)
local r = (...):sub(n)
local s = (...):match("(.-)[^%.]+$", start)
require(p .. ".x") require(q .. ".x") require(r .. ".x") require(s .. ".x")
]], "m"},
  {"other operations and values", [[
local a = (...):upper()
local b = (...):gsub("%.", {})
local c = (...):gsub("%.", "/"):len()
local d = ... or "x"
local e = (...):match("^x")
local f = (...):gsub("%", "")
local g = (...).x
local h = (...):rep(2)
local i = (...)[1]
local j = (...):gsub("%.", "%9")
local k = (...):match("()")
local l = select(1, ...)
local m, n = ...
require(a .. ".x") require(b .. ".x") require(c .. ".x") require(d .. ".x")
require(e .. ".x") require(f .. ".x") require(g .. ".x") require(h .. ".x")
require(i .. ".x") require(j .. ".x") require(k .. ".x") require(l .. ".x")
require(m .. ".x")
]], "m.n"},
  {"a whole argument that is more than a name", [[
require((...) .. ".x" or "y")
require(... .. ".x" == y)
require(... .. ".x" .. 1)
require(... .. 1 + 2)
require((...) .. ".x":upper())
]], "m"},
  {"patterns with many repetitions", [[
local a = (...):match("(.-)(.-)(.-)$")
local b = (...):gsub("a*b*c*", "")
require(a .. ".x") require(b .. ".x")
]], "m"},
  {"values beyond the length of a name", [[
require((...):gsub("", "]] .. ("x"):rep(127) .. [[") .. "y")
]], "m"},
  {"a concatenation beyond the length of a name", [[
require(((...) .. "]] .. ("x"):rep(127) .. [["):sub(1, 3))
]], "m"},
  {"a cycle of locals", [[
local a = a .. (...)
require(a .. ".x")
]], "m"},
}

-- A source text, the format templates (prefixes and suffixes) and the
-- module names that it keeps as data.
local data = {
  {"format templates", [[
load_platform_fns("luarocks.fs.%s", inits)
load_platform_fns("luarocks.fs.%s.tools", inits)
local ok, fs_plat = pcall(require, patt:format(platform))
]], {{"luarocks.fs.", ""}, {"luarocks.fs.", ".tools"}}, {}},
  {"what is no format template", [[
local a = {"%s.a", "a%s", "a.%s%s", "a.%s.%s", "a.%sb", "a.%s.", "a.%d",
           "a.%s.b c", "%%s", "a.%s..b", "a.%s" .. "", "a.\x25s"}
]], {{"a.", ""}}, {}},
  {"module names kept as data", [=[
local commands = {
   init = "luarocks.cmd.init", list = 'luarocks.cmd.list',
   long = [[luarocks.cmd.path]], text = "not a name", version = "1.2",
   escaped = "luarocks.cmd.\x73how", repeated = "luarocks.cmd.init",
   word = "w", prefix = "a.", empty = "", two = "a..b", digit = "a.1b",
   [ [[luarocks.cmd.key]] ] = true,
}
-- "luarocks.cmd.commented"
--[[ "luarocks.cmd.commented" ]]
]=], {}, {"luarocks.cmd.init", "luarocks.cmd.list", "luarocks.cmd.path",
          "luarocks.cmd.key"}},
  {"a first line of # is skipped", "#!/usr/bin/lua \"x.y\"\n" ..
     "local s = 'a.b'\n", {}, {"a.b"}},
  {"bytecode keeps no data", string.dump(load("return 'a.b'")), {}, {}},
}

local cases = {}
for _, source in ipairs(sources) do
  cases[#cases + 1] = {source[1], function()
    expect.equal(scan.requires(source[2]).names, source[3])
  end}
end
for _, source in ipairs(tried) do
  cases[#cases + 1] = {"tried: " .. source[1], function()
    local found = scan.requires(source[2])
    local optional = {}
    for i, name in ipairs(found.names) do
      if found.optional[i] then optional[#optional + 1] = name end
    end
    expect.equal(found.names, source[3], "names")
    expect.equal(optional, source[4], "tried")
  end}
end
for _, source in ipairs(computed) do
  cases[#cases + 1] = {"computed: " .. source[1], function()
    local found = scan.requires(source[2])
    expect.equal(found.computed, source[3], "computed")
    expect.equal(found.prefixes, source[4], "prefixes")
  end}
end
for _, source in ipairs(relative) do
  cases[#cases + 1] = {"relative: " .. source[1], function()
    local found = scan.requires(source[2], source[3])
    expect.equal(found.names, source[4], "names")
    expect.equal(found.computed, source[5], "computed")
    expect.equal(found.prefixes, source[6], "prefixes")
  end}
end
for _, source in ipairs(not_relative) do
  cases[#cases + 1] = {"not relative: " .. source[1], function()
    expect.equal(scan.requires(source[2], source[3]),
                 scan.requires(source[2]))
    expect.equal(scan.requires(source[2], source[3]).names, {})
  end}
end
for _, source in ipairs(data) do
  cases[#cases + 1] = {"data: " .. source[1], function()
    local found = scan.data(source[2])
    expect.equal(found.prefixes, source[3], "prefixes")
    expect.equal(found.names, source[4], "names")
  end}
end

-- Functions passed to pcall by name: {what, text, names}.
local pcalled = {
  {"by name and by field", "pcall(json.use_lpeg)\nxpcall(setup, print)\n" ..
     "local ok = pcall(a.b.c, 1)", {"use_lpeg", "setup", "c"}},
  {"not require, calls, literals or comments",
   "pcall(require, 'x') pcall(f(), 1) pcall(function() end)\n" ..
     "-- pcall(commented)\nlocal s = 'pcall(quoted)' mypcall(other)",
   {}},
  {"each once", "pcall(f) pcall(m.f) pcall(g)", {"f", "g"}},
}
for _, source in ipairs(pcalled) do
  cases[#cases + 1] = {"pcalled: " .. source[1], function()
    expect.equal(scan.pcalled(source[2]), source[3])
  end}
end

-- The named functions around each require of 'lpeg': {what, text, lists}.
local enclosing = {
  {"dkjson's shape", [[
local json = {}
function json.use_lpeg ()
  local g = require ("lpeg")
  if g then return 1 end
end
local x = require "lpeg"
]], {{"use_lpeg"}, {}}},
  {"nested and assigned, innermost first", [[
local function outer()
  M.inner = function()
    do require 'lpeg' end
  end
  local t = {field = function() return require('lpeg') end}
end
function obj:method() require 'other' end
]], {{"inner", "outer"}, {"field", "outer"}}},
  {"an anonymous function is no name", [[
pcall(function() require 'lpeg' end)
return function() return require 'lpeg' end
]], {{}, {}}},
}
for _, source in ipairs(enclosing) do
  cases[#cases + 1] = {"enclosing functions: " .. source[1], function()
    expect.equal(scan.enclosing_functions(source[2], "lpeg"), source[3])
  end}
end
return cases
