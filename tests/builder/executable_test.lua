-- Cases of the reader of executable files on small hand-made ELF and PE
-- images of both word sizes and byte orders.

local executable = require("executable")
local images = require("images")
local expect = require("expect")

local source = executable.bytes

-- The fields of 'value' that 'names' name, for comparing a part of it.
local function fields(value, names)
  if not value then return nil end
  local picked = {}
  for _, name in ipairs(names) do picked[name] = value[name] end
  return picked
end

local cases = {}
local function case(name, f) cases[#cases + 1] = {name, f} end

local kinds = {
  {"ELF64 little-endian", images.elf(),
   {format = "ELF", word = 64, order = "<", machine = 62, type = 3}},
  {"ELF32 big-endian", images.elf({word = 32, order = ">", machine = 8,
                                   kind = 2}),
   {format = "ELF", word = 32, order = ">", machine = 8, type = 2}},
  {"PE32", images.pe({dll = true}),
   {format = "PE", word = 32, order = "<", machine = 0x14C, dll = true}},
  {"PE32+", images.pe({magic = 0x20B, machine = 0x8664}),
   {format = "PE", word = 64, order = "<", machine = 0x8664, dll = false}},
}
for _, c in ipairs(kinds) do
  case("header of " .. c[1], function()
    local header = executable.header(source(c[2]))
    local names = {"format", "word", "order", "machine"}
    names[5] = header and header.format == "ELF" and "type" or "dll"
    expect.equal(fields(header, names), c[3])
  end)
end

case("PE header fields and their offsets", function()
  for _, magic in ipairs({0x10B, 0x20B}) do
    local header = executable.header(source(images.pe({
      magic = magic, certificate = {0x400, 0x10}})))
    local optional = 64 + 24
    local directory = optional + (magic == 0x10B and 96 or 112)
    expect.equal(fields(header, {"initialized", "section_alignment",
                                 "file_alignment", "image_size",
                                 "headers_size", "subsystem", "sections",
                                 "section_table_at", "at"}),
                 {initialized = 0x1000, section_alignment = 0x1000,
                  file_alignment = 0x200, image_size = 0x2000,
                  headers_size = 0x200, subsystem = 3, sections = 1,
                  section_table_at = directory + 8 * 16,
                  at = {count = 64 + 6, initialized = optional + 8,
                        image_size = optional + 56,
                        checksum = optional + 64,
                        subsystem = optional + 68}})
    expect.equal(header.directory[4],
                 {rva = 0x400, size = 0x10, at = directory + 32})
    expect.equal(header.directory[16], nil)
  end
end)

case("PE data directory of 4 entries", function()
  local header = executable.header(source(images.pe({count = 4})))
  expect.equal({header.directory[3] ~= nil, header.directory[4]},
               {true, nil})
end)

local not_images = {
  {"text", "#!/bin/sh\necho not an image\n"},
  {"empty", ""},
  {"ELF of a bad class", "\127ELF\3\1" .. ("\0"):rep(80)},
  {"ELF of a bad byte order", "\127ELF\2\3" .. ("\0"):rep(80)},
  {"ELF64 header cut short", images.elf():sub(1, 60)},
  {"MZ without a PE signature", "MZ" .. ("\0"):rep(200)},
  {"PE with its optional header cut short", images.pe():sub(1, 200)},
  {"PE of an unknown magic", images.pe({magic = 0x107})},
}
for _, c in ipairs(not_images) do
  case("no header: " .. c[1], function()
    expect.equal(executable.header(source(c[2])), nil)
  end)
end

case("segments of ELF64 and of ELF32 big-endian", function()
  for _, o in ipairs({{}, {word = 32, order = ">"}, {interpreter = true}}) do
    local bytes = images.elf(o)
    local s = source(bytes)
    local segments = executable.segments(s, executable.header(s))
    local got = {}
    for i, segment in ipairs(segments) do
      got[i] = fields(segment, {"type", "offset", "address", "file_size"})
    end
    expect.equal(got[1], {type = 1, offset = 0, address = 0x1000,
                          file_size = #bytes})
    expect.equal({#got, got[2].type, got[3] and got[3].type},
                 {o.interpreter and 3 or 2, 2, o.interpreter and 3 or nil})
  end
end)

case("segments of a table that leaves the file", function()
  local s = source(images.elf():sub(1, 100))
  expect.equal(executable.segments(s, executable.header(s)), nil)
end)

case("segments of entries smaller than their fields", function()
  local bytes = images.elf()
  bytes = bytes:sub(1, 54) .. string.pack("<I2", 40) .. bytes:sub(57)
  local s = source(bytes)
  expect.equal(executable.segments(s, executable.header(s)), nil)
end)

case("sections of ELF of both word sizes", function()
  for _, o in ipairs({{}, {word = 32, order = ">"}}) do
    o.sections = {{1, 0x40, 0x10}, {8, 0x50, 0x1000}}
    local s = source(images.elf(o))
    local sections = executable.sections(s, executable.header(s))
    expect.equal({fields(sections[1], {"type", "offset", "size"}),
                  fields(sections[2], {"type", "offset", "size"})},
                 {{type = 1, offset = 0x40, size = 0x10},
                  {type = 8, offset = 0x50, size = 0x1000}})
  end
end)

case("the link and entry size of ELF sections", function()
  for _, o in ipairs({{}, {word = 32, order = ">"}}) do
    o.sections = {{3, 0x40, 0x10}, {11, 0x50, 0x30, 0, 24}}
    local s = source(images.elf(o))
    local sections = executable.sections(s, executable.header(s))
    expect.equal(fields(sections[2], {"type", "link", "entry_size"}),
                 {type = 11, link = 0, entry_size = 24})
  end
end)

case("defined symbols of ELF of both word sizes and byte orders", function()
  for _, o in ipairs({{}, {word = 32}, {order = ">"},
                      {word = 32, order = ">"}}) do
    o.symbols = {{"", false}, {"lua_newstate", true}, {"malloc", false},
                 {"luaL_openlibs", true}}
    local s = source(images.elf(o))
    local header = executable.header(s)
    expect.equal(executable.defined_symbols(s, header,
                                            executable.sections(s, header)),
                 {"lua_newstate", "luaL_openlibs"})
  end
end)

case("defined symbols without a table, and of a damaged one", function()
  local s = source(images.elf())
  local header = executable.header(s)
  expect.equal(executable.defined_symbols(s, header,
                                          executable.sections(s, header)), {})
  -- A table whose string table is past the file, or whose entries are
  -- smaller than an Elf_Sym.
  for _, sections in ipairs({{{3, 0x40, 0x100000}, {11, 0x40, 0x18, 0, 24}},
                             {{3, 0x40, 0x10}, {11, 0x40, 0x18, 0, 8}},
                             {{11, 0x40, 0x18, 5, 24}}}) do
    s = source(images.elf({sections = sections}))
    header = executable.header(s)
    expect.equal(executable.defined_symbols(s, header,
                                            executable.sections(s, header)),
                 nil)
  end
end)

case("sections of PE and the section of an address", function()
  local s = source(images.pe({imports = {"a.dll"}}))
  local sections = executable.sections(s, executable.header(s))
  expect.equal(fields(sections[1], {"name", "address", "raw_at", "at"}),
               {name = ".idata", address = 0x1000, raw_at = 0x200,
                at = 64 + 24 + 96 + 8 * 16})
  expect.equal(executable.section_of(sections, 0x1000), sections[1])
  expect.equal(executable.section_of(sections, 0xFFF), nil)
end)

local needs = {"libc.so.6", "libz.so.1"}
local versions = {{"libc.so.6", "GLIBC_2.2.5"}, {"libc.so.6", "GLIBC_2.33"},
                  {"libm.so.6", "GLIBC_2.29"}}
local wanted_versions = {{file = "libc.so.6", name = "GLIBC_2.2.5"},
                         {file = "libc.so.6", name = "GLIBC_2.33"},
                         {file = "libm.so.6", name = "GLIBC_2.29"}}
for _, o in ipairs({{}, {word = 32}, {order = ">"},
                    {word = 32, order = ">"}}) do
  case("dynamic section of ELF" .. (o.word or 64) .. " " ..
       (o.order or "<"), function()
    o.needed, o.versions = needs, versions
    local s = source(images.elf(o))
    local header = executable.header(s)
    expect.equal(executable.dynamic(s, header,
                                    executable.segments(s, header)),
                 {needed = needs, versions = wanted_versions})
    o.soname, o.runpath, o.rpath = "libz.so.1", "$ORIGIN/../lib:/opt/z",
                                   "/old"
    s = source(images.elf(o))
    expect.equal(executable.dynamic(s, header,
                                    executable.segments(s, header)),
                 {needed = needs, versions = wanted_versions,
                  soname = "libz.so.1", runpath = "$ORIGIN/../lib:/opt/z",
                  rpath = "/old"})
    o.soname, o.runpath, o.rpath = nil, nil, nil
  end)
end

local damaged_dynamic = {
  {"without a string table", images.elf({needed = needs, no_dynamic = true})},
  {"cut short", images.elf({needed = needs}):sub(1, -9)},
}
for _, c in ipairs(damaged_dynamic) do
  case("dynamic section " .. c[1], function()
    local s = source(c[2])
    local header = executable.header(s)
    local segments = executable.segments(s, header)
    expect.equal(executable.dynamic(s, header, segments), nil)
  end)
end

case("imports of PE32 and PE32+", function()
  for _, magic in ipairs({0x10B, 0x20B}) do
    local names = {"Lua53.dll", "KERNEL32.dll", "zlib1.dll"}
    local s = source(images.pe({magic = magic, imports = names}))
    local header = executable.header(s)
    expect.equal(executable.imports(s, header,
                                    executable.sections(s, header)), names)
  end
end)

case("imports without an import entry", function()
  local s = source(images.pe({count = 1, imports = {"a.dll"}}))
  local header = executable.header(s)
  expect.equal(executable.imports(s, header, executable.sections(s, header)),
               {})
end)

case("a source of a file reads as one of its bytes", function()
  local bytes = images.pe({magic = 0x20B, imports = {"a.dll"}})
  images.with_file(bytes, function(file)
    expect.equal(executable.header(executable.file(file)),
                 executable.header(source(bytes)))
  end)
end)

return cases
