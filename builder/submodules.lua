-- submodules: the modules that a computed require may name, found in the
-- directories that the search path templates look in.
--
-- A prefix "P." of a computed name (with what may follow the computed part,
-- a suffix ".S", or nothing) stands for the names P.x.S, x a name without
-- dots. For each template, x is taken from the listing of the directory in
-- which the template looks for P's files: "DIR/?.lua" gives the x of every
-- file DIR/P/x.lua, "DIR/?/init.lua" every directory DIR/P/x, and with a
-- suffix every DIR/P/x that may hold S. These are candidates only: the
-- caller searches for each name as require would, and takes those found.

local payload = require("payload")
local search = require("search")

local submodules = {}

-- The candidate names for 'prefix' and 'suffix' on 'path' (templates
-- separated by ";"), each once, in byte order. 'separator' is the directory
-- separator that replaces the dots of a name (on Windows "/" separates
-- directories too, and names ignore letter case); list_directory(dir) gives
-- the names in the directory dir, or nothing. A template whose "?" is
-- followed, in the same file name, by another "?" is not listed.
function submodules.candidates(prefix, suffix, path, separator,
                               list_directory)
  local windows = separator == "\\"
  local separators = windows and "[/\\]" or "/"
  local function folded(text) return windows and text:lower() or text end
  local prefix_path = prefix:gsub("%.", separator)
  local suffix_path = suffix:gsub("%.", separator)
  local names, seen = {}, {}
  for template in path:gmatch("[^;]+") do
    local head, rest = template:match("^([^?]*)%?(.*)$")
    local after = head and suffix_path .. rest
    local cut = after and after:find(separators)
    -- What follows x in the entry's own name: ".lua" for "?.lua", nothing
    -- for "?/init.lua" or where a suffix follows.
    local ending = after and folded(cut and after:sub(1, cut - 1) or after)
    if ending and not ending:find("?", 1, true) then
      local directory = head .. prefix_path:sub(1, -2)
      for _, entry in ipairs(list_directory(directory) or {}) do
        local x = entry:sub(1, #entry - #ending)
        if #entry > #ending and folded(entry:sub(#x + 1)) == ending and
           not x:find("[%.%s]") then
          local name = prefix .. x .. suffix
          if payload.storable_name(name) and not seen[name] then
            seen[name] = true
            names[#names + 1] = name
          end
        end
      end
    end
  end
  table.sort(names)
  return names
end

-- The file of the module 'name' on 'path' as package.searchpath finds it
-- (search.candidates), but taking only a file for which is_file(file) is
-- true: the caller's test that it is a regular file, which a directory or
-- a FIFO that a computed name happens to match is not. Nothing when none
-- is.
function submodules.search(name, path, separator, is_file)
  for _, file in ipairs(search.candidates(name, path, separator)) do
    if is_file(file) then return file end
  end
end

return submodules
