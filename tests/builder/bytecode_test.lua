-- Cases of bytecode.converted: dumps of this interpreter converted to the
-- other width of size_t and back, and what it refuses; and of
-- bytecode.stripped, which tells a dump without debug information.

local bytecode = require("bytecode")
local expect = require("expect")

local native = string.dump(load("return 1")):byte(14)
local other = native == 8 and 4 or 8

-- Chunks with every kind of constant, nested functions, locals, upvalues
-- and strings long enough for a size_t of their own (255 bytes or more).
local chunks = {
  "return 1",
  "local a, b = 1.5, 'x' return function(c) return a + c, b, nil, true end",
  "local s = '" .. ("long"):rep(100) .. "' return #s, s .. s",
  "local t = {} for i = 1, 3 do t[i] = function() return i, t end end " ..
    "return t, 2^53, -0.0, 1e308, math.mininteger",
  "return function() return function() return function() " ..
    "return '" .. ("x"):rep(300) .. "' end end end",
}

local cases = {}
for i, source in ipairs(chunks) do
  for _, strip in ipairs({false, true}) do
    local dump = string.dump(assert(load(source, "=chunk" .. i)), strip)
    cases[#cases + 1] = {"round trip of chunk " .. i ..
                         (strip and " stripped" or ""), function()
      local converted = assert(bytecode.converted(dump, other))
      expect.equal(converted:byte(14), other, "size_t width")
      expect.equal(bytecode.converted(converted, native), dump)
      expect.equal(bytecode.converted(dump, native), dump, "same width")
    end}
  end
end

-- A string of 255 bytes or more carries its length as a size_t: 4 bytes
-- less in the narrow format for each such string, and for the header.
cases[#cases + 1] = {"sizes of the two formats", function()
  local dump = string.dump(load("return '" .. ("z"):rep(400) .. "', '" ..
                                ("w"):rep(255) .. "'"), true)
  local narrow = assert(bytecode.converted(dump, 4))
  local wide = assert(bytecode.converted(dump, 8))
  expect.equal(#wide - #narrow, 4 * 2)
end}

local refused = {
  {"not bytecode", "return 1", "it is not Lua 5.3 bytecode in the format known"},
  {"another version", "\27LuaR\0\1\4\8\4\8\0", "it is not Lua 5.3 bytecode in the format known"},
  {"cut short", string.dump(load("return 'a', 'b'")):sub(1, -6), false},
  {"longer than the walk",
   string.dump(load("return 1")) .. "x", "its end is not where the walk ends"},
}
for _, case in ipairs(refused) do
  cases[#cases + 1] = {"refuses " .. case[1], function()
    local converted, reason = bytecode.converted(case[2], other)
    expect.equal(converted, nil)
    if case[3] then expect.equal(reason, case[3]) end
    expect.equal(type(reason), "string")
  end}
end

-- Dumps with and without debug information, in both widths, and texts
-- that are no dump.
for i, source in ipairs(chunks) do
  for _, strip in ipairs({false, true}) do
    local dump = string.dump(assert(load(source, "=chunk" .. i)), strip)
    cases[#cases + 1] = {"stripped, chunk " .. i ..
                         (strip and " stripped" or ""), function()
      expect.equal(bytecode.stripped(dump), strip)
      expect.equal(bytecode.stripped(assert(bytecode.converted(dump, other))),
                   strip)
    end}
  end
end
cases[#cases + 1] = {"stripped, of a chunk loaded from a stripped dump",
                     function()
  local dump = string.dump(load("return 1"), true)
  expect.equal(bytecode.stripped(string.dump(load(dump, "x", "b"))), true)
end}
for _, case in ipairs({{"source text", "return 1"},
                       {"another version", "\27LuaR\0\1\4\8\4\8\0"},
                       {"a header alone",
                        string.dump(load("return 1")):sub(1, 33)}}) do
  cases[#cases + 1] = {"stripped, of " .. case[1], function()
    expect.equal(bytecode.stripped(case[2]), nil)
  end}
end
return cases
