-- fuzz_driver: the builder's helper modules under wrapnik_fuzz. The fuzz
-- build makes it a program with the modules beside it (scan, bytecode) on
-- the sanitized rig; the fuzzer runs it as
--
--   fuzz_driver scan FILE
--     writes "N names" and a line "LENGTH NAME" for each literal name
--     that scan.requires finds in the text of FILE, in order, once the
--     scan of the text as a module with a name has ended too;
--
--   fuzz_driver bytecode FILE
--     FILE holds a chunk name on its first line, a damage on its second
--     ("WIDTH OP..."), and the chunk's source. Its dumps, with and without
--     debug information, are converted to size_t of 4 bytes and back; then
--     the dump of WIDTH (the original of 8 bytes or the converted one of
--     4) is damaged by the OPs and converted to the other width. Writes
--     one line for each dump ("round trip exact" when both conversions
--     give back what they got) and one for the damaged one: "refused: "
--     and the reason, or "accepted, round trip exact".
--
-- A damage OP is NAME:AT[:VALUE], AT a byte position as millionths of the
-- dump's length or "@N" (byte N): flip:AT:BIT, set:AT:BYTE, int:AT:INT32
-- (four bytes), ins:AT:BYTE, del:AT, cut:AT (the dump ends before AT),
-- add:HEX (bytes added at the end).

local what, path = ...
local file = assert(io.open(path, "rb"))
local text = file:read("a")
file:close()

if what == "scan" then
  local scan = require("scan")
  -- Only the literal names are the fuzzer's concern.
  local found = scan.requires(text)
  local names = type(found) == "table" and found.names
  if type(names) ~= "table" then
    io.write("not a list but a ", type(names), "\n")
    return 1
  end
  local lines = {}
  for i, name in ipairs(names) do
    if type(name) ~= "string" then
      io.write("entry ", i, " is a ", type(name), "\n")
      return 1
    end
    lines[#lines + 1] = #name .. " " .. name .. "\n"
  end
  -- Given a module name, the scan evaluates relative requires too: it must
  -- end as well, with names that a record can carry.
  local named = scan.requires(text, "fuzz.module").names
  for i, name in ipairs(named) do
    if type(name) ~= "string" or #name < 1 or #name > 127 or name:find("%s")
    then
      io.write("with a module name, entry ", i, " is no name\n")
      return 1
    end
  end
  io.write(#lines, " names\n", table.concat(lines))
  return 0
end

assert(what == "bytecode", "usage: fuzz_driver scan|bytecode FILE")
local bytecode = require("bytecode")
local name, damage, source = text:match("^([^\n]*)\n([^\n]*)\n(.*)$")
local chunk, message = load(source, name)
if not chunk then
  io.write("does not compile: ", message, "\n")
  return 1
end

-- Both conversions of 'dump' and back, and the conversion to its own width.
local function round_trip(dump)
  local narrow, why = bytecode.converted(dump, 4)
  if not narrow then return "not converted: " .. tostring(why) end
  if narrow:byte(14) ~= 4 then return "no width of 4 in the header" end
  -- Each size_t of a long string is 4 bytes shorter; the header's width
  -- is one byte.
  if #narrow > #dump or (#dump - #narrow) % 4 ~= 0 then
    return "not shorter by 4 bytes a string"
  end
  if bytecode.converted(dump, 8) ~= dump then return "8 to 8 changed it" end
  if bytecode.converted(narrow, 4) ~= narrow then return "4 to 4 changed it" end
  if bytecode.converted(narrow, 8) ~= dump then return "not the same back" end
  return "round trip exact"
end

local dumps = {string.dump(chunk), string.dump(chunk, true)}
io.write("dump: ", round_trip(dumps[1]), "\n")
io.write("stripped: ", round_trip(dumps[2]), "\n")

-- The damaged dump.
local fields = {}
for field in damage:gmatch("%S+") do fields[#fields + 1] = field end
local width = tonumber(fields[1])
local base = dumps[tonumber(fields[2]) + 1]
local x = width == 8 and base or bytecode.converted(base, 4)

local function position(at, size)
  local n = at:match("^@(%d+)$")
  if n then return math.max(1, math.min(tonumber(n), size)) end
  return math.min(size, math.floor(tonumber(at) / 1e6 * size) + 1)
end

for i = 3, #fields do
  local op, at, value = fields[i]:match("^(%a+):([^:]*):?(.*)$")
  if op == "add" then
    x = x .. (at:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end))
  elseif op == "cut" then
    x = x:sub(1, position(at, #x) - 1)
  else
    local p = position(at, #x)
    local before, after = x:sub(1, p - 1), x:sub(p + 1)
    local byte = x:byte(p) or 0
    if op == "flip" then
      x = before .. string.char(byte ~ (1 << tonumber(value))) .. after
    elseif op == "set" then
      x = before .. string.char(tonumber(value)) .. after
    elseif op == "int" then
      local field = string.pack("<i4", tonumber(value))
      x = before .. field:sub(1, #x - p + 1) .. x:sub(p + 4)
    elseif op == "ins" then
      x = before .. string.char(tonumber(value)) .. x:sub(p)
    elseif op == "del" then
      x = before .. after
    end
  end
end

local from = x:byte(14)
local to = from == 4 and 8 or 4
local ok, converted, why = pcall(bytecode.converted, x, to)
if not ok then
  io.write("damaged: error: ", tostring(converted), "\n")
elseif type(converted) == "string" then
  local back_ok, back = pcall(bytecode.converted, converted, from)
  io.write("damaged: accepted, ",
           back_ok and back == x and "round trip exact" or "round trip differs",
           "\n")
elseif converted == nil and type(why) == "string" and why ~= "" then
  io.write("damaged: refused: ", why, "\n")
else
  io.write("damaged: neither a dump nor a reason\n")
end
return 0
