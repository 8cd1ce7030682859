-- executable: the one reader of executable files, ELF and PE images: their
-- headers, the tables of sections and of segments, and what an image needs
-- to load: the dynamic section's libraries and symbol versions (ELF), the
-- imported DLLs (PE). The reader only decodes; which platform an image is
-- for is the table of targets' matter (targets.lua).
--
-- A file is read through a source: {size = its size in bytes, read =
-- function(at, count)}, where read gives the 'count' bytes at the 0-based
-- offset 'at' (fewer at the end of the file) or nothing. Offsets in the
-- results are 0-based file offsets too. Each function gives nothing for a
-- file whose structures it cannot read whole.

local executable = {}

-- A source of the string 'bytes'.
function executable.bytes(bytes)
  return {size = #bytes, read = function(at, count)
    if at < 0 or at > #bytes then return nil end
    return bytes:sub(at + 1, at + count)
  end}
end

-- A source of the open file 'file', read from wherever it stands.
function executable.file(file)
  return {size = file:seek("end"), read = function(at, count)
    return file:seek("set", at) and file:read(count)
  end}
end

-- Exactly 'count' bytes at 'at', or nothing.
local function exactly(source, at, count)
  if at < 0 or at + count > source.size then return nil end
  local bytes = source.read(at, count)
  if bytes and #bytes == count then return bytes end
end

-- The NUL-terminated string at 'at', or nothing.
local function string_at(source, at)
  local parts = {}
  while at and at >= 0 and at < source.size do
    local piece = source.read(at, 256)
    if not piece or piece == "" then return nil end
    local zero = piece:find("\0", 1, true)
    if zero then
      parts[#parts + 1] = piece:sub(1, zero - 1)
      return table.concat(parts)
    end
    parts[#parts + 1] = piece
    at = at + #piece
  end
end

-- The results of f(...), or nothing where it reads past the bytes it got
-- (string.unpack raises then).
local function guarded(f, ...)
  local ok, result = pcall(f, ...)
  if ok then return result end
end

-- --- Headers -----------------------------------------------------------

-- The word size of an image by its ELF class (e_ident[EI_CLASS]), and by
-- the magic of its PE optional header, which also places its data
-- directory (PE32, PE32+).
local elf_classes = {[1] = 32, [2] = 64}
local pe_layouts = {[0x10B] = {word = 32, directory = 96},
                    [0x20B] = {word = 64, directory = 112}}

-- ELF: e_ident (class, byte order), then e_type, e_machine, e_version,
-- e_entry, e_phoff, e_shoff (words), e_flags, e_ehsize, e_phentsize,
-- e_phnum, e_shentsize, e_shnum.
local function elf_header(head)
  local word = elf_classes[head:byte(5)]
  local order = ({"<", ">"})[head:byte(6)]
  if not word or not order or #head < (word == 64 and 64 or 52) then
    return nil
  end
  local w = word == 64 and "I8" or "I4"
  local kind, machine, _, _, phoff, shoff, _, ehsize, phentsize, phnum,
        shentsize, shnum =
    string.unpack(order .. "I2I2I4" .. w .. w .. w .. "I4I2I2I2I2I2", head,
                  17)
  return {format = "ELF", word = word, order = order, machine = machine,
          type = kind, header_size = ehsize,
          segment_table = {at = phoff, entry = phentsize, count = phnum},
          section_table = {at = shoff, entry = shentsize, count = shnum}}
end

-- PE: the MZ header's offset of the signature "PE\0\0", the file header
-- behind it (machine, number of sections, size of the optional header,
-- characteristics) and the optional header, whose fields up to the
-- subsystem lie at the same offsets in PE32 and PE32+. 'at' holds the file
-- offsets of the fields that a writer sets; 'directory' the data directory
-- entries, from 0, each {rva, size, at}.
local function pe_header(source, head)
  if #head < 64 then return nil end
  local pe = string.unpack("<I4", head, 61)
  local file_header = exactly(source, pe, 24)
  if not file_header or file_header:sub(1, 4) ~= "PE\0\0" then return nil end
  local machine, sections, _, _, _, optional_size, characteristics =
    string.unpack("<I2I2I4I4I4I2I2", file_header, 5)
  local optional_at = pe + 24
  local optional = exactly(source, optional_at, optional_size)
  local layout = optional and #optional >= 2 and
                 pe_layouts[string.unpack("<I2", optional)]
  if not layout or optional_size < 72 then return nil end
  local initialized = string.unpack("<I4", optional, 9)
  local section_alignment, file_alignment =
    string.unpack("<I4I4", optional, 33)
  local image_size, headers_size, checksum, subsystem =
    string.unpack("<I4I4I4I2", optional, 57)
  local header = {
    format = "PE", word = layout.word, order = "<", machine = machine,
    dll = characteristics & 0x2000 ~= 0,  -- IMAGE_FILE_DLL
    sections = sections, section_table_at = optional_at + optional_size,
    initialized = initialized, section_alignment = section_alignment,
    file_alignment = file_alignment, image_size = image_size,
    headers_size = headers_size, checksum = checksum, subsystem = subsystem,
    at = {count = pe + 6, initialized = optional_at + 8,
          image_size = optional_at + 56, checksum = optional_at + 64,
          subsystem = optional_at + 68},
    directory = {},
  }
  -- NumberOfRvaAndSizes stands right before the directory; the entries
  -- are read as far as both it and the optional header reach.
  local first = layout.directory
  local count = #optional >= first and string.unpack("<I4", optional,
                                                      first - 3) or 0
  for i = 0, count - 1 do
    local at = first + 8 * i
    if at + 8 > #optional then break end
    local rva, size = string.unpack("<I4I4", optional, at + 1)
    header.directory[i] = {rva = rva, size = size, at = optional_at + at}
  end
  return header
end

-- The header of the ELF or PE image at the start of 'source':
--   format  "ELF" or "PE";  word  32 or 64;  order  "<" or ">" (ELF);
--   machine  e_machine or the PE file header's Machine
-- and what the other functions read from (see elf_header, pe_header).
-- Nothing when the file starts with no such image, or a damaged one.
function executable.header(source)
  local head = source.read(0, 64) or ""
  if head:sub(1, 4) == "\127ELF" then return guarded(elf_header, head) end
  if head:sub(1, 2) == "MZ" then return guarded(pe_header, source, head) end
end

-- --- Tables ------------------------------------------------------------

-- The entries of an ELF table ('header.segment_table' or 'section_table',
-- each {at, entry, count}) unpacked by 'format' for 32- and 64-bit words,
-- whose fields 'names' name; each entry also gets 'at', its offset. An
-- empty table for a count of 0; nothing when an entry is smaller than its
-- fields or the table leaves the file.
local function elf_table(source, header, table_of, formats, names)
  local format = header.order .. formats[header.word]
  local size = string.packsize(format)
  if table_of.count == 0 then return {} end
  if table_of.entry < size then return nil end
  local bytes = exactly(source, table_of.at, table_of.entry * table_of.count)
  if not bytes then return nil end
  local entries = {}
  for i = 0, table_of.count - 1 do
    local values = {string.unpack(format, bytes, i * table_of.entry + 1)}
    local entry = {at = table_of.at + i * table_of.entry}
    for k, name in ipairs(names) do entry[name] = values[k] end
    entries[#entries + 1] = entry
  end
  return entries
end

-- Program header types.
local PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
executable.PT_LOAD, executable.PT_DYNAMIC, executable.PT_INTERP =
  PT_LOAD, PT_DYNAMIC, PT_INTERP

-- The segments of an ELF image (its program headers), each {type, offset,
-- address, file_size, memory_size, at}.
function executable.segments(source, header)
  return elf_table(source, header, header.segment_table,
                   {[32] = "I4I4I4xxxxI4I4", [64] = "I4xxxxI8I8xxxxxxxxI8I8"},
                   {"type", "offset", "address", "file_size", "memory_size"})
end

-- The sections of an image: of ELF its section headers, each {type,
-- offset, size, link, entry_size, at}; of PE its section table, each
-- {name, virtual_size, address, raw_size, raw_at, at}.
function executable.sections(source, header)
  if header.format == "ELF" then
    return elf_table(source, header, header.section_table,
                     {[32] = "xxxxI4xxxxxxxxI4I4I4xxxxxxxxI4",
                      [64] = "xxxxI4xxxxxxxxxxxxxxxxI8I8I4xxxxxxxxxxxxI8"},
                     {"type", "offset", "size", "link", "entry_size"})
  end
  local bytes = exactly(source, header.section_table_at, 40 * header.sections)
  if not bytes then return nil end
  local sections = {}
  for i = 0, header.sections - 1 do
    local virtual_size, address, raw_size, raw_at =
      string.unpack("<I4I4I4I4", bytes, 40 * i + 9)
    sections[#sections + 1] = {
      name = bytes:sub(40 * i + 1, 40 * i + 8):gsub("\0+$", ""),
      virtual_size = virtual_size, address = address, raw_size = raw_size,
      raw_at = raw_at, at = header.section_table_at + 40 * i,
    }
  end
  return sections
end

-- The ELF section types of sections that take no room in the file, and of
-- the dynamic symbol table.
executable.SHT_NOBITS = 8
local SHT_DYNSYM = 11

-- The PE section of 'sections' whose addresses hold the address 'rva'.
function executable.section_of(sections, rva)
  for _, section in ipairs(sections) do
    local size = math.max(section.virtual_size, section.raw_size)
    if rva >= section.address and rva < section.address + size then
      return section
    end
  end
end

-- The file offset of the address 'rva' of a PE image, or nothing.
local function pe_offset(sections, rva)
  local section = executable.section_of(sections, rva)
  if section then return rva - section.address + section.raw_at end
end

-- The file offset of the address 'address' of an ELF image, in one of its
-- loadable 'segments', or nothing.
local function elf_offset(segments, address)
  for _, segment in ipairs(segments) do
    if segment.type == PT_LOAD and address >= segment.address and
       address < segment.address + segment.file_size then
      return address - segment.address + segment.offset
    end
  end
end

-- --- What an image needs -----------------------------------------------

-- Dynamic section tags.
local DT_NULL, DT_NEEDED, DT_STRTAB, DT_SONAME, DT_RPATH = 0, 1, 5, 14, 15
local DT_RUNPATH = 29
local DT_VERNEED, DT_VERNEEDNUM = 0x6FFFFFFE, 0x6FFFFFFF

-- The version needs at 'at': each Elf_Verneed (the same in both classes)
-- names a file and the versions of it that are needed, each in an
-- Elf_Vernaux; both chain by the offset of the next one.
local function version_needs(source, header, strings, at, count)
  local order = header.order
  local versions = {}
  for _ = 1, at and count or 0 do
    local need = exactly(source, at, 16)
    if not need then return nil end
    local _, aux_count, file, aux, next_need = string.unpack(order ..
                                                 "I2I2I4I4I4", need)
    local from = string_at(source, strings + file)
    local aux_at = at + aux
    for _ = 1, aux_count do
      local entry = exactly(source, aux_at, 16)
      if not entry then return nil end
      local _, _, _, name, next_aux = string.unpack(order .. "I4I2I2I4I4",
                                                    entry)
      versions[#versions + 1] = {file = from,
                                 name = string_at(source, strings + name)}
      aux_at = aux_at + next_aux
      if next_aux == 0 then break end
    end
    at = at + next_need
    if next_need == 0 then break end
  end
  return versions
end

-- What the dynamic section of an ELF image with 'segments' names:
-- {needed = the names of DT_NEEDED, versions = each symbol version needed,
-- {file, name}; soname = DT_SONAME, the name the library gives itself,
-- runpath = DT_RUNPATH and rpath = DT_RPATH, the directories in which its
-- needs are looked for, as written (":"-separated, "$ORIGIN" unexpanded),
-- each nothing where the section has none}. Empty lists without a dynamic
-- section; nothing when it cannot be read whole or has no string table.
function executable.dynamic(source, header, segments)
  local dynamic
  for _, segment in ipairs(segments) do
    if segment.type == PT_DYNAMIC then dynamic = segment end
  end
  if not dynamic then return {needed = {}, versions = {}} end
  local format = header.order .. (header.word == 64 and "i8I8" or "i4I4")
  local size = string.packsize(format)
  local needed, strtab, verneed, verneednum = {}, nil, nil, 0
  local named = {}  -- the string offsets of DT_SONAME, DT_RUNPATH, DT_RPATH
  for at = dynamic.offset, dynamic.offset + dynamic.file_size - size, size do
    local entry = exactly(source, at, size)
    if not entry then return nil end
    local tag, value = string.unpack(format, entry)
    if tag == DT_NULL then break end
    if tag == DT_NEEDED then needed[#needed + 1] = value
    elseif tag == DT_STRTAB then strtab = elf_offset(segments, value)
    elseif tag == DT_VERNEED then verneed = elf_offset(segments, value)
    elseif tag == DT_VERNEEDNUM then verneednum = value
    elseif tag == DT_SONAME or tag == DT_RUNPATH or tag == DT_RPATH then
      named[tag] = value
    end
  end
  if not strtab then return nil end
  local names = {}
  for _, offset in ipairs(needed) do
    names[#names + 1] = string_at(source, strtab + offset)
  end
  local versions = version_needs(source, header, strtab, verneed, verneednum)
  if not versions then return nil end
  local function text(tag) return named[tag] and
                                  string_at(source, strtab + named[tag]) end
  return {needed = names, versions = versions, soname = text(DT_SONAME),
          runpath = text(DT_RUNPATH), rpath = text(DT_RPATH)}
end

-- The names of the symbols that an ELF image with 'sections' defines in its
-- dynamic symbol table (the section of type SHT_DYNSYM, its names in the
-- string table that its link names): those it exports. Each Elf_Sym gives
-- the offset of its name and its section, SHN_UNDEF (0) for a symbol that
-- it imports. An empty list without such a table; nothing when it cannot
-- be read whole.
function executable.defined_symbols(source, header, sections)
  local table_of
  for _, section in ipairs(sections) do
    if section.type == SHT_DYNSYM then table_of = section end
  end
  if not table_of then return {} end
  local names_of = sections[table_of.link + 1]
  local format = header.order .. (header.word == 64 and "I4xxI2" or
                                                        "I4xxxxxxxxxxI2")
  local size = header.word == 64 and 24 or 16
  if not names_of or table_of.entry_size < size then return nil end
  local symbols = exactly(source, table_of.offset, table_of.size)
  local names = exactly(source, names_of.offset, names_of.size)
  if not symbols or not names then return nil end
  local defined = {}
  for at = 1, #symbols - size + 1, table_of.entry_size do
    local name, index = string.unpack(format, symbols, at)
    if index ~= 0 and name < #names then
      defined[#defined + 1] = names:match("^[^\0]*", name + 1)
    end
  end
  return defined
end

-- The names of the DLLs that a PE image with 'sections' imports: entry 1
-- of its data directory, import descriptors of 20 bytes whose fourth field
-- is the address of the DLL's name, ended by one of zeros (or the end of
-- the file).
function executable.imports(source, header, sections)
  local names = {}
  local entry = header.directory[1]
  local at = entry and pe_offset(sections, entry.rva)
  while at do
    local descriptor = exactly(source, at, 20)
    if not descriptor then break end
    local lookup, _, _, name, first = string.unpack("<I4I4I4I4I4", descriptor)
    if lookup == 0 and name == 0 and first == 0 then break end
    local position = pe_offset(sections, name)
    names[#names + 1] = position and string_at(source, position)
    at = at + 20
  end
  return names
end

return executable
