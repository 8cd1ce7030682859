-- Cases of chunks: the chunk names that --traceback gives modules, and the
-- body of the traceback directive.

local chunks = require("chunks")
local expect = require("expect")

local cases = {}

-- {module, separators, chunk name}
for _, case in ipairs({
  {{name = "main", path = "./main.lua"}, "/", "@main.lua"},
  {{name = "text.names", path = "/usr/share/lua/5.3/text/names.lua"}, "/",
   "@text/names.lua"},
  {{name = "pkg", path = "./pkg/init.lua"}, "/", "@pkg/init.lua"},
  {{name = "pkg.init", path = "./pkg/init.lua"}, "/", "@pkg/init.lua"},
  {{name = "init", path = "./init.lua"}, "/", "@init.lua"},
  {{name = "a.b", path = "lib/?.lua"}, "/", "@a/b.lua"},
  {{name = "pkg", path = "C:\\lua\\pkg\\init.lua"}, "/\\", "@pkg/init.lua"},
  {{name = "pkg", path = "C:\\lua\\pkg\\init.lua"}, "/", "@pkg.lua"},
  {{name = "bit32"}, "/", "@bit32.lua"},
  {{name = "busted_main", path = "/usr/bin/busted", script = true}, "/",
   "@busted"},
  {{name = "main", path = "./main.lua", script = true}, "/", "@main.lua"},
  {{name = "run", path = "C:bin\\run.lua", script = true}, "/\\",
   "@run.lua"},
}) do
  cases[#cases + 1] = {"chunk name of '" .. case[1].name .. "' at " ..
                       tostring(case[1].path), function()
    expect.equal(chunks.name(case[1], case[2]), case[3])
  end}
end

cases[#cases + 1] = {"the directive's body", function()
  expect.equal(chunks.directive_body({
    {name = "main", chunk_name = "@main.lua"},
    {name = "text.names", chunk_name = "@text/names.lua"},
    {name = "odd", chunk_name = "@two\nlines"},
    {name = "spaced", chunk_name = "@a b.lua"},
  }), "-- main @main.lua\n-- text.names @text/names.lua\n" ..
      "-- spaced @a b.lua\n")
end}

cases[#cases + 1] = {"the directive's body is Lua comments", function()
  local body = chunks.directive_body({{name = "x", chunk_name = "@x.lua"}})
  expect.equal({load(body)()}, {})
end}

return cases
