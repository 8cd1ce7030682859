-- search: the file of a module on a search path, found as
-- package.searchpath finds it, but never waiting on what it finds.
-- package.searchpath opens each candidate to read it: a FIFO or a device
-- named like a module (planted in a directory that others can write)
-- would block the build there, or be taken for the module's file. Here the
-- caller tells what a candidate is, opening it without waiting.

local search = {}

-- The files that 'path' (templates separated by ";") names for 'name', in
-- order: each template with every "?" replaced by the name, its dots by
-- 'separator', as package.searchpath makes them.
function search.candidates(name, path, separator)
  local file_name = name:gsub("%.", function() return separator end)
  local files = {}
  for template in path:gmatch("[^;]+") do
    files[#files + 1] = template:gsub("%?", function() return file_name end)
  end
  return files
end

-- The file of 'name' on 'path' that package.searchpath(name, path) takes:
-- the first candidate that opens for reading. kind(file) tells what a
-- candidate is: "file" (a regular file), "directory" (which opens for
-- reading on POSIX, and is taken as Lua takes it), "other" (what opens
-- and is neither: a FIFO, a device), or nothing where it does not open.
-- Returns the file; or nothing and the candidate where the one that Lua
-- would take is other; or nothing at all.
function search.path(name, path, separator, kind)
  for _, file in ipairs(search.candidates(name, path, separator)) do
    local found = kind(file)
    if found == "file" or found == "directory" then return file end
    if found then return nil, file end
  end
end

return search
