-- bytecode: Lua 5.3 bytecode in the format of another interpreter.
--
-- string.dump writes size_t in the width of the machine that runs it, in
-- the header and in the length of every long string, and an interpreter of
-- another width refuses such a chunk. So the dump is walked over its
-- function prototypes and each size_t is written again in the other
-- width; everything else (int, Instruction, lua_Integer, lua_Number) has
-- one size on every target. Used by -c -r.

-- The header of a dump as the interpreters of wrapnik write it, with size_t
-- of the width that 'dump' gives (4 or 8 bytes); nothing for another width.
local function header_of(dump)
  local width = dump:byte(14) or 0
  if width ~= 4 and width ~= 8 then return nil end
  return "\27Lua\x53\0\x19\x93\r\n\x1a\n\4" .. string.char(width) ..
         "\4\8\8" .. string.pack("<jn", 0x5678, 370.5), width
end

-- Whether the dump 'dump' holds no debug information (string.dump with
-- strip, luac -s): its main function has no source name, which a dump with
-- debug information always holds. Nothing for a text that is no such dump.
local function stripped(dump)
  local header = header_of(dump)
  if not header or dump:sub(1, #header) ~= header or #dump < #header + 2 then
    return nil
  end
  -- Behind the header the main function's count of upvalues, then its
  -- source: a length byte of 0 for none.
  return dump:byte(#header + 2) == 0
end

-- Returns the dump converted to size_t of 'width' bytes, or nil and the
-- reason.
local function converted(dump, width)
  local header, from = header_of(dump)
  if not header or dump:sub(1, #header) ~= header then
    return nil, "it is not Lua 5.3 bytecode in the format known"
  end
  if from == width then return dump end
  local byte, unpack = string.byte, string.unpack
  local size_format, new_format = "<I" .. from, "<I" .. width
  local pieces = {dump:sub(1, 13), string.char(width)}
  local copied = 15  -- the first byte not yet in 'pieces'
  local at = #header + 2  -- behind the header and the main upvalue count
  local function int()
    local value
    value, at = unpack("<i4", dump, at)
    return value
  end
  local function skip_string()
    local size = byte(dump, at)
    if size < 0xFF then  -- 0 for none, else the length + 1
      at = at + (size > 0 and size or 1)
      return
    end
    size = unpack(size_format, dump, at + 1)
    if width == 4 and size > 0xFFFFFFFF then
      error("it holds a string of 4 GiB or more", 0)
    end
    pieces[#pieces + 1] = dump:sub(copied, at)
    pieces[#pieces + 1] = string.pack(new_format, size)
    copied = at + 1 + from
    at = copied + size - 1
  end
  local function skip_function()
    skip_string()  -- source
    at = at + 4 + 4 + 3  -- lines defined, parameters, vararg, stack size
    local n = int()
    at = at + 4 * n  -- code
    for _ = 1, int() do  -- constants
      local kind = byte(dump, at)
      if kind == 4 or kind == 20 then
        at = at + 1
        skip_string()
      elseif kind == 3 or kind == 19 then at = at + 9  -- float, integer
      elseif kind == 1 then at = at + 2  -- boolean
      elseif kind == 0 then at = at + 1  -- nil
      else error("it holds a constant of unknown type", 0)
      end
    end
    n = int()
    at = at + 2 * n  -- upvalues
    for _ = 1, int() do skip_function() end
    n = int()
    at = at + 4 * n  -- line information
    for _ = 1, int() do  -- local variables
      skip_string()
      at = at + 8
    end
    for _ = 1, int() do skip_string() end  -- upvalue names
  end
  local walked, message = pcall(skip_function)
  if not walked then return nil, message end
  if at ~= #dump + 1 then
    return nil, "its end is not where the walk ends"
  end
  pieces[#pieces + 1] = dump:sub(copied)
  return table.concat(pieces)
end

return {converted = converted, stripped = stripped}
