-- Cases of libraries.describe, foreign_needs and newer_c_library on small
-- hand-made ELF and PE files.

local libraries = require("libraries")
local executable = require("executable")
local targets = require("targets")
local images = require("images")
local expect = require("expect")

local pack = string.pack

local function elf(kind, machine, needed, versions, interpreter)
  return images.elf({kind = kind, machine = machine, needed = needed,
                     versions = versions, interpreter = interpreter})
end
local function pe(magic, machine, dll, imports)
  return images.pe({magic = magic, machine = machine, dll = dll,
                    imports = imports})
end

local LINUX = targets.named("linux-x86_64")
local WINDOWS = targets.named("windows-i386")
local WINDOWS64 = targets.named("windows-x86_64")
local AARCH64 = targets.named("linux-aarch64")

-- The header of the rig of a program of 'target', for check.
local function rig_of(target)
  local image = target == LINUX and elf(3, 62, {}, {}) or
                target == AARCH64 and elf(3, 183, {}, {}) or
                target == WINDOWS64 and pe(0x20B, 0x8664, false, {}) or
                pe(0x10B, 0x14C, false, {})
  return executable.header(executable.bytes(image))
end

local described = {
  {"a Linux library", elf(3, 62, {"libc.so.6", "libssl.so.3"},
                          {{"libc.so.6", "GLIBC_2.2.5"},
                           {"libc.so.6", "GLIBC_2.33"},
                           {"libm.so.6", "GLIBC_2.29"}}),
   {platform = "Linux x86-64", target = LINUX, library = true,
    needed = {"libc.so.6", "libssl.so.3"},
    versions = {{file = "libc.so.6", name = "GLIBC_2.2.5"},
                {file = "libc.so.6", name = "GLIBC_2.33"},
                {file = "libm.so.6", name = "GLIBC_2.29"}}}},
  {"a Linux library of no needs", elf(3, 62, {}, {}),
   {platform = "Linux x86-64", target = LINUX, library = true, needed = {},
    versions = {}}},
  {"a Linux program", elf(3, 62, {"libc.so.6"}, {}, true),
   {platform = "Linux x86-64", target = LINUX, library = false,
    needed = {"libc.so.6"},
    versions = {}}},
  {"a Linux object of type EXEC", elf(2, 62, {}, {}),
   {platform = "Linux x86-64", target = LINUX, library = false, needed = {},
    versions = {}}},
  {"an AArch64 library", elf(3, 183, {"libc.so.6", "libz.so.1"},
                             {{"libc.so.6", "GLIBC_2.17"}}),
   {platform = "Linux AArch64", target = AARCH64, library = true,
    needed = {"libc.so.6", "libz.so.1"},
    versions = {{file = "libc.so.6", name = "GLIBC_2.17"}}}},
  {"a RISC-V library", elf(3, 243, {"libc.so.6"}, {}),
   {platform = "ELF 64-bit RISC-V", library = true, needed = {},
    versions = {}}},
  {"a 32-bit x86 library", "\127ELF\1\1\1" .. ("\0"):rep(9) ..
                           pack("<I2I2", 3, 3) .. ("\0"):rep(40),
   {platform = "ELF 32-bit x86", library = true, needed = {}, versions = {}}},
  {"a Windows DLL", pe(0x10B, 0x14C, true, {"Lua53.dll", "KERNEL32.dll",
                                            "msvcrt.dll", "ws2_32.dll"}),
   {platform = "Windows i386", target = WINDOWS, library = true,
    needed = {"Lua53.dll", "KERNEL32.dll", "msvcrt.dll", "ws2_32.dll"},
    versions = {}}},
  {"a Windows program", pe(0x10B, 0x14C, false, {"KERNEL32.dll"}),
   {platform = "Windows i386", target = WINDOWS, library = false,
    needed = {"KERNEL32.dll"},
    versions = {}}},
  {"a 64-bit Windows DLL", pe(0x20B, 0x8664, true, {"lua53.dll",
                                                    "KERNEL32.dll",
                                                    "zlib1.dll"}),
   {platform = "Windows x86-64", target = WINDOWS64, library = true,
    needed = {"lua53.dll", "KERNEL32.dll", "zlib1.dll"}, versions = {}}},
  {"an ARM64 Windows DLL", pe(0x20B, 0xAA64, true, {"KERNEL32.dll"}),
   {platform = "PE32+ ARM64", library = true, needed = {}, versions = {}}},
}

-- 'image' with the file size of its first ELF program header or of its
-- first PE section set to 'size'.
local function with_mapped_size(image, size)
  local at
  if image:sub(1, 4) == "\127ELF" then
    at = 64 + 32 + 1  -- p_filesz
  else
    local pe_at = string.unpack("<I4", image, 61) + 1
    local optional_size = string.unpack("<I2", image, pe_at + 20)
    at = pe_at + 24 + optional_size + 16 + 1  -- SizeOfRawData
  end
  local width = image:sub(1, 4) == "\127ELF" and 8 or 4
  return image:sub(1, at - 1) .. pack(width == 8 and "<I8" or "<I4", size) ..
         image:sub(at + width)
end

local cases = {}

-- How messages name the platforms of images.
local platforms = {
  {"Linux x86-64", "ELF", 64, 62, "<", "Linux x86-64"},
  {"Windows i386", "PE", 32, 0x14C, "<", "Windows i386"},
  {"Linux AArch64", "ELF", 64, 183, "<", "Linux AArch64"},
  {"big-endian AArch64", "ELF", 64, 183, ">", "ELF 64-bit AArch64"},
  {"32-bit x86", "ELF", 32, 3, "<", "ELF 32-bit x86"},
  {"big-endian x86-64", "ELF", 64, 62, ">", "ELF 64-bit x86-64"},
  {"an unnamed machine", "ELF", 64, 4711, "<", "ELF 64-bit machine 4711"},
  {"Windows x86-64", "PE", 64, 0x8664, "<", "Windows x86-64"},
  {"PE32+ ARM64", "PE", 64, 0xAA64, "<", "PE32+ ARM64"},
  {"PE32 ARM", "PE", 32, 0x1C4, "<", "PE32 ARM"},
}
for _, c in ipairs(platforms) do
  cases[#cases + 1] = {"platform of " .. c[1], function()
    expect.equal(libraries.platform({format = c[2], word = c[3],
                                     machine = c[4], order = c[5]}), c[6])
  end}
end
for _, case in ipairs(described) do
  cases[#cases + 1] = {"describes " .. case[1], function()
    expect.equal(libraries.describe(case[2]), case[3])
  end}
end

local refused = {
  {"text", "return 1\n", "no shared library"},
  {"empty", "", "no shared library"},
  {"ELF cut short", elf(3, 62, {"libc.so.6"}, {}):sub(1, 100)},
  {"ELF of a bad class", "\127ELF\3\1" .. ("\0"):rep(80)},
  {"MZ without PE", "MZ" .. ("\0"):rep(100), "no shared library"},
  {"PE cut short", pe(0x10B, 0x14C, true, {"KERNEL32.dll"}):sub(1, 300)},
}
do
  local linux = elf(3, 62, {"libc.so.6"}, {})
  local windows = pe(0x10B, 0x14C, true, {"KERNEL32.dll"})
  for _, case in ipairs({
    {"an ELF segment that reaches one byte past the end", linux, #linux + 1},
    {"an ELF segment of the largest size", linux, math.maxinteger},
    {"an ELF segment of a size past 2^63", linux, -16},
    {"a PE section that reaches one byte past the end", windows,
     #windows - 0x200 + 1},
  }) do
    refused[#refused + 1] = {case[1], with_mapped_size(case[2], case[3]),
                             "cut short"}
  end
  refused[#refused + 1] = {"a PE section cut short", windows:sub(1, -2),
                           "cut short"}
end
for _, case in ipairs(refused) do
  cases[#cases + 1] = {"refuses " .. case[1], function()
    local info, reason = libraries.describe(case[2])
    expect.equal(info, nil)
    expect.equal(type(reason), "string")
    if case[3] then expect.equal(reason, case[3]) end
  end}
end

cases[#cases + 1] = {"a library cut short cannot be carried", function()
  local linux = elf(3, 62, {"libc.so.6"}, {})
  local warnings, refusal = libraries.check(
    "m", "./m.so", with_mapped_size(linux, #linux + 1), rig_of(LINUX))
  expect.equal(warnings, nil)
  expect.equal(refusal, "C module 'm' cannot be carried: './m.so' is cut " ..
                        "short: its loadable segments reach past its end.")
  expect.equal(libraries.check("m", "./m.so", linux, rig_of(LINUX)), {})
end}

cases[#cases + 1] = {"foreign needs", function()
  local linux = {target = LINUX, needed = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0",
    "ld-linux-x86-64.so.2", "libssl.so.3", "librt.so.1", "liblua5.3.so.0"}}
  expect.equal(libraries.foreign_needs(linux),
               {"libssl.so.3", "liblua5.3.so.0"})
  local windows = {target = WINDOWS, needed = {
    "Lua53.dll", "KERNEL32.dll", "msvcrt.dll", "UCRTBASE.DLL",
    "api-ms-win-crt-runtime-l1-1-0.dll", "user32.dll", "lua53.DLL",
    "libgcc_s_dw2-1.dll", "WS2_32.dll"}}
  expect.equal(libraries.foreign_needs(windows), {"libgcc_s_dw2-1.dll"})
end}

-- Which libraries are the system's own, and which an interpreter of Lua.
for _, c in ipairs({
  {LINUX, "libc.so.6", true}, {LINUX, "libm.so.6", true},
  {LINUX, "libresolv.so.2", true}, {LINUX, "libutil.so.1", true},
  {LINUX, "ld-linux-x86-64.so.2", true}, {LINUX, "ld-linux-aarch64.so.1", true},
  {LINUX, "libcrypt.so.1", false}, {LINUX, "libcap.so.2", false},
  {LINUX, "libc.so", false}, {LINUX, "KERNEL32.dll", false},
  {WINDOWS, "KERNEL32.DLL", true}, {WINDOWS, "api-ms-win-core-file-l1-1-0.dll",
   true}, {WINDOWS, "winspool.drv", true}, {WINDOWS, "ws2_32.dll", true},
  {WINDOWS, "libexpat-1.dll", false}, {WINDOWS, "zlib1.dll", false},
  {WINDOWS, "libc.so.6", false},
}) do
  cases[#cases + 1] = {"system library: " .. c[2] .. " of " .. c[1].name,
                       function()
    expect.equal(libraries.system_library(c[1], c[2]) ~= nil, c[3])
  end}
end
for _, c in ipairs({
  {LINUX, "Lua53.dll", true}, {LINUX, "liblua5.3.so.0", true},
  {LINUX, "liblua5.3.so", true}, {LINUX, "liblua5.3-socket.so.2", false},
  {LINUX, "liblua5.4.so.0", false}, {WINDOWS, "LUA53.DLL", true},
  {WINDOWS, "lua53.dll", true}, {WINDOWS, "lua54.dll", false},
}) do
  cases[#cases + 1] = {"interpreter: " .. c[2] .. " of " .. c[1].name,
                       function()
    expect.equal(libraries.is_interpreter(c[1], c[2]), c[3])
  end}
end

cases[#cases + 1] = {"newest C library needed", function()
  local function needs(...)
    local versions = {}
    for _, name in ipairs({...}) do
      versions[#versions + 1] = {file = "libc.so.6", name = name}
    end
    return libraries.newer_c_library({versions = versions}, "2.17")
  end
  expect.equal(needs("GLIBC_2.2.5", "GLIBC_2.14"), nil)
  expect.equal(needs("GLIBC_2.17"), nil)
  expect.equal(needs("GLIBC_2.2.5", "GLIBC_2.33", "GLIBC_2.18"), "GLIBC_2.33")
  expect.equal(needs("GLIBC_2.34", "GLIBC_2.4"), "GLIBC_2.34")
  expect.equal(needs("GLIBC_PRIVATE", "GCC_3.0"), nil)
end}

-- What check says of a C module's library for a program of a platform.
local checked = {
  {"a library of no needs", elf(3, 62, {"libc.so.6"},
                                {{"libc.so.6", "GLIBC_2.14"}}), LINUX, {}},
  {"one foreign need and a new C library",
   elf(3, 62, {"libc.so.6", "libz.so.1"}, {{"libc.so.6", "GLIBC_2.33"}}),
   LINUX,
   {"C module 'm' needs libz.so.1: the program needs it on the machine " ..
    "where it runs.",
    "C module 'm' needs GLIBC_2.33: it does not load on a system whose C " ..
    "library is older."}},
  {"three foreign needs", pe(0x10B, 0x14C, true, {"Lua53.dll", "a.dll",
                                                  "b.dll", "c.dll"}), WINDOWS,
   {"C module 'm' needs a.dll, b.dll and c.dll: the program needs them on " ..
    "the machine where it runs."}},
  {"no library", "text", LINUX,
   nil, "C module 'm' cannot be carried: 'P' is no shared library."},
  {"another platform", pe(0x10B, 0x14C, true, {}), LINUX,
   nil, "C module 'm' cannot be carried: 'P' is a library for Windows " ..
        "i386, not for Linux x86-64."},
  {"a 64-bit module that needs a DLL of its own",
   pe(0x20B, 0x8664, true, {"lua53.dll", "KERNEL32.dll", "zlib1.dll"}),
   WINDOWS64,
   {"C module 'm' needs zlib1.dll: the program needs it on the machine " ..
    "where it runs."}},
  {"a 32-bit module for a 64-bit program", pe(0x10B, 0x14C, true, {}),
   WINDOWS64,
   nil, "C module 'm' cannot be carried: 'P' is a library for Windows " ..
        "i386, not for Windows x86-64."},
  {"a 64-bit module for a 32-bit program", pe(0x20B, 0x8664, true, {}),
   WINDOWS,
   nil, "C module 'm' cannot be carried: 'P' is a library for Windows " ..
        "x86-64, not for Windows i386."},
  {"an AArch64 module of a new C library that needs a library",
   elf(3, 183, {"libc.so.6", "ld-linux-aarch64.so.1", "libz.so.1"},
       {{"libc.so.6", "GLIBC_2.34"}}),
   AARCH64,
   {"C module 'm' needs libz.so.1: the program needs it on the machine " ..
    "where it runs.",
    "C module 'm' needs GLIBC_2.34: it does not load on a system whose C " ..
    "library is older."}},
  {"an x86-64 module for an AArch64 program", elf(3, 62, {}, {}), AARCH64,
   nil, "C module 'm' cannot be carried: 'P' is a library for Linux " ..
        "x86-64, not for Linux AArch64."},
  {"an AArch64 module for an x86-64 program", elf(3, 183, {}, {}), LINUX,
   nil, "C module 'm' cannot be carried: 'P' is a library for Linux " ..
        "AArch64, not for Linux x86-64."},
  {"a program", elf(3, 62, {}, {}, true), LINUX,
   nil, "C module 'm' cannot be carried: 'P' is a program, not a library."},
}
for _, case in ipairs(checked) do
  cases[#cases + 1] = {"check: " .. case[1], function()
    local warnings, refusal = libraries.check("m", "P", case[2],
                                              rig_of(case[3]))
    expect.equal({warnings, refusal}, {case[4], case[5]})
  end}
end

return cases
