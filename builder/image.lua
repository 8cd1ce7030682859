-- image: what the builder reads of a program file's executable image.
--
-- A program file is an ELF or PE image (the rig part) with the payload and
-- its marker appended. The builder needs to know the width of size_t in
-- the image's interpreter, and of a signed Windows program where its
-- payload ends (the rig finds it the same way: signed_payload_end in
-- rig/platform_windows.cpp).

-- What the builder reads of a program file's executable header: the width
-- of size_t in its interpreter's bytecode (4 for PE32 and ELF32, 8 for
-- PE32+ and ELF64) and, in a Windows image, what signing sets. Signing
-- appends a certificate table, after zero bytes that pad the file to a
-- multiple of 8, and enters the table's file offset and size in entry 4 of
-- the data directory; it also sets the checksum.
local function header(file)
  file:seek("set", 0)
  local head = file:read(64) or ""
  if head:sub(1, 4) == "\127ELF" then
    return {size_t_width = ({4, 8})[head:byte(5)]}
  end
  if #head < 64 or head:sub(1, 2) ~= "MZ" then return {} end
  -- Offsets from the PE signature: the optional header follows it and the
  -- file header; its data directory, entry 0 at 'directory', is preceded
  -- by the count of its entries.
  local pe = string.unpack("<I4", head, 61)
  file:seek("set", pe)
  local nt = file:read(24 + 112 + 40) or ""  -- up to entry 4 in PE32+
  if #nt < 26 or nt:sub(1, 4) ~= "PE\0\0" then return {} end
  local magic = string.unpack("<I2", nt, 25)
  local directory = ({[0x10B] = 24 + 96, [0x20B] = 24 + 112})[magic]
  if not directory then return {} end
  local fields = {size_t_width = magic == 0x10B and 4 or 8,
                  checksum_at = pe + 24 + 64}
  local entry = directory + 8 * 4
  if #nt >= entry + 8 and string.unpack("<I4", nt, directory - 3) > 4 then
    fields.certificate_entry_at = pe + entry
    fields.certificate_table, fields.certificate_size =
      string.unpack("<I4I4", nt, entry + 1)
  end
  return fields
end

-- Where the payload of 'file' ends: before the padding and the certificate
-- table of a signed program (at most 7 zero bytes, the table ending the
-- file), else at the end of the file. Also tells whether it was signed.
local function payload_end(file, header)
  local file_size = file:seek("end")
  local table, size = header.certificate_table, header.certificate_size
  if not (file_size and table and table > 0 and size > 0 and
          table + size == file_size) then
    return file_size, false
  end
  local count = table < 7 and table or 7
  file:seek("set", table - count)
  local padding = file:read(count) or ""
  return table - #padding:match("\0*$"), true
end

-- The size of the executable image at the start of 'file': where its
-- headers, tables and the data of its sections and segments end, that is
-- where the payload of a program made by wrapnik begins. Nothing when the
-- file starts with no ELF or PE image, or with a damaged one.
local function size(file)
  file:seek("set", 0)
  local head = file:read(64) or ""
  if head:sub(1, 4) == "\127ELF" and #head >= 52 then
    local class, data = head:byte(5), head:byte(6)
    local order = ({"<", ">"})[data]
    if not order or (class ~= 1 and class ~= 2) then return nil end
    local wide = class == 2
    local word = order .. (wide and "I8" or "I4")
    local half = order .. "I2"
    local phoff = string.unpack(word, head, wide and 33 or 29)
    local shoff = string.unpack(word, head, wide and 41 or 33)
    local at = wide and 55 or 43
    local ehsize, phentsize, phnum, shentsize, shnum =
      string.unpack(half .. "I2I2I2I2", head, at - 2)
    local ends = ehsize
    local file_size = file:seek("end")
    -- A table of 'count' entries of 'entry' bytes at 'offset', each with a
    -- position at 'start' and a length at 'length' in it.
    local function table_end(offset, entry, count, start, length, skip)
      if count == 0 then return true end
      local last = offset + entry * count
      if entry < length + (wide and 8 or 4) or offset < 0 or
         last > file_size then
        return false
      end
      if last > ends then ends = last end
      if not file:seek("set", offset) then return false end
      local bytes = file:read(entry * count)
      if not bytes or #bytes ~= entry * count then return false end
      for i = 0, count - 1 do
        local base = i * entry + 1
        if not skip or not skip(bytes, base) then
          local first = string.unpack(word, bytes, base + start)
          local extent = string.unpack(word, bytes, base + length)
          if first + extent > ends then ends = first + extent end
        end
      end
      return true
    end
    -- Segments: p_offset and p_filesz; sections: sh_offset and sh_size,
    -- but for those that take no room in the file (SHT_NOBITS, 8).
    local nobits = function(bytes, base)
      return string.unpack(order .. "I4", bytes, base + 4) == 8
    end
    if not table_end(phoff, phentsize, phnum, wide and 8 or 4,
                     wide and 32 or 16) or
       not table_end(shoff, shentsize, shnum, wide and 24 or 16,
                     wide and 32 or 20, nobits) then
      return nil
    end
    return ends
  end
  if #head < 64 or head:sub(1, 2) ~= "MZ" then return nil end
  local pe = string.unpack("<I4", head, 61)
  if not file:seek("set", pe) then return nil end
  local nt = file:read(24 + 64) or ""
  if #nt < 24 + 64 or nt:sub(1, 4) ~= "PE\0\0" then return nil end
  local sections, optional_size = string.unpack("<I2", nt, 7),
                                  string.unpack("<I2", nt, 21)
  local ends = string.unpack("<I4", nt, 24 + 60 + 1)  -- SizeOfHeaders
  if not file:seek("set", pe + 24 + optional_size) then return nil end
  local table = file:read(40 * sections) or ""
  if #table ~= 40 * sections then return nil end
  for i = 0, sections - 1 do
    local raw_size, raw_at = string.unpack("<I4I4", table, 40 * i + 17)
    if raw_size > 0 and raw_at + raw_size > ends then
      ends = raw_at + raw_size
    end
  end
  return ends
end

return {header = header, payload_end = payload_end, size = size}
