-- Cases of search.candidates and search.path: a name, search path
-- templates, the directory separator, what each candidate is (a table in
-- place of the file system), and what the search gives.

local search = require("search")
local expect = require("expect")

-- A name, the templates, the separator, the candidates that open and what
-- they are, the candidates looked at, and the file found or the one that
-- is no regular file.
local searches = {
  {"the first template that opens", "a.b",
   "/x/?.lua;./?.lua;./?/init.lua", "/",
   {["./a/b.lua"] = "file", ["./a/b/init.lua"] = "file"},
   {"/x/a/b.lua", "./a/b.lua"}, "./a/b.lua"},
  {"every '?' of a template", "a.b", "lib/?/?.lua", "/",
   {["lib/a/b/a/b.lua"] = "file"}, {"lib/a/b/a/b.lua"}, "lib/a/b/a/b.lua"},
  {"nothing opens: none, every template tried", "a", "?.lua;?/init.lua;;",
   "/", {}, {"a.lua", "a/init.lua"}, nil},
  {"a directory is taken as package.searchpath takes it", "lib", "?;?.lua",
   "/", {["lib"] = "directory", ["lib.lua"] = "file"}, {"lib"}, "lib"},
  {"a FIFO or a device first ends the search", "pl.utils",
   "./?.lua;/usr/share/lua/5.3/?.lua", "/",
   {["./pl/utils.lua"] = "other", ["/usr/share/lua/5.3/pl/utils.lua"] = "file"},
   {"./pl/utils.lua"}, nil, "./pl/utils.lua"},
  {"one behind the file found is never looked at", "m", "?.lua;?.so", "/",
   {["m.lua"] = "file", ["m.so"] = "other"}, {"m.lua"}, "m.lua"},
  {"a template without '?' names itself", "zero", "/dev/zero", "/",
   {["/dev/zero"] = "other"}, {"/dev/zero"}, nil, "/dev/zero"},
  {"Windows separators", "a.b", ".\\?.lua", "\\",
   {[".\\a\\b.lua"] = "file"}, {".\\a\\b.lua"}, ".\\a\\b.lua"},
  {"'%' in a name or a separator is taken as it is", "a%1.b", "?.lua", "%",
   {["a%1%b.lua"] = "file"}, {"a%1%b.lua"}, "a%1%b.lua"},
}

local cases = {}
for _, source in ipairs(searches) do
  local title, name, path, separator, kinds, looked, found, other =
    table.unpack(source)
  cases[#cases + 1] = {title, function()
    local asked = {}
    local file, refused = search.path(name, path, separator, function(file)
      asked[#asked + 1] = file
      return kinds[file]
    end)
    expect.equal(file, found, "found")
    expect.equal(refused, other, "no regular file")
    expect.equal(asked, looked, "looked at")
  end}
end
cases[#cases + 1] = {"candidates in template order", function()
  expect.equal(search.candidates("x.y", "a/?.lua;;b/?/?;c", "/"),
               {"a/x/y.lua", "b/x/y/x/y", "c"})
end}
return cases
