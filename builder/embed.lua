-- embed: the files that --embed puts into a program: the names they are
-- stored under, the walk of the files and directories given, and the index
-- by which the program's module wrapnik.files finds them (doc/file-format.md,
-- "Embedded files"). The files themselves are the caller's: the walk reads
-- them through functions it is given.

local embed = {}

-- The names of the two records that follow the directive of the files
-- (payload.files_directive), and of the module that reads them in the
-- program (files_index, files_data, files_module in rig/rig.cpp).
embed.index_record = "index"
embed.data_record = "data"
embed.module = "wrapnik.files"

-- PATH and NAME of the value of one --embed, PATH[=NAME]: PATH is what
-- stands before the first "=", NAME what follows it, nothing without "=".
function embed.split(value)
  local at = value:find("=", 1, true)
  if not at then return value end
  return value:sub(1, at - 1), value:sub(at + 1)
end

-- The parts of 'text' between separators: "/", and on Windows also "\".
local function parts_of(text, windows)
  local parts = {}
  for part in text:gmatch(windows and "[^/\\]+" or "[^/]+") do
    parts[#parts + 1] = part
  end
  return parts
end

-- Whether 'text' begins at a root (on Windows also at a drive: "C:x").
local function rooted(text, windows)
  if windows then return text:find("^[/\\]") or text:find("^%a:") end
  return text:sub(1, 1) == "/"
end

-- Whether the PATH 'path' needs a NAME: it is absolute, or has a part "..".
function embed.needs_name(path, windows)
  if rooted(path, windows) then return true end
  for _, part in ipairs(parts_of(path, windows)) do
    if part == ".." then return true end
  end
  return false
end

-- The name that 'text', a PATH or a NAME, gives a file: its parts joined by
-- "/", with empty parts and "." left out, as wrapnik.files resolves a name;
-- "" is the top. Nothing for a text that begins at a root or has a part
-- "..", which would name something above the top.
function embed.stored_name(text, windows)
  if rooted(text, windows) then return nil end
  local kept = {}
  for _, part in ipairs(parts_of(text, windows)) do
    if part == ".." then return nil end
    if part ~= "." then kept[#kept + 1] = part end
  end
  return table.concat(kept, "/")
end

-- The name of 'base' in the directory named 'name' ("" the top).
local function inner_name(name, base)
  return name == "" and base or name .. "/" .. base
end

-- The entries that the --embed options 'given' take, each {path =, name =
-- NAME or nothing}, in the order given, read through 'system':
--   kind(path)  "file", its size and its identity; "directory", 0 and its
--               identity; "other" (a FIFO, a device); or nothing and the
--               system's text. Links are followed; two names of one file
--               have one identity.
--   list(path)  the names in the directory 'path', or nothing and the
--               system's text
--   join(directory, base)  the path of 'base' in the directory 'directory'
-- A directory is taken whole, its links followed, dot files included. The
-- entries come in the byte order of their index names (index_name): each
-- {name =, path =, size =, identity =} for a file, and {name =, path =,
-- directory = true} for each directory taken but the top. Returns them, or
-- nothing and why they cannot be taken.
function embed.entries(given, system, windows)
  local entries, by_name = {}, {}

  local function taken(entry)
    return (entry.directory and "the directory '" or "the file '") ..
           entry.path .. "'"
  end

  -- Enters 'entry' once: a directory taken twice is one, and so is one
  -- file taken twice under one name.
  local function add(entry)
    local other = by_name[entry.name]
    if not other then
      by_name[entry.name] = entry
      entries[#entries + 1] = entry
      return true
    end
    if other.directory and entry.directory or
       not other.directory and not entry.directory and
       other.identity == entry.identity then
      return true
    end
    return nil, "Cannot embed '" .. entry.path .. "' as '" .. entry.name ..
                "': that name is " .. taken(other) .. "."
  end

  -- Takes what 'path' is under 'name'; 'above' holds the directories
  -- being walked, each {identity, path}, outermost first.
  local function walk(path, name, above)
    local kind, size, identity = system.kind(path)
    if not kind then
      return nil, "Cannot embed '" .. path .. "': " .. size .. "."
    end
    if kind == "file" then
      if name == "" then
        return nil, "Cannot embed the file '" .. path .. "' as the top " ..
                    "directory: give it a name, as '" .. path .. "=NAME'."
      end
      return add({name = name, path = path, size = size, identity = identity})
    end
    if kind ~= "directory" then
      return nil, "Cannot embed '" .. path .. "': it is neither a file " ..
                  "nor a directory."
    end
    for _, outer in ipairs(above) do
      if outer[1] == identity then
        return nil, "Cannot embed '" .. path .. "': it leads to '" ..
                    outer[2] .. "', a directory above it."
      end
    end
    if name ~= "" then
      local added, why = add({name = name, path = path, directory = true})
      if not added then return nil, why end
    end
    local names, why = system.list(path)
    if not names then return nil, "Cannot embed '" .. path .. "': " .. why .. "." end
    above[#above + 1] = {identity, path}
    for _, base in ipairs(names) do
      local ok
      ok, why = walk(system.join(path, base), inner_name(name, base), above)
      if not ok then return nil, why end
    end
    above[#above] = nil
    return true
  end

  for _, option in ipairs(given) do
    local path, name = option.path, option.name
    local stored
    if name then
      stored = embed.stored_name(name, windows)
      if not stored then
        return nil, "Cannot embed '" .. path .. "' as '" .. name .. "': " ..
                    "a name neither begins with a separator nor has a " ..
                    "part '..'."
      end
    elseif embed.needs_name(path, windows) then
      return nil, "Cannot embed '" .. path .. "' without a name: give it " ..
                  "one, as '" .. path .. "=NAME'."
    else
      stored = embed.stored_name(path, windows)
    end
    local ok, why = walk(path, stored, {})
    if not ok then return nil, why end
  end

  -- The directories that hold a name are no files.
  for _, entry in ipairs(entries) do
    local at = 0
    repeat
      at = entry.name:find("/", at + 1, true)
      local other = at and by_name[entry.name:sub(1, at - 1)]
      if other and not other.directory then
        return nil, "Cannot embed '" .. entry.path .. "' as '" ..
                    entry.name .. "': '" .. other.name .. "' is " ..
                    taken(other) .. "."
      end
    until not at
  end

  -- Lua compares strings by the C library's collation, which in the "C"
  -- locale of the tool is their byte order.
  table.sort(entries, function(a, b)
    return embed.index_name(a) < embed.index_name(b)
  end)
  return entries
end

-- The name of 'entry' in the index: a directory's ends in "/".
function embed.index_name(entry)
  return entry.directory and entry.name .. "/" or entry.name
end

-- The index of 'entries' (from embed.entries), in their order: for each,
-- two numbers of 4 bytes, least significant first, where its index name
-- begins in the index and where its bytes begin in the data; then the
-- names, each followed by a NUL byte. The data holds the files' bytes in
-- the same order, back to back, so that an entry's size is where the next
-- one's bytes begin less where its own do.
function embed.index(entries)
  local places, names = {}, {}
  local name_at, data_at = 8 * #entries, 0
  for i, entry in ipairs(entries) do
    local name = embed.index_name(entry)
    places[i] = string.pack("<I4I4", name_at, data_at)
    names[i] = name .. "\0"
    name_at = name_at + #name + 1
    data_at = data_at + (entry.size or 0)
  end
  return table.concat(places) .. table.concat(names)
end

-- The size of the data record of 'entries': the sum of the files' sizes.
function embed.data_size(entries)
  local size = 0
  for _, entry in ipairs(entries) do size = size + (entry.size or 0) end
  return size
end

-- The entries of the index 'index' of a data of 'data_size' bytes, each
-- {name = its index name, size =}, in order; nothing for bytes that are no
-- such index.
function embed.decoded(index, data_size)
  if index == "" then return {} end
  local ok, first = pcall(string.unpack, "<I4", index)
  if not ok or first == 0 or first % 8 ~= 0 or first >= #index then
    return nil
  end
  local entries, starts = {}, {}
  for k = 1, first // 8 do
    local name_at, start = string.unpack("<I4I4", index, 8 * k - 7)
    local name = name_at < #index and index:match("^([^%z]*)%z", name_at + 1)
    if not name then return nil end
    entries[k], starts[k] = {name = name}, start
  end
  starts[#starts + 1] = data_size
  for k, entry in ipairs(entries) do
    entry.size = starts[k + 1] - starts[k]
    if entry.size < 0 then return nil end
  end
  return entries
end

return embed
