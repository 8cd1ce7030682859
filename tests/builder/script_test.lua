-- Cases of script: which MODULEs read as files, and the names their modules
-- get in the program.

local script = require("script")
local expect = require("expect")

local cases = {}

-- {name, separators, is_path, module_name}
for _, case in ipairs({
  {"main.lua", "/", true, "main"},
  {"./main.lua", "/", true, "main"},
  {"/usr/bin/busted", "/", true, "busted"},
  {"bin/app.tar.lua", "/", true, "app.tar"},
  {"dir/.lua", "/", true, ".lua"},
  {"text.names", "/", false, "text.names"},
  {"main", "/", false, "main"},
  {"main.LUA", "/", false, "main.LUA"},
  {"lib\\main.lua", "/", true, "lib\\main"},
  {"lib\\main.lua", "/\\", true, "main"},
  {"C:main.lua", "/\\", true, "main"},
  {"C:\\tools\\run", "/\\", true, "run"},
  {"a/b\\c", "/\\", true, "c"},
}) do
  cases[#cases + 1] = {"'" .. case[1] .. "' with '" .. case[2] .. "'",
                       function()
    expect.equal(script.is_path(case[1], case[2]), case[3], "is_path")
    expect.equal(script.module_name(case[1], case[2]), case[4],
                 "module_name")
  end}
end

-- {name, taken names, free name}
for _, case in ipairs({
  {"busted", {}, "busted"},
  {"busted", {busted = true}, "busted_main"},
  {"busted", {busted = true, busted_main = true}, "busted_main2"},
  {"x", {x = true, x_main = true, x_main2 = true}, "x_main3"},
  {"x", {x_main = true}, "x"},
}) do
  cases[#cases + 1] = {"a free name for '" .. case[1] .. "'", function()
    expect.equal(script.free_name(case[1], function(name)
      return case[2][name] == true
    end), case[3])
  end}
end

-- {case, name, names, main, files, taken, module, note}
local world_files = {["main.lua"] = true, ["bin/busted"] = true,
                     ["lib/x.lua"] = true, ["bin/main"] = true}
for _, case in ipairs({
  {"a main file", "main.lua", {"main.lua"}, true, {}, "main", nil},
  {"a name the program may need", "bin/busted", {"bin/busted"}, true,
   {busted = true}, "busted_main",
   "File 'bin/busted' is the main module 'busted_main': the program may " ..
   "need the name 'busted' for a module."},
  {"another MODULE's name", "bin/main", {"bin/main", "util", "main"}, true,
   {}, "main_main",
   "File 'bin/main' is the main module 'main_main': the program may need " ..
   "the name 'main' for a module."},
  {"another file's module name", "bin/main", {"bin/main", "lib/main.lua"},
   true, {}, "main_main",
   "File 'bin/main' is the main module 'main_main': the program may need " ..
   "the name 'main' for a module."},
  {"a module after the main one keeps its base name", "lib/x.lua",
   {"main", "lib/x.lua"}, false, {x = true}, "x", nil},
  {"no file", "nosuch.lua", {"nosuch.lua"}, true, {}, nil, nil},
  {"a name that reads as no path", "main", {"main"}, true, {}, nil, nil},
}) do
  cases[#cases + 1] = {"module: " .. case[1], function()
    local mod, note = script.module(case[2], case[3], case[4], {
      separators = "/",
      is_file = function(path) return world_files[path] == true end,
      taken = function(name) return case[5][name] == true end,
    })
    expect.equal(mod and mod.name, case[6])
    expect.equal(mod and {mod.path, mod.script}, case[6] and {case[2], true})
    expect.equal(note, case[7])
  end}
end

return cases
