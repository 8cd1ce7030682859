-- The cases of the wrapnik.files module (modules/wrapnik/files.lua), run
-- from a main script at the top of a tree of files:
--
--   main.lua make    makes the tree beside main.lua (needs LuaFileSystem)
--   main.lua lfs     the module from sources, reading through lfs
--   main.lua find    the same with lfs hidden: through GNU find
--   main.lua index   the module over an index of the tree held in memory,
--                    as a program's rig gives it
--   PROGRAM program ROOT  in a program made with --embed of the tree: the
--                    module as its rig gives it the files it carries; the
--                    handles are compared with io.open's of ROOT's files,
--                    unless ROOT is "-" (the tree is gone)
--   main.lua refuse  from sources with lfs hidden, expecting find to fail
--
-- Every mode but make prints one line per call of the module's functions
-- (files_test.cpp compares these transcripts between the modes: they must
-- be the same bytes), checks the calls whose answers the cases state, and
-- runs every sequence of handle calls on the module's handle and on
-- io.open(name, "rb") of the same file, which must give the same results.
-- A failed check prints a line that begins with "FAILED"; the exit status
-- is the number of failures.

local expect = require("expect")
local embed = require("embed")

local cases = {}

local windows = package.config:sub(1, 1) == "\\"
local DIRECTORY = {}

-- --- The tree ------------------------------------------------------------------

-- A 20 MB file of numbered lines of varying length, with a few NUL bytes.
local function big_file()
  local parts, size, i = {}, 0, 0
  while size < 20 * 1024 * 1024 do
    i = i + 1
    local line = string.format("%08d %s\n", i, ("abcdefghij"):rep(i % 9))
    if i % 10007 == 0 then line = "\0\0" .. line end
    parts[i] = line
    size = size + #line
  end
  return table.concat(parts)
end

local function all_bytes()
  local bytes = {}
  for i = 0, 255 do bytes[#bytes + 1] = string.char(i) end
  local once = table.concat(bytes)
  return once .. once:reverse() .. "\0\0\r\n\0\26\r"
end

-- Text that crosses the pieces a handle reads: a line longer than two of
-- them, CR LF, empty lines, no line feed at the end.
local function lines_file()
  return "first\n\ncrlf\r\n" .. ("x"):rep(40000) .. "\n" .. "  42 -7 0x1F\n" ..
         ("y"):rep(16384 - 3) .. "\nafter the piece\ntab\tend"
end

-- Numerals and near-numerals, one a line, as read("n") meets them.
cases.numerals = {
  "0", "-0", "+1", "42", " \t\v\f\r 7", "0x1F", "0X1f", "-0x10", "0x",
  "0xg", "1.5", ".5", "5.", ".", "-.", "1e10", "1E+5", "1e-3", "1e", "1e+",
  "0x1p4", "0x1P-1", "0x.8", "0x1.8p1", "0x1p", "1.2.3", "--1", "+-1", "-",
  "9223372036854775807", "9223372036854775808", "-9223372036854775808",
  "0xffffffffffffffff", "0x1ffffffffffffffff", "123abc", "abc", "nan",
  "inf", "1e400", "-1e400", "0001", "00x1", "1_000", "0e", "0x1e", "1ee",
  "\xD9\xA1", ("9"):rep(199), ("9"):rep(200), ("9"):rep(201),
  "0x" .. ("f"):rep(198), "0x" .. ("f"):rep(199), "1" .. ("0"):rep(196) .. "e-5",
  "1" .. ("0"):rep(197) .. "e-5", ("0"):rep(198) .. ".5", "e5", ".e1",
  "-e1", "0x.p1", "0xp1", "0x1.", "1.e2", "",
}

local function numbers_file()
  return table.concat(cases.numerals, "\n") .. "\n   \n"
end

-- Entries: a file with its bytes, a directory, or a link to an entry (as
-- the tree holds it from sources; a program carries what it leads to).
cases.tree = {
  {"a.txt", "alpha\n"},
  {"a-b", "dash"},
  {"a/", DIRECTORY},
  {"a/x", "x"},
  {"B", "upper"},
  {"b", "lower"},
  {"Z", "zed"},
  {".hidden", "dot file\n"},
  {".config/", DIRECTORY},
  {".config/settings", "key = value\n"},
  {"empty.txt", ""},
  {"empty dir/", DIRECTORY},
  {"data/blob.bin", all_bytes()},
  {"data/nul", "\0"},
  {"with space/caf\xC3\xA9 menu.txt", "Men\xC3\xBC\r\n"},
  {"\xC3\xA9t\xC3\xA9", "\xFF\xFE\0\1"},
  {"raw \xFF byte", "not UTF-8"},
  {"templates/page.html", "<html><body>%s</body></html>\n"},
  {"templates/.keep", ""},
  {"templates/mail/en/welcome.txt", "Welcome, %s!\n"},
  {"templates/mail/de/welcome.txt", "Willkommen, %s!\n"},
  {"lines.txt", lines_file()},
  {"numbers.txt", numbers_file()},
  {"big.bin", big_file()},
  {"link to text", link = "a.txt"},
  {"linked dir", link = "templates/mail"},
}

-- Makes the tree in 'root' with LuaFileSystem: directories, files, links.
function cases.make(root)
  local lfs = require("lfs")
  -- Makes the directory 'path' and those above it that are missing.
  local function made(path)
    if path and not lfs.attributes(root .. "/" .. path) then
      made(path:match("^(.*)/[^/]*$"))
      assert(lfs.mkdir(root .. "/" .. path))
    end
  end
  for _, entry in ipairs(cases.tree) do
    local name, bytes = entry[1], entry[2]
    if bytes == DIRECTORY then
      made(name:sub(1, -2))
    elseif entry.link then
      made(name:match("^(.*)/[^/]*$"))
      assert(lfs.link(entry.link, root .. "/" .. name, true))
    else
      made(name:match("^(.*)/[^/]*$"))
      local file = assert(io.open(root .. "/" .. name, "wb"))
      assert(file:write(bytes))
      assert(file:close())
    end
  end
  assert(lfs.link("nothing here", root .. "/dangling", true))
end

-- The files of the tree as the rig of a program carrying it gives them:
-- the index that the builder writes (embed.lua) of every entry but
-- main.lua (whose bytes are read from 'root'), links as what they lead to,
-- and the data. Its range function logs each request, {offset, length},
-- in 'log'.
function cases.index(root, log)
  local entries = {}
  local bytes_of = {}
  for _, entry in ipairs(cases.tree) do
    bytes_of[entry[1]] = entry[2]
  end
  local function add(name, bytes)
    if bytes == DIRECTORY then
      entries[#entries + 1] = {name, 0}
    else
      entries[#entries + 1] = {name, #bytes, bytes}
    end
  end
  for _, entry in ipairs(cases.tree) do
    if entry.link then
      if bytes_of[entry.link] then
        add(entry[1], bytes_of[entry.link])
      else
        add(entry[1] .. "/", DIRECTORY)
        local prefix = entry.link .. "/"
        for _, inner in ipairs(cases.tree) do
          if inner[1]:sub(1, #prefix) == prefix and not inner.link then
            add(entry[1] .. "/" .. inner[1]:sub(#prefix + 1), inner[2])
          end
        end
      end
    else
      add(entry[1], entry[2])
    end
  end
  local main = assert(io.open(root .. "/main.lua", "rb"))
  add("main.lua", main:read("a"))
  main:close()
  table.sort(entries, function(a, b) return a[1] < b[1] end)
  local index_entries, data = {}, {}
  for i, entry in ipairs(entries) do
    local directory = entry[1]:sub(-1) == "/"
    index_entries[i] = {name = directory and entry[1]:sub(1, -2) or entry[1],
                        directory = directory, size = entry[2]}
    data[#data + 1] = entry[3]
  end
  data = table.concat(data)
  local files = {index = embed.index(index_entries), size = #data}
  function files.range(offset, length)
    log[#log + 1] = {offset, length}
    assert(offset >= 0 and length > 0 and offset + length <= #data,
           "a range outside the data")
    return data:sub(offset + 1, offset + length)
  end
  return files
end

-- --- Showing and comparing values ------------------------------------------

-- A digest of a string, for transcripts of long files.
local function digest(s)
  local h = #s
  for i = 1, #s - 7, 8 do
    h = (h ~ string.unpack("<i8", s, i)) * 0x9E3779B97F4A7C15
    h = h ~ (h >> 32)
  end
  for i = #s - #s % 8 + 1, #s do h = (h ~ s:byte(i)) * 0x9E3779B97F4A7C15 end
  return string.format("%016x", h)
end

local function shown(value, handle)
  if type(value) == "string" then
    if #value > 80 then
      return string.format("#%d %s", #value, digest(value))
    end
    return string.format("%q", value):gsub("\n", "n")
  end
  if math.type(value) == "integer" then return tostring(value) end
  if math.type(value) == "float" then return string.format("%.17g f", value) end
  if handle ~= nil and rawequal(value, handle) then return "self" end
  return expect.shown(value)
end

local function shown_all(results, handle)
  local parts = {}
  for i = 1, results.n do parts[i] = shown(results[i], handle) end
  return table.concat(parts, ", ")
end

local failures = 0

local function fail(what, got, expected)
  failures = failures + 1
  print("FAILED " .. what .. ": got " .. got .. "\n  expected " .. expected)
end

-- --- Calls of the module's functions ------------------------------------------

-- Names that the tree spells, and spellings of them by the rule of names.
local function spellings()
  local names = {"", ".", "./", "..", "../a.txt", "/", "/a.txt", "a.txt\0",
                 "./a.txt", "a.txt/", "a.txt/.", "a.txt/..", "a.txt/x",
                 "missing", "missing/", "missing/x", "missing/..",
                 "templates//mail/./en/", "templates/mail/../mail/en/welcome.txt",
                 "templates/..", "templates/../..", "templates/../../a.txt",
                 ".config/../.config/settings", "a/x/..", "a/x/../..",
                 "empty dir", "empty dir/", "empty dir/..", "linked dir/en",
                 "dangling", "fifo", "a\\x", "A.TXT", 5, "main.lua"}
  for _, entry in ipairs(cases.tree) do names[#names + 1] = entry[1] end
  return names
end

-- Expected answers of stat for some names: a table, or an errno value.
local stats = {
  [""] = {type = "directory", size = 0}, ["."] = {type = "directory", size = 0},
  ["./"] = {type = "directory", size = 0}, [".."] = 2, ["../a.txt"] = 2,
  ["/"] = 2, ["/a.txt"] = 2, ["a.txt\0"] = 2,
  ["./a.txt"] = {type = "file", size = 6}, ["a.txt/"] = 20, ["a.txt/."] = 20,
  ["a.txt/.."] = 20, ["a.txt/x"] = 20, ["missing"] = 2, ["missing/"] = 2,
  ["missing/x"] = 2, ["missing/.."] = 2,
  ["templates//mail/./en/"] = {type = "directory", size = 0},
  ["templates/mail/../mail/en/welcome.txt"] = {type = "file", size = 13},
  ["templates/.."] = {type = "directory", size = 0}, ["templates/../.."] = 2,
  ["templates/../../a.txt"] = 2,
  [".config/../.config/settings"] = {type = "file", size = 12},
  ["a/x/.."] = 20, ["a/x/../.."] = 20,
  ["empty dir"] = {type = "directory", size = 0},
  ["linked dir/en"] = {type = "directory", size = 0},
  ["dangling"] = 2, ["fifo"] = 2, ["a\\x"] = 2, ["A.TXT"] = 2, [5] = 2,
  ["link to text"] = {type = "file", size = 6},
  ["data/blob.bin"] = {type = "file", size = 519},
  ["empty.txt"] = {type = "file", size = 0},
}

-- Expected lists of some directories.
local lists = {
  [""] = {".config", ".hidden", "B", "Z", "a", "a-b", "a.txt", "b", "big.bin",
          "data", "empty dir", "empty.txt", "lines.txt", "link to text",
          "linked dir", "main.lua", "numbers.txt", "raw \xFF byte",
          "templates", "with space", "\xC3\xA9t\xC3\xA9"},
  ["templates"] = {".keep", "mail", "page.html"},
  ["templates/mail/"] = {"de", "en"},
  ["linked dir"] = {"de", "en"},
  ["empty dir"] = {},
  ["a.txt"] = 20, ["missing"] = 2, ["a.txt/"] = 20,
}

local messages = {[2] = "No such file or directory", [20] = "Not a directory",
                  [21] = "Is a directory", [30] = "Read-only file system"}

-- What a call gives, packed, for a transcript line.
local function call(f, ...)
  return table.pack(pcall(f, ...))
end

local function check_answer(what, results, expected, name)
  if expected == nil then return end
  local want
  if type(expected) == "number" then
    want = table.pack(true, nil, tostring(name) .. ": " .. messages[expected],
                      expected)
  else
    want = table.pack(true, expected)
  end
  if shown_all(results) ~= shown_all(want) then
    fail(what, shown_all(results), shown_all(want))
  end
end

local function run_functions(files)
  local keys = {}
  for key in pairs(files) do keys[#keys + 1] = key end
  table.sort(keys)
  print("module: " .. table.concat(keys, " "))
  check_answer("the module's functions", table.pack(true, table.concat(keys, " ")),
               "list open read stat")
  for _, name in ipairs(spellings()) do
    local q = shown(name)
    local stat = call(files.stat, name)
    print("stat " .. q .. ": " .. shown_all(stat))
    check_answer("stat " .. q, stat, stats[name], name)
    local list = call(files.list, name)
    print("list " .. q .. ": " .. shown_all(list))
    check_answer("list " .. q, list, lists[name], name)
    local read = call(files.read, name)
    print("read " .. q .. ": " .. shown_all(read))
    if stat[2] and stat[2].type == "directory" then
      check_answer("read " .. q, read, 21, name)
    elseif not stat[2] then
      check_answer("read " .. q, read, stat[4], name)
    end
    local opened = call(files.open, name)
    if opened[2] then opened[2] = "handle" end
    print("open " .. q .. ": " .. shown_all(opened))
  end
  -- Arguments, modes, defaults.
  local calls = {
    {"list()", files.list}, {"list(nil)", files.list, nil},
    {"read()", files.read}, {"read(nil)", files.read, nil},
    {"read({})", files.read, {}}, {"stat(true)", files.stat, true},
    {"open()", files.open}, {"open('a.txt', 'w')", files.open, "a.txt", "w"},
    {"open('a.txt', 'r+')", files.open, "a.txt", "r+"},
    {"open('a.txt', 'ab')", files.open, "a.txt", "ab"},
    {"open('missing', 'w')", files.open, "missing", "w"},
    {"open('a.txt', 'x')", files.open, "a.txt", "x"},
    {"open('a.txt', 'rt')", files.open, "a.txt", "rt"},
    {"open('a.txt', 5)", files.open, "a.txt", 5},
    {"open('a.txt', {})", files.open, "a.txt", {}},
  }
  for _, c in ipairs(calls) do
    local results = call(table.unpack(c, 2, 4))
    if math.type(results[2]) == nil and type(results[2]) == "table" then
      results[2] = "handle"
    end
    print(c[1] .. ": " .. shown_all(results))
  end
  check_answer("open for writing", call(files.open, "a.txt", "w"), 30, "a.txt")
  check_answer("list()", call(files.list), lists[""])
end

-- --- Handles against io.open --------------------------------------------------------

-- 'value' 'n' times.
local function repeated(value, n)
  local values = {}
  for i = 1, n do values[i] = value end
  return table.unpack(values)
end

-- Sequences of handle calls, run on both handles of one file. "iterate"
-- calls the iterator that the last lines call gave, up to 6 times.
local sequences = {
  {{"read", "l"}, {"read", "l"}, {"read", "l"}, {"read", "l"}, {"read", "l"},
   {"read", "l"}, {"read", "l"}, {"read", "l"}, {"read", "l"}},
  {{"read", "L"}, {"read", "L"}, {"read", "L"}, {"read", "L"}, {"read", "L"},
   {"read", "L"}, {"read", "L"}, {"read", "L"}, {"read", "L"}},
  {{"read", "*l", "*L", "*n", "*a"}, {"read", "*a"}, {"read", "*n"}},
  {{"read", "line", "Line", "number", "all"}},
  {{"read"}, {"read"}, {"read", 0}, {"read", "a"}, {"read", "a"}, {"read", 0},
   {"read", "l"}, {"read", "L"}, {"read", "n"}, {"read", 1}},
  {{"read", 1}, {"read", 2}, {"read", 16380}, {"read", 16385},
   {"read", 1}, {"seek", "cur"}, {"read", 100000}, {"seek", "cur"}},
  {{"read", 16384}, {"read", 16384}, {"seek"}, {"read", 3.0}},
  {{"read", "n", "n", "n", "n", "n", "n"}, {"seek"}, {"read", "l"}},
  {{"read", "l", "l", "l", "l", "l", "l", "l", "l", "l", "l"}},
  {{"seek", "end", -3}, {"read", "a"}, {"seek", "set", 16380},
   {"read", 10}, {"seek"}, {"seek", "cur", -5}, {"read", 5}, {"seek", "end"}},
  {{"seek", "set", 40010}, {"read", "l"}, {"seek", "cur", -20000},
   {"read", "L"}, {"seek", "cur", 0}},
  {{"seek", "set", 1 << 20}, {"read", 1}, {"read", 0}, {"read", "a"},
   {"read", "l"}, {"read", "n"}, {"seek", "cur"}, {"seek", "cur", 7}},
  {{"seek", "set", -1}, {"seek", "cur", -1}, {"seek", "end", -(1 << 40)},
   {"seek", "cur"}, {"seek", nil, 2}, {"seek", "set", "3"},
   {"seek", "set", " 0x4 "}, {"read", 1}},
  {{"seek", "bad"}}, {{"seek", "set", "x"}}, {{"seek", 1}},
  {{"seek", "set", 1.5}}, {{"seek", true}}, {{"seek", "set", "1.5"}},
  {{"read", "x"}}, {{"read", {}}}, {{"read", 2.5}}, {{"read", ""}},
  {{"read", "*"}}, {{"read", "**a"}}, {{"read", "1"}}, {{"read", nil}},
  {{"read", "l", "x"}}, {{"read", -1}}, {{"read", "a", "x"}},
  {{"write", "x"}}, {{"write", ""}}, {{"write"}}, {{"write", 1}},
  {{"write", "", 2.5}}, {{"write", {}}}, {{"flush"}}, {{"setvbuf", "no"}},
  {{"setvbuf", "line", 10}}, {{"setvbuf", "bad"}}, {{"setvbuf"}},
  {{"lines"}, {"iterate"}}, {{"lines", "L"}, {"iterate"}},
  {{"lines", 5}, {"iterate"}}, {{"lines", "n"}, {"iterate"}},
  {{"lines", "l", "l"}, {"iterate"}}, {{"lines", "a"}, {"iterate"}},
  {{"lines", "x"}, {"iterate"}}, {{"lines", "n", "l"}, {"iterate"}},
  {{"lines", 0}, {"iterate"}},
  {{"tostring"}, {"close"}, {"tostring"}, {"read", "l"}, {"read"},
   {"seek"}, {"lines"}, {"write", "x"}, {"flush"}, {"setvbuf", "no"},
   {"close"}},
  {{"lines"}, {"close"}, {"iterate"}},
  {{"lines", repeated("l", 250)}, {"iterate"}},
  {{"lines", repeated("L", 251)}},
}

-- The sequences for read("n") at the start of every line of numbers.txt.
local function number_sequences(bytes)
  local list = {}
  local at = 0
  for line in bytes:gmatch("([^\n]*)\n") do
    list[#list + 1] = {{"seek", "set", at}, {"read", "n"}, {"seek", "cur"},
                       {"read", 2}, {"seek", "set", at}, {"read", "n", "n"}}
    at = at + #line + 1
  end
  return list
end

-- Runs one step of a sequence on 'handle'; 'state' keeps the iterator.
local function step(handle, state, what, ...)
  if what == "tostring" then
    local text = tostring(handle):gsub("%((.*)%)", function(inside)
      return inside == "closed" and "(closed)" or "(ADDRESS)"
    end)
    return table.pack(true, text)
  end
  if what == "iterate" then
    local rounds = {}
    for _ = 1, 6 do
      local results = table.pack(pcall(state.iterator))
      rounds[#rounds + 1] = shown_all(results, handle)
      if not results[1] or results.n == 1 or results[2] == nil then break end
    end
    return table.pack(true, table.concat(rounds, " / "))
  end
  local results = table.pack(pcall(handle[what], handle, ...))
  if what == "lines" and results[1] then
    state.iterator = results[2]
    results[2] = "iterator"
  end
  return results
end

-- The values of a step, up to its last one that is not nil.
local function count(s)
  local n = 0
  for key in pairs(s) do
    if math.type(key) == "integer" and key > n then n = key end
  end
  return n
end

local function compare_handles(files, root, name, sequence)
  local ours = assert(files.open(name))
  local theirs = assert(io.open(root .. "/" .. name, "rb"))
  local mine, its = {}, {}
  for i, s in ipairs(sequence) do
    local a = step(ours, mine, table.unpack(s, 1, count(s)))
    local b = step(theirs, its, table.unpack(s, 1, count(s)))
    local sa, sb = shown_all(a, ours), shown_all(b, theirs)
    if sa ~= sb then
      local calls = {}
      for j = 1, i do
        local parts = {}
        for k = 1, count(sequence[j]) do parts[k] = shown(sequence[j][k]) end
        calls[j] = table.concat(parts, " ")
      end
      fail(string.format("%q: %s", name, table.concat(calls, "; ")), sa, sb)
      break
    end
  end
  pcall(theirs.close, theirs)
end

-- The files whose handles are compared with io.open's. The C library of
-- Windows takes a file name in the ANSI code page, in which other bytes
-- stand for other characters.
local function compared_files()
  local names = {"lines.txt", "numbers.txt", "data/blob.bin", "empty.txt",
                 "a.txt", "link to text", "big.bin"}
  if not windows then names[#names + 1] = "with space/caf\xC3\xA9 menu.txt" end
  return names
end

local function run_handles(files, root)
  for _, name in ipairs(compared_files()) do
    for _, sequence in ipairs(sequences) do
      compare_handles(files, root, name, sequence)
    end
  end
  local numbers = assert(files.read("numbers.txt"))
  for _, sequence in ipairs(number_sequences(numbers)) do
    compare_handles(files, root, "numbers.txt", sequence)
  end
  -- Whole files, as read and as io.open read them.
  for _, name in ipairs(compared_files()) do
    local file = assert(io.open(root .. "/" .. name, "rb"))
    local bytes = file:read("a")
    file:close()
    if files.read(name) ~= bytes then fail("read " .. shown(name), "other bytes", "io.open's") end
  end
end

-- --- Reading in pieces (the index only) ---------------------------------------------

local function total(log, from)
  local sum, count = 0, 0
  for i = from + 1, #log do
    sum = sum + log[i][2]
    count = count + 1
  end
  return sum, count
end

local function run_ranges(files, log)
  local big = assert(files.open("big.bin"))
  local before = #log
  big:seek("set", 10 * 1000 * 1000)
  local piece = big:read(10)
  local asked, count = total(log, before)
  if #piece ~= 10 or asked > 16384 or count ~= 1 then
    fail("10 bytes of big.bin", asked .. " bytes in " .. count .. " requests",
         "one request of at most 16384 bytes")
  end
  before = #log
  big:read("l")
  big:read("l")
  asked = total(log, before)
  if asked > 2 * 16384 then
    fail("two lines of big.bin", asked .. " bytes", "at most 2 pieces")
  end
  big:seek("set", 0)
  before = #log
  local all = big:read("a")
  asked, count = total(log, before)
  if asked ~= #all or count > 2 then
    fail("big.bin whole", asked .. " bytes in " .. count .. " requests",
         #all .. " bytes in at most 2 requests")
  end
  big:close()
  before = #log
  local bytes = files.read("big.bin")
  asked, count = total(log, before)
  if asked ~= #bytes or count ~= 1 then
    fail("read('big.bin')", asked .. " bytes in " .. count .. " requests",
         #bytes .. " bytes in one request")
  end
  before = #log
  files.read("empty.txt")
  files.stat("big.bin")
  files.list("")
  asked, count = total(log, before)
  if count ~= 0 then fail("stat, list, empty file", count .. " requests", "none") end
end

-- --- A store that fails (the index only) -------------------------------------------

-- Every read of file 2 fails as the rig's fails when the program's file has
-- changed; file 1 reads.
local function run_failing(chunk)
  local text = "the program's file has changed since it started"
  local files = chunk("wrapnik.files", {
    index = embed.index({{name = "changed", size = 40000},
                         {name = "good", size = 3}}),
    size = 40003,
    range = function(offset, length)
      if offset >= 40000 then
        return ("abc"):sub(offset - 40000 + 1, offset - 40000 + length)
      end
      return nil, text, 5
    end})
  local function expect(what, got, want)
    if shown_all(got) ~= shown_all(want) then fail(what, shown_all(got), shown_all(want)) end
  end
  local nil_text = table.pack(nil, text, 5)
  expect("read of a failing file", table.pack(files.read("changed")),
         table.pack(nil, "changed: " .. text, 5))
  expect("read of a good one", table.pack(files.read("good")), table.pack("abc"))
  for _, format in ipairs({"a", "l", "L", "n", 1, 0, 20000}) do
    local handle = assert(files.open("changed"))
    expect("handle:read(" .. shown(format) .. ")", table.pack(handle:read(format)), nil_text)
    expect("handle:read(" .. shown(format) .. ") again", table.pack(handle:read(format)), nil_text)
    expect("the position after it", table.pack(handle:seek()), table.pack(0))
    handle:close()
  end
  local handle = assert(files.open("changed"))
  expect("handle:read('l', 'l')", table.pack(handle:read("l", "l")), nil_text)
  local ok, message = pcall(function()
    for _ in handle:lines() do end
  end)
  expect("lines", table.pack(ok, (tostring(message):gsub("^.-:%d+: ", ""))),
         table.pack(false, text))
end

-- --- Damaged indexes --------------------------------------------------------------------

local function run_damaged(chunk)
  local function range() return "" end
  -- The files of an index of 'names' and 'sizes', as the builder writes it.
  local function files(names, sizes)
    local entries = {}
    for i, name in ipairs(names) do entries[i] = {name = name, size = sizes[i]} end
    return {index = embed.index(entries), size = embed.data_size(entries),
            range = range}
  end
  -- The same with 'at' (1-based) of its index replaced by 'bytes'.
  local function changed(given, at, bytes)
    local index = given.index
    given.index = index:sub(1, at - 1) .. bytes .. index:sub(at + #bytes)
    return given
  end
  local function stat(name) return function(f) return f.stat(name) end end
  local function list(name) return function(f) return f.list(name) end end
  -- An index that is none fails the require; a damaged entry the call that
  -- meets it.
  local damaged = {
    {"a table of no whole entry", changed(files({"a"}, {1}), 1, "\7"), nil},
    {"no NUL at the end", {index = "\8\0\0\0\0\0\0\0a", size = 1,
                            range = range}, nil},
    {"a name outside the index", changed(files({"a", "b"}, {1, 1}), 9, "\99"),
     stat("b")},
    {"bytes past the data", changed(files({"a"}, {1}), 5, "\2"), stat("a")},
    {"a size below 0", changed(files({"a", "b"}, {1, 1}), 5, "\2"),
     stat("a")},
    {"a name with a '..' part", files({"../b"}, {1}), list("")},
    {"a name with a '.' part", files({"a/./b"}, {1}), list("a")},
  }
  for _, case in ipairs(damaged) do
    local ok, message = pcall(function()
      local f = chunk("wrapnik.files", case[2])
      if case[3] then case[3](f) end
    end)
    if ok or not tostring(message):find("^wrapnik%.files: the program's index of files is damaged") then
      fail(case[1], tostring(ok) .. " " .. tostring(message), "an error about the index")
    end
  end
  -- A directory entered twice, or entered and implied, is one directory.
  local twice = chunk("wrapnik.files", files({"a/", "a/", "a/b", "c/d/e"},
                                             {0, 0, 1, 1}))
  local got = shown(table.pack(twice.list(""))[1]) .. shown(table.pack(twice.list("c"))[1])
  if got ~= '{1="a", 2="c"}{1="d"}' then fail("directories entered twice", got, '{1="a", 2="c"}{1="d"}') end
end

-- --- Main ------------------------------------------------------------------------

-- The module's chunk: the program's own copy, or the one on package.path.
local function module_chunk()
  local preload = package.preload["wrapnik.files"]
  if preload then return preload end
  return assert(loadfile(assert(package.searchpath("wrapnik.files", package.path))))
end

function cases.main(mode, root)
  root = root or arg[0]:match("^(.*)[/\\]") or "."
  if mode == "make" then
    cases.make(root)
    return 0
  end
  if mode == "program" then
    if not package.preload["wrapnik.files"] then
      fail("the program's own wrapnik.files", "none", "a lazy module")
    end
    local files = require("wrapnik.files")
    run_functions(files)
    if root ~= "-" then run_handles(files, root) end
    return failures
  end
  if mode ~= "index" then
    if mode ~= "lfs" then package.preload.lfs = function() error("hidden") end end
    package.loaded["wrapnik.files"] = nil
  end
  if mode == "refuse" then
    local files = require("wrapnik.files")
    local ok, message = pcall(files.stat, "a.txt")
    print(ok, (tostring(message):gsub("^.-:%d+: ", "")))
    return 0
  end
  local files, log = nil, {}
  if mode == "index" then
    -- As require would keep it, for the names in errors.
    files = module_chunk()("wrapnik.files", cases.index(root, log))
    package.loaded["wrapnik.files"] = files
  else
    files = require("wrapnik.files")
  end
  run_functions(files)
  run_handles(files, root)
  if mode == "index" then
    run_ranges(files, log)
    run_failing(module_chunk())
    run_damaged(module_chunk())
  end
  return failures
end

return cases
