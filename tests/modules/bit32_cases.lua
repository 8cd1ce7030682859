-- The cases of the bit32 module, one line each: what each call returns or
-- the error it raises. Run by lua5.3, whose bit32 is its own library, and
-- as a program made with the tool's bit32 module; the two outputs must be
-- the same bytes (bit32_test.cpp). Values are shown by their labels, never
-- formatted, so that the output does not depend on the C library.

local bit32 = bit32 or require("bit32")

-- Integers at the edges of 32 and 64 bits.
local integers = {
  {"0", 0}, {"1", 1}, {"-1", -1}, {"5", 5}, {"0x7FFFFFFF", 0x7FFFFFFF},
  {"0x80000000", 0x80000000}, {"0xFFFFFFFF", 0xFFFFFFFF},
  {"0x100000000", 0x100000000}, {"0x100000005", 0x100000005},
  {"-0x80000000", -0x80000000}, {"0xF0F0F0F0", 0xF0F0F0F0},
  {"0x123456789ABCDEF0", 0x123456789ABCDEF0},
  {"maxinteger", math.maxinteger}, {"mininteger", math.mininteger},
}

-- Other values that convert to an integer.
local converted = {
  {"3.0", 3.0}, {"-0.0", -0.0}, {"2^53", 2.0 ^ 53}, {"-2^63", -2.0 ^ 63},
  {"0x80000000 as float", 2.0 ^ 31}, {"'10'", "10"}, {"' 0x10 '", " 0x10 "},
  {"'1e2'", "1e2"}, {"'-7'", "-7"}, {"'3.0'", "3.0"},
  {"'0x7fffffffffffffff'", "0x7fffffffffffffff"},
  {"'0xffffffffffffffff'", "0xffffffffffffffff"},
}

local function with_upvalue() return integers end

-- Values that do not.
local refused = {
  {"1.5", 1.5}, {"2^63", 2.0 ^ 63}, {"huge", math.huge},
  {"-huge", -math.huge}, {"nan", 0 / 0}, {"'1.5'", "1.5"},
  {"'9223372036854775808'", "9223372036854775808"}, {"'abc'", "abc"},
  {"''", ""}, {"'1 2'", "1 2"}, {"'0x'", "0x"}, {"'5\\0'", "5\0"},
  {"nil", nil}, {"true", true}, {"{}", {}},
  {"a table named Point", setmetatable({}, {__name = "Point"})},
  {"a table whose __name is 1", setmetatable({}, {__name = 1})},
  {"a hidden metatable", setmetatable({}, {__metatable = 1, __name = "Hid"})},
  {"a table with __band", setmetatable({}, {__band = function() return 1 end,
                                            __bor = function() return 1 end,
                                            __bnot = function() return 1 end,
                                            __shl = function() return 1 end})},
  {"print", print}, {"io.stdout", io.stdout},
  {"a coroutine", coroutine.create(print)},
  {"light userdata", debug.upvalueid(with_upvalue, 1)},
}

local displacements = {
  {"-65", -65}, {"-64", -64}, {"-63", -63}, {"-33", -33}, {"-32", -32},
  {"-31", -31}, {"-4", -4}, {"-1", -1}, {"0", 0}, {"1", 1}, {"4", 4},
  {"31", 31}, {"32", 32}, {"33", 33}, {"63", 63}, {"64", 64}, {"65", 65},
  {"0x100000000", 0x100000000}, {"-0x100000000", -0x100000000},
  {"0x100000001", 0x100000001}, {"maxinteger", math.maxinteger},
  {"mininteger", math.mininteger}, {"4.0", 4.0}, {"'-4'", "-4"},
}

-- The text of what a call returned: each value with its type.
local function shown(ok, ...)
  if not ok then return "error: " .. tostring((...)) end
  local parts = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    parts[i] = (math.type(v) or type(v)) .. " " .. tostring(v)
  end
  return table.concat(parts, ", ")
end

local names = {"arshift", "band", "bnot", "bor", "btest", "bxor", "extract",
               "lrotate", "lshift", "replace", "rrotate", "rshift"}

-- Each function called as "bit32.NAME(...)" from Lua, where the error
-- names it by the call, besides pcall(bit32.NAME, ...), where it is named
-- by where require keeps it.
local direct = {}
for _, name in ipairs(names) do
  direct[name] = load("local bit32 = ...\n" ..
                      "return function(...)\n" ..
                      "  local results = table.pack(bit32." .. name ..
                      "(...))\n" ..
                      "  return table.unpack(results, 1, results.n)\n" ..
                      "end")(bit32)
end

-- Prints the case: 'name' called with the values of 'args' (labels and
-- values, 'count' of them) both ways.
local function case(name, args, count)
  local labels, values = {}, {}
  for i = 1, count do
    labels[i] = args[i][1]
    values[i] = args[i][2]
  end
  local called = name .. "(" .. table.concat(labels, ", ") .. ")"
  print(called .. " -> " ..
        shown(pcall(bit32[name], table.unpack(values, 1, count))))
  print(called .. " called directly -> " ..
        shown(pcall(direct[name], table.unpack(values, 1, count))))
end

local function each(list, visit)
  for _, entry in ipairs(list) do visit(entry) end
end

local all = {}
for _, list in ipairs({integers, converted, refused}) do
  for _, entry in ipairs(list) do all[#all + 1] = entry end
end
local valid = integers[5]

-- The functions of any number of operands.
for _, name in ipairs({"band", "bor", "bxor", "btest"}) do
  case(name, {}, 0)
  each(all, function(a) case(name, {a}, 1) end)
  each(integers, function(a)
    each(integers, function(b) case(name, {a, b}, 2) end)
  end)
  each(converted, function(a) case(name, {valid, a}, 2) end)
  each(refused, function(a)
    case(name, {valid, a}, 2)
    case(name, {valid, valid, a}, 3)
    case(name, {a, {"'abc'", "abc"}}, 2)
  end)
  case(name, {integers[7], integers[11], integers[12]}, 3)
  case(name, {integers[3], integers[11], integers[12], integers[6]}, 4)
end

case("bnot", {}, 0)
each(all, function(a) case("bnot", {a}, 1) end)
case("bnot", {valid, {"'abc'", "abc"}}, 2)

-- The shifts and rotations.
for _, name in ipairs({"lshift", "rshift", "arshift", "lrotate",
                       "rrotate"}) do
  case(name, {}, 0)
  case(name, {valid}, 1)
  each(integers, function(x)
    each(displacements, function(d) case(name, {x, d}, 2) end)
  end)
  each(converted, function(x) case(name, {x, displacements[11]}, 2) end)
  each(refused, function(a)
    case(name, {a, displacements[11]}, 2)
    case(name, {valid, a}, 2)
    case(name, {a, {"'abc'", "abc"}}, 2)
  end)
end

-- Fields and widths, with those whose sum overflows.
local fields = {
  {"-1", -1}, {"0", 0}, {"1", 1}, {"5", 5}, {"31", 31}, {"32", 32},
  {"33", 33}, {"maxinteger", math.maxinteger},
  {"mininteger", math.mininteger}, {"2.0", 2.0}, {"'3'", "3"},
}
local widths = {
  {"-1", -1}, {"0", 0}, {"1", 1}, {"2", 2}, {"5", 5}, {"27", 27},
  {"31", 31}, {"32", 32}, {"33", 33}, {"maxinteger", math.maxinteger},
  {"mininteger", math.mininteger}, {"nil", nil}, {"4.0", 4.0}, {"'2'", "2"},
}
local overflowing = {
  {{"1", 1}, {"maxinteger", math.maxinteger}},
  {{"maxinteger", math.maxinteger}, {"1", 1}},
  {{"maxinteger", math.maxinteger}, {"maxinteger", math.maxinteger}},
  {{"2", 2}, {"maxinteger - 1", math.maxinteger - 1}},
  {{"0x7FFFFFFF00000000", 0x7FFFFFFF00000000}, {"0x100000000", 0x100000000}},
  {{"0x7FFFFFFF00000000", 0x7FFFFFFF00000000}, {"0x100000005", 0x100000005}},
  {{"0x7FFFFFFF00000021", 0x7FFFFFFF00000021}, {"0x100000005", 0x100000005}},
  {{"0x7FFFFFFF00000040", 0x7FFFFFFF00000040}, {"0x100000005", 0x100000005}},
  {{"0x7FFFFFFF80000010", 0x7FFFFFFF80000010}, {"0x100000025", 0x100000025}},
  {{"0", 0}, {"0x100000001", 0x100000001}},
  {{"0x100000000", 0x100000000}, {"1", 1}},
}
local subjects = {integers[3], integers[11], integers[12], integers[5]}

for _, x in ipairs(subjects) do
  each(fields, function(f)
    case("extract", {x, f}, 2)
    each(widths, function(w) case("extract", {x, f, w}, 3) end)
  end)
  each(overflowing, function(fw) case("extract", {x, fw[1], fw[2]}, 3) end)
end
case("extract", {}, 0)
case("extract", {valid}, 1)
each(refused, function(a)
  case("extract", {a, fields[2]}, 2)
  case("extract", {valid, a}, 2)
  case("extract", {valid, fields[2], a}, 3)
  case("extract", {valid, fields[1], a}, 3)
  case("extract", {a, {"'abc'", "abc"}, {"'abc'", "abc"}}, 3)
end)

for _, x in ipairs(subjects) do
  for _, v in ipairs(subjects) do
    each(fields, function(f)
      case("replace", {x, v, f}, 3)
      each(widths, function(w) case("replace", {x, v, f, w}, 4) end)
    end)
    each(overflowing, function(fw)
      case("replace", {x, v, fw[1], fw[2]}, 4)
    end)
  end
end
case("replace", {}, 0)
case("replace", {valid}, 1)
case("replace", {valid, valid}, 2)
each(refused, function(a)
  case("replace", {a, valid, fields[2]}, 3)
  case("replace", {valid, a, fields[2]}, 3)
  case("replace", {valid, valid, a}, 3)
  case("replace", {valid, valid, fields[2], a}, 4)
  case("replace", {valid, valid, fields[1], a}, 4)
end)

-- How an error names the function: as the call names it (a field, a
-- method, a local, an upvalue, a global, a metamethod, a computed field),
-- or where require keeps it when the call names none (pcall, a call from
-- another C function), or "?". A tail call keeps neither the name nor the
-- position of the call, which the library, a C function, still sees: the
-- module names the function by its own name and the error stands where
-- the calling function was called from, so the case is one where the two
-- are the same.
local forms = {
  {"field", "return (bit32.band('x'))"},
  {"tail call", "local r = (function() return bit32.band('x') end)() " ..
                "return r"},
  {"method on bad self", "return (bit32:band())"},
  {"method with a bad argument", "return (bit32:lshift('x'))"},
  {"method with a bad self after its argument", "return (bit32:lshift(1))"},
  {"method and a field check", "return (bit32:extract(1, -1))"},
  {"local", "local shift = bit32.lshift return (shift(1, {}))"},
  {"upvalue", "local f = bit32.bnot return (function() " ..
              "return (f(nil)) end)()"},
  {"global", "bits_not = bit32.bnot local ok, e = pcall(function() " ..
             "local r = bits_not() return r end) bits_not = nil error(e, 0)"},
  {"computed field", "local k = 'bnot' return (bit32[k]('x'))"},
  {"metamethod", "return setmetatable({}, {__index = bit32.bor}).x"},
  {"called by gsub", "return (string.gsub('x', 'x', bit32.bnot))"},
  {"no longer in package.loaded", "local loaded = package.loaded.bit32 " ..
     "package.loaded.bit32 = nil " ..
     "local ok, e = pcall(bit32.band, 'x') " ..
     "package.loaded.bit32 = loaded error(e, 0)"},
  {"the width missing with nil between", "return (bit32.extract(1, 31, nil))"},
  {"arguments past those used", "return (bit32.lshift(1, 2, 'x'))"},
}
for _, form in ipairs(forms) do
  print(form[1] .. " -> " ..
        shown(pcall(load("local bit32 = ... " .. form[2]), bit32)))
end

-- The library's table.
local keys = {}
for key, value in pairs(bit32) do
  keys[#keys + 1] = key .. " " .. type(value)
end
table.sort(keys)
print("bit32: " .. table.concat(keys, ", "))
