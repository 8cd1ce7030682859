-- needs: what a program's carried native files need from the system where
-- it runs, stated once: the oldest C library the program runs on (the
-- newest GLIBC_ version that a carried file needs, with that file) and the
-- libraries it takes from the system. Each file is read by libraries.lua
-- (through executable.lua).

local libraries = require("libraries")

local needs = {}

-- What the carried files 'files' need, for a program of 'target' (a row of
-- the table of targets). Each file is {bytes =, title = how the statement
-- names it ("C module 'lxp'"), provides = the names under which it answers
-- a library needed (its file name; none for a C module's library)}.
-- Returns {c_library = the oldest glibc the program runs on ("2.33"), on
-- Linux: the newest that a file needs, or the target's own baseline; by =
-- the title of the file that needs it, where that is newer than the
-- baseline; system = the names of the libraries that the files need and
-- that neither the program carries nor its rig gives (the interpreter
-- library), each once, in byte order of their lower-case spelling}. A file
-- that cannot be read is left out.
function needs.of(files, target)
  local result = {c_library = target.c_library, system = {}}
  local newest = target.c_library and "GLIBC_" .. target.c_library
  -- Where names compare in lower case: Windows' DLLs.
  local function key(name)
    return target.system == "windows" and name:lower() or name
  end
  local given = {}
  if target.library then given[key(target.library)] = true end
  for _, file in ipairs(files) do
    for _, name in ipairs(file.provides or {}) do given[key(name)] = true end
  end
  local taken = {}
  for _, file in ipairs(files) do
    local info = libraries.describe(file.bytes)
    if info then
      local newer = newest and libraries.newer_c_library(info,
                                                          newest:sub(7))
      if newer then
        newest, result.by = newer, file.title
        result.c_library = newer:sub(7)
      end
      for _, name in ipairs(info.needed) do
        if not given[key(name)] and not taken[key(name)] then
          taken[key(name)] = true
          result.system[#result.system + 1] = name
        end
      end
    end
  end
  table.sort(result.system, function(a, b)
    if a:lower() ~= b:lower() then return a:lower() < b:lower() end
    return a < b
  end)
  return result
end

-- The statement of 'result' (from needs.of), for the line "Wrapnik note:
-- STATEMENT": "the program needs glibc 2.36 or newer (libexpat.so.1,
-- carried for lxp) and takes from the system: libc.so.6, libm.so.6."
function needs.statement(result)
  local parts = {}
  if result.c_library then
    parts[1] = "needs glibc " .. result.c_library .. " or newer" ..
               (result.by and " (" .. result.by .. ")" or "")
  end
  if #result.system > 0 then
    parts[#parts + 1] = "takes from the system: " ..
                        table.concat(result.system, ", ")
  else
    parts[#parts + 1] = "takes no library from the system"
  end
  return "the program " .. table.concat(parts, " and ") .. "."
end

return needs
