-- image: what the builder needs of a program file's executable image (its
-- rig part), read through executable.lua.
--
-- A program file is an ELF or PE image (the rig part) with the payload and
-- its marker appended. The builder needs the width of size_t in the
-- image's interpreter, what signing sets in a Windows image (for where a
-- signed program's payload ends: payload.end_position), and where the image
-- ends.

local executable = require("executable")

-- The header of the image at the start of 'file' (executable.header), with
-- what the builder reads of it: the width of size_t in its interpreter's
-- bytecode (a word: 4 bytes in a 32-bit image, 8 in a 64-bit one) and, in
-- a Windows image, what signing sets. Signing appends a certificate table,
-- after zero bytes that pad the file to a multiple of 8, and enters the
-- table's file offset and size in entry 4 of the data directory; it also
-- sets the checksum. An empty table for a file that holds no image.
local function header(file)
  local fields = executable.header(executable.file(file))
  if not fields then return {} end
  fields.size_t_width = fields.word // 8
  if fields.format == "PE" then
    fields.checksum_at = fields.at.checksum
    local entry = fields.directory[4]
    if entry then
      fields.certificate_entry_at = entry.at
      fields.certificate_table, fields.certificate_size = entry.rva, entry.size
    end
  end
  return fields
end

-- Where the data of 'entries' ends: each entry's offset plus its size, by
-- the names of those fields, but for the entries that 'skip' leaves out.
local function data_end(entries, offset, size, skip)
  local ends = 0
  for _, entry in ipairs(entries) do
    if not (skip and skip(entry)) and entry[offset] + entry[size] > ends then
      ends = entry[offset] + entry[size]
    end
  end
  return ends
end

-- The size of the executable image at the start of 'file': where its
-- headers, tables and the data of its sections and segments end, that is
-- where the payload of a program made by wrapnik begins. Nothing when the
-- file starts with no ELF or PE image, or with a damaged one.
local function size(file)
  local source = executable.file(file)
  local fields = executable.header(source)
  local sections = fields and executable.sections(source, fields)
  if not sections then return nil end
  if fields.format == "PE" then
    -- The headers (with the section table) and the sections' raw data.
    return math.max(fields.headers_size,
                    data_end(sections, "raw_at", "raw_size", function(section)
                      return section.raw_size == 0
                    end))
  end
  local segments = executable.segments(source, fields)
  if not segments then return nil end
  local tables = {fields.segment_table, fields.section_table}
  for _, t in ipairs(tables) do t.size = t.entry * t.count end
  -- Sections that take no room in the file (SHT_NOBITS) are left out.
  return math.max(fields.header_size,
                  data_end(tables, "at", "size", function(t)
                    return t.count == 0
                  end),
                  data_end(segments, "offset", "file_size"),
                  data_end(sections, "offset", "size", function(section)
                    return section.type == executable.SHT_NOBITS
                  end))
end

return {header = header, size = size}
