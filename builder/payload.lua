-- payload: the format of a program's payload as the builder writes it, and
-- the rules of it that more than one stage applies, each in one place. The
-- rig reads the same format (rig/rig.cpp, rig/reader.cpp); each rule names
-- its twin there.
--
--   rig part | "\r\n-- NAME SIZE\r\n" body ... | "\r\n-- wrapnik RRRRRRRR\r\n"

local image = require("image")

local payload = {}

-- The names of the empty records behind which modules are not run at
-- start (lazy_directive in rig/rig.cpp), and behind which the C modules
-- stand (c_directive); behind a C module's library, the one behind which
-- stand the names of the libraries it loads first (needs_directive), and
-- the one behind which those libraries stand (libraries_directive).
payload.lazy_directive = "wrapnik:lazy"
payload.c_directive = "wrapnik:c"
payload.needs_directive = "wrapnik:needs"
payload.libraries_directive = "wrapnik:libraries"

-- The name of the record right behind the main module's that holds the
-- chunk names of the modules (--traceback; traceback_directive in
-- rig/rig.cpp).
payload.traceback_directive = "wrapnik:traceback"

-- Whether 'name' is one of these, which no module can have.
function payload.reserved_name(name)
  return name == payload.lazy_directive or name == payload.c_directive or
         name == payload.needs_directive or
         name == payload.libraries_directive or
         name == payload.traceback_directive
end

-- Whether 'name' can name a module record: the rig reads back a name of 1
-- to 127 bytes without white space (scan_module_header in rig/reader.cpp);
-- another would make a program that never starts.
function payload.storable_name(name)
  return #name >= 1 and #name <= 127 and not name:find("%s")
end

-- The header of a record of 'name' with a body of 'size' bytes.
function payload.record_header(name, size)
  return string.format("\r\n-- %s %08X\r\n", name, size)
end

-- The name and the body size of the record header at the start of
-- 'bytes', as the builder writes it; nothing for another text.
function payload.read_header(bytes)
  local name, size = bytes:match("^\r\n%-%- (%S+) (%x%x%x%x%x%x%x%x)\r\n")
  if name and payload.storable_name(name) then
    return name, tonumber(size, 16)
  end
end

-- The records of a payload from offset 'from' to 'to', where its marker
-- begins, read through 'source' (executable.lua's form: {size, read(at,
-- count)}): a list of {name =, size = of the body, at = where the body
-- begins}, in file order. Nothing where a header is not one that the
-- builder writes, right where the body before it ends, or the last body
-- does not end at 'to'.
function payload.records(source, from, to)
  local list = {}
  local at = from
  while at < to do
    local name, size = payload.read_header(source.read(at, 16 + 127) or "")
    if not name then return nil end
    local body_at = at + 16 + #name
    list[#list + 1] = {name = name, size = size, at = body_at}
    at = body_at + size
  end
  if at ~= to then return nil end
  return list
end

-- The end-of-payload marker of a rig part of 'rig_size' bytes.
function payload.marker(rig_size)
  return string.format("\r\n-- wrapnik %08X\r\n", rig_size)
end

-- The rig part's size that the 23 bytes 'marker' give, read as the rig
-- reads them (scan_marker in rig/reader.cpp): from the first byte on,
-- only white space before the two dashes; nothing for another text.
function payload.marker_value(marker)
  local digits = marker:match("^%s*%-%- wrapnik (%x%x%x%x%x%x%x%x)%s")
  return digits and tonumber(digits, 16)
end

-- Where the payload of the program file 'file' ends: before the padding and
-- the certificate table of a signed program (at most 7 zero bytes, the
-- table ending the file), else at the end of the file. Also gives the
-- header of the image (image.header) when the program was signed. Only a
-- PE image can be signed, and its file begins with the MZ header: the
-- image of another file is not read, so that a build that needs nothing
-- else of it compiles no reader of images. The rig finds the end the same
-- way (signed_payload_end in rig/platform_windows.cpp).
function payload.end_position(file)
  local fields = file:seek("set", 0) and file:read(2) == "MZ" and
                 image.header(file)
  local file_size = file:seek("end")
  local table = fields and fields.certificate_table
  local size = fields and fields.certificate_size
  if not (file_size and table and table > 0 and size > 0 and
          table + size == file_size) then
    return file_size, nil
  end
  local count = table < 7 and table or 7
  file:seek("set", table - count)
  local padding = file:read(count) or ""
  return table - #padding:match("\0*$"), fields
end

-- Where the code of the module text 'text' begins: behind what Lua's
-- loadfile skips at the start of a file, a UTF-8 byte-order mark, then a
-- first line that begins with "#", through its line break; and whether
-- such a line was skipped. The rig skips the same at the start of a body,
-- but for the line break (skipped_prefix in rig/rig.cpp).
function payload.code_start(text)
  local pos = text:sub(1, 3) == "\239\187\191" and 4 or 1
  if text:byte(pos) ~= 35 then return pos, false end
  return (text:find("\n", pos, true) or #text) + 1, true
end

return payload
