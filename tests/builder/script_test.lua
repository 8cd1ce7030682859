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

return cases
