-- Cases of the payload's rules: the names a record can hold, record
-- headers and markers, where a program's payload ends, and where a
-- module's code begins.

local payload = require("payload")
local images = require("images")
local expect = require("expect")

local with_file = images.with_file

local cases = {}
local function case(name, f) cases[#cases + 1] = {name, f} end

local names = {
  {"a", true}, {"a.b.c", true}, {("n"):rep(127), true},
  {("n"):rep(128), false}, {"", false}, {"a b", false}, {"a\tb", false},
  {"a\n", false}, {"\va", false}, {"a\fb", false}, {"a\r", false},
}
for _, c in ipairs(names) do
  case(string.format("storable name %q", c[1]), function()
    expect.equal(payload.storable_name(c[1]), c[2])
  end)
end

case("record headers read back", function()
  expect.equal(payload.record_header("m.n", 0x1A2B), "\r\n-- m.n 00001A2B\r\n")
  expect.equal({payload.read_header(payload.record_header("m", 5) .. "x")},
               {"m", 5})
  expect.equal({payload.read_header(payload.record_header(("n"):rep(128), 1))},
               {})
  expect.equal({payload.read_header("\r\n-- m 0000001\r\n")}, {})
  expect.equal({payload.read_header("\n-- m 00000001\r\n")}, {})
end)

local markers = {
  {"as written", payload.marker(0x3A00), 0x3A00},
  {"lower-case digits", "\r\n-- wrapnik 00003a00\r\n", 0x3A00},
  {"other white space", "  \t-- wrapnik 0000FFFF \n", 0xFFFF},
  {"no dashes", "\r\n   wrapnik 00003A00\r\n", nil},
  {"seven digits", "\r\n-- wrapnik 0003A00\r\n\r", nil},
  {"no white space behind", "\r\n-- wrapnik 00003A00xx", nil},
}
for _, c in ipairs(markers) do
  case("marker, " .. c[1], function()
    expect.equal(payload.marker_value(c[2]), c[3])
  end)
end

-- end_position: the file size, unless a certificate table ends the file;
-- then where it starts, less up to 7 zero bytes of padding before it, and
-- the image's header.
local function signed(padding, table_size, extra)
  local head = images.pe()
  local body = head .. "payload" .. ("\0"):rep(padding)
  local bytes = images.pe({certificate = {#body, table_size}}) ..
                "payload" .. ("\0"):rep(padding) .. ("C"):rep(table_size) ..
                (extra or "")
  return bytes, #head + #"payload"
end

local ends = {
  {"unsigned", function() local b = images.pe() .. "xyz"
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
for _, c in ipairs(ends) do
  case("payload end, " .. c[1], function()
    local bytes, position, is_signed = c[2]()
    with_file(bytes, function(file)
      local got_position, signed_header = payload.end_position(file)
      expect.equal({got_position, signed_header and
                                  signed_header.checksum_at},
                   {position, is_signed and 64 + 24 + 64 or nil})
    end)
  end)
end

-- The records of payloads, read back by their headers.
local function records_case(name, payload_text, from, to, wanted)
  case("records, " .. name, function()
    local source = {size = #payload_text, read = function(at, count)
      return payload_text:sub(at + 1, at + count)
    end}
    expect.equal(payload.records(source, from, to or #payload_text), wanted)
  end)
end
local two = payload.record_header("main", 3) .. "abc" ..
            payload.record_header("wrapnik:lazy", 0) ..
            payload.record_header(("m"):rep(127), 2) .. "xy"
records_case("as written", "RIG" .. two, 3, nil,
             {{name = "main", size = 3, at = 23},
              {name = "wrapnik:lazy", size = 0, at = 54},
              {name = ("m"):rep(127), size = 2, at = 197}})
records_case("behind the last, the marker", "RIG" .. two .. payload.marker(3),
             3, 3 + #two, {{name = "main", size = 3, at = 23},
                           {name = "wrapnik:lazy", size = 0, at = 54},
                           {name = ("m"):rep(127), size = 2, at = 197}})
records_case("none", "RIG", 3, nil, {})
records_case("a body past the end", "RIG" .. two:sub(1, -2), 3, nil, nil)
records_case("a byte too many", "RIG" .. two .. "z", 3, nil, nil)
records_case("a header that the builder does not write",
             "\r\n-- main 0000003\r\nabc", 0, nil, nil)

-- Where the code begins, and whether a "#" line was skipped.
local starts = {
  {"plain text", "return 1", 1, false},
  {"a byte-order mark", "\239\187\191return 1", 4, false},
  {"a '#' line", "#!/usr/bin/lua\nreturn 1", 16, true},
  {"a mark and a '#' line", "\239\187\191#x\r\nreturn 1", 8, true},
  {"a '#' line without a line break", "#!lua", 6, true},
  {"a '#' in the second line", "\n#x", 1, false},
  {"a mark alone", "\239\187\191", 4, false},
  {"empty", "", 1, false},
}
for _, c in ipairs(starts) do
  case("code start, " .. c[1], function()
    expect.equal({payload.code_start(c[2])}, {c[3], c[4]})
  end)
end

return cases
