-- Cases of submodules.candidates: a prefix and a suffix, search path
-- templates, the directories that the listing holds (a table in place of
-- the file system), and the candidate names and the directories listed.

local submodules = require("submodules")
local expect = require("expect")

local debian = "/usr/share/lua/5.3/?.lua;/usr/share/lua/5.3/?/init.lua;" ..
               "./?.lua;./?/init.lua"

local sources = {
  {"files and directories of every template", "busted.outputHandlers.", "",
   debian, "/", {
     ["/usr/share/lua/5.3/busted/outputHandlers"] = {
       "base.lua", "TAP.lua", "README", "junit.xml", "a.b.lua", "sub",
       ".hidden.lua", "with space.lua", "x.lua~", ".lua"},
     ["./busted/outputHandlers"] = {"mine.lua", "TAP.lua"}},
   {"busted.outputHandlers.README", "busted.outputHandlers.TAP",
    "busted.outputHandlers.base", "busted.outputHandlers.mine",
    "busted.outputHandlers.sub"},
   {"/usr/share/lua/5.3/busted/outputHandlers",
    "/usr/share/lua/5.3/busted/outputHandlers", "./busted/outputHandlers",
    "./busted/outputHandlers"}},
  {"a suffix: every directory that may hold it", "luarocks.fs.", ".tools",
   "/l/?.lua;/l/?/init.lua", "/", {
     ["/l/luarocks/fs"] = {"unix", "unix.lua", "win32", "tools.lua"}},
   {"luarocks.fs.unix.tools", "luarocks.fs.win32.tools"},
   {"/l/luarocks/fs", "/l/luarocks/fs"}},
  {"a template with two '?' in one file name is not listed", "a.", "",
   "lib/?-?.lua;lib/?/?.lua;?", "/", {
     ["lib/a"] = {"x", "y.lua"}, ["a"] = {"z"}},
   {"a.x", "a.z"}, {"lib/a", "a"}},
  {"templates without '?' and directories that cannot be listed", "a.b.",
   "", "none.lua;;/missing/?.lua;", "/", {},
   {}, {"/missing/a/b"}},
  {"names that no record could carry are left out", ("p"):rep(120) .. ".",
   "", "?.lua", "/", {[("p"):rep(120)] = {"short.lua", "longer12.lua"}},
   {("p"):rep(120) .. ".short"}, {("p"):rep(120)}},
  {"Windows: either separator, letter case ignored", "pl.", "",
   ".\\?.lua;C:/lua/?.lua;C:\\lua\\?\\init.lua", "\\", {
     [".\\pl"] = {"Utils.LUA", "dir.lua", "init.lua.bak"},
     ["C:/lua/pl"] = {"List.lua"},
     ["C:\\lua\\pl"] = {"tree"}},
   {"pl.List", "pl.Utils", "pl.dir", "pl.tree"},
   {".\\pl", "C:/lua/pl", "C:\\lua\\pl"}},
  {"a backslash is no separator on POSIX", "a.", "", "x/?\\init.lua", "/",
   {["x/a"] = {"c\\init.lua", "d"}},
   {"a.c"}, {"x/a"}},
}

-- A name, search path templates, the directory separator, the files that
-- are regular files, and the file found, if any.
local searches = {
  {"the first template that names a file", "a.b",
   "/x/?.lua;./?.lua;./?/init.lua", "/", {"./a/b.lua", "./a/b/init.lua"},
   "./a/b.lua"},
  {"every '?' of a template", "a.b", "lib/?/?.lua", "/", {"lib/a/b/a/b.lua"},
   "lib/a/b/a/b.lua"},
  {"no regular file", "a", "?.lua;?/init.lua;;", "/", {}, nil},
  {"Windows separators", "a.b", ".\\?.lua", "\\", {".\\a\\b.lua"},
   ".\\a\\b.lua"},
  {"a name with '%' is taken as it is", "a%1", "?.lua", "/", {"a%1.lua"},
   "a%1.lua"},
}

local cases = {}
for _, source in ipairs(searches) do
  local title, name, path, separator, files, found = table.unpack(source)
  cases[#cases + 1] = {"search: " .. title, function()
    local regular = {}
    for _, file in ipairs(files) do regular[file] = true end
    expect.equal(submodules.search(name, path, separator, function(file)
      return regular[file] == true
    end), found)
  end}
end
for _, source in ipairs(sources) do
  local title, prefix, suffix, path, separator, tree, names, listed =
    table.unpack(source)
  cases[#cases + 1] = {title, function()
    local asked = {}
    local function list_directory(directory)
      asked[#asked + 1] = directory
      return tree[directory]
    end
    expect.equal(submodules.candidates(prefix, suffix, path, separator,
                                       list_directory), names, "names")
    expect.equal(asked, listed, "listed")
  end}
end
return cases
