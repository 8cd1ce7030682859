-- Cases of libraries.describe, foreign_needs and newer_c_library on small
-- hand-made ELF and PE files.

local libraries = require("libraries")
local expect = require("expect")

local pack = string.pack

-- An ELF64 little-endian file of type 'kind' (3 a shared library) for
-- 'machine' (62 x86-64), whose one PT_LOAD maps the whole file at address
-- 0x1000, with a dynamic section that names 'needed' and the version needs
-- 'versions' ({file, name} pairs); 'interpreter' adds a PT_INTERP.
local function elf(kind, machine, needed, versions, interpreter)
  local strings = "\0"
  local function string_at(text)
    local at = #strings
    strings = strings .. text .. "\0"
    return at
  end
  local base = 0x1000
  local phnum = interpreter and 3 or 2
  local strtab_at = 64 + 56 * phnum
  local dynamic_entries = {}
  for _, name in ipairs(needed) do
    dynamic_entries[#dynamic_entries + 1] = {1, string_at(name)}
  end
  -- Version needs: one Verneed per file, its Vernaux entries behind it.
  local by_file, files = {}, {}
  for _, version in ipairs(versions) do
    if not by_file[version[1]] then
      by_file[version[1]] = {}
      files[#files + 1] = version[1]
    end
    table.insert(by_file[version[1]], version[2])
  end
  local need_names = {}
  for _, file in ipairs(files) do
    need_names[file] = {string_at(file)}
    for _, name in ipairs(by_file[file]) do
      table.insert(need_names[file], string_at(name))
    end
  end
  local verneed_at = strtab_at + #strings
  local verneed = ""
  for i, file in ipairs(files) do
    local names = need_names[file]
    local count = #names - 1
    local size = 16 + 16 * count
    verneed = verneed .. pack("<I2I2I4I4I4", 1, count, names[1], 16,
                              i < #files and size or 0)
    for k = 2, #names do
      verneed = verneed .. pack("<I4I2I2I4I4", 0, 0, 0, names[k],
                                k < #names and 16 or 0)
    end
  end
  local dynamic_at = verneed_at + #verneed
  dynamic_entries[#dynamic_entries + 1] = {5, base + strtab_at}
  if #files > 0 then
    dynamic_entries[#dynamic_entries + 1] = {0x6FFFFFFE, base + verneed_at}
    dynamic_entries[#dynamic_entries + 1] = {0x6FFFFFFF, #files}
  end
  dynamic_entries[#dynamic_entries + 1] = {0, 0}
  local dynamic = ""
  for _, entry in ipairs(dynamic_entries) do
    dynamic = dynamic .. pack("<i8I8", entry[1], entry[2])
  end
  local size = dynamic_at + #dynamic
  local header = "\127ELF\2\1\1" .. ("\0"):rep(9) ..
                 pack("<I2I2I4I8I8I8I4I2I2I2I2I2I2", kind, machine, 1, 0, 64,
                      0, 0, 64, 56, phnum, 64, 0, 0)
  local phdrs = pack("<I4I4I8I8I8I8I8I8", 1, 5, 0, base, base, size, size,
                     0x1000) ..
                pack("<I4I4I8I8I8I8I8I8", 2, 6, dynamic_at, base + dynamic_at,
                     base + dynamic_at, #dynamic, #dynamic, 8)
  if interpreter then
    phdrs = phdrs .. pack("<I4I4I8I8I8I8I8I8", 3, 4, 0, 0, 0, 0, 0, 1)
  end
  return header .. phdrs .. strings .. verneed .. dynamic
end

-- A PE image: 'magic' (0x10B PE32), 'machine' (0x14C i386), a DLL when
-- 'dll', one section at RVA 0x1000 holding the import descriptors of
-- 'imports' and their names.
local function pe(magic, machine, dll, imports)
  local optional_size = magic == 0x10B and 224 or 240
  local section_at = 64 + 24 + optional_size
  local raw_at = 0x200
  local names, descriptors = "", ""
  local names_rva = 0x1000 + 20 * (#imports + 1)
  for _, name in ipairs(imports) do
    descriptors = descriptors .. pack("<I4I4I4I4I4", 1, 0, 0,
                                      names_rva + #names, 1)
    names = names .. name .. "\0"
  end
  descriptors = descriptors .. ("\0"):rep(20)
  local data = descriptors .. names
  local directory = magic == 0x10B and 96 or 112
  local optional = pack("<I2", magic) .. ("\0"):rep(directory - 6) ..
                   pack("<I4", 16) .. ("\0"):rep(8) ..
                   pack("<I4I4", 0x1000, #descriptors) ..
                   ("\0"):rep(8 * 14)
  optional = optional .. ("\0"):rep(optional_size - #optional)
  local file_header = pack("<I2I2I4I4I4I2I2", machine, 1, 0, 0, 0,
                           optional_size, dll and 0x2102 or 0x0102)
  local section = ".idata\0\0" .. pack("<I4I4I4I4I4I4I2I2I4", #data, 0x1000,
                                       #data, raw_at, 0, 0, 0, 0, 0)
  local head = "MZ" .. ("\0"):rep(58) .. pack("<I4", 64) .. "PE\0\0" ..
               file_header .. optional .. section
  return head .. ("\0"):rep(raw_at - #head) .. data
end

local LINUX, WINDOWS = libraries.LINUX, libraries.WINDOWS

local described = {
  {"a Linux library", elf(3, 62, {"libc.so.6", "libssl.so.3"},
                          {{"libc.so.6", "GLIBC_2.2.5"},
                           {"libc.so.6", "GLIBC_2.33"},
                           {"libm.so.6", "GLIBC_2.29"}}),
   {platform = LINUX, library = true, needed = {"libc.so.6", "libssl.so.3"},
    versions = {{file = "libc.so.6", name = "GLIBC_2.2.5"},
                {file = "libc.so.6", name = "GLIBC_2.33"},
                {file = "libm.so.6", name = "GLIBC_2.29"}}}},
  {"a Linux library of no needs", elf(3, 62, {}, {}),
   {platform = LINUX, library = true, needed = {}, versions = {}}},
  {"a Linux program", elf(3, 62, {"libc.so.6"}, {}, true),
   {platform = LINUX, library = false, needed = {"libc.so.6"},
    versions = {}}},
  {"a Linux object of type EXEC", elf(2, 62, {}, {}),
   {platform = LINUX, library = false, needed = {}, versions = {}}},
  {"an AArch64 library", elf(3, 183, {"libc.so.6"}, {}),
   {platform = "ELF 64-bit AArch64", library = true, needed = {},
    versions = {}}},
  {"a 32-bit x86 library", "\127ELF\1\1\1" .. ("\0"):rep(9) ..
                           pack("<I2I2", 3, 3) .. ("\0"):rep(40),
   {platform = "ELF 32-bit x86", library = true, needed = {}, versions = {}}},
  {"a Windows DLL", pe(0x10B, 0x14C, true, {"Lua53.dll", "KERNEL32.dll",
                                            "msvcrt.dll", "ws2_32.dll"}),
   {platform = WINDOWS, library = true,
    needed = {"Lua53.dll", "KERNEL32.dll", "msvcrt.dll", "ws2_32.dll"},
    versions = {}}},
  {"a Windows program", pe(0x10B, 0x14C, false, {"KERNEL32.dll"}),
   {platform = WINDOWS, library = false, needed = {"KERNEL32.dll"},
    versions = {}}},
  {"a 64-bit Windows DLL", pe(0x20B, 0x8664, true, {"KERNEL32.dll"}),
   {platform = "PE32+ x86-64", library = true, needed = {}, versions = {}}},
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
    "m", "./m.so", with_mapped_size(linux, #linux + 1), LINUX)
  expect.equal(warnings, nil)
  expect.equal(refusal, "C module 'm' cannot be carried: './m.so' is cut " ..
                        "short: its loadable segments reach past its end.")
  expect.equal(libraries.check("m", "./m.so", linux, LINUX), {})
end}

cases[#cases + 1] = {"platforms of images by their headers", function()
  expect.equal(libraries.platform(elf(3, 62, {}, {})), LINUX)
  expect.equal(libraries.platform(elf(3, 183, {}, {})), "ELF 64-bit AArch64")
  expect.equal(libraries.platform(pe(0x10B, 0x14C, true, {})), WINDOWS)
  expect.equal(libraries.platform(pe(0x20B, 0x8664, false, {})),
               "PE32+ x86-64")
  expect.equal(libraries.platform("#!/bin/sh\n"), nil)
end}

cases[#cases + 1] = {"foreign needs", function()
  local linux = {platform = LINUX, needed = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0",
    "ld-linux-x86-64.so.2", "libssl.so.3", "librt.so.1", "liblua5.3.so.0"}}
  expect.equal(libraries.foreign_needs(linux),
               {"libssl.so.3", "librt.so.1", "liblua5.3.so.0"})
  local windows = {platform = WINDOWS, needed = {
    "Lua53.dll", "KERNEL32.dll", "msvcrt.dll", "UCRTBASE.DLL",
    "api-ms-win-crt-runtime-l1-1-0.dll", "user32.dll", "lua53.DLL",
    "libgcc_s_dw2-1.dll"}}
  expect.equal(libraries.foreign_needs(windows),
               {"user32.dll", "libgcc_s_dw2-1.dll"})
end}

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
  {"a program", elf(3, 62, {}, {}, true), LINUX,
   nil, "C module 'm' cannot be carried: 'P' is a program, not a library."},
}
for _, case in ipairs(checked) do
  cases[#cases + 1] = {"check: " .. case[1], function()
    local warnings, refusal = libraries.check("m", "P", case[2], case[3])
    expect.equal({warnings, refusal}, {case[4], case[5]})
  end}
end

return cases
