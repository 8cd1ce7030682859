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

return {header = header, payload_end = payload_end}
