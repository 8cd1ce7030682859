-- bit32: the 5.2 bitwise library as Lua 5.3.6 built with its 5.2
-- compatibility has it, for programs whose interpreter has none. Every
-- function takes 32-bit unsigned operands (integers, floats with an
-- integral value, strings that convert to either), works on their low 32
-- bits and returns an integer from 0 to 2^32 - 1 (extract and replace with
-- fields past the 32 bits excepted: they compute what the library's C code
-- computes on x86-64). Errors read as the library's own: at the caller's
-- position, the function named as the caller named it.

local math_type, tointeger, tonumber, type = math.type, math.tointeger,
                                             tonumber, type
local select, error, next, rawget, rawequal = select, error, next, rawget,
                                              rawequal
local getinfo, getregistry, getmetatable = debug.getinfo, debug.getregistry,
                                           debug.getmetatable
local setuservalue, pcall = debug.setuservalue, pcall

local ALL = 0xFFFFFFFF

local bit32 = {}
-- The library's functions and their names, for errors in calls that name
-- no function.
local own_name = {}

-- The name that a function has in a table that 'require' keeps, as "mod.f"
-- ("f" for a global): the names that a C function called from C gets.
local function loaded_name(f)
  for key, value in next, getregistry()._LOADED do
    if type(key) == "string" then
      if rawequal(value, f) then return key end
      if type(value) == "table" then
        for field, inner in next, value do
          if type(field) == "string" and rawequal(inner, f) then
            local name = key .. "." .. field
            return name:sub(1, 3) == "_G." and name:sub(4) or name
          end
        end
      end
    end
  end
end

-- Raises 'message' as the library's running function raises it: at the
-- position of its caller (none for a call from C). For an error of the
-- argument 'n', worded as luaL_argerror words it, with the function named
-- as the call named it, or else where require keeps it.
local function raise(message, n)
  local level = 2
  local info = getinfo(level, "nft")
  while not own_name[info.func] do
    level = level + 1
    info = getinfo(level, "nft")
  end
  if n then
    local name = info.name
    if info.namewhat == "method" then
      n = n - 1
      if n == 0 then
        error("calling '" .. name .. "' on bad self (" .. message .. ")",
              level + 1)
      end
    end
    -- A tail call keeps no name of the function called; the library's own
    -- name is what most such calls use.
    name = name or info.istailcall and own_name[info.func] or
           loaded_name(info.func) or "?"
    message = "bad argument #" .. n .. " to '" .. name .. "' (" .. message ..
              ")"
  end
  error(message, level + 1)
end

-- The name of the type of 'value' in the messages of the library.
local function type_name(value, given)
  local mt = getmetatable(value)
  local name = mt and rawget(mt, "__name")
  if type(name) == "string" then return name end
  if not given then return "no value" end
  local kind = type(value)
  -- Only a full userdata gets as far as the second argument.
  if kind == "userdata" and
     not select(2, pcall(setuservalue, value)):find("#2", 1, true) then
    return "light userdata"
  end
  return kind
end

-- The argument 'n' of 'count' arguments, 'value', that is no integer: as
-- an integer, or its error.
local function integer(value, n, count)
  local i = tointeger(value)
  if i then return i end
  if tonumber(value) then
    raise("number has no integer representation", n)
  end
  raise("number expected, got " .. type_name(value, n <= count), n)
end

-- The integers of the arguments, for the functions of any number of them.
local function folded(start, op, ...)
  local r = start
  for n = 1, select("#", ...) do
    local v = select(n, ...)
    if math_type(v) ~= "integer" then v = integer(v, n, select("#", ...)) end
    r = op(r, v)
  end
  return r
end
local function both(a, b) return a & b end
local function either(a, b) return a | b end
local function one(a, b) return a ~ b end

function bit32.band(...)
  local a, b = ...
  if math_type(a) == "integer" and math_type(b) == "integer" and
     select("#", ...) == 2 then
    return a & b & ALL
  end
  local r = folded(-1, both, ...)
  return r & ALL
end

function bit32.btest(...)
  local a, b = ...
  if math_type(a) == "integer" and math_type(b) == "integer" and
     select("#", ...) == 2 then
    return a & b & ALL ~= 0
  end
  local r = folded(-1, both, ...)
  return r & ALL ~= 0
end

function bit32.bor(...)
  local a, b = ...
  if math_type(a) == "integer" and math_type(b) == "integer" and
     select("#", ...) == 2 then
    return (a | b) & ALL
  end
  local r = folded(0, either, ...)
  return r & ALL
end

function bit32.bxor(...)
  local a, b = ...
  if math_type(a) == "integer" and math_type(b) == "integer" and
     select("#", ...) == 2 then
    return (a ~ b) & ALL
  end
  local r = folded(0, one, ...)
  return r & ALL
end

function bit32.bnot(...)
  local x = ...
  if math_type(x) ~= "integer" then x = integer(x, 1, select("#", ...)) end
  return ~x & ALL
end

-- The two arguments of the shifts and rotations, the displacement checked
-- first where the library's C code converts it first.
local function operands(displacement_first, ...)
  local x, d = ...
  local count = select("#", ...)
  if displacement_first and math_type(d) ~= "integer" then
    d = integer(d, 2, count)
  end
  if math_type(x) ~= "integer" then x = integer(x, 1, count) end
  if math_type(d) ~= "integer" then d = integer(d, 2, count) end
  return x, d
end

-- A shift left by d bits, right for a negative d: of the low 32 bits
-- (those of a shift left are the low 32 bits of the whole shift).
function bit32.lshift(...)
  local x, d = ...
  if math_type(x) ~= "integer" or math_type(d) ~= "integer" then
    x, d = operands(true, ...)
  end
  if d < 0 then return (x & ALL) >> -d end
  return (x << d) & ALL
end

function bit32.rshift(...)
  local x, d = ...
  if math_type(x) ~= "integer" or math_type(d) ~= "integer" then
    x, d = operands(true, ...)
  end
  if d > 0 then return (x & ALL) >> d end
  return (x << -d) & ALL
end

function bit32.arshift(...)
  local x, d = ...
  if math_type(x) ~= "integer" or math_type(d) ~= "integer" then
    x, d = operands(false, ...)
  end
  if d < 0 then return (x << -d) & ALL end
  if x & 0x80000000 == 0 then return (x & ALL) >> d end
  if d >= 32 then return ALL end
  return ((x >> d) | ~(ALL >> d)) & ALL
end

function bit32.lrotate(...)
  local x, d = ...
  if math_type(x) ~= "integer" or math_type(d) ~= "integer" then
    x, d = operands(true, ...)
  end
  d = d & 31
  x = x & ALL
  return ((x << d) | (x >> (32 - d))) & ALL
end

function bit32.rrotate(...)
  local x, d = ...
  if math_type(x) ~= "integer" or math_type(d) ~= "integer" then
    x, d = operands(true, ...)
  end
  d = -d & 31
  x = x & ALL
  return ((x << d) | (x >> (32 - d))) & ALL
end

-- The field and width of extract and replace, the arguments 'n' and n + 1
-- of 'count', checked as the library checks them. Each comes back as the
-- amount by which the C code shifts (its int, as x86-64 shifts by it): the
-- field's, and the width's less one for the mask.
local function field(f, w, n, count)
  if math_type(f) ~= "integer" then f = integer(f, n, count) end
  if w == nil then
    w = 1
  elseif math_type(w) ~= "integer" then
    w = integer(w, n + 1, count)
  end
  if f < 0 then raise("field cannot be negative", n) end
  if w <= 0 then raise("width must be positive", n + 1) end
  if f + w > 32 then raise("trying to access non-existent bits") end
  return f & 63, (w - 1) & 63
end

function bit32.extract(...)
  local x, f, w = ...
  local count = select("#", ...)
  if math_type(x) ~= "integer" then x = integer(x, 1, count) end
  local at, width = field(f, w, 2, count)
  return ((x & ALL) >> at) & ~((ALL << 1) << width)
end

function bit32.replace(...)
  local x, v, f, w = ...
  local count = select("#", ...)
  if math_type(x) ~= "integer" then x = integer(x, 1, count) end
  if math_type(v) ~= "integer" then v = integer(v, 2, count) end
  local at, width = field(f, w, 3, count)
  local mask = ~((ALL << 1) << width)
  return (x & ALL & ~(mask << at)) | ((v & ALL & mask) << at)
end

for name, f in next, bit32 do own_name[f] = name end
return bit32
