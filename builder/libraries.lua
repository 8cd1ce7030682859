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
-- the libraries it needs) and versions (of ELF files: each needed symbol
-- version, as {file =, name =}); or nil and what it is instead: CUT_SHORT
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
  return info
end

-- The libraries that every program of a system has, as patterns of their
-- names in lower case: on Linux the C library's own (libc, libm, libdl,
-- libpthread, the loader), on Windows KERNEL32 and the C runtime.
local own_libraries = {
  linux = {"^lib[cm]%.so%.%d+$", "^libdl%.so%.%d+$", "^libpthread%.so%.%d+$",
           "^ld%-linux[%w%-_.]*%.so%.%d+$"},
  windows = {"^kernel32%.dll$", "^msvcrt%.dll$", "^ucrtbase%.dll$",
             "^api%-ms%-win%-crt%-[%w%-]+%.dll$"},
}

-- The libraries that 'info' (from describe) needs beside those every
-- program of its target has: its system's own, and the interpreter
-- library of its programs, whose name letter case does not tell on
-- Windows.
local function foreign_needs(info)
  local target = info.target or {}
  local own = own_libraries[target.system] or {}
  local interpreter = target.library and target.library:lower()
  local foreign = {}
  for _, name in ipairs(info.needed) do
    local plain = name:lower()
    local found = plain == interpreter
    for _, pattern in ipairs(own) do
      found = found or plain:find(pattern) ~= nil
    end
    if not found then foreign[#foreign + 1] = name end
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

-- Checks the library 'bytes' of the C module 'name', found at 'path', for
-- a program whose rig's image has the header 'rig' (executable.header;
-- nothing for a rig of no image). Returns the warnings to give (a list), or
-- nothing and why it cannot be carried. The library's C library is checked
-- against the oldest that the target's programs run on (its rig's glibc
-- baseline): a library that needs a newer one does not load on every
-- system where the program runs.
local function check(name, path, bytes, rig)
  local info, reason = describe(bytes)
  local refused = "C module '" .. name .. "' cannot be carried: '" .. path ..
                  "' is "
  if reason == CUT_SHORT then
    return nil, refused .. "cut short: its loadable segments reach past " ..
                "its end."
  end
  if not info then return nil, refused .. "no shared library." end
  local wanted = rig and rig.format and platform(rig)
  if info.platform ~= wanted then
    return nil, refused .. "a library for " .. info.platform .. ", not for " ..
                (wanted or "this program") .. "."
  end
  if not info.library then
    return nil, refused .. "a program, not a library."
  end
  local warnings = {}
  local needs = foreign_needs(info)
  if #needs > 0 then
    local listed = #needs == 1 and needs[1] or
                   table.concat(needs, ", ", 1, #needs - 1) .. " and " ..
                   needs[#needs]
    warnings[#warnings + 1] =
      "C module '" .. name .. "' needs " .. listed .. ": the program needs " ..
      (#needs == 1 and "it" or "them") .. " on the machine where it runs."
  end
  local baseline = info.target and info.target.c_library
  local newer = baseline and newer_c_library(info, baseline)
  if newer then
    warnings[#warnings + 1] =
      "C module '" .. name .. "' needs " .. newer .. ": it does not load " ..
      "on a system whose C library is older."
  end
  return warnings
end

return {
  platform = platform,
  describe = describe,
  foreign_needs = foreign_needs,
  newer_c_library = newer_c_library,
  check = check,
}
