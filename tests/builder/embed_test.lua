-- Cases of embed.lua: the names that PATH and NAME give, the walk of the
-- trees of --embed over a file system held in a table, its refusals, and
-- the index of the entries.

local embed = require("embed")
local expect = require("expect")

local cases = {}
local function case(title, run) cases[#cases + 1] = {title, run} end

-- --- Names ---------------------------------------------------------------

-- A PATH or NAME, whether on Windows, the stored name (false: none), and
-- whether as a PATH it needs a NAME.
local names = {
  {"templates", false, "templates", false},
  {"./templates", false, "templates", false},
  {"./templates/", false, "templates", false},
  {"a//b/./c", false, "a/b/c", false},
  {".", false, "", false},
  {"./", false, "", false},
  {"", false, "", false},
  {"/etc/passwd", false, false, true},
  {"../x", false, false, true},
  {"a/../b", false, false, true},
  {"a/..", false, false, true},
  {"..x/y..", false, "..x/y..", false},
  {"a\\b", false, "a\\b", false},
  {"a\\b", true, "a/b", false},
  {".\\data\\x", true, "data/x", false},
  {"\\x", true, false, true},
  {"C:x", true, false, true},
  {"C:\\x", true, false, true},
  {"c:", false, "c:", false},
  {"with space/caf\xC3\xA9 \xFF", false, "with space/caf\xC3\xA9 \xFF", false},
  {"\n\t/ ", false, "\n\t/ ", false},
}
for _, n in ipairs(names) do
  local text, windows, stored, needs = table.unpack(n)
  case("name of " .. expect.shown(text) .. (windows and " on Windows" or ""),
       function()
    expect.equal(embed.stored_name(text, windows) or false, stored, "stored")
    expect.equal(embed.needs_name(text, windows) and true or false, needs,
                 "needs a name")
  end)
end

-- Values of --embed and their PATH and NAME.
local values = {
  {"templates", "templates", nil},
  {"data/defaults.conf=defaults.conf", "data/defaults.conf", "defaults.conf"},
  {"a=b=c", "a", "b=c"},
  {"a=", "a", ""},
  {"=a", "", "a"},
}
for _, v in ipairs(values) do
  case("split " .. v[1], function()
    local path, name = embed.split(v[1])
    expect.equal({path, name}, {v[2], v[3]})
  end)
end

-- --- The walk ------------------------------------------------------------

-- A file system: each path a file {bytes}, a directory {dir = {names}},
-- another kind {other = true}, or a link {link = path} that leads where
-- that path does. Identities are the paths that links lead to.
local function system_of(tree)
  -- The path without links, resolved part by part.
  local function resolve(path)
    local real, hops = nil, 0
    for part in path:gmatch("[^/]+") do
      real = real and real .. "/" .. part or part
      while tree[real] and tree[real].link do
        real = tree[real].link
        hops = hops + 1
        if hops > 40 then return nil end
      end
    end
    return real
  end
  local listed = {}
  return {
    kind = function(path)
      local real = resolve(path)
      local node = real and tree[real]
      if not node then return nil, "No such file or directory" end
      if node.denied then return nil, "Permission denied" end
      if node.other then return "other", 0, real end
      if node.dir then return "directory", 0, real end
      return "file", #node[1], real
    end,
    list = function(path)
      local node = tree[resolve(path)]
      if node.unlistable then return nil, "Permission denied" end
      listed[#listed + 1] = path
      return node.dir
    end,
    join = function(directory, base) return directory .. "/" .. base end,
    listed = listed,
  }
end

-- The entries as {index name, path, size}.
local function shown_entries(entries)
  local shown = {}
  for i, entry in ipairs(entries) do
    shown[i] = {embed.index_name(entry), entry.path, entry.size}
  end
  return shown
end

local tree = {
  ["t"] = {dir = {"z", ".hidden", "sub", "a-b", "a", "empty", "link",
                  "dirlink"}},
  ["t/z"] = {"zz"},
  ["t/.hidden"] = {"h"},
  ["t/sub"] = {dir = {"deep"}},
  ["t/sub/deep"] = {dir = {"x"}},
  ["t/sub/deep/x"] = {"xxx"},
  ["t/a-b"] = {""},
  ["t/a"] = {dir = {"b"}},
  ["t/a/b"] = {"ab"},
  ["t/empty"] = {dir = {}},
  ["t/link"] = {link = "t/z"},
  ["t/dirlink"] = {link = "other"},
  ["other"] = {dir = {"o"}},
  ["other/o"] = {"o!"},
  ["f"] = {"file"},
  ["fifo"] = {other = true},
  ["loop"] = {dir = {"in"}},
  ["loop/in"] = {dir = {"back"}},
  ["loop/in/back"] = {link = "loop"},
  ["self"] = {dir = {"me"}},
  ["self/me"] = {link = "self"},
  ["twice"] = {dir = {"one", "two"}},
  ["twice/one"] = {link = "other"},
  ["twice/two"] = {link = "other"},
  ["holds"] = {dir = {"pipe"}},
  ["holds/pipe"] = {other = true},
  ["dangling"] = {dir = {"gone"}},
  ["dangling/gone"] = {link = "nowhere"},
  ["locked"] = {dir = {"x"}, unlistable = true},
  ["secret"] = {"s", denied = true},
  ["top"] = {dir = {"f"}},
  ["top/f"] = {"top f"},
}

-- Options, and the entries they give, or the refusal.
local walks = {
  {"a directory whole, in byte order, dot files, links followed",
   {{path = "t"}},
   {{"t/", "t"}, {"t/.hidden", "t/.hidden", 1}, {"t/a-b", "t/a-b", 0},
    {"t/a/", "t/a"}, {"t/a/b", "t/a/b", 2}, {"t/dirlink/", "t/dirlink"},
    {"t/dirlink/o", "t/dirlink/o", 2}, {"t/empty/", "t/empty"},
    {"t/link", "t/link", 2}, {"t/sub/", "t/sub"},
    {"t/sub/deep/", "t/sub/deep"}, {"t/sub/deep/x", "t/sub/deep/x", 3},
    {"t/z", "t/z", 2}}},
  {"a file under a NAME, no directories above it entered",
   {{path = "f", name = "data/defaults.conf"}},
   {{"data/defaults.conf", "f", 4}}},
  {"a directory under a NAME", {{path = "other", name = "./x//y/"}},
   {{"x/y/", "other"}, {"x/y/o", "other/o", 2}}},
  {"a directory as the top", {{path = "top", name = ""}},
   {{"f", "top/f", 5}}},
  {"'.' as the top", {{path = "top", name = "."}}, {{"f", "top/f", 5}}},
  {"one directory twice by links, each under its name", {{path = "twice"}},
   {{"twice/", "twice"}, {"twice/one/", "twice/one"},
    {"twice/one/o", "twice/one/o", 2}, {"twice/two/", "twice/two"},
    {"twice/two/o", "twice/two/o", 2}}},
  {"the same tree twice is taken once", {{path = "other"}, {path = "other"}},
   {{"other/", "other"}, {"other/o", "other/o", 2}}},
  {"directories of one name are one", {{path = "other", name = "d"},
                                        {path = "top", name = "d"}},
   {{"d/", "other"}, {"d/f", "top/f", 5}, {"d/o", "other/o", 2}}},
  {"one file under one name twice, by a link",
   {{path = "t/z", name = "z"}, {path = "t/link", name = "z"}},
   {{"z", "t/z", 2}}},
  {"an absolute PATH with a NAME", {{path = "/abs", name = "a"}}, false,
   "Cannot embed '/abs': No such file or directory."},
  {"missing", {{path = "nothing"}}, false,
   "Cannot embed 'nothing': No such file or directory."},
  {"a FIFO", {{path = "fifo"}}, false,
   "Cannot embed 'fifo': it is neither a file nor a directory."},
  {"a FIFO inside", {{path = "holds"}}, false,
   "Cannot embed 'holds/pipe': it is neither a file nor a directory."},
  {"a link to nothing inside", {{path = "dangling"}}, false,
   "Cannot embed 'dangling/gone': No such file or directory."},
  {"a directory that cannot be listed", {{path = "locked"}}, false,
   "Cannot embed 'locked': Permission denied."},
  {"a file that cannot be read", {{path = "secret"}}, false,
   "Cannot embed 'secret': Permission denied."},
  {"a loop", {{path = "loop"}}, false,
   "Cannot embed 'loop/in/back': it leads to 'loop', a directory above it."},
  {"a link to its own directory", {{path = "self"}}, false,
   "Cannot embed 'self/me': it leads to 'self', a directory above it."},
  {"an absolute PATH without a NAME", {{path = "/etc/passwd"}}, false,
   "Cannot embed '/etc/passwd' without a name: give it one, as " ..
   "'/etc/passwd=NAME'."},
  {"a PATH with '..' without a NAME", {{path = "t/../f"}}, false,
   "Cannot embed 't/../f' without a name: give it one, as 't/../f=NAME'."},
  {"a NAME with '..'", {{path = "f", name = "a/../b"}}, false,
   "Cannot embed 'f' as 'a/../b': a name neither begins with a separator " ..
   "nor has a part '..'."},
  {"a NAME from the root", {{path = "f", name = "/x"}}, false,
   "Cannot embed 'f' as '/x': a name neither begins with a separator " ..
   "nor has a part '..'."},
  {"a file as the top", {{path = "f", name = "."}}, false,
   "Cannot embed the file 'f' as the top directory: give it a name, as " ..
   "'f=NAME'."},
  {"two files of one name", {{path = "f", name = "x"}, {path = "t/z", name = "x"}},
   false, "Cannot embed 't/z' as 'x': that name is the file 'f'."},
  {"a file where a directory is", {{path = "top", name = "d"},
                                   {path = "f", name = "d"}},
   false, "Cannot embed 'f' as 'd': that name is the directory 'top'."},
  {"a directory where a file is", {{path = "f", name = "d"},
                                   {path = "top", name = "d"}},
   false, "Cannot embed 'top' as 'd': that name is the file 'f'."},
  {"a file that would hold one", {{path = "f", name = "a"},
                                  {path = "t/z", name = "a/b/c"}},
   false, "Cannot embed 't/z' as 'a/b/c': 'a' is the file 'f'."},
}
for _, w in ipairs(walks) do
  local title, given, expected, refusal = table.unpack(w)
  case("walk: " .. title, function()
    local entries, why = embed.entries(given, system_of(tree), false)
    expect.equal(why, refusal, "refusal")
    expect.equal(entries and shown_entries(entries) or false, expected)
  end)
end

case("walk: Windows separators in PATH and NAME", function()
  local system = system_of({["a\\b"] = {dir = {"c"}}, ["a\\b/c"] = {"c"}})
  local entries = embed.entries({{path = "a\\b"}}, system, true)
  expect.equal(shown_entries(entries), {{"a/b/", "a\\b"}, {"a/b/c", "a\\b/c", 1}})
end)

case("walk: each directory listed once", function()
  local system = system_of(tree)
  embed.entries({{path = "t/sub"}}, system, false)
  expect.equal(system.listed, {"t/sub", "t/sub/deep"})
end)

-- --- The index -----------------------------------------------------------

case("index: a table of where names and bytes begin, then the names",
     function()
  local entries = {{name = "a", size = 1}, {name = "d", directory = true},
                   {name = "d/\xFF \n", size = 0x01020304},
                   {name = "e", size = 0}}
  local index = embed.index(entries)
  expect.equal(index, "\32\0\0\0\0\0\0\0" .. "\34\0\0\0\1\0\0\0" ..
                      "\37\0\0\0\1\0\0\0" .. "\43\0\0\0\5\3\2\1" ..
                      "a\0d/\0d/\xFF \n\0e\0")
  expect.equal(embed.data_size(entries), 0x01020305)
  expect.equal(embed.decoded(index, 0x01020305),
               {{name = "a", size = 1}, {name = "d/", size = 0},
                {name = "d/\xFF \n", size = 0x01020304}, {name = "e", size = 0}})
end)

case("index: none for no entries", function()
  expect.equal(embed.index({}), "")
  expect.equal(embed.decoded("", 0), {})
end)

case("index: bytes that are none", function()
  local index = embed.index({{name = "a", size = 2}, {name = "b", size = 1}})
  expect.equal(embed.decoded(index, 1), nil, "less data than the sizes")
  expect.equal(embed.decoded(index:sub(1, 6), 2), nil, "cut short")
  expect.equal(embed.decoded("\7\0\0\0\0\0\0\0a\0", 0), nil, "no table")
  expect.equal(embed.decoded("\8\0\0\0\0\0\0\0a", 0), nil, "no NUL")
end)

case("index: the order of a walk is the byte order", function()
  local system = system_of({
    ["r"] = {dir = {"\xC3\xA9", "Z", "a", "a-", "a.b", "a0", "\1"}},
    ["r/\xC3\xA9"] = {""}, ["r/Z"] = {""}, ["r/a"] = {dir = {"x"}},
    ["r/a/x"] = {""}, ["r/a-"] = {""}, ["r/a.b"] = {""}, ["r/a0"] = {""},
    ["r/\1"] = {""}})
  local entries = embed.entries({{path = "r", name = ""}}, system, false)
  local order = {}
  for i, entry in ipairs(entries) do order[i] = embed.index_name(entry) end
  expect.equal(order, {"\1", "Z", "a-", "a.b", "a/", "a/x", "a0", "\xC3\xA9"})
end)

return cases
