-- Cases of listing: the lines of --list for hand-made programs, on rigs
-- that hold the interpreter or not, for Linux and Windows.

local listing = require("listing")
local payload = require("payload")
local executable = require("executable")
local images = require("images")
local expect = require("expect")

local cases = {}
local function case(name, f) cases[#cases + 1] = {name, f} end

-- The lines for a program of the rig image 'rig' and the records 'records'
-- ({name, body} each).
local function lines_of(rig, records)
  local bytes = rig
  for _, record in ipairs(records) do
    bytes = bytes .. payload.record_header(record[1], #record[2]) .. record[2]
  end
  local source = executable.bytes(bytes .. payload.marker(#rig))
  return listing.lines(source, payload.records(source, #rig, #bytes), #rig)
end

local elf_rig = images.elf({kind = 3, interpreter = true})
local static_rig = images.elf({kind = 3, interpreter = true,
                               symbols = {{"malloc", false},
                                          {"lua_newstate", true}}})
local lfs = images.elf({needed = {"libc.so.6"},
                        versions = {{"libc.so.6", "GLIBC_2.33"}}})
local source = "return 1\n"
local dump = string.dump(load(source))
local stripped = string.dump(load(source), true)

case("every kind of record, in file order", function()
  expect.equal(lines_of(elf_rig, {
    {"main", "#!/usr/bin/lua\n" .. source}, {"util", dump},
    {"wrapnik:lazy", ""}, {"lazy", stripped}, {"shebang", "#x\n" .. dump},
    {"wrapnik:c", ""}, {"lfs", lfs}, {"lfs.more", ""}, {"lfs.most", ""},
  }), {
    "main\tLua source\tat start\t" .. #source + 15,
    "util\tbytecode\tat start\t" .. #dump,
    "wrapnik:lazy\tdirective\t-\t0",
    "lazy\tbytecode without debug information\twhen required\t" .. #stripped,
    "shebang\tbytecode\twhen required\t" .. #dump + 3,
    "wrapnik:c\tdirective\t-\t0",
    "lfs\tC library (lfs, lfs.more, lfs.most)\twhen required\t" .. #lfs,
    "lfs.more\tC module (in lfs)\twhen required\t0",
    "lfs.most\tC module (in lfs)\twhen required\t0",
    "",
    "rig: Linux x86-64, default rig, " .. #elf_rig .. " bytes",
    "the program needs glibc 2.33 or newer (C module 'lfs') and takes " ..
    "from the system: libc.so.6.",
  })
end)

case("libraries carried for C modules, and the names of their needs",
     function()
  local lxp = images.elf({needed = {"libexpat.so.1", "libc.so.6"}})
  local expat = images.elf({needed = {"libc.so.6"},
                            versions = {{"libc.so.6", "GLIBC_2.36"}}})
  local ssl = images.elf({needed = {"libssl.so.3", "libc.so.6"}})
  local libssl = images.elf({needed = {"libcrypto.so.3", "libm.so.6"}})
  local libcrypto = images.elf({needed = {"libc.so.6"}})
  expect.equal(lines_of(elf_rig, {
    {"main", source}, {"wrapnik:c", ""},
    {"lxp", lxp}, {"wrapnik:needs", ""}, {"libexpat.so.1", ""},
    {"ssl", ssl}, {"ssl.core", ""}, {"wrapnik:needs", ""},
    {"libcrypto.so.3", ""}, {"libssl.so.3", ""},
    {"wrapnik:libraries", ""}, {"libexpat.so.1", expat},
    {"libcrypto.so.3", libcrypto}, {"libssl.so.3", libssl},
  }), {
    "main\tLua source\tat start\t" .. #source,
    "wrapnik:c\tdirective\t-\t0",
    "lxp\tC library (lxp)\twhen required\t" .. #lxp,
    "wrapnik:needs\tdirective\t-\t0",
    "libexpat.so.1\tlibrary that lxp loads first\twhen required\t0",
    "ssl\tC library (ssl, ssl.core)\twhen required\t" .. #ssl,
    "ssl.core\tC module (in ssl)\twhen required\t0",
    "wrapnik:needs\tdirective\t-\t0",
    "libcrypto.so.3\tlibrary that ssl loads first\twhen required\t0",
    "libssl.so.3\tlibrary that ssl loads first\twhen required\t0",
    "wrapnik:libraries\tdirective\t-\t0",
    "libexpat.so.1\tlibrary carried for (lxp)\twhen required\t" .. #expat,
    "libcrypto.so.3\tlibrary carried for (ssl)\twhen required\t" ..
    #libcrypto,
    "libssl.so.3\tlibrary carried for (ssl)\twhen required\t" .. #libssl,
    "",
    "rig: Linux x86-64, default rig, " .. #elf_rig .. " bytes",
    "the program needs glibc 2.36 or newer (libexpat.so.1, carried for " ..
    "lxp) and takes from the system: libc.so.6, libm.so.6.",
  })
  -- Outside the C modules, those names are modules.
  expect.equal(lines_of(elf_rig, {{"main", source}, {"wrapnik:needs", ""},
                                  {"wrapnik:libraries", ""}})[2],
               "wrapnik:needs\tLua source\tat start\t0")
end)

case("the static rig: its image exports the interpreter", function()
  expect.equal(lines_of(static_rig, {{"main", source}}), {
    "main\tLua source\tat start\t" .. #source, "",
    "rig: Linux x86-64, static rig, " .. #static_rig .. " bytes"})
  local rig = listing.rig(executable.bytes(static_rig))
  expect.equal({rig.platform, rig.static, rig.target.name},
               {"Linux x86-64", true, "linux-x86_64"})
end)

case("a Windows program with a C module", function()
  local rig = images.pe()
  local dll = images.pe({dll = true, imports = {"Lua53.dll", "KERNEL32.dll"}})
  expect.equal(lines_of(rig, {{"main", source}, {"wrapnik:c", ""},
                              {"lfs", dll}}), {
    "main\tLua source\tat start\t" .. #source,
    "wrapnik:c\tdirective\t-\t0",
    "lfs\tC library (lfs)\twhen required\t" .. #dll,
    "",
    "rig: Windows i386, default rig, " .. #rig .. " bytes",
    "the program takes from the system: KERNEL32.dll."})
end)

case("the traceback directive, with its body, right behind the main module",
     function()
  local names = "-- main @main.lua\n"
  expect.equal(lines_of(elf_rig, {{"main", source},
                                  {"wrapnik:traceback", names},
                                  {"wrapnik:lazy", ""}, {"m", source}}), {
    "main\tLua source\tat start\t" .. #source,
    "wrapnik:traceback\tdirective\t-\t" .. #names,
    "wrapnik:lazy\tdirective\t-\t0",
    "m\tLua source\twhen required\t" .. #source,
    "", "rig: Linux x86-64, default rig, " .. #elf_rig .. " bytes"})
  -- Anywhere else it is a module of that name.
  expect.equal(lines_of(elf_rig, {{"main", source}, {"x", source},
                                  {"wrapnik:traceback", names}})[3],
               "wrapnik:traceback\tLua source\tat start\t" .. #names)
end)

case("the first record is the main module, whatever its name", function()
  expect.equal(lines_of(elf_rig, {{"wrapnik:lazy", source},
                                  {"wrapnik:c", source}})[2],
               "wrapnik:c\tLua source\tat start\t" .. #source)
end)

case("a rig for no target: its platform, no statement of needs", function()
  local rig = images.elf({machine = 8, interpreter = true})
  expect.equal(lines_of(rig, {{"main", source}, {"wrapnik:c", ""},
                              {"m", lfs}})[5],
               "rig: ELF 64-bit MIPS, default rig, " .. #rig .. " bytes")
  expect.equal(#lines_of(rig, {{"main", source}, {"wrapnik:c", ""},
                               {"m", lfs}}), 5)
end)

return cases
