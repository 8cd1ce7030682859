-- Cases of the table of targets: which target an image's header is for,
-- and the rows by name.

local targets = require("targets")
local expect = require("expect")

local function header(format, word, machine, order)
  return {format = format, word = word, machine = machine,
          order = order or "<"}
end

local cases = {}
local function case(name, f) cases[#cases + 1] = {name, f} end

-- The target of each header, by its name.
local matched = {
  {"Linux x86-64", header("ELF", 64, 62), "linux-x86_64"},
  {"Windows i386", header("PE", 32, 0x14C), "windows-i386"},
  {"Linux AArch64", header("ELF", 64, 183), "linux-aarch64"},
  {"big-endian AArch64", header("ELF", 64, 183, ">"), nil},
  {"32-bit x86", header("ELF", 32, 3), nil},
  {"big-endian x86-64", header("ELF", 64, 62, ">"), nil},
  {"Windows x86-64", header("PE", 64, 0x8664), "windows-x86_64"},
  {"an ARM64 PE image", header("PE", 64, 0xAA64), nil},
  {"an x86-64 PE32 image", header("PE", 32, 0x8664), nil},
  {"an i386 PE32+ image", header("PE", 64, 0x14C), nil},
  {"an i386 ELF image", header("ELF", 32, 0x14C), nil},
}
for _, c in ipairs(matched) do
  case("target of " .. c[1], function()
    local target = targets.of(c[2])
    expect.equal(target and target.name, c[3])
  end)
end

case("no target of no header", function()
  expect.equal(targets.of(nil), nil)
end)

case("a target matches the headers of its platform only", function()
  local windows = targets.named("windows-x86_64")
  expect.equal(targets.matches(windows, header("PE", 64, 0x8664)), true)
  expect.equal(targets.matches(windows, header("PE", 32, 0x14C)), false)
  expect.equal(targets.matches(windows, nil), false)
  -- The static rig's programs have the header of the default rig's.
  expect.equal(targets.matches(targets.named("linux-x86_64-static"),
                               header("ELF", 64, 62)), true)
end)

case("targets by name", function()
  for _, target in ipairs(targets.list) do
    expect.equal(targets.named(target.name), target)
  end
  expect.equal(targets.named("linux-x86_64-static").library, false)
  expect.equal(targets.named("vax"), nil)
end)

case("every row is whole, and names one target", function()
  local seen = {}
  for _, target in ipairs(targets.list) do
    expect.equal(seen[target.name], nil, target.name)
    seen[target.name] = true
    for _, field in ipairs({"title", "system", "format", "machine", "word",
                            "order", "tool"}) do
      expect.equal(target[field] ~= nil, true, target.name .. "." .. field)
    end
    expect.equal(type(target.tool.installed) .. type(target.tool.build) ..
                 type(target.tool.beside), "stringstringstring",
                 target.name .. ".tool")
  end
end)

return cases
