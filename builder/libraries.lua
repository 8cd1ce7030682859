-- libraries: what the builder reads of a C module's library file before it
-- carries it (-C): the platform and machine it is for, whether it is a
-- shared library, the other libraries it needs, and on Linux the newest
-- version of the C library that it needs. The file is read by
-- executable.lua; its platform is told by the table of targets.

local executable = require("executable")
local targets = require("targets")

-- The names of machines, for the platforms of images that are no target.
local machine_names = {
  ELF = {[3] = "x86", [8] = "MIPS", [20] = "PowerPC", [21] = "PowerPC64",
         [40] = "ARM", [62] = "x86-64", [183] = "AArch64", [243] = "RISC-V"},
  PE = {[0x14C] = "i386", [0x8664] = "x86-64", [0xAA64] = "ARM64",
        [0x1C0] = "ARM", [0x1C4] = "ARM"},
}

-- The platform of the image of 'header' (executable.header) as messages
-- name it: the title of its target, else its format, word size and
-- machine ("ELF 64-bit AArch64", "PE32+ x86-64").
local function platform(header)
  local target = targets.of(header)
  if target then return target.title end
  local machine = machine_names[header.format][header.machine] or
                  ("machine " .. header.machine)
  if header.format == "ELF" then
    return "ELF " .. header.word .. "-bit " .. machine
  end
  return (header.word == 64 and "PE32+" or "PE32") .. " " .. machine
end

-- Why a library whose loadable segments (ELF) or sections (PE) reach past
-- the end of its file is refused: mapped, it crashes the program that
-- loads it (SIGBUS), also inside pcall.
local CUT_SHORT = "cut short"

-- Whether each of 'pieces' that the loader maps from a file of 'size'
-- bytes, its 0-based offset and length taken by 'offset' and 'length'
-- (a 64-bit field of 2^63 or more reads as a negative number), lies inside
-- the file.
local function mapped_inside(pieces, size, offset, length)
  for _, piece in ipairs(pieces) do
    local at, count = offset(piece), length(piece)
    if at < 0 or count < 0 or at > size or count > size - at then
      return false
    end
  end
  return true
end

-- What the library file 'bytes' is: a table with platform (as messages
-- name it: platform), target (the row of the table of targets, or
-- nothing), library (whether it is a shared library), needed (the names of
-- the libraries it needs), versions (of ELF files: each needed symbol
-- version, as {file =, name =}) and of ELF files soname, runpath and
-- rpath (executable.dynamic); or nil and what it is instead: CUT_SHORT
-- where its file does not hold all that the loader maps. Only the files of
-- a target are read past their headers.
local function describe(bytes)
  local source = executable.bytes(bytes)
  local header = executable.header(source)
  if not header then return nil, "no shared library" end
  local info = {platform = platform(header),
                target = targets.of(header), needed = {}, versions = {}}
  if header.format == "PE" then
    info.library = header.dll
    if not info.target then return info end
    local sections = executable.sections(source, header)
    if not sections then return nil, "a damaged file" end
    if not mapped_inside(sections, #bytes,
                         function(section) return section.raw_at end,
                         function(section) return section.raw_size end) then
      return nil, CUT_SHORT
    end
    info.needed = executable.imports(source, header, sections)
    return info
  end
  info.library = header.type == 3  -- ET_DYN
  if not info.target then return info end
  local segments = executable.segments(source, header)
  local loads = {}
  for _, segment in ipairs(segments or {}) do
    if segment.type == executable.PT_LOAD then loads[#loads + 1] = segment end
  end
  if not mapped_inside(loads, #bytes,
                       function(segment) return segment.offset end,
                       function(segment) return segment.file_size end) then
    return nil, CUT_SHORT
  end
  local dynamic = segments and executable.dynamic(source, header, segments)
  if not dynamic then return nil, "a damaged file" end
  for _, segment in ipairs(segments) do
    -- A program has an interpreter (PT_INTERP), a library none.
    if segment.type == executable.PT_INTERP then info.library = false end
  end
  info.needed, info.versions = dynamic.needed, dynamic.versions
  info.soname, info.runpath, info.rpath = dynamic.soname, dynamic.runpath,
                                          dynamic.rpath
  return info
end

-- The libraries of the system itself, by the system of a target: every
-- machine of it has them, and a program never carries them. Each group is
-- patterns of the names in lower case, with why.
local system_libraries = {
  linux = {
    {"the C library's own, which must be the one of the loader where the " ..
     "program runs",
     {"^lib[cm]%.so%.%d+$", "^libdl%.so%.%d+$", "^libpthread%.so%.%d+$",
      "^librt%.so%.%d+$", "^libutil%.so%.%d+$", "^libresolv%.so%.%d+$",
      "^ld%-linux[%w%-_.]*%.so%.%d+$"}},
  },
  windows = {
    {"the kernel's interface and its API sets, which the loader maps to " ..
     "its own DLLs",
     {"^kernel32%.dll$", "^kernelbase%.dll$", "^ntdll%.dll$",
      "^api%-ms%-win%-[%w%-_.]+%.dll$", "^ext%-ms%-[%w%-_.]+%.dll$"}},
    {"the C runtime of Windows", {"^msvcrt%.dll$", "^ucrtbase%.dll$"}},
    {"the user interface of Windows",
     {"^user32%.dll$", "^gdi32%.dll$", "^comctl32%.dll$", "^comdlg32%.dll$",
      "^shell32%.dll$", "^imm32%.dll$", "^uxtheme%.dll$", "^dwmapi%.dll$",
      "^msimg32%.dll$", "^usp10%.dll$", "^gdiplus%.dll$",
      "^winspool%.drv$", "^opengl32%.dll$", "^glu32%.dll$"}},
    {"security, accounts and cryptography of Windows",
     {"^advapi32%.dll$", "^secur32%.dll$", "^crypt32%.dll$", "^bcrypt%.dll$",
      "^ncrypt%.dll$", "^userenv%.dll$", "^netapi32%.dll$",
      "^wtsapi32%.dll$", "^wldap32%.dll$"}},
    {"networking of Windows",
     {"^ws2_32%.dll$", "^wsock32%.dll$", "^mswsock%.dll$", "^iphlpapi%.dll$",
      "^dnsapi%.dll$", "^winhttp%.dll$", "^wininet%.dll$", "^urlmon%.dll$",
      "^mpr%.dll$"}},
    {"COM and RPC of Windows",
     {"^ole32%.dll$", "^oleaut32%.dll$", "^rpcrt4%.dll$", "^combase%.dll$"}},
    {"the services of Windows",
     {"^version%.dll$", "^shlwapi%.dll$", "^psapi%.dll$", "^dbghelp%.dll$",
      "^setupapi%.dll$", "^cfgmgr32%.dll$", "^powrprof%.dll$",
      "^winmm%.dll$", "^normaliz%.dll$", "^hid%.dll$"}},
  },
}

-- Why the library 'name' is the system's own on the system of 'target' (a
-- row of the table of targets), or nothing where it is not.
local function system_library(target, name)
  local plain = name:lower()
  for _, group in ipairs(system_libraries[target.system] or {}) do
    for _, pattern in ipairs(group[2]) do
      if plain:find(pattern) then return group[1] end
    end
  end
end

-- Whether the library 'name' is an interpreter of Lua 5.3: the target's
-- interpreter library, whose name letter case does not tell on Windows,
-- or Debian's liblua5.3.so. A program has its own; it never carries
-- another.
local function is_interpreter(target, name)
  local plain = name:lower()
  return target.library and plain == target.library:lower() or
         plain:find("^liblua5%.3%.so") ~= nil
end

-- The libraries that 'info' (from describe) needs beside those every
-- program of its target has: its system's own, and the interpreter
-- library of its programs.
local function foreign_needs(info)
  local target = info.target or {}
  local interpreter = target.library and target.library:lower()
  local foreign = {}
  for _, name in ipairs(info.needed) do
    if name:lower() ~= interpreter and not system_library(target, name) then
      foreign[#foreign + 1] = name
    end
  end
  return foreign
end

-- The newest GLIBC_ version that 'info' needs, as "GLIBC_2.33", when it is
-- newer than 'baseline' ("2.17"); nothing otherwise.
local function newer_c_library(info, baseline)
  local function numbers(text)
    local list = {}
    for n in text:gmatch("%d+") do list[#list + 1] = tonumber(n) end
    return list
  end
  local function newer(a, b)
    for i = 1, math.max(#a, #b) do
      local x, y = a[i] or 0, b[i] or 0
      if x ~= y then return x > y end
    end
    return false
  end
  local newest, newest_numbers = nil, numbers(baseline)
  for _, version in ipairs(info.versions) do
    local number = version.name and version.name:match("^GLIBC_([%d.]+)$")
    if number and newer(numbers(number), newest_numbers) then
      newest, newest_numbers = version.name, numbers(number)
    end
  end
  return newest
end

-- The names of 'names' as a message lists them: "a", "a and b", "a, b
-- and c".
local function listed(names)
  if #names == 1 then return names[1] end
  return table.concat(names, ", ", 1, #names - 1) .. " and " .. names[#names]
end

-- Checks the library 'bytes' of the C module 'name', found at 'path', for
-- a program whose rig's image has the header 'rig' (executable.header;
-- nothing for a rig of no image). Returns what it is (describe); or
-- nothing, why it cannot be carried, and where that is because it is a
-- library for another platform, that alone ("'P' is a library for ...").
local function checked(name, path, bytes, rig)
  local info, reason = describe(bytes)
  local refused = "C module '" .. name .. "' cannot be carried: "
  local is = "'" .. path .. "' is "
  if reason == CUT_SHORT then
    return nil, refused .. is .. "cut short: its loadable segments reach " ..
                "past its end."
  end
  if not info then return nil, refused .. is .. "no shared library." end
  local wanted = rig and rig.format and platform(rig)
  if info.platform ~= wanted then
    local other = is .. "a library for " .. info.platform .. ", not for " ..
                  (wanted or "this program") .. "."
    return nil, refused .. other, other
  end
  if not info.library then
    return nil, refused .. is .. "a program, not a library."
  end
  return info
end

-- The warning that the C module 'name', whose library is 'info' (from
-- checked), needs libraries beyond those every system has, or nothing.
local function needs_warning(name, info)
  local needs = foreign_needs(info)
  if #needs == 0 then return nil end
  return "C module '" .. name .. "' needs " .. listed(needs) ..
         ": the program needs " .. (#needs == 1 and "it" or "them") ..
         " on the machine where it runs."
end

-- The warning that the C module 'name', whose library is 'info', needs a C
-- library newer than the oldest that the target's programs run on (its
-- rig's glibc baseline): it does not load on every system where the
-- program runs. Nothing otherwise.
local function c_library_warning(name, info)
  local baseline = info.target and info.target.c_library
  local newer = baseline and newer_c_library(info, baseline)
  if newer then
    return "C module '" .. name .. "' needs " .. newer .. ": it does not " ..
           "load on a system whose C library is older."
  end
end

-- Checks the library of the C module 'name' as checked does. Returns the
-- warnings to give (a list: needs_warning, c_library_warning), or nothing
-- and why it cannot be carried.
local function check(name, path, bytes, rig)
  local info, refusal = checked(name, path, bytes, rig)
  if not info then return nil, refusal end
  local warnings = {}
  warnings[#warnings + 1] = needs_warning(name, info)
  warnings[#warnings + 1] = c_library_warning(name, info)
  return warnings
end

return {
  platform = platform,
  describe = describe,
  system_library = system_library,
  is_interpreter = is_interpreter,
  foreign_needs = foreign_needs,
  newer_c_library = newer_c_library,
  listed = listed,
  checked = checked,
  needs_warning = needs_warning,
  c_library_warning = c_library_warning,
  check = check,
}
