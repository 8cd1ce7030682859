-- wrapnik.files: the files that a program carries, read where they lie,
-- never extracted; and the same functions on the files beside the main
-- script when the program runs from its sources.
--
--   read(name)        the bytes of a file, or nil, message, code
--   open(name[, mode]) a read-only handle that behaves as a file opened with
--                     io.open(name, "rb"), or nil, message, code
--   list([dir])       the names in a directory ("" the top; the default),
--                     files and directories alike, sorted by bytes
--   stat(name)        {type = "file" | "directory", size = N} (0 for a
--                     directory), or nil, message, code
--
-- A message reads as io.open's, "NAME: No such file or directory", and the
-- code is the errno value that goes with it (2 there).
--
-- Names. A name is relative to the top and resolved as a POSIX system
-- resolves a relative path, with the top as the directory it starts from:
-- parts are separated by "/"; empty parts (a repeated "/") and "." stay in
-- the directory where they stand; ".." goes up one, and the part before it
-- must be a directory; every part but the last must be a directory ("Not a
-- directory" where one is a file, "No such file or directory" where one is
-- missing); a name that ends in "/", "/." or "/.." must name a directory.
-- "" and "." are the top. Nothing lies above the top: a name that begins
-- with "/", or whose ".." would leave the top, names nothing, as does a
-- name that holds a NUL byte. Names are bytes: no letter case is folded, no
-- Unicode form normalised, and "\" is a byte like any other. A directory
-- cannot be opened or read ("Is a directory"), nor a file listed ("Not a
-- directory"); nothing can be opened for writing ("Read-only file system").
--
-- Stores. The functions work on a store of files. In a program the rig
-- runs this chunk with a second argument, the program's files:
--
--   {index = the index's bytes, size = the data's size,
--    range = function(offset, length), block = B}
--
-- The index (doc/file-format.md): for each entry two numbers of 4 bytes,
-- least significant first, where its name begins in the index and where
-- its bytes begin in the data; then the names, each followed by a NUL
-- byte, in byte order. A name is canonical (parts neither empty, "." nor
-- ".."); one that ends in "/" is a directory's, of no bytes (every directory
-- of a name is one, entered or not). The data holds the files' bytes back to
-- back in the order of the index; range(offset, length) gives exactly
-- 'length' of them from 'offset' (0 <= offset, 0 < length, offset + length
-- <= size), or nil, message, code; block (optional) is the size of the
-- pieces a handle reads.
--
-- Loaded by require from a file, as from sources, the chunk gets the
-- file's name instead, and the store is the directory that holds the main
-- script (arg[0]), read through LuaFileSystem where it is installed, and
-- otherwise on POSIX systems through GNU find, which gets each name in a
-- file and never on a command line; only regular files and directories
-- count there, so that the answers are those of a program that carries
-- the same tree.

local _, given = ...

local type, tostring, tonumber, select, error, rawget, next, pairs, ipairs,
      setmetatable = type, tostring, tonumber, select, error, rawget, next,
                     pairs, ipairs, setmetatable
local tointeger = math.tointeger
local concat, sort, unpack, pack = table.concat, table.sort, table.unpack,
                                   table.pack
local format, find, sub = string.format, string.find, string.sub
local getinfo = debug and debug.getinfo
local getmetatable = debug and debug.getmetatable or getmetatable
local loaded = package.loaded
local windows = package.config:sub(1, 1) == "\\"

local ENOENT, EBADF, ENOTDIR, EISDIR, EINVAL, EROFS = 2, 9, 20, 21, 22, 30
local texts = {
  [ENOENT] = "No such file or directory", [EBADF] = "Bad file descriptor",
  [ENOTDIR] = "Not a directory", [EISDIR] = "Is a directory",
  [EINVAL] = "Invalid argument", [EROFS] = "Read-only file system",
}

-- The size of the pieces that a handle reads and keeps.
local BLOCK = 16384

-- --- Errors as Lua's own library raises them --------------------------------

-- The module's functions and handle methods, for errors raised on their
-- behalf: each with its name, and whether it is a method.
local own = setmetatable({}, {__mode = "k"})

-- The name under which require keeps 'f' ("mod.f"): what a C function
-- called without a name of its own is called in errors.
local function loaded_name(f)
  for key, value in next, loaded do
    if type(key) == "string" then
      if value == f then return key end
      if type(value) == "table" then
        for field, inner in next, value do
          if type(field) == "string" and inner == f then
            local name = key .. "." .. field
            return name:sub(1, 3) == "_G." and name:sub(4) or name
          end
        end
      end
    end
  end
end

-- Raises 'message' as the running function of the module would, were it a
-- C function of Lua's: at the position of its caller. For an error of its
-- argument 'n' (counting a method's self), worded as luaL_argerror words
-- it, with the function named as its caller named it.
local function raise(message, n)
  if not getinfo then
    error(n and format("bad argument #%d (%s)", n, message) or message, 3)
  end
  local level = 2
  local info = getinfo(level, "nft")
  while info and not own[info.func] do
    level = level + 1
    info = getinfo(level, "nft")
  end
  if not info then error(message, 2) end
  if n then
    local name, method = info.name, info.namewhat == "method"
    -- A tail call keeps no name; the call is taken to be the usual one.
    if not name and info.istailcall then
      name, method = own[info.func].name, own[info.func].method
    end
    if method then
      n = n - 1
      if n == 0 then
        error(format("calling '%s' on bad self (%s)", name, message), level + 1)
      end
    end
    name = name or loaded_name(info.func) or "?"
    message = format("bad argument #%d to '%s' (%s)", n, name, message)
  end
  error(message, level + 1)
end

-- The type of 'value' as the messages of Lua's library name it.
local function type_name(value, given_at_all)
  if not given_at_all then return "no value" end
  local mt = getmetatable(value)
  local name = mt and rawget(mt, "__name")
  if type(name) == "string" then return name end
  return type(value)
end

-- Argument 'n' as luaL_checkstring takes it: a string, or a number as text.
local function string_argument(n, given_at_all, value)
  if type(value) == "string" then return value end
  if type(value) == "number" then return tostring(value) end
  raise("string expected, got " .. type_name(value, given_at_all), n)
end

-- Argument 'n' as luaL_optinteger takes it: 'default' for nil or none, an
-- integer, a float of integral value, or a string that converts to one.
local function integer_argument(n, value, default)
  if value == nil then return default end
  local number = type(value) == "string" and tonumber(value) or value
  if type(number) ~= "number" then
    raise("number expected, got " .. type_name(value, true), n)
  end
  local integer = tointeger(number)
  if not integer then raise("number has no integer representation", n) end
  return integer
end

-- Argument 'n' as luaL_checkoption takes it, 'default' for nil or none.
local function option_argument(n, given_at_all, value, default, options)
  if value == nil and default then value = default end
  local option = string_argument(n, given_at_all, value)
  if not options[option] then
    raise(format("invalid option '%s'", option), n)
  end
  return option
end

-- --- Order ---------------------------------------------------------------------

-- Whether 'a' sorts before 'b' by their bytes, whatever the locale's
-- collation, which Lua's comparison of strings follows.
local function bytes_before(a, b)
  local n = #a < #b and #a or #b
  for i = 1, n do
    local x, y = a:byte(i), b:byte(i)
    if x ~= y then return x < y end
  end
  return #a < #b
end

local function less_than(a, b) return a < b end

-- The comparison by bytes in the collation that holds now: Lua's own where
-- it is the C locale's, where strcoll is strcmp.
local function byte_order()
  local collation = os and os.setlocale and os.setlocale(nil, "collate")
  if collation == "C" or collation == "POSIX" then return less_than end
  return bytes_before
end

local function sort_by_bytes(names)
  local before = byte_order()
  if before == less_than then sort(names) else sort(names, before) end
  return names
end

-- --- Names -----------------------------------------------------------------------

-- Why nothing of the kind needed stands at parts[1..depth] of a name,
-- parts[1..known] being directories: a file before the end ("Not a
-- directory"), a missing part ("No such file or directory"), or what the
-- store said.
local function why_missing(store, parts, depth, known)
  for d = known + 1, depth - 1 do
    local kind, code, text = store.lookup(concat(parts, "/", 1, d))
    if kind == "file" then return ENOTDIR end
    if kind == nil then return ENOENT end
    if kind == false then return code, text end
  end
  return ENOENT
end

-- Resolves 'name' by the rule above: its canonical path ("" the top), its
-- kind and, for a file, its size; or nil, an errno value and, from the
-- system, its text.
local function resolve(store, name)
  if name:find("\0", 1, true) or name:sub(1, 1) == "/" then
    return nil, ENOENT
  end
  local parts, depth, known, last = {}, 0, 0, nil
  for part in (name .. "/"):gmatch("([^/]*)/") do
    last = part
    if part == ".." then
      if depth == 0 then return nil, ENOENT end
      if depth > known then
        local path = concat(parts, "/", 1, depth)
        local kind, code, text = store.lookup(path)
        if kind == false then return nil, code, text end
        if kind == "file" then return nil, ENOTDIR end
        if kind == nil then return nil, why_missing(store, parts, depth, known) end
        known = depth
      end
      depth = depth - 1
      if known > depth then known = depth end
    elseif part ~= "" and part ~= "." then
      depth = depth + 1
      parts[depth] = part
    end
  end
  local directory_only = last == "" or last == "." or last == ".."
  if depth == 0 then return "", "directory" end
  local path = concat(parts, "/", 1, depth)
  local kind, size, text = store.lookup(path)
  if kind == false then return nil, size, text end
  if kind == nil then return nil, why_missing(store, parts, depth, known) end
  if kind == "file" and directory_only then return nil, ENOTDIR end
  return path, kind, size
end

-- --- Handles -----------------------------------------------------------------------

-- A handle's state: the store's file object (size(), read(offset, length),
-- close()), the position, the last piece read (buffer, from buffer_at),
-- and the failure of the last read, which a read reports as a stream's
-- error flag is reported.
local states = setmetatable({}, {__mode = "k"})
local methods = {}
local handle_metatable = {__index = methods}

function handle_metatable.__tostring(handle)
  local state = states[handle]
  if state.closed then return "file (closed)" end
  return "file (" .. state.address .. ")"
end

local function new_state(file, block)
  return {file = file, block = block, position = 0, buffer = "",
          buffer_at = 0}
end

local function new_handle(file, block)
  local handle = {}
  local state = new_state(file, block)
  state.address = tostring(handle):match("^table: (.*)$")
  states[handle] = state
  return setmetatable(handle, handle_metatable)
end

-- The open handle's state, for a method called with 'self' (argument 1).
local function state_of(given_at_all, self)
  local state = states[self]
  if not state then
    raise("FILE* expected, got " .. type_name(self, given_at_all), 1)
  end
  if state.closed then raise("attempt to use a closed file") end
  return state
end

-- Makes the buffer hold the byte at the position: reads the piece of the
-- file that holds it. False at the end of the file or after a failure.
local function fill(state)
  local at, buffer_at = state.position, state.buffer_at
  if at >= buffer_at and at < buffer_at + #state.buffer then return true end
  local start = at - at % state.block
  local bytes, text, code = state.file.read(start, state.block)
  if not bytes then
    state.failure = {text, code}
    return false
  end
  state.buffer, state.buffer_at = bytes, start
  return at < start + #bytes
end

-- The next byte, as a one-byte string, or nil at the end.
local function getc(state)
  if not fill(state) then return nil end
  local k = state.position - state.buffer_at + 1
  state.position = state.position + 1
  return state.buffer:sub(k, k)
end

-- Up to 'n' bytes; a read of a whole piece or more goes to the file
-- directly, without the buffer. Returns them and whether there were any.
local function read_chars(state, n)
  local parts = {}
  while n > 0 do
    local at, buffer_at, buffer = state.position, state.buffer_at, state.buffer
    if at >= buffer_at and at < buffer_at + #buffer then
      local k = at - buffer_at + 1
      local piece = buffer:sub(k, k + n - 1)
      parts[#parts + 1] = piece
      state.position = at + #piece
      n = n - #piece
    elseif n >= state.block then
      local bytes, text, code = state.file.read(at, n)
      if not bytes then
        state.failure = {text, code}
        break
      end
      parts[#parts + 1] = bytes
      state.position = at + #bytes
      break
    elseif not fill(state) then
      break
    end
  end
  local bytes = #parts == 1 and parts[1] or concat(parts)
  return bytes, #bytes > 0
end

-- A line, without its line feed when 'chop'; and whether there was one
-- (a line feed or anything before the end).
local function read_line(state, chop)
  -- Most lines end inside the buffer.
  local buffer, buffer_at, at = state.buffer, state.buffer_at, state.position
  if at >= buffer_at then
    local k = at - buffer_at + 1
    local e = find(buffer, "\n", k, true)
    if e then
      state.position = buffer_at + e
      return sub(buffer, k, chop and e - 1 or e), true
    end
  end
  local parts = {}
  while fill(state) do
    local buffer, buffer_at = state.buffer, state.buffer_at
    local k = state.position - buffer_at + 1
    local e = buffer:find("\n", k, true)
    if e then
      parts[#parts + 1] = buffer:sub(k, chop and e - 1 or e)
      state.position = buffer_at + e
      return concat(parts), true
    end
    parts[#parts + 1] = buffer:sub(k)
    state.position = buffer_at + #buffer
  end
  local line = concat(parts)
  return line, #line > 0
end

-- The rest of the file, read in one piece where its size is known.
local function read_all(state)
  local parts = {}
  local at, buffer_at, buffer = state.position, state.buffer_at, state.buffer
  if at >= buffer_at and at < buffer_at + #buffer then
    parts[1] = buffer:sub(at - buffer_at + 1)
    at = buffer_at + #buffer
  end
  while true do
    local want = (state.file.size() or 0) - at
    if want < state.block then want = state.block end
    local bytes, text, code = state.file.read(at, want)
    if not bytes then
      state.failure = {text, code}
      break
    end
    if #bytes > 0 then parts[#parts + 1] = bytes end
    at = at + #bytes
    if #bytes < want then break end
  end
  if at > state.position then state.position = at end
  return #parts == 1 and parts[1] or concat(parts)
end

-- The longest numeral that read_number of Lua's io library takes.
local MAX_NUMERAL = 200

-- A number as Lua's io library reads one: white space skipped, then the
-- longest prefix of a numeral (sign, "0x", digits, the locale's decimal
-- point or ".", an exponent), at most MAX_NUMERAL bytes; the byte after it
-- stays unread. The prefix is converted as tonumber converts, so "0x" or
-- "-" read nothing but are consumed. The character classes are the C
-- library's, which Lua's patterns use too.
local function read_number(state)
  local digits, n, overflow = {}, 0, false
  local point = format("%.1f", 0.5):sub(2, 2)
  local c = getc(state)
  while c and c:find("^%s") do c = getc(state) end
  local function next_char()
    if n >= MAX_NUMERAL then
      overflow = true
      return false
    end
    n = n + 1
    digits[n] = c
    c = getc(state)
    return true
  end
  local function test2(a, b)
    if c ~= nil and (c == a or c == b) then return next_char() end
    return false
  end
  local function read_digits(hex)
    local class = hex and "^%x" or "^%d"
    local count = 0
    while c and c:find(class) and next_char() do count = count + 1 end
    return count
  end
  local count, hex = 0, false
  test2("-", "+")
  if test2("0", "0") then
    if test2("x", "X") then hex = true else count = 1 end
  end
  count = count + read_digits(hex)
  if test2(point, ".") then count = count + read_digits(hex) end
  if count > 0 and (hex and test2("p", "P") or not hex and test2("e", "E")) then
    test2("-", "+")
    read_digits(false)
  end
  if c then state.position = state.position - 1 end
  if overflow then return nil end
  return tonumber(concat(digits))
end

-- The formats of a read, from argument 'first' on, as Lua's g_read reads
-- them: each in turn until one fails, which gives nil, and nothing more is
-- read or checked. A failure of the store gives nil, message, code.
-- Returns the results packed.
local function read_formats(state, first, ...)
  state.failure = nil
  local count = select("#", ...)
  local results = {}
  local n, success = 1, true
  if count == 0 then
    results[1], success = read_line(state, true)
  end
  for i = 1, count do
    local arg = first + i - 1
    local f = select(i, ...)
    local value
    n = i
    if type(f) == "number" then
      local size = tointeger(f)
      if not size then raise("number has no integer representation", arg) end
      if size == 0 then
        value, success = "", fill(state)
      elseif size < 0 then
        -- As a size_t, the count is beyond any buffer.
        raise("not enough memory for buffer allocation")
      else
        value, success = read_chars(state, size)
      end
    else
      local text = string_argument(arg, true, f)
      local letter = text:sub(1, 1) == "*" and text:sub(2, 2) or text:sub(1, 1)
      if letter == "n" then
        value = read_number(state)
        success = value ~= nil
      elseif letter == "l" then
        value, success = read_line(state, true)
      elseif letter == "L" then
        value, success = read_line(state, false)
      elseif letter == "a" then
        value, success = read_all(state), true
      else
        raise("invalid format", arg)
      end
    end
    results[i] = value
    if not success then break end
  end
  if state.failure then
    return {n = 3, nil, state.failure[1], state.failure[2]}
  end
  if not success then results[n] = nil end
  results.n = n
  return results
end

function methods.read(...)
  local state = state_of(select("#", ...) > 0, ...)
  local results = read_formats(state, 2, select(2, ...))
  return unpack(results, 1, results.n)
end

-- The most formats that lines takes, as Lua's io library.
local MAX_LINES_FORMATS = 250

function methods.lines(...)
  local state = state_of(select("#", ...) > 0, ...)
  local formats = pack(select(2, ...))
  if formats.n > MAX_LINES_FORMATS then
    raise("too many arguments", MAX_LINES_FORMATS + 2)
  end
  local function iterator()
    if state.closed then raise("file is already closed") end
    if formats.n == 0 then
      state.failure = nil
      local line, success = read_line(state, true)
      if success and not state.failure then return line end
    end
    local results = read_formats(state, 2, unpack(formats, 1, formats.n))
    if results[1] then return unpack(results, 1, results.n) end
    if results.n > 1 then raise(results[2]) end
  end
  own[iterator] = {name = "for iterator"}
  return iterator
end

local whence_options = {set = true, cur = true, ["end"] = true}

function methods.seek(...)
  local count = select("#", ...)
  local self, whence, offset = ...
  local state = state_of(count > 0, self)
  whence = option_argument(2, count > 1, whence, "cur", whence_options)
  offset = integer_argument(3, offset, 0)
  -- The io library of the Windows rig seeks with a C long, of 32 bits.
  if windows and (offset < -0x80000000 or offset > 0x7FFFFFFF) then
    raise("not an integer in proper range", 3)
  end
  local base = 0
  if whence == "cur" then
    base = state.position
  elseif whence == "end" then
    local size, text, code = state.file.size()
    if not size then return nil, text, code end
    base = size
  end
  local position = base + offset
  if position < 0 or (offset > 0 and position < base) then
    return nil, texts[EINVAL], EINVAL
  end
  state.position = position
  return position
end

function methods.close(...)
  local state = state_of(select("#", ...) > 0, ...)
  state.closed = true
  state.buffer = ""
  state.file.close()
  return true
end

-- A handle is read-only, as a file opened with "rb": writing fails, as
-- that file's writes fail, and only writing nothing succeeds (and, on
-- Windows, where the C library formats a number into the stream's buffer
-- before it finds the stream read-only, writing numbers).
function methods.write(...)
  local count = select("#", ...)
  local self = ...
  state_of(count > 0, self)
  local ok = true
  for i = 2, count do
    local value = select(i, ...)
    if type(value) == "number" then
      ok = ok and windows
    elseif #string_argument(i, true, value) > 0 then
      ok = false
    end
  end
  if ok then return self end
  return nil, texts[EBADF], EBADF
end

function methods.flush(...)
  state_of(select("#", ...) > 0, ...)
  return true
end

local buffer_modes = {no = true, full = true, line = true}

function methods.setvbuf(...)
  local count = select("#", ...)
  local self, mode, size = ...
  state_of(count > 0, self)
  option_argument(2, count > 1, mode, nil, buffer_modes)
  integer_argument(3, size, BLOCK)
  return true
end

for name, method in pairs(methods) do own[method] = {name = name, method = true} end

-- --- The functions of the module over a store -----------------------------

-- A store gives these functions of canonical paths ("" the top):
--   lookup(path)  "file", size | "directory" | nil where nothing of either
--                 kind is | false, code, text where the system refused
--   names(path)   the names in the directory 'path', in any order, or
--                 false, code, text
--   open(path)    the file 'path' as an object with size(), read(offset,
--                 length) (at most 'length' bytes, fewer only at the end, ""
--                 past it; or nil, text, code) and close(); or false, code,
--                 text
-- and 'block', the size of the pieces a handle reads.

local function failure(name, code, text)
  return nil, name .. ": " .. (text or texts[code]), code
end

-- A mode as io.open accepts it: "r", "w" or "a", then "+" or not, then any
-- number of "b".
local function valid_mode(mode)
  return mode:match("^[rwa]%+?b*$") ~= nil
end

local function module_over(store)
  local files = {}

  -- The store's file object of the file 'name', or nil, message, code.
  local function open_file(name)
    local path, kind, text = resolve(store, name)
    if not path then return failure(name, kind, text) end
    if kind == "directory" then return failure(name, EISDIR) end
    local file, code
    file, code, text = store.open(path)
    if not file then return failure(name, code, text) end
    return file
  end

  function files.open(...)
    local count = select("#", ...)
    local name, mode = ...
    name = string_argument(1, count > 0, name)
    if mode ~= nil then
      mode = string_argument(2, true, mode)
      if not valid_mode(mode) then raise("invalid mode", 2) end
      if mode:find("[wa+]") then return failure(name, EROFS) end
    end
    local file, message, code = open_file(name)
    if not file then return nil, message, code end
    return new_handle(file, store.block)
  end

  function files.read(...)
    local name = string_argument(1, select("#", ...) > 0, (...))
    local file, message, code = open_file(name)
    if not file then return nil, message, code end
    local state = new_state(file, store.block)
    local bytes = read_all(state)
    file.close()
    if state.failure then
      return failure(name, state.failure[2], state.failure[1])
    end
    return bytes
  end

  function files.list(...)
    local dir = ...
    if dir == nil then dir = "" end
    dir = string_argument(1, true, dir)
    local path, kind, text = resolve(store, dir)
    if not path then return failure(dir, kind, text) end
    if kind ~= "directory" then return failure(dir, ENOTDIR) end
    local names, code
    names, code, text = store.names(path)
    if not names then return failure(dir, code, text) end
    local copy = {}
    for i = 1, #names do copy[i] = names[i] end
    return sort_by_bytes(copy)
  end

  function files.stat(...)
    local name = string_argument(1, select("#", ...) > 0, (...))
    local path, kind, size = resolve(store, name)
    if not path then return failure(name, kind, size) end
    return {type = kind, size = kind == "file" and size or 0}
  end

  for name, f in pairs(files) do own[f] = {name = name} end
  return files
end

-- --- The program's index ----------------------------------------------------

local function damaged(why)
  error("wrapnik.files: the program's index of files is damaged (" .. why ..
        ")", 0)
end

-- Whether 'path' is canonical: not empty, no NUL, no empty part, no part
-- "." or "..".
local function canonical(path)
  return path ~= "" and not path:find("\0", 1, true) and
         not ("/" .. path .. "/"):find("/%.?%.?/")
end

-- The store of a program's files (see the top of this file). The index is
-- searched where it lies, by halves, since its names are in byte order:
-- a require reads nothing of it, a lookup a few entries, a listing the
-- entries of its directory, and only what is read is checked.
local function index_store(given)
  local index, data_size, given_range = given.index, given.size, given.range
  local length, count = #index, 0
  if length > 0 then
    local first = length >= 4 and string.unpack("<I4", index)
    if not first or first == 0 or first % 8 ~= 0 or first >= length or
       index:byte(-1) ~= 0 then
      damaged("its table")
    end
    count = first // 8
  end
  local unpack_at = string.unpack

  -- The name of entry k (0 to count - 1), and where its bytes begin in the
  -- data.
  local function entry(k)
    local at, start = unpack_at("<I4I4", index, 8 * k + 1)
    if at < 8 * count or at >= length or start > data_size then
      damaged("entry " .. k + 1)
    end
    return unpack_at("z", index, at + 1), start
  end

  -- The first entry whose name does not sort before 'key', or count.
  local function first_from(key, before)
    local low, high = 0, count
    while low < high do
      local middle = (low + high) // 2
      if before((entry(middle)), key) then
        low = middle + 1
      else
        high = middle
      end
    end
    return low
  end

  local files = {}   -- {start, size} of each file looked up, by its path
  local listed = {}  -- the names in each directory listed, by its path
  local store = {block = given.block or BLOCK}

  function store.lookup(path)
    local before = byte_order()
    local k = first_from(path, before)
    if k < count then
      local name, start = entry(k)
      if name == path then
        if not canonical(name) then damaged("name " .. format("%q", name)) end
        local next_start = data_size
        if k + 1 < count then next_start = select(2, entry(k + 1)) end
        if next_start < start then
          damaged("size of " .. format("%q", name))
        end
        files[path] = {start, next_start - start}
        return "file", next_start - start
      end
    end
    -- A directory: its own entry, or the names in it.
    local prefix = path .. "/"
    k = first_from(prefix, before)
    if k < count and entry(k):sub(1, #prefix) == prefix then
      return "directory"
    end
    return nil
  end

  function store.names(path)
    local list = listed[path]
    if list then return list end
    list = {}
    local before = byte_order()
    local prefix = path == "" and "" or path .. "/"
    local seen = {}
    local k = first_from(prefix, before)
    while k < count do
      local name = entry(k)
      if name:sub(1, #prefix) ~= prefix then break end
      local base, inner = name:match("^([^/]+)(/?)", #prefix + 1)
      local next_k = k + 1
      if base then
        if base == "." or base == ".." then
          damaged("name " .. format("%q", name))
        end
        if not seen[base] then
          seen[base] = true
          list[#list + 1] = base
        end
        -- Past the names in that directory, which all come before
        -- base .. "0", "0" being the byte after "/".
        if inner == "/" then
          local past = first_from(prefix .. base .. "0", before)
          if past > next_k then next_k = past end
        end
      end
      k = next_k
    end
    listed[path] = list
    return list
  end

  function store.open(path)
    local file = files[path]
    local start, size = file[1], file[2]
    return {
      size = function() return size end,
      read = function(offset, count_asked)
        if offset >= size then return "" end
        if count_asked > size - offset then count_asked = size - offset end
        return given_range(start + offset, count_asked)
      end,
      close = function() end,
    }
  end

  return store
end

-- --- The files beside the main script ---------------------------------------

-- The directory that holds the main script, as arg[0] names it.
local function script_directory()
  local script = type(arg) == "table" and arg[0]
  if type(script) ~= "string" then return "." end
  local directory = script:match(windows and "^(.*)[/\\]" or "^(.*)/")
  if directory == nil then
    return windows and script:match("^%a:") and script:sub(1, 2) .. "." or "."
  end
  if directory == "" then return script:sub(1, 1) end
  return directory
end

-- Whether 'path' begins at a root, not at the current directory.
local function absolute(path)
  if windows then return path:find("^[/\\]") or path:find("^%a:[/\\]") end
  return path:sub(1, 1) == "/"
end

-- The part of a system's message after the file name: "NAME: text" as
-- io.open gives it, "... 'NAME': text" as LuaFileSystem does.
local function system_text(message, full)
  if message:sub(1, #full + 2) == full .. ": " then
    return message:sub(#full + 3)
  end
  return message:match(": ([^:]*)$") or message
end

-- A file of the system as the store's file object.
local function system_file(handle)
  return {
    size = function() return handle:seek("end") end,
    read = function(offset, length)
      local size, text, code = handle:seek("end")
      if not size then return nil, text, code end
      if offset >= size then return "" end
      if length > size - offset then length = size - offset end
      handle:seek("set", offset)
      local bytes
      bytes, text, code = handle:read(length)
      if bytes == nil and text then return nil, text, code end
      return bytes or ""
    end,
    close = function() handle:close() end,
  }
end

-- The store of the directory 'root': 'system' (LuaFileSystem or find)
-- tells what is there, io.open reads the files.
local function directory_store(root, system)
  local prefix = root:find("[/\\]$") and root or root .. "/"
  local function full(path)
    if path == "" then return root end
    return prefix .. path
  end
  local store = {block = BLOCK}

  function store.lookup(path)
    -- A part that the system would split or take as a device is no name
    -- of a carried file.
    if windows and path:find("[\\:]") then return nil end
    return system.kind(full(path))
  end

  function store.names(path)
    return system.names(full(path))
  end

  function store.open(path)
    local name = full(path)
    local handle, message, code = io.open(name, "rb")
    if not handle then return false, code, system_text(message, name) end
    return system_file(handle)
  end

  return store
end

-- Kinds and names through LuaFileSystem, whose attributes follow links.
local function lfs_system(lfs)
  local system = {}

  function system.kind(full)
    local attributes, message, code = lfs.attributes(full)
    if not attributes then
      if code == ENOENT or code == ENOTDIR then return nil end
      return false, code, system_text(message, full)
    end
    if attributes.mode == "file" then return "file", attributes.size end
    if attributes.mode == "directory" then return "directory" end
    return nil
  end

  function system.names(full)
    local ok, iterator, directory = pcall(lfs.dir, full)
    if not ok then
      local probe, _, code = io.open(full, "rb")
      if probe then probe:close() end
      return false, code or EINVAL, system_text(tostring(iterator), full)
    end
    local names = {}
    for base in iterator, directory do
      if base ~= "." and base ~= ".." then
        local kind = system.kind(full .. "/" .. base)
        if kind == "file" or kind == "directory" then
          names[#names + 1] = base
        end
      end
    end
    return names
  end

  return system
end

-- Kinds and names through GNU find, following links (-L). The command line
-- is fixed: the name goes to find through xargs, from a file that
-- os.tmpname made, whose name alone stands in the command.
local function find_system(root)
  local system = {}
  local works = false

  -- find's output for the start point 'full' and 'expression'.
  local function find(full, expression)
    if full:sub(1, 1) ~= "/" then full = "./" .. full end  -- never an option
    local list = os.tmpname()
    if not list:find("^[%w/._-]+$") then
      error("wrapnik.files: unexpected temporary file name " .. list, 0)
    end
    local file = io.open(list, "wb")
    local ok = file and file:write(full, "\0")
    if file then file:close() end
    local output = ok and io.popen(
        "exec xargs -0 -I{} find -L {} " .. expression .. " <" .. list ..
        " 2>/dev/null", "r")
    local bytes = output and output:read("a")
    local finished = output and output:close()
    os.remove(list)
    return bytes or "", finished
  end

  -- Where find said nothing about 'full' or failed, what opening it says
  -- (find says why on its standard error only): its errno value and text,
  -- or nothing where it opens or is not there.
  local function refusal(full)
    local probe, message, code = io.open(full, "rb")
    if probe then
      probe:close()
      return nil
    end
    if code == ENOENT or code == ENOTDIR then return nil end
    return code, system_text(message, full)
  end

  local function kind(full)
    local found = find(full, "-maxdepth 0 -printf '%y %s\\0'")
    local letter, size = found:match("^(%a) (%d+)\0$")
    if letter == "f" then return "file", tointeger(tonumber(size)) end
    if letter == "d" then return "directory" end
    if found == "" then
      local code, text = refusal(full)
      if code then return false, code, text end
    end
    return nil
  end

  -- The top must be found, or find is not there to say anything.
  local function check()
    if works then return end
    if kind(root) ~= "directory" then
      raise("wrapnik.files: the files beside the main script cannot be " ..
            "read without LuaFileSystem (lfs) or GNU find")
    end
    works = true
  end

  function system.kind(full)
    check()
    return kind(full)
  end

  function system.names(full)
    check()
    local names = {}
    local found, finished = find(full, "-mindepth 1 -maxdepth 1 -printf '%y %f\\0'")
    if not finished then
      local code, text = refusal(full)
      if code then return false, code, text end
    end
    for letter, base in found:gmatch("(%a) ([^\0]*)\0") do
      if letter == "f" or letter == "d" then names[#names + 1] = base end
    end
    return names
  end

  return system
end

-- The store where no way to read directories is installed: every function
-- says so.
local function missing_system()
  local function refuse()
    raise("wrapnik.files: the files beside the main script cannot be read " ..
          "without LuaFileSystem (lfs)")
  end
  return {kind = refuse, names = refuse}
end

local store
if type(given) == "table" then
  store = index_store(given)
else
  local root = script_directory()
  local has_lfs, lfs = pcall(require, "lfs")
  local system
  if has_lfs and type(lfs) == "table" and lfs.attributes and lfs.dir then
    if not absolute(root) and lfs.currentdir then
      local here = lfs.currentdir()
      if here then root = (root == "." and here or here .. "/" .. root) end
    end
    system = lfs_system(lfs)
  elseif not windows then
    system = find_system(root)
  else
    system = missing_system()
  end
  store = directory_store(root, system)
end

return module_over(store)
