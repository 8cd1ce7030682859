-- Cases of requires.added: the modules that -a adds, from sources kept in
-- a table ('files', path to text), found on a search path of that table,
-- with what the walk reports.

local requires = require("requires")
local expect = require("expect")

-- A world of modules: 'files' maps a module name to its text (its path is
-- the name), 'c' names the C modules, 'candidates' the names that complete
-- each prefix. Returns the world and what it was told, in order.
local function world(files, options)
  options = options or {}
  local told = {}
  local w = {
    read = function(path) return files[path] end,
    prepare = function(mod, text)
      if text:find("syntax error", 1, true) then mod.failure = "bad" end
    end,
    find = function(name)
      local path = (options.paths or {})[name] or name
      if files[path] then return path end
      return nil, (options.c or {})[name]
    end,
    find_computed = function(name) return files[name] and name end,
    candidates = function(prefix, suffix)
      return (options.candidates or {})[prefix .. "?" .. suffix] or {}
    end,
    standard = function(name) return name == "string" or name == "io" end,
    c_module = function(name, c_path, by, tried)
      told[#told + 1] = "C " .. name .. " at " .. c_path .. " by " ..
                        by.name .. (tried and ", tried" or "")
    end,
    missing = function(name, by)
      told[#told + 1] = "missing " .. name .. " by " .. by.name
    end,
  }
  return w, told
end

local function names_of(entries)
  local names = {}
  for i, entry in ipairs(entries) do names[i] = entry.name end
  return names
end

-- The names that 'main' (in 'files') adds, and what the walk reported.
local function walk(files, options, named)
  local w, told = world(files, options)
  local modules = {}
  for i, name in ipairs(named or {"main"}) do
    modules[i] = {name = name, path = name}
  end
  return names_of(requires.added(modules, w)), told
end

local cases = {
  {"in depth, each once, in the order found", function()
    local added, told = walk({
      main = "require 'a' require 'b' require 'a'",
      a = "require 'c' require 'b'",
      b = "return 1", c = "require 'main'"})
    expect.equal(added, {"a", "c", "b"})
    expect.equal(told, {})
  end},
  {"standard libraries and named modules are not added", function()
    local added = walk({main = "require 'string' require 'util' require 'io'",
                        util = "require 'main'"}, nil, {"main", "util"})
    expect.equal(added, {})
  end},
  {"missing and C modules are reported, tried ones are not", function()
    local added, told = walk({
      main = "require 'gone' pcall(require, 'maybe') require 'lfs'\n" ..
             "pcall(function() require 'inside' end)"},
      {c = {lfs = "/lib/lfs.so"}})
    expect.equal(added, {})
    expect.equal(told, {"missing gone by main", "C lfs at /lib/lfs.so by main"})
  end},
  {"a C module is told for each module that requires it, and how",
   function()
    local _, told = walk({
      main = "pcall(require, 'lpeg') require 'a' require 'b'",
      a = "require 'lpeg'", b = "pcall(function() require 'lpeg' end)"},
      {c = {lpeg = "/lib/lpeg.so"}})
    expect.equal(told, {"C lpeg at /lib/lpeg.so by main, tried",
                        "C lpeg at /lib/lpeg.so by a",
                        "C lpeg at /lib/lpeg.so by b, tried"})
  end},
  {"a tried module that another requires is reported there", function()
    local _, told = walk({main = "pcall(require, 'x') require 'a'",
                          a = "require 'x'"})
    expect.equal(told, {"missing x by a"})
  end},
  {"computed names behind the literal ones, in byte order", function()
    local added, told = walk({
      main = "require 'lit' local n = ... require('plug.' .. n)",
      lit = "return 1", ["plug.b"] = "require 'dep'",
      ["plug.a"] = "return 2", dep = "return 3",
      ["plug.bad"] = "syntax error"},
      {candidates = {["plug.?"] = {"plug.b", "plug.bad", "plug.a",
                                   "plug.none"}}})
    expect.equal(added, {"lit", "plug.a", "plug.b", "dep"})
    expect.equal(told, {})
  end},
  {"names kept as data, where a module computes its requires", function()
    local added = walk({
      main = "local cmds = {'app.cmd.list', 'app.cmd.show', 'not.a.module'}\n" ..
             "require 'app.cmd'",
      ["app.cmd"] = "return function(n) return require(n) end",
      ["app.cmd.list"] = "return 1", ["app.cmd.show"] = "return 2"})
    expect.equal(added, {"app.cmd", "app.cmd.list", "app.cmd.show"})
  end},
  {"relative requires: from the name each module is carried under",
   function()
    local relative = "local here = (...):gsub('%.init$', '')\n" ..
                     "require(here .. '.util')\n"
    local added, told = walk({
      main = "local name = ... require(name .. '.none') require 'pkg'\n" ..
             "require 'pkg.init' require 'other'",
      ["pkg/init.lua"] = relative, ["pkg.util"] = "return 1",
      other = "local here = (...):match('(.-)[^%.]+$')\n" ..
              "require(here .. 'missing') pcall(require, here .. 'tried')"},
      {paths = {pkg = "pkg/init.lua", ["pkg.init"] = "pkg/init.lua"}})
    expect.equal(added, {"pkg", "pkg.util", "pkg.init", "other"})
    expect.equal(told, {"missing missing by other"})
  end},
  {"what each module read requires, for the caller", function()
    local w = world({main = "require 'a' pcall(require, 'bit32')",
                     a = "local n = ... require(n .. '.b') require 'bit32'",
                     ["a.b"] = "return 1"})
    local scanned = {}
    w.scanned = function(mod, found)
      scanned[#scanned + 1] = mod.name .. ": " .. table.concat(found.names, " ")
    end
    requires.added({{name = "main", path = "main"}}, w)
    expect.equal(scanned, {"main: a bit32", "a: a.b bit32", "a.b: "})
  end},
  {"relative requires of a module named after the main one", function()
    local added = walk({main = "return 1",
                        lib = "local name = ... require(name .. '.core')",
                        ["lib.core"] = "return 2"}, nil, {"main", "lib"})
    expect.equal(added, {"lib.core"})
  end},
}

-- A chain of modules longer than a walk by recursion could follow (Lua's
-- stack holds about 90000 frames of such a function): each requires the
-- next.
cases[#cases + 1] = {"a chain of 120000 modules", function()
  local files = {}
  local count = 120000
  for i = 1, count do
    files["m" .. i] = i < count and "require 'm" .. (i + 1) .. "'" or ""
  end
  files.main = "require 'm1'"
  local added = walk(files)
  expect.equal(#added, count)
  expect.equal({added[1], added[count]}, {"m1", "m" .. count})
end}

return cases
