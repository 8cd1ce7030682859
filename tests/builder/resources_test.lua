-- Cases of the resources module: UTF-16, icons, version information,
-- manifest settings, resource trees, and the rig part of a small hand-made
-- PE image rewritten and rewritten again.

local resources = require("resources")
local expect = require("expect")

local cases = {}
local function case(name, f) cases[#cases + 1] = {name, f} end

-- --- UTF-16 -----------------------------------------------------------

local utf16_cases = {
  {"empty", "", ""},
  {"ASCII", "Az", "A\0z\0"},
  {"two bytes", "\xC3\xA9", "\xE9\0"},
  {"three bytes", "\xE4\xB8\xAD", "\x2D\x4E"},
  {"four bytes, a surrogate pair", "\xF0\x9D\x84\x9E", "\x34\xD8\x1E\xDD"},
  {"the last code point", "\xF4\x8F\xBF\xBF", "\xFF\xDB\xFF\xDF"},
  {"a lone continuation byte", "\x80", nil},
  {"an overlong two-byte form", "\xC0\x80", nil},
  {"an overlong three-byte form", "\xE0\x80\x80", nil},
  {"an overlong four-byte form", "\xF0\x80\x80\x80", nil},
  {"a surrogate", "\xED\xA0\x80", nil},
  {"above U+10FFFF", "\xF4\x90\x80\x80", nil},
  {"a cut sequence", "a\xC3", nil},
  {"a sequence broken by ASCII", "\xE4\xB8A", nil},
  {"a byte never in UTF-8", "\xFF", nil},
}
for _, c in ipairs(utf16_cases) do
  case("utf16, " .. c[1], function()
    expect.equal(resources.utf16(c[2]), c[3])
  end)
end

-- --- Fixed version numbers ---------------------------------------------

local version_cases = {
  {"1.2.3.4", {1, 2, 3, 4}},
  {"1", {1, 0, 0, 0}},
  {"1.2", {1, 2, 0, 0}},
  {"65535.0.0.65535", {65535, 0, 0, 65535}},
  {"007.10", {7, 10, 0, 0}},
  {"1.2.3.4.5", nil},
  {"1.2a", nil},
  {"v1", nil},
  {"1..2", nil},
  {"1.", nil},
  {".1", nil},
  {"65536", nil},
  {"1.99999999999999999999", nil},
  {"-1", nil},
  {"1.2 ", nil},
  {"", nil},
}
for _, c in ipairs(version_cases) do
  case("fixed version '" .. c[1] .. "'", function()
    expect.equal(resources.fixed_version(c[1]), c[2])
  end)
end

-- --- Version strings -----------------------------------------------------

local strings_cases = {
  {"in the order given", {"FileVersion=1.2", "ProductName=Tool"},
   {{"FileVersion", "1.2"}, {"ProductName", "Tool"}}},
  {"a key given again keeps its place",
   {"CompanyName=A", "Comments=x", "CompanyName=B"},
   {{"CompanyName", "B"}, {"Comments", "x"}}},
  {"unknown keys, values with '=' and blanks",
   {"Build Host=a=b c", "PrivateBuild= "},
   {{"Build Host", "a=b c"}, {"PrivateBuild", " "}}},
  {"UTF-8", {"ProductName=\xC3\x9C \xE2\x9C\x93"},
   {{"ProductName", "\xC3\x9C \xE2\x9C\x93"}}},
  {"no '='", {"FileVersion"}, nil,
   "Version information 'FileVersion' is not of the form KEY=VALUE."},
  {"no key", {"=1.0"}, nil,
   "Version information '=1.0' is not of the form KEY=VALUE."},
  {"no value", {"ProductName=Tool", "Comments="}, nil,
   "Version information 'Comments' has no value."},
  {"a value not in UTF-8", {"ProductName=T\xF6ol"}, nil,
   "Version information 'ProductName=T\xF6ol' is not valid UTF-8."},
  {"a key not in UTF-8", {"N\xE4me=x"}, nil,
   "Version information 'N\xE4me=x' is not valid UTF-8."},
  {"letters in FileVersion", {"FileVersion=1.2b"}, nil,
   "Version '1.2b' of 'FileVersion' is not 1 to 4 numbers from 0 to " ..
   "65535 joined by dots."},
  {"five parts in ProductVersion", {"ProductVersion=1.2.3.4.5"}, nil,
   "Version '1.2.3.4.5' of 'ProductVersion' is not 1 to 4 numbers from " ..
   "0 to 65535 joined by dots."},
  {"a part above 65535", {"FileVersion=1.65536"}, nil,
   "Version '1.65536' of 'FileVersion' is not 1 to 4 numbers from 0 to " ..
   "65535 joined by dots."},
}
for _, c in ipairs(strings_cases) do
  case("version strings, " .. c[1], function()
    expect.equal({resources.version_strings(c[2])}, {c[3], c[4]})
  end)
end

-- --- VS_VERSIONINFO ------------------------------------------------------

-- UTF-16 of ASCII text.
local function wide(text) return (text:gsub(".", "%0\0")) end

-- Reads the node at 1-based position 'at' of 'bytes' as the format says a
-- node is: its length, value length, type, key (UTF-16 up to a zero unit),
-- zero padding to 4, the value, children at multiples of 4 up to its
-- length. Checks that its length holds it whole and nothing more.
local function read_node(bytes, at)
  local length, value_length, kind = string.unpack("<I2I2I2", bytes, at)
  local key_end = at + 6
  while bytes:sub(key_end, key_end + 1) ~= "\0\0" do key_end = key_end + 2 end
  local node = {key = bytes:sub(at + 6, key_end - 1):gsub("\0", ""),
                kind = kind, value_length = value_length, children = {}}
  local value_at = key_end + 2
  while (value_at - at) % 4 ~= 0 do
    assert(bytes:byte(value_at) == 0, "padding before the value")
    value_at = value_at + 1
  end
  local value_bytes = kind == 1 and value_length * 2 or value_length
  node.value = bytes:sub(value_at, value_at + value_bytes - 1)
  local child_at = value_at + value_bytes
  local node_end = at + length
  while child_at < node_end do
    while (child_at - at) % 4 ~= 0 do child_at = child_at + 1 end
    local child, child_end = read_node(bytes, child_at)
    node.children[#node.children + 1] = child
    child_at = child_end
  end
  assert(child_at == node_end, "children end where the node ends")
  return node, node_end
end

case("version info: the nodes and their lengths", function()
  local info = resources.version_info({{"FileVersion", "1.2.3"},
                                       {"ProductVersion", "4.5"},
                                       {"ProductName", "\xC3\x9C"}})
  local root, root_end = read_node(info, 1)
  expect.equal(root_end, #info + 1, "the root's length is the resource's")
  expect.equal({root.key, root.kind, root.value_length, #root.children},
               {"VS_VERSION_INFO", 0, 52, 2})
  expect.equal({string.unpack("<I4I4I4I4I4I4I4I4I4I4I4I4I4", root.value)},
               {0xFEEF04BD, 0x00010000, 0x00010002, 0x00030000, 0x00040005,
                0, 0x3F, 0, 0x00040004, 1, 0, 0, 0, 53})
  local string_info, var_info = root.children[1], root.children[2]
  expect.equal({string_info.key, string_info.kind, #string_info.children},
               {"StringFileInfo", 1, 1})
  local string_table = string_info.children[1]
  expect.equal({string_table.key, string_table.value}, {"040904B0", ""})
  local strings = {}
  for _, s in ipairs(string_table.children) do
    strings[#strings + 1] = {s.key, s.kind, s.value_length, s.value}
  end
  expect.equal(strings, {{"FileVersion", 1, 6, wide("1.2.3\0")},
                         {"ProductVersion", 1, 4, wide("4.5\0")},
                         {"ProductName", 1, 2, "\xDC\0\0\0"}})
  expect.equal({var_info.key, #var_info.children}, {"VarFileInfo", 1})
  local translation = var_info.children[1]
  expect.equal({translation.key, translation.kind, translation.value},
               {"Translation", 0, "\x09\x04\xB0\x04"})
end)

-- The length of the smallest resource, worked out by hand: the root's
-- header and key (38 bytes, padded to 40) and fixed information (52),
-- StringFileInfo (36 + a table of 24 + a string "A" = "b" of 16) and
-- VarFileInfo (32 + a Translation of 36).
case("version info: the length of one string of one letter", function()
  local info = resources.version_info({{"A", "b"}})
  expect.equal({#info, string.unpack("<I2", info)}, {236, 236, 3})
end)

case("version info: too long for its 16-bit lengths", function()
  expect.equal(resources.version_info({{"Comments", ("x"):rep(40000)}}),
               nil)
end)

-- --- Manifests -----------------------------------------------------------

local rig_manifest = [[
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
  </trustInfo>
</assembly>
]]
local utf8_element = '<activeCodePage xmlns="http://schemas.microsoft.com/' ..
                     'SMI/2019/WindowsSettings">UTF-8</activeCodePage>'
local long_paths_element = '<longPathAware xmlns="http://schemas.microsoft' ..
                           '.com/SMI/2016/WindowsSettings">true' ..
                           '</longPathAware>'
local function with_application(elements)
  return (rig_manifest:gsub("</assembly>", function()
    return '  <application xmlns="urn:schemas-microsoft-com:asm.v3">\n' ..
           "    <windowsSettings>\n      " ..
           table.concat(elements, "\n      ") ..
           "\n    </windowsSettings>\n  </application>\n</assembly>"
  end))
end
local with_settings = [[
<assembly>
  <application>
    <windowsSettings>
      <dpiAware>true</dpiAware>
    </windowsSettings>
  </application>
</assembly>
]]

local manifest_cases = {
  {"both settings", rig_manifest, {utf8 = true, long_paths = true},
   with_application({utf8_element, long_paths_element})},
  {"UTF-8 only", rig_manifest, {utf8 = true},
   with_application({utf8_element})},
  {"long paths only", rig_manifest, {long_paths = true},
   with_application({long_paths_element})},
  {"none", rig_manifest, {}, rig_manifest},
  {"a setting that is there already",
   with_application({utf8_element}), {utf8 = true, long_paths = true},
   with_application({long_paths_element, utf8_element})},
  {"an element there already, no other wanted",
   with_application({utf8_element}), {utf8 = true},
   with_application({utf8_element})},
  {"into a windowsSettings element", with_settings, {long_paths = true},
   (with_settings:gsub("<windowsSettings>", "%0\n      " ..
                       long_paths_element))},
  {"an empty windowsSettings element",
   with_settings:gsub("<windowsSettings>.*</windowsSettings>",
                      "<windowsSettings/>"), {utf8 = true}, nil,
   "its manifest's windowsSettings element cannot be extended"},
  {"no end tag", "<assembly>", {utf8 = true}, nil,
   "its manifest has no end tag '</assembly>'"},
}
for _, c in ipairs(manifest_cases) do
  case("manifest, " .. c[1], function()
    local edited, why = resources.manifest(c[2], c[3])
    expect.equal({edited, why}, {c[4], c[5]})
  end)
end

-- --- Icons ---------------------------------------------------------------

-- An .ico file of images, each {width, height, colors, planes, bits,
-- bytes}, laid out as icon writers do: header, entries, images.
local function ico(images)
  local head = {string.pack("<I2I2I2", 0, 1, #images)}
  local body = {}
  local at = 6 + 16 * #images
  for _, image in ipairs(images) do
    head[#head + 1] = string.pack("<BBBBI2I2I4I4", image[1], image[2],
                                  image[3], 0, image[4], image[5],
                                  #image[6], at)
    body[#body + 1] = image[6]
    at = at + #image[6]
  end
  return table.concat(head) .. table.concat(body)
end
-- A DIB of 'bits' per pixel (its header and a few bytes of pixels), and
-- the start of a PNG file of 'depth' and colour type 'kind'.
local function dib(bits)
  return string.pack("<I4i4i4I2I2", 40, 16, 32, 1, bits) .. ("\0"):rep(60)
end
local function png(depth, kind)
  return "\137PNG\r\n\26\n" .. string.pack(">I4", 13) .. "IHDR" ..
         string.pack(">I4I4BB", 16, 16, depth, kind) .. "\0\0\0CRC!IEND"
end

local icon_cases = {
  {"a bitmap and a PNG image",
   {{16, 16, 16, 1, 4, dib(4)}, {0, 0, 0, 1, 32, png(8, 6)}},
   {{16, 16, 16, 1, 4}, {0, 0, 0, 1, 32}}},
  {"planes and bits from the images' own headers",
   {{32, 32, 0, 0, 0, dib(24)}, {48, 48, 0, 0, 0, png(8, 6)},
    {16, 16, 16, 0, 0, png(4, 3)}, {16, 16, 0, 0, 0, png(16, 2)}},
   {{32, 32, 0, 1, 24}, {48, 48, 0, 1, 32}, {16, 16, 16, 1, 4},
    {16, 16, 0, 1, 48}}},
}
for _, c in ipairs(icon_cases) do
  case("icon, " .. c[1], function()
    local images = assert(resources.icon(ico(c[2])))
    local fields = {}
    for i, image in ipairs(images) do
      fields[i] = {image.width, image.height, image.colors, image.planes,
                   image.bits}
      expect.equal(image.bytes, c[2][i][6], "image " .. i)
    end
    expect.equal(fields, c[3])
  end)
end

local good = ico({{16, 16, 16, 1, 4, dib(4)}, {0, 0, 0, 1, 32, png(8, 6)}})
local bad_icons = {
  {"empty", "", "it does not begin with an icon header"},
  {"a PNG file", png(8, 6), "it does not begin with an icon header"},
  {"a cursor file", "\0\0\2\0\1\0" .. good:sub(7),
   "it does not begin with an icon header"},
  {"no images", "\0\0\1\0\0\0", "it holds no images"},
  {"cut in its entries", good:sub(1, 30),
   "it ends inside its list of 2 images"},
  {"cut in an image", good:sub(1, -2), "image 2 lies outside the file"},
  {"an image of size 0",
   good:sub(1, 6) .. good:sub(7, 14) .. "\0\0\0\0" .. good:sub(19),
   "image 1 lies outside the file"},
  {"an image in the entries",
   good:sub(1, 18) .. string.pack("<I4", 6) .. good:sub(23),
   "image 1 lies outside the file"},
  {"an image of neither kind",
   ico({{16, 16, 0, 1, 32, ("x"):rep(64)}}),
   "image 1 is neither a PNG image nor a bitmap"},
  {"a PNG image without its header",
   ico({{16, 16, 0, 1, 32, "\137PNG\r\n\26\n" .. ("\0"):rep(30)}}),
   "image 1 is a PNG image without a header"},
}
for _, c in ipairs(bad_icons) do
  case("icon, " .. c[1], function()
    expect.equal({resources.icon(c[2])}, {nil, c[3]})
  end)
end

case("icon resources: one RT_ICON per image and the group", function()
  local images = assert(resources.icon(good))
  local list = resources.icon_resources(images)
  expect.equal(#list, 3)
  expect.equal({list[1].type, list[1].id, list[1].language, list[1].bytes},
               {3, 1, 0x409, dib(4)})
  expect.equal({list[2].type, list[2].id, list[2].language, list[2].bytes},
               {3, 2, 0x409, png(8, 6)})
  expect.equal({list[3].type, list[3].id, list[3].language}, {14, 1, 0x409})
  expect.equal(list[3].bytes,
               "\0\0\1\0\2\0" ..
               string.pack("<BBBBI2I2I4I2", 16, 16, 16, 0, 1, 4, #dib(4), 1) ..
               string.pack("<BBBBI2I2I4I2", 0, 0, 0, 0, 1, 32, #png(8, 6), 2))
end)

-- --- Resource trees ------------------------------------------------------

case("tree: written and read back, sorted, data aligned", function()
  local address = 0x5000
  local entries = {
    {type = 24, id = 1, language = 0x409, bytes = "<assembly/>"},
    {type = 10, id = 101, language = 0x413, rva = 0x1234, size = 99,
     codepage = 7},
    {type = 3, id = 2, language = 0x409, bytes = "second"},
    {type = 3, id = 1, language = 0x409, bytes = "first!!"},
    {type = 3, id = 1, language = 0x407, bytes = "erstes"},
  }
  local bytes = resources.tree_bytes(entries, address)
  local back = assert(resources.tree(bytes, address, address))
  local got = {}
  for i, entry in ipairs(back) do
    got[i] = {entry.type, entry.id, entry.language}
    if entry.type == 10 then
      expect.equal({entry.rva, entry.size, entry.codepage}, {0x1234, 99, 7})
    else
      expect.equal(entry.rva % 8, 0, "aligned data")
      local at = entry.rva - address
      got[i][4] = bytes:sub(at + 1, at + entry.size)
    end
  end
  expect.equal(got, {{3, 1, 0x407, "erstes"}, {3, 1, 0x409, "first!!"},
                     {3, 2, 0x409, "second"}, {10, 101, 0x413},
                     {24, 1, 0x409, "<assembly/>"}})
end)

case("tree: a tree elsewhere in its section", function()
  local bytes = resources.tree_bytes({{type = 10, id = 1, language = 0,
                                       rva = 0, size = 0}}, 0x5100)
  local entries = resources.tree(("\0"):rep(0x100) .. bytes, 0x5000, 0x5100)
  expect.equal(entries, {{type = 10, id = 1, language = 0, rva = 0,
                          size = 0, codepage = 0}})
end)

local one = resources.tree_bytes({{type = 24, id = 1, language = 0x409,
                                   bytes = "m"}}, 0)
local malformed_trees = {
  {"cut", one:sub(1, 40)},
  {"empty", ""},
  {"a named entry", one:sub(1, 12) .. "\1\0" .. one:sub(15)},
  {"a data entry at the type level",
   one:sub(1, 20) .. string.pack("<I4", 0x18) .. one:sub(25)},
  {"a directory at the language level",
   one:sub(1, 68) .. string.pack("<I4", 0x80000000) .. one:sub(73)},
  {"an offset past the end",
   one:sub(1, 20) .. string.pack("<I4", 0x80001000) .. one:sub(25)},
}
for _, c in ipairs(malformed_trees) do
  case("tree, " .. c[1], function()
    expect.equal(resources.tree(c[2], 0, 0), nil)
  end)
end

-- --- The rig part of a hand-made image -----------------------------------

-- A PE32 image as the linker makes the rig: headers of 0x400 bytes, a
-- .text section, and a .rsrc section whose tree holds the library
-- (RT_RCDATA 101) and a manifest. Alignments 0x1000 and 0x200.
local library = ("L"):rep(700)
local function section_header(name, virtual_size, address, raw_size,
                              raw_at, flags)
  return string.pack("<c8I4I4I4I4I4I4I2I2I4", name, virtual_size, address,
                     raw_size, raw_at, 0, 0, 0, 0, flags)
end
local function base_image(options)
  options = options or {}
  local tree = resources.tree_bytes({
    {type = 10, id = 101, language = 0x413, bytes = library},
    {type = 24, id = 1, language = 0x409, bytes = rig_manifest},
  }, 0x2000)
  local rsrc_raw = (#tree + 0x1FF) // 0x200 * 0x200
  local count = options.sections or 2
  local optional = string.pack("<I2BBI4I4I4I4I4I4I4I4I4I2I2I2I2I2I2I4I4I4I4" ..
                               "I2I2I4I4I4I4I4I4",
                               0x10B, 2, 40, 0x200, rsrc_raw, 0, 0x1000,
                               0x1000, 0x2000, 0x400000, 0x1000, 0x200,
                               4, 0, 0, 0, 4, 0, 0,
                               0x2000 + (#tree + 0xFFF) // 0x1000 * 0x1000,
                               options.headers_size or 0x400, 0x5A17, 3, 0,
                               0x200000, 0x1000, 0x100000, 0x1000, 0, 16)
  for i = 0, 15 do
    optional = optional .. (i == 2 and string.pack("<I4I4", 0x2000, #tree)
                            or i == 4 and string.pack("<I4I4", 0x3000, 8)
                            or ("\0"):rep(8))
  end
  local head = "MZ" .. ("\0"):rep(58) .. string.pack("<I4", 64) ..
               "PE\0\0" ..
               string.pack("<I2I2I4I4I4I2I2", 0x14C, count, 0, 0, 0,
                           #optional, 0x102) ..
               optional ..
               section_header(".text", 0x10, 0x1000, 0x200, 0x400,
                              0x60000020) ..
               section_header(".rsrc", #tree, 0x2000, rsrc_raw, 0x600,
                              0xC0000040)
  for i = 3, count do
    head = head .. section_header(".data" .. i, 0x10, 0x1000 * i, 0, 0,
                                  0xC0000040)
  end
  head = head .. ("\0"):rep(0x400 - #head)
  return head .. ("\xC3"):rep(0x200) .. tree ..
         ("\0"):rep(rsrc_raw - #tree)
end

-- The rig part that 'plan' makes of the file 'bytes'.
local function applied(bytes, plan)
  local part = bytes:sub(1, plan.copied)
  for _, patch in ipairs(plan.patches) do
    part = part:sub(1, patch[1]) .. patch[2] ..
           part:sub(patch[1] + #patch[2] + 1)
  end
  return part .. plan.tail
end
local function rewritten(bytes, options)
  local plan, why = resources.rig(function(at, count)
    return bytes:sub(at + 1, at + count)
  end, #bytes, options)
  if not plan then return nil, why end
  expect.equal(plan.size, plan.copied + #plan.tail)
  return applied(bytes, plan)
end
local function u16(bytes, at) return (string.unpack("<I2", bytes, at + 1)) end
local function u32(bytes, at) return (string.unpack("<I4", bytes, at + 1)) end

local all_options = {
  icon = assert(resources.icon(good)),
  version = {{"FileVersion", "1.2"}, {"ProductName", "Test"}},
  windowed = true, utf8 = true, long_paths = true,
}

case("rig: the new section and the header fields", function()
  local base = base_image()
  local part = assert(rewritten(base, all_options))
  local image = assert(resources.layout(part))
  local names = {}
  for i, s in ipairs(image.sections) do
    names[i] = {s.name, s.address, s.raw_at}
  end
  expect.equal(names, {{".text", 0x1000, 0x400}, {".rigrsrc", 0x2000, 0x600},
                       {".rsrc", 0x3000, #base}})
  local new = image.sections[3]
  expect.equal(#part, new.raw_at + new.raw_size, "the section ends the part")
  expect.equal(new.raw_size % 0x200, 0)
  expect.equal({image.resource_rva, image.resource_size},
               {0x3000, new.virtual_size})
  expect.equal(u32(part, image.image_size_at),
               0x3000 + (new.virtual_size + 0xFFF) // 0x1000 * 0x1000)
  expect.equal(u32(part, image.checksum_at), 0)
  expect.equal(part:sub(image.certificate_entry_at + 1,
                        image.certificate_entry_at + 8), ("\0"):rep(8))
  expect.equal(u16(part, image.subsystem_at), 2)
  expect.equal(u32(part, image.initialized_at),
               u32(base, image.initialized_at) + new.raw_size)
  expect.equal(u32(part, new.at + 36), 0x40000040, "read-only data")
  -- Outside the header fields, the rig's bytes are unchanged.
  expect.equal(part:sub(0x401, #base), base:sub(0x401))
  local entries = assert(resources.tree(part:sub(new.raw_at + 1),
                                        0x3000, 0x3000))
  local got = {}
  for i, e in ipairs(entries) do got[i] = {e.type, e.id, e.language} end
  expect.equal(got, {{3, 1, 0x409}, {3, 2, 0x409}, {10, 101, 0x413},
                     {14, 1, 0x409}, {16, 1, 0x409}, {24, 1, 0x409}})
  -- The library stays in the rig's section; the manifest is the edited one.
  local old = assert(resources.tree(base:sub(0x601), 0x2000, 0x2000))
  expect.equal({entries[3].rva, entries[3].size}, {old[1].rva, old[1].size})
  local manifest_at = entries[6].rva - 0x3000 + new.raw_at
  expect.equal(part:sub(manifest_at + 1, manifest_at + entries[6].size),
               with_application({utf8_element, long_paths_element}))
end)

case("rig: the options given again replace the section", function()
  local base = base_image()
  local first = assert(rewritten(base, all_options))
  for _, options in ipairs({{version = {{"Comments", "again"}}},
                            all_options, {utf8 = true}}) do
    expect.equal(assert(rewritten(first .. "", options)),
                 assert(rewritten(base, options)))
  end
end)

case("rig: --windowed alone adds no section, and removes one", function()
  local base = base_image()
  local windowed = assert(rewritten(base, {windowed = true}))
  expect.equal(#windowed, #base)
  expect.equal(u16(windowed, 0x40 + 24 + 68), 2)
  local first = assert(rewritten(base, all_options))
  expect.equal(assert(rewritten(first, {windowed = true})), windowed)
  -- The rig again, but for the fields a signature sets.
  local plain = assert(rewritten(first, {}))
  local image = assert(resources.layout(base))
  expect.equal(plain, base:sub(1, image.checksum_at) .. "\0\0\0\0" ..
               base:sub(image.checksum_at + 5, image.certificate_entry_at) ..
               ("\0"):rep(8) .. base:sub(image.certificate_entry_at + 9))
end)

local refused = {
  {"no room in the headers", base_image({sections = 17}),
   "its headers have no room for another section"},
  {"headers that end with the table", (function()
     local bytes = base_image()
     local at = 0x40 + 24 + 60
     return bytes:sub(1, at) .. string.pack("<I4", 0x40 + 24 + 224 + 80) ..
            bytes:sub(at + 5)
   end)(), "its headers have no room for another section"},
  {"not a PE image", "\127ELF" .. ("\0"):rep(100), "its header cannot be read"},
  {"resources outside a .rsrc section", (function()
     local bytes = base_image()
     local at = 0x40 + 24 + 224 + 40
     return bytes:sub(1, at) .. ".data\0\0\0" .. bytes:sub(at + 9)
   end)(), "its resources are not those of a .rsrc section"},
  {"an added section that does not end the rig part", (function()
     return assert(rewritten(base_image(), all_options)) .. ("\0"):rep(0x200)
   end)(), "its added section does not end its rig part"},
}
for _, c in ipairs(refused) do
  case("rig, " .. c[1], function()
    expect.equal({rewritten(c[2], all_options)}, {nil, c[3]})
  end)
end

return cases
