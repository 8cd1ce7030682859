-- resources: what the builder writes into the rig part of a Windows
-- program for --icon, --version-info, --windowed and the manifest options.
--
-- A PE image finds its resources through entry 2 of its data directory: a
-- tree of three levels (type, id, language). Each level is a directory
-- (IMAGE_RESOURCE_DIRECTORY, 16 bytes: characteristics, time stamp,
-- version, the counts of named and of numbered entries) followed by its
-- entries (8 bytes: the id, then the offset of the directory below, with
-- the high bit set, or at the language level of a data entry), in the
-- order of their ids, which the loader searches by halves. A data entry
-- (16 bytes) gives the address (RVA) and size of the resource's bytes and
-- a code page. Offsets count from the tree's start, addresses from the
-- image's, so a data entry may point anywhere in the image.
--
-- The rig's own tree (the interpreter library as RT_RCDATA 101, the
-- manifest) stays where the linker put it, in the .rsrc section, which is
-- renamed .rigrsrc. The builder adds a section behind the last one, the
-- new .rsrc, that holds a complete tree: the rig's entries, still pointing
-- at their bytes in .rigrsrc (the library is not copied), the edited
-- manifest and the new resources. The headers then name that tree and
-- that section; tools that look for the section by its name find the new
-- tree too. Nothing in the result depends on the time or the platform of
-- the build.

local executable = require("executable")

-- The new name of the rig's own resource section, by which a later build
-- knows the section it added.
local own_name = ".rigrsrc"

-- Resource types.
local RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24

-- US English, the language of the resources written here.
local language = 0x0409

-- A failed read of a malformed structure, raised by 'field' and caught by
-- 'reading'.
local malformed = {}

-- The little-endian number of string.pack 'format' at the 0-based offset
-- 'at' of 'bytes'; raises 'malformed' where 'bytes' is too short.
local function field(bytes, at, format)
  local size = string.packsize(format)
  if at < 0 or at + size > #bytes then error(malformed) end
  return string.unpack("<" .. format, bytes, at + 1)
end

-- Calls f; a 'malformed' error becomes nil, other errors stay errors.
local function reading(f, ...)
  local ok, result = pcall(f, ...)
  if ok then return result end
  if result == malformed then return nil end
  error(result, 0)
end

local function aligned(n, alignment)
  return (n + alignment - 1) // alignment * alignment
end

-- 'bytes' with zero bytes behind it up to a multiple of 4.
local function padded(bytes)
  return bytes .. ("\0"):rep(aligned(#bytes, 4) - #bytes)
end

-- UTF-16LE of the UTF-8 'text', without a terminating zero; nil when
-- 'text' is not valid UTF-8 (overlong forms, surrogates and values above
-- U+10FFFF are not).
local function utf16(text)
  local units = {}
  local i = 1
  while i <= #text do
    local byte = text:byte(i)
    local code, count, least
    if byte < 0x80 then
      code, count, least = byte, 0, 0
    elseif byte >= 0xC2 and byte <= 0xDF then
      code, count, least = byte & 0x1F, 1, 0x80
    elseif byte >= 0xE0 and byte <= 0xEF then
      code, count, least = byte & 0x0F, 2, 0x800
    elseif byte >= 0xF0 and byte <= 0xF4 then
      code, count, least = byte & 0x07, 3, 0x10000
    else
      return nil
    end
    for k = 1, count do
      local next_byte = text:byte(i + k)
      if not next_byte or next_byte & 0xC0 ~= 0x80 then return nil end
      code = code << 6 | next_byte & 0x3F
    end
    if code < least or code > 0x10FFFF or
       code >= 0xD800 and code <= 0xDFFF then
      return nil
    end
    if code >= 0x10000 then
      code = code - 0x10000
      units[#units + 1] = string.pack("<I2I2", 0xD800 | code >> 10,
                                      0xDC00 | code & 0x3FF)
    else
      units[#units + 1] = string.pack("<I2", code)
    end
    i = i + count + 1
  end
  return table.concat(units)
end

-- --- Icons -------------------------------------------------------------

-- The images of the .ico file 'bytes', or nil and why not. An .ico file
-- is a header (reserved 0, type 1, the count of images) and one 16-byte
-- entry per image (width, height, colour count, reserved, planes, bits
-- per pixel, the image's size and file offset); each image is a PNG file
-- or a bitmap (a DIB: a BITMAPINFOHEADER, colours and pixels). An image
-- gets the planes and bits of its entry, or where the entry has none
-- those of its own header, as the group entry needs them.
local function icon(bytes)
  local reserved, kind, count = 1, 0, 0
  if #bytes >= 6 then
    reserved, kind, count = string.unpack("<I2I2I2", bytes)
  end
  if reserved ~= 0 or kind ~= 1 then
    return nil, "it does not begin with an icon header"
  end
  if count == 0 then return nil, "it holds no images" end
  local first = 6 + 16 * count
  if first > #bytes then
    return nil, "it ends inside its list of " .. count .. " images"
  end
  local images = {}
  for i = 1, count do
    local width, height, colors, _, planes, bits, size, offset =
      string.unpack("<BBBBI2I2I4I4", bytes, 7 + 16 * (i - 1))
    if size == 0 or offset < first or offset + size > #bytes then
      return nil, "image " .. i .. " lies outside the file"
    end
    local data = bytes:sub(offset + 1, offset + size)
    local own_planes, own_bits
    if data:sub(1, 8) == "\137PNG\r\n\26\n" then
      -- The IHDR chunk comes first: bit depth and colour type.
      if size < 26 or data:sub(13, 16) ~= "IHDR" then
        return nil, "image " .. i .. " is a PNG image without a header"
      end
      local depth, color_type = data:byte(25, 26)
      local samples = ({[0] = 1, [2] = 3, [3] = 1, [4] = 2, [6] = 4})
                      [color_type] or 1
      own_planes, own_bits = 1, depth * samples
    elseif size >= 40 and string.unpack("<I4", data) >= 40 and
           string.unpack("<I4", data) <= 124 then
      own_planes, own_bits = string.unpack("<I2I2", data, 13)
    else
      return nil, "image " .. i .. " is neither a PNG image nor a bitmap"
    end
    images[i] = {width = width, height = height, colors = colors,
                 planes = planes ~= 0 and planes or own_planes,
                 bits = bits ~= 0 and bits or own_bits, bytes = data}
  end
  return images
end

-- The resources of an icon, as the resource compiler writes them: one
-- RT_ICON per image, numbered from 1, and the RT_GROUP_ICON 1 that lists
-- them: a header as the file's, then per image a 14-byte entry (the file
-- entry's fields, with the RT_ICON's id in place of the offset).
local function icon_resources(images)
  local list = {}
  local group = {string.pack("<I2I2I2", 0, 1, #images)}
  for i, image in ipairs(images) do
    list[i] = {type = RT_ICON, id = i, language = language,
               bytes = image.bytes}
    group[#group + 1] = string.pack("<BBBBI2I2I4I2", image.width,
                                    image.height, image.colors, 0,
                                    image.planes, image.bits, #image.bytes,
                                    i)
  end
  list[#list + 1] = {type = RT_GROUP_ICON, id = 1, language = language,
                     bytes = table.concat(group)}
  return list
end

-- --- Version information -----------------------------------------------

-- The four numbers of a version text "1.2.3.4" (missing parts are 0, each
-- part a number from 0 to 65535), or nil.
local function fixed_version(text)
  local parts = {}
  for part in (text .. "."):gmatch("(.-)%.") do
    if #parts == 4 or not part:match("^%d+$") or tonumber(part) > 65535 then
      return nil
    end
    parts[#parts + 1] = tonumber(part)
  end
  for i = #parts + 1, 4 do parts[i] = 0 end
  return parts
end

-- The keys whose values also give the fixed version numbers.
local numbered_keys = {FileVersion = true, ProductVersion = true}

-- The strings of the --version-info entries 'entries' ("KEY=VALUE", in
-- the order given), each {key, value}: a key given again takes the later
-- value, in its first place. Or nil and the message for a malformed entry.
local function version_strings(entries)
  local strings, index = {}, {}
  for _, entry in ipairs(entries) do
    local key, value = entry:match("^([^=]+)=(.*)$")
    if not key then
      return nil, "Version information '" .. entry .. "' is not of the " ..
                  "form KEY=VALUE."
    end
    if value == "" then
      return nil, "Version information '" .. key .. "' has no value."
    end
    if not utf16(key) or not utf16(value) then
      return nil, "Version information '" .. entry .. "' is not valid " ..
                  "UTF-8."
    end
    if numbered_keys[key] and not fixed_version(value) then
      return nil, "Version '" .. value .. "' of '" .. key .. "' is not " ..
                  "1 to 4 numbers from 0 to 65535 joined by dots."
    end
    if index[key] then
      strings[index[key]][2] = value
    else
      strings[#strings + 1] = {key, value}
      index[key] = #strings
    end
  end
  return strings
end

-- One node of a VS_VERSIONINFO tree: its length, the length of its value
-- (in bytes, or for text in UTF-16 units), its type (1 text, 0 binary),
-- its key in UTF-16 with a terminating zero, padding to 4 bytes, the
-- value, then each child at the next multiple of 4. The length counts
-- everything but the padding behind the last part. Nil when it is longer
-- than its 16-bit length can say.
local function node(key, value, value_length, kind, children)
  local bytes = padded(string.pack("<I2I2I2", 0, value_length, kind) ..
                       utf16(key) .. "\0\0") .. value
  for _, child in ipairs(children or {}) do
    bytes = padded(bytes) .. child
  end
  if #bytes > 0xFFFF then return nil end
  return string.pack("<I2", #bytes) .. bytes:sub(3)
end

-- The RT_VERSION resource for 'strings' (from version_strings): the
-- VS_VERSIONINFO root with the fixed file information (VS_FIXEDFILEINFO:
-- signature, structure version, the file and product versions from
-- FileVersion and ProductVersion, flags mask, flags, for Windows NT, an
-- application, no subtype or date), a StringFileInfo with one table
-- "040904B0" (US English, UTF-16) of the strings, and a VarFileInfo whose
-- Translation names that language and code page. Nil when it does not fit
-- the lengths of its structures.
local function version_info(strings)
  local versions = {}
  local children = {}
  for _, pair in ipairs(strings) do
    if numbered_keys[pair[1]] then
      versions[pair[1]] = fixed_version(pair[2])
    end
    local value = utf16(pair[2]) .. "\0\0"
    children[#children + 1] = node(pair[1], value, #value // 2, 1)
    if not children[#children] then return nil end
  end
  local file = versions.FileVersion or {0, 0, 0, 0}
  local product = versions.ProductVersion or {0, 0, 0, 0}
  local fixed = string.pack("<I4I4I4I4I4I4I4I4I4I4I4I4I4", 0xFEEF04BD,
                            0x00010000, file[1] << 16 | file[2],
                            file[3] << 16 | file[4],
                            product[1] << 16 | product[2],
                            product[3] << 16 | product[4],
                            0x3F, 0, 0x00040004, 1, 0, 0, 0)
  local string_table = node("040904B0", "", 0, 1, children)
  local string_info = string_table and
                      node("StringFileInfo", "", 0, 1, {string_table})
  local var_info = node("VarFileInfo", "", 0, 1,
                        {node("Translation",
                              string.pack("<I2I2", language, 1200), 4, 0)})
  if not string_info then return nil end
  return node("VS_VERSION_INFO", fixed, #fixed, 0, {string_info, var_info})
end

-- --- The manifest ------------------------------------------------------

-- The manifest settings: the option's key, the element's name and the
-- element.
local settings = {
  {"utf8", "activeCodePage",
   '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/' ..
   'WindowsSettings">UTF-8</activeCodePage>'},
  {"long_paths", "longPathAware",
   '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/' ..
   'WindowsSettings">true</longPathAware>'},
}

-- The manifest 'text' with the settings that 'wanted' names (wanted.utf8,
-- wanted.long_paths) and that it lacks: inside its windowsSettings
-- element if it has one, else in a new application element at its end.
-- Nothing else changes. Or nil and why it cannot be done.
local function manifest(text, wanted)
  local elements = {}
  for _, setting in ipairs(settings) do
    if wanted[setting[1]] and not text:find("<" .. setting[2] .. "[%s/>]") then
      elements[#elements + 1] = setting[3]
    end
  end
  if #elements == 0 then return text end
  if text:find("windowsSettings", 1, true) then
    local indent, tag_end = text:match("\n([ \t]*)<windowsSettings[^>]*[^/]()>")
    if not tag_end then
      indent, tag_end = text:match("\n([ \t]*)<windowsSettings()>")
    end
    if not tag_end then
      return nil, "its manifest's windowsSettings element cannot be extended"
    end
    local lines = {}
    for _, element in ipairs(elements) do
      lines[#lines + 1] = "\n" .. indent .. "  " .. element
    end
    return text:sub(1, tag_end) .. table.concat(lines) ..
           text:sub(tag_end + 1)
  end
  local at = text:match(".*()</assembly>")
  if not at then
    return nil, "its manifest has no end tag '</assembly>'"
  end
  local lines = {'  <application xmlns="urn:schemas-microsoft-com:asm.v3">\n',
                 "    <windowsSettings>\n"}
  for _, element in ipairs(elements) do
    lines[#lines + 1] = "      " .. element .. "\n"
  end
  lines[#lines + 1] = "    </windowsSettings>\n  </application>\n"
  return text:sub(1, at - 1) .. table.concat(lines) .. text:sub(at)
end

-- --- Resource trees ----------------------------------------------------

-- The entries of the tree at address 'rva' in 'section', the bytes of the
-- section that starts at address 'address': each {type, id, language,
-- rva, size, codepage}. Nil when the tree does not lie in the section, has
-- named entries (which no rig has) or is malformed.
local function tree(section, address, rva)
  local base = rva - address
  local entries = {}
  -- The directory at offset 'at' of the level 'level' (1 types, 2 ids,
  -- 3 languages), below the type and id given.
  local function walk(at, level, type_id, id)
    local named, numbered = field(section, base + at + 12, "I2I2")
    if named ~= 0 then error(malformed) end
    for i = 1, numbered do
      local key, target = field(section, base + at + 16 + 8 * (i - 1),
                                "I4I4")
      if (target & 0x80000000 ~= 0) ~= (level < 3) then error(malformed) end
      if level == 1 then
        walk(target & 0x7FFFFFFF, 2, key)
      elseif level == 2 then
        walk(target & 0x7FFFFFFF, 3, type_id, key)
      else
        local data_rva, size, codepage = field(section, base + target,
                                               "I4I4I4")
        entries[#entries + 1] = {type = type_id, id = id, language = key,
                                 rva = data_rva, size = size,
                                 codepage = codepage}
      end
    end
  end
  return reading(function()
    walk(0, 1)
    return entries
  end)
end

-- 'entries' sorted by type, id and language, and grouped: the list of the
-- types, each {id, ids}, each of its ids {id, entries}.
local function grouped(entries)
  local sorted = {}
  for i, entry in ipairs(entries) do sorted[i] = entry end
  table.sort(sorted, function(a, b)
    if a.type ~= b.type then return a.type < b.type end
    if a.id ~= b.id then return a.id < b.id end
    return a.language < b.language
  end)
  -- The groups: types, each with its ids, each with its entries.
  local types = {}
  for _, entry in ipairs(sorted) do
    local last_type = types[#types]
    if not last_type or last_type.id ~= entry.type then
      last_type = {id = entry.type, ids = {}}
      types[#types + 1] = last_type
    end
    local last_id = last_type.ids[#last_type.ids]
    if not last_id or last_id.id ~= entry.id then
      last_id = {id = entry.id, entries = {}}
      last_type.ids[#last_type.ids + 1] = last_id
    end
    last_id.entries[#last_id.entries + 1] = entry
  end
  return sorted, types
end

-- The bytes of a tree of 'entries' placed at address 'address': the root
-- directory, the directories of the types, those of the ids, the data
-- entries, then the bytes of the entries that bring their own ('bytes'),
-- each at a multiple of 8. An entry with 'rva' and 'size' keeps pointing
-- at its bytes where they are. Entries are sorted by type, id and
-- language.
local function tree_bytes(entries, address)
  local sorted, types = grouped(entries)
  local function directory(count)
    return string.pack("<I4I4I2I2I2I2", 0, 0, 0, 0, 0, count)
  end
  -- Offsets of the type directories, the id directories and the data
  -- entries.
  local at = 16 + 8 * #types
  for _, t in ipairs(types) do
    t.at = at
    at = at + 16 + 8 * #t.ids
  end
  for _, t in ipairs(types) do
    for _, i in ipairs(t.ids) do
      i.at = at
      at = at + 16 + 8 * #i.entries
    end
  end
  local data_entries_at = at
  local data_at = data_entries_at + 16 * #sorted
  local parts = {directory(#types)}
  for _, t in ipairs(types) do
    parts[#parts + 1] = string.pack("<I4I4", t.id, 0x80000000 | t.at)
  end
  for _, t in ipairs(types) do
    parts[#parts + 1] = directory(#t.ids)
    for _, i in ipairs(t.ids) do
      parts[#parts + 1] = string.pack("<I4I4", i.id, 0x80000000 | i.at)
    end
  end
  local data = {}
  local entry_at = data_entries_at
  for _, t in ipairs(types) do
    for _, i in ipairs(t.ids) do
      parts[#parts + 1] = directory(#i.entries)
      for _, entry in ipairs(i.entries) do
        parts[#parts + 1] = string.pack("<I4I4", entry.language, entry_at)
        entry_at = entry_at + 16
      end
    end
  end
  for _, entry in ipairs(sorted) do
    local rva, size = entry.rva, entry.size
    if entry.bytes then
      data_at = aligned(data_at, 8)
      rva, size = address + data_at, #entry.bytes
      data[#data + 1] = {data_at, entry.bytes}
      data_at = data_at + size
    end
    parts[#parts + 1] = string.pack("<I4I4I4I4", rva, size,
                                    entry.codepage or 0, 0)
  end
  local bytes = table.concat(parts)
  for _, piece in ipairs(data) do
    bytes = bytes .. ("\0"):rep(piece[1] - #bytes) .. piece[2]
  end
  return bytes
end

-- --- The image ---------------------------------------------------------

-- What the writer reads of a PE image's headers, from 'head', the file's
-- first bytes (its headers whole), through executable.lua: file offsets of
-- the fields it sets, the alignments, the resource entry and the section
-- table. Nil when 'head' is no PE header the writer can use.
local function layout(head)
  local source = executable.bytes(head)
  local header = executable.header(source)
  if not header or header.format ~= "PE" then return nil end
  local resource, certificate = header.directory[2], header.directory[4]
  local sections = executable.sections(source, header)
  if not certificate or not sections or header.section_alignment == 0 or
     header.file_alignment == 0 then
    return nil
  end
  return {
    count_at = header.at.count, initialized_at = header.at.initialized,
    image_size_at = header.at.image_size, checksum_at = header.at.checksum,
    subsystem_at = header.at.subsystem, resource_entry_at = resource.at,
    certificate_entry_at = certificate.at, initialized = header.initialized,
    section_alignment = header.section_alignment,
    file_alignment = header.file_alignment,
    headers_size = header.headers_size, resource_rva = resource.rva,
    resource_size = resource.size, table_at = header.section_table_at,
    sections = sections,
  }
end

-- Where the address range of the last of 'sections' ends.
local function image_end(sections)
  local last = sections[#sections]
  return last.address + math.max(last.virtual_size, last.raw_size)
end

-- The section of 'sections' named 'name', the last one of that name.
local function named(sections, name)
  for i = #sections, 1, -1 do
    if sections[i].name == name then return sections[i] end
  end
end

-- The sections of the rig part of 'rig_size' bytes with the layout 'image':
-- {sections = the rig's own, copied = how many bytes of the file are the
-- rig's, rig_tree = the section that holds the rig's own resource tree,
-- added_before = the section that an earlier build added, or nil}. A rig
-- part with the section of an earlier build is taken without it: the rig's
-- own tree then fills the renamed section. Or nil and why not.
local function rig_sections(image, rig_size)
  local sections = {}
  for i, section in ipairs(image.sections) do sections[i] = section end
  local last = sections[#sections]
  local renamed = named(sections, own_name)
  if last.name == ".rsrc" and renamed then
    if last.raw_at + last.raw_size ~= rig_size then
      return nil, "its added section does not end its rig part"
    end
    sections[#sections] = nil
    return {sections = sections, copied = last.raw_at, rig_tree = renamed,
            added_before = last}
  end
  local rig_tree = executable.section_of(sections, image.resource_rva)
  if not rig_tree or rig_tree.name ~= ".rsrc" or
     rig_tree.address ~= image.resource_rva then
    return nil, "its resources are not those of a .rsrc section"
  end
  return {sections = sections, copied = rig_size, rig_tree = rig_tree}
end

-- The resource entries of the program: those of the rig's tree 'bytes'
-- (the bytes of the section 'rig_tree'), but for those of a type and id
-- that 'options' gives anew, and the new ones. Or nil and why not.
local function program_entries(bytes, rig_tree, options)
  local entries = tree(bytes, rig_tree.address, rig_tree.address)
  if not entries then return nil, "its resources cannot be read" end
  local added = {}
  if options.icon then
    for _, entry in ipairs(icon_resources(options.icon)) do
      added[#added + 1] = entry
    end
  end
  if options.version then
    local info = version_info(options.version)
    if not info then return nil, "its version information is too long" end
    added[#added + 1] = {type = RT_VERSION, id = 1, language = language,
                         bytes = info}
  end
  if options.utf8 or options.long_paths then
    local found
    for _, entry in ipairs(entries) do
      if entry.type == RT_MANIFEST then
        found = entry
        break
      end
    end
    if not found then return nil, "it has no manifest" end
    local at = found.rva - rig_tree.address
    local text = bytes:sub(at + 1, at + found.size)
    if at < 0 or #text ~= found.size then
      return nil, "its resources cannot be read"
    end
    local edited, why = manifest(text, options)
    if not edited then return nil, why end
    added[#added + 1] = {type = RT_MANIFEST, id = found.id,
                         language = found.language, bytes = edited}
  end
  local replaced = {}
  for _, entry in ipairs(added) do
    replaced[entry.type .. " " .. entry.id] = true
  end
  local kept = {}
  for _, entry in ipairs(entries) do
    if not replaced[entry.type .. " " .. entry.id] then
      kept[#kept + 1] = entry
    end
  end
  for _, entry in ipairs(added) do kept[#kept + 1] = entry end
  return kept
end

-- Patches the headers of 'image' for a new section with the tree of
-- 'entries' behind the rig's 'part' (from rig_sections): the section's
-- entry in the section table, which must be free and lie in the headers,
-- before any section's bytes. Returns the bytes that follow the copied
-- part (the padding and the section), or nil and why not.
local function add_section(image, head, part, entries, patch)
  local sections = part.sections
  local address = aligned(image_end(sections), image.section_alignment)
  local content = tree_bytes(entries, address)
  local raw_at = aligned(part.copied, image.file_alignment)
  local raw_size = aligned(#content, image.file_alignment)
  local slot = image.table_at + 40 * #sections
  local room = image.headers_size
  for _, section in ipairs(sections) do
    if section.raw_size > 0 then room = math.min(room, section.raw_at) end
  end
  if slot + 40 > room or
     not part.added_before and
     head:sub(slot + 1, slot + 40) ~= ("\0"):rep(40) then
    return nil, "its headers have no room for another section"
  end
  patch(image.count_at, "I2", #sections + 1)
  patch(image.initialized_at, "I4", part.initialized + raw_size)
  patch(image.image_size_at, "I4",
        address + aligned(#content, image.section_alignment))
  patch(image.resource_entry_at, "I4I4", address, #content)
  patch(part.rig_tree.at, "c8", own_name)
  -- Name, virtual size and address, size and offset in the file, no
  -- relocations or line numbers, initialized data that is read.
  patch(slot, "c8I4I4I4I4I4I4I2I2I4", ".rsrc", #content, address,
        raw_size, raw_at, 0, 0, 0, 0, 0x40000040)
  return ("\0"):rep(raw_at - part.copied) .. content ..
         ("\0"):rep(raw_size - #content)
end

-- Patches the headers of 'image' back to those of the rig without the
-- section that an earlier build added.
local function remove_section(image, part, patch)
  local sections = part.sections
  patch(image.count_at, "I2", #sections)
  patch(image.initialized_at, "I4", part.initialized)
  patch(image.image_size_at, "I4",
        aligned(image_end(sections), image.section_alignment))
  patch(image.resource_entry_at, "I4I4", part.rig_tree.address,
        part.rig_tree.virtual_size)
  patch(part.rig_tree.at, "c8", ".rsrc")
  patch(image.table_at + 40 * #sections, "c40", ("\0"):rep(40))
end

-- What the rig part of a Windows program becomes with 'options':
--   options.icon      the images of an .ico file (from 'icon'), or nil
--   options.version   version strings (from version_strings), or nil
--   options.windowed  the Windows GUI subsystem instead of the console's
--   options.utf8, options.long_paths   the manifest settings
-- 'read(at, count)' reads the rig's file; its rig part is 'rig_size'
-- bytes. A rig part that has the section of an earlier build is taken
-- without it: the options given now replace those given then.
--
-- Returns {copied = N, patches = {{at, bytes}...}, tail = bytes,
-- size = R}: the program's rig part is the first N bytes of the file with
-- each patch written over the bytes at 'at', then 'tail'; R is its size.
-- Or nil and why it cannot be done.
local function rig(read, rig_size, options)
  local head = read(0, math.min(rig_size, 65536)) or ""
  local image = layout(head)
  if not image or #image.sections == 0 then
    return nil, "its header cannot be read"
  end
  local part, why = rig_sections(image, rig_size)
  if not part then return nil, why end
  part.initialized = image.initialized -
                     (part.added_before and part.added_before.raw_size or 0)
  local patches = {
    {image.checksum_at, "\0\0\0\0"},
    {image.certificate_entry_at, ("\0"):rep(8)},
    {image.subsystem_at, string.pack("<I2", options.windowed and 2 or 3)},
  }
  local function patch(at, format, ...)
    patches[#patches + 1] = {at, string.pack("<" .. format, ...)}
  end
  local tail = ""
  if options.icon or options.version or options.utf8 or
     options.long_paths then
    local rig_tree = part.rig_tree
    local bytes = read(rig_tree.raw_at, rig_tree.raw_size)
    if not bytes or #bytes ~= rig_tree.raw_size then
      return nil, "its resources cannot be read"
    end
    local entries
    entries, why = program_entries(bytes, rig_tree, options)
    if not entries then return nil, why end
    tail, why = add_section(image, head, part, entries, patch)
    if not tail then return nil, why end
  elseif part.added_before then
    remove_section(image, part, patch)
  end
  return {copied = part.copied, patches = patches, tail = tail,
          size = part.copied + #tail}
end

return {
  utf16 = utf16, icon = icon, icon_resources = icon_resources,
  fixed_version = fixed_version, version_strings = version_strings,
  version_info = version_info, manifest = manifest, tree = tree,
  tree_bytes = tree_bytes, layout = layout, rig = rig,
}
