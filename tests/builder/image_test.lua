-- Cases of image.header and image.size on small hand-made images.

local image = require("image")
local images = require("images")
local expect = require("expect")

local with_file = images.with_file

-- The fields of image.header that the builder reads.
local function read_fields(file)
  local header = image.header(file)
  return {size_t_width = header.size_t_width,
          checksum_at = header.checksum_at,
          certificate_entry_at = header.certificate_entry_at,
          certificate_table = header.certificate_table,
          certificate_size = header.certificate_size}
end

-- Offsets in images.pe: the optional header behind the PE signature at 64
-- and the file header; its data directory at 96 (PE32) or 112 (PE32+).
local optional = 64 + 24

local headers = {
  {"ELF64", images.elf(), {size_t_width = 8}},
  {"ELF32", images.elf({word = 32}), {size_t_width = 4}},
  {"PE32", images.pe(),
   {size_t_width = 4, checksum_at = optional + 64,
    certificate_entry_at = optional + 96 + 32, certificate_table = 0,
    certificate_size = 0}},
  {"PE32+", images.pe({magic = 0x20B, certificate = {0x400, 0x10}}),
   {size_t_width = 8, checksum_at = optional + 64,
    certificate_entry_at = optional + 112 + 32, certificate_table = 0x400,
    certificate_size = 0x10}},
  {"PE32 with 4 directory entries", images.pe({count = 4}),
   {size_t_width = 4, checksum_at = optional + 64}},
  {"PE of an unknown magic", images.pe({magic = 0x107}), {}},
  {"MZ without a PE signature", "MZ" .. ("\0"):rep(200), {}},
  {"text", "#!/bin/sh\necho not an image\n", {}},
  {"empty", "", {}},
}

local cases = {}
for _, case in ipairs(headers) do
  cases[#cases + 1] = {"header of " .. case[1], function()
    with_file(case[2], function(file)
      expect.equal(read_fields(file), case[3])
    end)
  end}
end

-- size: where the headers, the tables and the data of the sections and
-- segments end; a payload may follow.
local pe = images.pe({imports = {"a.dll"}})
local elf = images.elf({needed = {"libc.so.6"}})
local elf32 = images.elf({word = 32, order = ">"})
local nobits = images.elf({sections = {{8, 0x10, 0x100000}}})
local behind = images.elf({sections = {{1, 0x3000, 0x10}}})
local sizes = {
  {"PE", pe, #pe},
  {"PE with a payload", pe .. "payload", #pe},
  {"ELF", elf, #elf},
  {"ELF with a payload", elf .. "payload", #elf},
  {"ELF32 big-endian", elf32 .. "payload", #elf32},
  {"ELF of a section that takes no room", nobits .. "payload", #nobits},
  {"ELF of a section behind the segments",
   behind .. ("\0"):rep(0x3010 - #behind) .. "payload", 0x3010},
  {"ELF cut inside its program headers", elf:sub(1, 100), nil},
  {"text", "return 1\n", nil},
}
for _, case in ipairs(sizes) do
  cases[#cases + 1] = {"size of " .. case[1], function()
    with_file(case[2], function(file)
      expect.equal(image.size(file), case[3])
    end)
  end}
end
return cases
