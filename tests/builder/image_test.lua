-- Cases of image.header and image.payload_end on small hand-made images.

local image = require("image")
local expect = require("expect")

local scratch = "image_test.bin"

-- Runs f on a file that holds 'bytes'.
local function with_file(bytes, f)
  local file = assert(io.open(scratch, "w+b"))
  file:write(bytes)
  local ok, message = pcall(f, file)
  file:close()
  os.remove(scratch)
  if not ok then error(message, 0) end
end

-- A PE image header: the MZ stub with the offset of the PE signature
-- (64), the file header, an optional header of 'magic' (0x10B PE32, 0x20B
-- PE32+) with 'count' data directory entries, entry 4 the certificate
-- table at 'table' of 'size' bytes; then 'rest'.
local function pe(magic, count, table_at, size, rest)
  local directory = magic == 0x10B and 96 or 112
  local optional = string.pack("<I2", magic) .. ("\0"):rep(directory - 6) ..
                   string.pack("<I4", count)
  for i = 0, count - 1 do
    optional = optional .. (i == 4 and string.pack("<I4I4", table_at, size)
                            or ("\0"):rep(8))
  end
  return "MZ" .. ("\0"):rep(58) .. string.pack("<I4", 64) .. "PE\0\0" ..
         ("\0"):rep(20) .. optional .. (rest or "")
end

local headers = {
  {"ELF64", "\127ELF\2\1\1" .. ("\0"):rep(60), {size_t_width = 8}},
  {"ELF32", "\127ELF\1\1\1" .. ("\0"):rep(60), {size_t_width = 4}},
  {"PE32", pe(0x10B, 16, 0, 0),
   {size_t_width = 4, checksum_at = 152, certificate_entry_at = 216,
    certificate_table = 0, certificate_size = 0}},
  {"PE32+", pe(0x20B, 16, 0x400, 0x10),
   {size_t_width = 8, checksum_at = 152, certificate_entry_at = 232,
    certificate_table = 0x400, certificate_size = 0x10}},
  {"PE32 with 4 directory entries", pe(0x10B, 4, 0, 0),
   {size_t_width = 4, checksum_at = 152}},
  {"PE of an unknown magic", pe(0x107, 16, 0, 0), {}},
  {"MZ without a PE signature", "MZ" .. ("\0"):rep(200), {}},
  {"text", "#!/bin/sh\necho not an image\n", {}},
  {"empty", "", {}},
}

local cases = {}
for _, case in ipairs(headers) do
  cases[#cases + 1] = {"header of " .. case[1], function()
    with_file(case[2], function(file)
      expect.equal(image.header(file), case[3])
    end)
  end}
end

-- payload_end: the file size, unless a certificate table ends the file;
-- then where it starts, less up to 7 zero bytes of padding before it.
local function signed(padding, table_size, extra)
  local head = pe(0x10B, 16, 0, 0)
  local body = head .. "payload" .. ("\0"):rep(padding)
  local bytes = pe(0x10B, 16, #body, table_size) .. "payload" ..
                ("\0"):rep(padding) .. ("C"):rep(table_size) .. (extra or "")
  return bytes, #head + #"payload"
end

local ends = {
  {"unsigned", function() local b = pe(0x10B, 16, 0, 0) .. "xyz"
                           return b, #b, false end},
  {"signed, no padding", function() local b, e = signed(0, 16)
                                     return b, e, true end},
  {"signed, 7 bytes of padding", function() local b, e = signed(7, 16)
                                             return b, e, true end},
  {"a table that does not end the file", function()
     local b = signed(3, 16, "tail")
     return b, #b, false end},
  {"a table of size 0", function() local b = signed(3, 0)
                                    return b, #b, false end},
}
for _, case in ipairs(ends) do
  cases[#cases + 1] = {"payload end, " .. case[1], function()
    local bytes, position, is_signed = case[2]()
    with_file(bytes, function(file)
      local got_position, got_signed = image.payload_end(file,
                                                         image.header(file))
      expect.equal({got_position, got_signed}, {position, is_signed})
    end)
  end}
end
return cases
