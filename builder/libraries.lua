-- libraries: what the builder reads of a C module's library file before it
-- carries it (-C): the platform and machine it is for, whether it is a
-- shared library, the other libraries it needs, and on Linux the newest
-- version of the C library that it needs.
--
-- ELF: the file header, the program headers (PT_LOAD to find file offsets
-- of addresses and to see that the file holds them whole, PT_DYNAMIC), the
-- dynamic section's DT_NEEDED, DT_STRTAB and DT_VERNEED entries, and the
-- version needs they lead to. PE: the file and optional headers, the
-- section table (to find file offsets of relative addresses and to see
-- that the file holds the sections whole) and the import directory's DLL
-- names.

local unpack = string.unpack

-- The platforms of the rigs, as messages name them.
local LINUX = "Linux x86-64"
local WINDOWS = "Windows i386"

local elf_machines = {
  [3] = "x86", [8] = "MIPS", [20] = "PowerPC", [21] = "PowerPC64",
  [40] = "ARM", [62] = "x86-64", [183] = "AArch64", [243] = "RISC-V",
}
local pe_machines = {
  [0x14C] = "i386", [0x8664] = "x86-64", [0xAA64] = "ARM64",
  [0x1C0] = "ARM", [0x1C4] = "ARM",
}

-- The NUL-terminated string at 'at' in 'bytes', or nothing.
local function c_string(bytes, at)
  if not at or at < 1 or at > #bytes then return nil end
  return bytes:match("^([^%z]*)%z", at)
end

-- Why a library whose loadable segments (ELF) or sections (PE) reach past
-- the end of its file is refused: mapped, it crashes the program that
-- loads it (SIGBUS), also inside pcall.
local CUT_SHORT = "cut short"

-- Whether each piece of the image that the loader maps from the file,
-- {offset =, length =} (the offset from 0; a 64-bit field of 2^63 or more
-- reads as a negative number), lies inside its 'size' bytes.
local function mapped_inside(pieces, size)
  for _, piece in ipairs(pieces) do
    if piece.offset < 0 or piece.length < 0 or piece.offset > size or
       piece.length > size - piece.offset then
      return false
    end
  end
  return true
end

-- The file position (1-based) of the address 'address' in an image whose
-- pieces 'ranges' map addresses to the file, each {address =, size =,
-- offset =}; nothing when no piece holds it.
local function file_position(ranges, address)
  for _, range in ipairs(ranges) do
    if address >= range.address and address < range.address + range.size then
      return address - range.address + range.offset + 1
    end
  end
end

-- ELF, little-endian 64-bit, the only class whose dynamic section is read;
-- others are described by their class and machine only.
local function read_elf(bytes)
  local class, data = bytes:byte(5), bytes:byte(6)
  if (class ~= 1 and class ~= 2) or (data ~= 1 and data ~= 2) or
     #bytes < (class == 2 and 64 or 52) then
    return nil, "a damaged ELF file"
  end
  local order = data == 1 and "<" or ">"
  local kind, machine = unpack(order .. "I2I2", bytes, 17)
  local name = elf_machines[machine] or ("machine " .. machine)
  local info = {
    platform = class == 2 and data == 1 and machine == 62 and LINUX or
               "ELF " .. (class == 2 and "64" or "32") .. "-bit " .. name,
    library = kind == 3,  -- ET_DYN
    needed = {},
    versions = {},
  }
  if info.platform ~= LINUX then return info end
  local phoff = unpack("<I8", bytes, 33)
  local phentsize, phnum = unpack("<I2I2", bytes, 55)
  local loads, dynamic, interpreter = {}, nil, false
  for i = 0, phnum - 1 do
    local at = phoff + i * phentsize + 1
    if at + 56 - 1 > #bytes then return nil, "a damaged ELF file" end
    local p_type, _, p_offset, p_vaddr, _, p_filesz =
      unpack("<I4I4I8I8I8I8", bytes, at)
    if p_type == 1 then
      loads[#loads + 1] = {address = p_vaddr, offset = p_offset,
                           size = p_filesz, length = p_filesz}
    elseif p_type == 2 then
      dynamic = {offset = p_offset, size = p_filesz}
    elseif p_type == 3 then  -- PT_INTERP: a program, not a library
      interpreter = true
    end
  end
  info.library = info.library and not interpreter
  if not mapped_inside(loads, #bytes) then return nil, CUT_SHORT end
  if not dynamic then return info end
  local function position(address) return file_position(loads, address) end
  local needed, strtab, verneed, verneednum = {}, nil, nil, 0
  for at = dynamic.offset + 1, dynamic.offset + dynamic.size - 16, 16 do
    if at + 15 > #bytes then return nil, "a damaged ELF file" end
    local tag, value = unpack("<i8I8", bytes, at)
    if tag == 0 then break end
    if tag == 1 then needed[#needed + 1] = value
    elseif tag == 5 then strtab = position(value)
    elseif tag == 0x6FFFFFFE then verneed = position(value)
    elseif tag == 0x6FFFFFFF then verneednum = value
    end
  end
  if not strtab then return nil, "a damaged ELF file" end
  for _, offset in ipairs(needed) do
    info.needed[#info.needed + 1] = c_string(bytes, strtab + offset)
  end
  -- Each Elf64_Verneed names a file and the versions of it that are
  -- needed, each in an Elf64_Vernaux.
  local at = verneed
  for _ = 1, verneed and verneednum or 0 do
    if at + 15 > #bytes then return nil, "a damaged ELF file" end
    local _, count, file, aux, next_need = unpack("<I2I2I4I4I4", bytes, at)
    local from = c_string(bytes, strtab + file)
    local aux_at = at + aux
    for _ = 1, count do
      if aux_at + 15 > #bytes then return nil, "a damaged ELF file" end
      local _, _, _, name, next_aux = unpack("<I4I2I2I4I4", bytes, aux_at)
      info.versions[#info.versions + 1] = {file = from,
                                           name = c_string(bytes,
                                                           strtab + name)}
      aux_at = aux_at + next_aux
      if next_aux == 0 then break end
    end
    at = at + next_need
    if next_need == 0 then break end
  end
  return info
end

local function read_pe(bytes)
  if #bytes < 64 then return nil, "a damaged PE file" end
  local pe = unpack("<I4", bytes, 61) + 1
  if bytes:sub(pe, pe + 3) ~= "PE\0\0" or pe + 24 > #bytes then
    return nil, "no shared library"
  end
  local machine, sections = unpack("<I2I2", bytes, pe + 4)
  local optional_size, characteristics = unpack("<I2I2", bytes, pe + 20)
  local optional = pe + 24
  local magic = optional + 1 < #bytes and unpack("<I2", bytes, optional)
  local width = ({[0x10B] = "PE32", [0x20B] = "PE32+"})[magic]
  if not width then return nil, "a damaged PE file" end
  local name = pe_machines[machine] or ("machine " .. machine)
  local info = {
    platform = width == "PE32" and machine == 0x14C and WINDOWS or
               width .. " " .. name,
    library = characteristics & 0x2000 ~= 0,  -- IMAGE_FILE_DLL
    needed = {},
    versions = {},
  }
  if info.platform ~= WINDOWS then return info end
  local table_at = optional + optional_size
  local section = {}
  for i = 0, sections - 1 do
    local at = table_at + 40 * i
    if at + 39 > #bytes then return nil, "a damaged PE file" end
    local virtual_size, address, raw_size, raw_at =
      unpack("<I4I4I4I4", bytes, at + 8)
    section[#section + 1] = {address = address,
                             size = math.max(virtual_size, raw_size),
                             offset = raw_at, length = raw_size}
  end
  if not mapped_inside(section, #bytes) then return nil, CUT_SHORT end
  local function position(rva) return file_position(section, rva) end
  if unpack("<I4", bytes, optional + 92) < 2 then return info end
  local imports = position(unpack("<I4", bytes, optional + 96 + 8))
  -- Import descriptors of 20 bytes, the fourth field the DLL's name; a
  -- descriptor of zeros ends them.
  while imports and imports + 19 <= #bytes do
    local lookup, _, _, name_rva, first = unpack("<I4I4I4I4I4", bytes,
                                                 imports)
    if lookup == 0 and name_rva == 0 and first == 0 then break end
    info.needed[#info.needed + 1] = c_string(bytes, position(name_rva))
    imports = imports + 20
  end
  return info
end

-- The platform of the executable image that 'bytes' begin with (its first
-- 4096 bytes are enough), as describe names it; nothing for another file.
local function platform(bytes)
  if bytes:sub(1, 4) == "\127ELF" and #bytes >= 20 then
    local class, data = bytes:byte(5), bytes:byte(6)
    local order = data == 2 and ">" or "<"
    local machine = unpack(order .. "I2", bytes, 19)
    if class == 2 and data == 1 and machine == 62 then return LINUX end
    return "ELF " .. (class == 2 and "64" or "32") .. "-bit " ..
           (elf_machines[machine] or ("machine " .. machine))
  end
  if bytes:sub(1, 2) ~= "MZ" or #bytes < 64 then return nil end
  local pe = unpack("<I4", bytes, 61) + 1
  if bytes:sub(pe, pe + 3) ~= "PE\0\0" or pe + 25 > #bytes then return nil end
  local machine = unpack("<I2", bytes, pe + 4)
  local width = ({[0x10B] = "PE32", [0x20B] = "PE32+"})[unpack("<I2", bytes,
                                                              pe + 24)]
  if width == "PE32" and machine == 0x14C then return WINDOWS end
  return (width or "PE") .. " " .. (pe_machines[machine] or
                                    ("machine " .. machine))
end

-- What the file 'bytes' is: a table with platform (LINUX, WINDOWS, or a
-- description of another), library (whether it is a shared library),
-- needed (the names of the libraries it needs) and versions (of ELF files
-- for Linux: each needed version, as {file =, name =}); or nil and what it
-- is instead.
local function describe(bytes)
  local ok, info, reason = pcall(function()
    if bytes:sub(1, 4) == "\127ELF" then return read_elf(bytes) end
    if bytes:sub(1, 2) == "MZ" then return read_pe(bytes) end
    return nil, "no shared library"
  end)
  if not ok then return nil, "a damaged file" end
  return info, reason
end

-- The libraries that 'info' needs beside those every program of its
-- platform has: on Linux the C library's own (libc, libm, libdl,
-- libpthread, the loader), on Windows Lua53.dll, KERNEL32 and the C
-- runtime.
local function foreign_needs(info)
  local foreign = {}
  for _, name in ipairs(info.needed) do
    local plain = name:lower()
    local own
    if info.platform == LINUX then
      own = plain:match("^lib[cm]%.so%.%d+$") or
            plain:match("^libdl%.so%.%d+$") or
            plain:match("^libpthread%.so%.%d+$") or
            plain:match("^ld%-linux[%w%-_.]*%.so%.%d+$")
    else
      own = plain == "lua53.dll" or plain == "kernel32.dll" or
            plain == "msvcrt.dll" or plain == "ucrtbase.dll" or
            plain:match("^api%-ms%-win%-crt%-[%w%-]+%.dll$")
    end
    if not own then foreign[#foreign + 1] = name end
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

-- The glibc of the rig's baseline: a library that needs a newer one does
-- not load on every system where the program runs.
local BASELINE = "2.17"

-- Checks the library 'bytes' of the C module 'name', found at 'path', for
-- a program of the platform 'target'. Returns the warnings to give (a
-- list), or nothing and why it cannot be carried.
local function check(name, path, bytes, target)
  local info, reason = describe(bytes)
  local refused = "C module '" .. name .. "' cannot be carried: '" .. path ..
                  "' is "
  if reason == CUT_SHORT then
    return nil, refused .. "cut short: its loadable segments reach past " ..
                "its end."
  end
  if not info then return nil, refused .. "no shared library." end
  if info.platform ~= target then
    return nil, refused .. "a library for " .. info.platform .. ", not for " ..
                (target or "this program") .. "."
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
  local newer = info.platform == LINUX and newer_c_library(info, BASELINE)
  if newer then
    warnings[#warnings + 1] =
      "C module '" .. name .. "' needs " .. newer .. ": it does not load " ..
      "on a system whose C library is older."
  end
  return warnings
end

return {
  LINUX = LINUX,
  WINDOWS = WINDOWS,
  platform = platform,
  describe = describe,
  foreign_needs = foreign_needs,
  newer_c_library = newer_c_library,
  check = check,
}
