-- Small hand-made ELF and PE images for the case tables of the helpers
-- that read executable files (executable, image, libraries, payload), and
-- a scratch file to read them from.

local pack = string.pack

local images = {}

-- An ELF file of 'word' bits (64) and byte order 'order' ("<"), of type
-- 'kind' (3, a shared library) for 'machine' (62, x86-64), whose one
-- PT_LOAD maps the whole file at address 0x1000, with a dynamic section
-- that names 'needed' and the version needs 'versions' ({file, name}
-- pairs), the name 'soname' (DT_SONAME) and the search paths 'runpath'
-- and 'rpath' (DT_RUNPATH, DT_RPATH); 'interpreter' adds a PT_INTERP,
-- 'sections' section headers at the end ({type, offset, size, link, entry
-- size} each, the last two 0 where not given). 'symbols' ({name, defined}
-- pairs) adds a dynamic symbol table and its string table, and their
-- headers behind those of 'sections'. Unless 'no_dynamic', the dynamic
-- section holds a string table.
function images.elf(o)
  o = o or {}
  local word, order = o.word or 64, o.order or "<"
  local w = word == 64 and "I8" or "I4"
  local ehsize = word == 64 and 64 or 52
  local phentsize = word == 64 and 56 or 32
  local function phdr(kind, flags, offset, address, size, align)
    if word == 64 then
      return pack(order .. "I4I4I8I8I8I8I8I8", kind, flags, offset, address,
                  address, size, size, align)
    end
    return pack(order .. "I4I4I4I4I4I4I4I4", kind, offset, address, address,
                size, size, flags, align)
  end
  local strings = "\0"
  local function string_at(text)
    local at = #strings
    strings = strings .. text .. "\0"
    return at
  end
  local base = 0x1000
  local phnum = o.interpreter and 3 or 2
  local strtab_at = ehsize + phentsize * phnum
  local dynamic_entries = {}
  for _, name in ipairs(o.needed or {}) do
    dynamic_entries[#dynamic_entries + 1] = {1, string_at(name)}
  end
  for _, named in ipairs({{14, o.soname}, {29, o.runpath}, {15, o.rpath}}) do
    if named[2] then
      dynamic_entries[#dynamic_entries + 1] = {named[1], string_at(named[2])}
    end
  end
  -- Version needs: one Verneed per file, its Vernaux entries behind it.
  local by_file, files = {}, {}
  for _, version in ipairs(o.versions or {}) do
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
    verneed = verneed .. pack(order .. "I2I2I4I4I4", 1, count, names[1], 16,
                              i < #files and 16 + 16 * count or 0)
    for k = 2, #names do
      verneed = verneed .. pack(order .. "I4I2I2I4I4", 0, 0, 0, names[k],
                                k < #names and 16 or 0)
    end
  end
  local dynamic_at = verneed_at + #verneed
  if not o.no_dynamic then
    dynamic_entries[#dynamic_entries + 1] = {5, base + strtab_at}
  end
  if #files > 0 then
    dynamic_entries[#dynamic_entries + 1] = {0x6FFFFFFE, base + verneed_at}
    dynamic_entries[#dynamic_entries + 1] = {0x6FFFFFFF, #files}
  end
  dynamic_entries[#dynamic_entries + 1] = {0, 0}
  local dynamic = ""
  for _, entry in ipairs(dynamic_entries) do
    dynamic = dynamic .. pack(order .. (word == 64 and "i8I8" or "i4I4"),
                              entry[1], entry[2])
  end
  local sections = {table.unpack(o.sections or {})}
  local symbols = ""
  if o.symbols then
    local names, table_bytes = "\0", ""
    for _, symbol in ipairs(o.symbols) do
      local index = symbol[2] and 7 or 0
      if word == 64 then
        table_bytes = table_bytes ..
          pack(order .. "I4BBI2I8I8", #names, 0x12, 0, index, 0x100, 0)
      else
        table_bytes = table_bytes ..
          pack(order .. "I4I4I4BBI2", #names, 0x100, 0, 0x12, 0, index)
      end
      names = names .. symbol[1] .. "\0"
    end
    local names_at = dynamic_at + #dynamic
    sections[#sections + 1] = {3, names_at, #names}
    sections[#sections + 1] = {11, names_at + #names, #table_bytes,
                               #sections - 1, word == 64 and 24 or 16}
    symbols = names .. table_bytes
  end
  local shentsize = word == 64 and 64 or 40
  local shoff = #sections > 0 and dynamic_at + #dynamic + #symbols or 0
  local size = dynamic_at + #dynamic + #symbols + shentsize * #sections
  local header = "\127ELF" .. string.char(word == 64 and 2 or 1,
                                          order == "<" and 1 or 2, 1) ..
                 ("\0"):rep(9) ..
                 pack(order .. "I2I2I4" .. w .. w .. w .. "I4I2I2I2I2I2I2",
                      o.kind or 3, o.machine or 62, 1, 0, ehsize, shoff, 0,
                      ehsize, phentsize, phnum, shentsize, #sections, 0)
  local phdrs = phdr(1, 5, 0, base, size, 0x1000) ..
                phdr(2, 6, dynamic_at, base + dynamic_at, #dynamic, 8)
  if o.interpreter then phdrs = phdrs .. phdr(3, 4, 0, 0, 0, 1) end
  local section_table = ""
  for _, section in ipairs(sections) do
    if word == 64 then
      section_table = section_table ..
        pack(order .. "I4I4I8I8I8I8I4I4I8I8", 0, section[1], 0, 0,
             section[2], section[3], section[4] or 0, 0, 1, section[5] or 0)
    else
      section_table = section_table ..
        pack(order .. "I4I4I4I4I4I4I4I4I4I4", 0, section[1], 0, 0,
             section[2], section[3], section[4] or 0, 0, 1, section[5] or 0)
    end
  end
  return header .. phdrs .. strings .. verneed .. dynamic .. symbols ..
         section_table
end

-- A PE image: optional header of 'magic' (0x10B PE32, 0x20B PE32+) with
-- 'count' data directory entries (16), for 'machine' (0x14C i386), a DLL
-- when 'dll', entry 4 the certificate table at 'certificate' {at, size};
-- one section .idata at RVA 0x1000, file offset 0x200, holding the import
-- descriptors of 'imports' and their names.
function images.pe(o)
  o = o or {}
  local magic = o.magic or 0x10B
  local count = o.count or 16
  local imports = o.imports or {}
  local directory = magic == 0x10B and 96 or 112
  local optional_size = directory + 8 * count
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
  local entries = {}
  for i = 0, count - 1 do entries[i] = pack("<I4I4", 0, 0) end
  if count > 1 then entries[1] = pack("<I4I4", 0x1000, #descriptors) end
  if count > 4 and o.certificate then
    entries[4] = pack("<I4I4", o.certificate[1], o.certificate[2])
  end
  local optional = pack("<I2", magic) .. ("\0"):rep(6) ..
                   pack("<I4", 0x1000) .. ("\0"):rep(20) ..
                   pack("<I4I4", 0x1000, 0x200) .. ("\0"):rep(16) ..
                   pack("<I4I4I4I2", 0x2000, 0x200, 0, 3)
  optional = optional .. ("\0"):rep(directory - 4 - #optional) ..
             pack("<I4", count) .. table.concat(entries, "", 0, count - 1)
  local file_header = pack("<I2I2I4I4I4I2I2", o.machine or 0x14C, 1, 0, 0, 0,
                           optional_size, o.dll and 0x2102 or 0x0102)
  local section = ".idata\0\0" .. pack("<I4I4I4I4I4I4I2I2I4", #data, 0x1000,
                                       #data, raw_at, 0, 0, 0, 0, 0)
  local head = "MZ" .. ("\0"):rep(58) .. pack("<I4", 64) .. "PE\0\0" ..
               file_header .. optional .. section
  return head .. ("\0"):rep(raw_at - #head) .. data
end

-- Runs f on a file that holds 'bytes' (a scratch file of the current
-- directory, removed afterwards).
function images.with_file(bytes, f)
  local name = "images_scratch.bin"
  local file = assert(io.open(name, "w+b"))
  file:write(bytes)
  local ok, message = pcall(f, file)
  file:close()
  os.remove(name)
  if not ok then error(message, 0) end
end

return images
