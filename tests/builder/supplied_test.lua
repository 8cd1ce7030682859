-- Cases of supplied: which of the tool's own modules a build carries, for
-- the modules it carries and what they require, and the note it writes.

local supplied = require("supplied")
local expect = require("expect")

-- Modules given as "NAME: REQUIRED ...", and the names the search paths
-- find.
local function modules_of(list)
  local modules = {}
  for i, line in ipairs(list) do
    local name, rest = line:match("^(%S+):(.*)$")
    local requires = {}
    for required in rest:gmatch("%S+") do requires[#requires + 1] = required end
    modules[i] = {name = name, requires = requires}
  end
  return modules
end

local cases = {}
for _, case in ipairs({
  {"required and found nowhere: carried, by the first that requires it",
   {"main: posix", "posix: posix.sys bit32", "posix.sys: bit32"}, {},
   {{name = "bit32", by = "posix"}}},
  {"only tried: pcall(require, 'bit32') succeeds under lua5.3 too",
   {"main: lib", "lib: bit32"}, {}, {{name = "bit32", by = "lib"}}},
  {"found on the search paths, as a Lua or a C module",
   {"main: bit32"}, {bit32 = true}, {}},
  {"carried already, named or found by -a",
   {"main: lib", "lib: bit32", "bit32:"}, {}, {}},
  {"required by the main module",
   {"main: bit32 bit32"}, {}, {{name = "bit32", by = "main"}}},
  {"no module requires it", {"main: bit", "bit:"}, {}, {}},
  {"a longer name is another module", {"main: bit32.extra"}, {}, {}},
}) do
  cases[#cases + 1] = {case[1], function()
    expect.equal(supplied.needed(modules_of(case[2]),
                                 function(name) return case[3][name] end),
                 case[4])
  end}
end

cases[#cases + 1] = {"the note", function()
  expect.equal(supplied.note({name = "bit32", by = "posix"}),
               "Module 'bit32' required by 'posix' was not found; the " ..
               "program carries wrapnik's own, the bit32 library of Lua " ..
               "5.3 built with its 5.2 compatibility.")
end}

cases[#cases + 1] = {"the names supplied", function()
  expect.equal({supplied.supplies("bit32"), supplied.supplies("bit"),
                supplied.supplies("posix")}, {true, false, false})
end}

return cases
