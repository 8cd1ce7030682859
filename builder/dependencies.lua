-- dependencies: the shared libraries that a program's C modules need
-- beyond the system's own, found as the system's dynamic loader finds
-- them, for --c-libraries to carry.
--
-- On Linux a needed name is looked for, as glibc's loader looks for it, in
-- the directories of DT_RPATH (where the library that needs it has no
-- DT_RUNPATH: its own, then those of the libraries that led to it), of its
-- DT_RUNPATH, of /etc/ld.so.conf and the files it includes (the loader
-- reads them through ld.so.cache), and the standard directories of the
-- machine; "$ORIGIN" stands for the directory of the library that names
-- the path. A name with a slash is a path. On Windows a DLL is looked for
-- in the directory of the C module and then in those of PATH, its name in
-- any letter case. In every directory a file of another machine, word size
-- or byte order is passed over, as the loaders pass it over (the 32-bit
-- directories of ld.so.conf come before the 64-bit ones).
--
-- Each library is carried once, under the name it is needed by: the system
-- loader takes a library loaded already for that name (glibc by the
-- DT_SONAME the library gives itself, Windows by the base name of its
-- file). Never carried: the system's own libraries (libraries.lua), an
-- interpreter of Lua (a program has its own), and what is not found.
--
-- The files are reached through the functions of 'system':
--   kind(path)   "file", "directory", "other" (a FIFO, a device) or
--                nothing, told without waiting (host.file_kind)
--   read(path)   the bytes of the regular file at 'path', or nothing
--   list(path)   the names in the directory 'path', or nothing
--   separator    of directories in the build machine's paths ("/", "\\")
--   path         the build machine's PATH, and path_separator between
--                its directories (":", ";")
--   ld_so_conf   the file of the loader's directories ("/etc/ld.so.conf")

local executable = require("executable")
local libraries = require("libraries")

local dependencies = {}

-- The standard directories of the loader on Linux, by ELF machine: the
-- multiarch ones of Debian and its kind, then those of other systems.
local multiarch = {[62] = "x86_64-linux-gnu", [183] = "aarch64-linux-gnu"}
function dependencies.standard_directories(machine)
  local directories = {}
  if multiarch[machine] then
    directories = {"/lib/" .. multiarch[machine],
                   "/usr/lib/" .. multiarch[machine]}
  end
  for _, directory in ipairs({"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) do
    directories[#directories + 1] = directory
  end
  return directories
end

-- The directory part of 'path', or "." for a bare name.
local function directory_of(path)
  return path:match("^(.*)[/\\]") or "."
end

-- Whether the file name 'name' matches the glob pattern 'pattern' ("*",
-- "?", "[...]" and "[!...]"), as glob(3) matches one part of a path.
local function glob_match(pattern, name)
  local lua = {"^"}
  local i = 1
  while i <= #pattern do
    local c = pattern:sub(i, i)
    if c == "*" then
      lua[#lua + 1] = "[^/]*"
    elseif c == "?" then
      lua[#lua + 1] = "[^/]"
    elseif c == "[" and pattern:find("]", i + 2, true) then
      local close = pattern:find("]", i + 2, true)
      local set = pattern:sub(i + 1, close - 1)
      if set:sub(1, 1) == "!" then set = "^" .. set:sub(2) end
      lua[#lua + 1] = "[" .. set:gsub("%%", "%%%%") .. "]"
      i = close
    else
      lua[#lua + 1] = c:gsub("%W", "%%%0")
    end
    i = i + 1
  end
  lua[#lua + 1] = "$"
  return name:find(table.concat(lua)) ~= nil and name:sub(1, 1) ~= "."
end

-- The files that the glob pattern 'pattern' names, in byte order; each part
-- with a wildcard is matched against the listing of its directory.
local function glob(system, pattern)
  local paths = {pattern:sub(1, 1) == "/" and "" or "."}
  for part in pattern:gmatch("[^/]+") do
    local next_paths = {}
    for _, path in ipairs(paths) do
      if part:find("[*?[]") then
        local names = system.list(path == "" and "/" or path) or {}
        table.sort(names)
        for _, name in ipairs(names) do
          if glob_match(part, name) then
            next_paths[#next_paths + 1] = path .. "/" .. name
          end
        end
      else
        next_paths[#next_paths + 1] = path .. "/" .. part
      end
    end
    paths = next_paths
  end
  if pattern:sub(1, 1) ~= "/" then
    for i, path in ipairs(paths) do paths[i] = path:sub(3) end
  end
  return paths
end

-- The directories that the loader's configuration 'file' (ld.so.conf)
-- names, in order, each once, added to 'directories' (with 'seen'): one
-- directory a line, "include" with glob patterns of further files
-- (relative ones to the directory of the file that includes them), "#"
-- comments; "hwcap" lines name no directory. 'visited' keeps a file from
-- being read twice (an include of itself).
local function configured(system, file, directories, seen, visited)
  if visited[file] then return end
  visited[file] = true
  local text = system.read(file)
  if not text then return end
  for line in text:gmatch("[^\n]+") do
    line = line:gsub("#.*", ""):match("^%s*(.-)%s*$")
    local patterns = line:match("^include%s+(.+)$")
    if patterns then
      for pattern in patterns:gmatch("%S+") do
        if pattern:sub(1, 1) ~= "/" then
          pattern = directory_of(file) .. "/" .. pattern
        end
        for _, included in ipairs(glob(system, pattern)) do
          configured(system, included, directories, seen, visited)
        end
      end
    elseif line ~= "" and not line:find("^hwcap%s") then
      local directory = line:gsub("(.)/+$", "%1")
      if not seen[directory] then
        seen[directory] = true
        directories[#directories + 1] = directory
      end
    end
  end
end

-- The directories of the search path 'text' of the library at 'path'
-- (DT_RUNPATH, DT_RPATH): ":"-separated, "$ORIGIN" and "${ORIGIN}" its
-- directory. An empty entry, or one with another token ($LIB,
-- $PLATFORM), names none here.
local function search_path(text, path)
  local directories = {}
  for entry in (text or ""):gmatch("[^:]+") do
    entry = entry:gsub("%${?ORIGIN}?", function(token)
      if token == "$ORIGIN" or token == "${ORIGIN}" then
        return directory_of(path)
      end
    end)
    if not entry:find("$", 1, true) then
      directories[#directories + 1] = entry
    end
  end
  return directories
end

-- A search ('search' below) holds 'system', 'target' (the row of the
-- table of targets), 'header' (the image header that every library must
-- match: the C modules'), the loader's configured directories (read
-- once), the listings of directories (Windows), the libraries found by
-- name ('found', false for one that is not carried), in order ('order'),
-- and what is warned about.

-- Whether the file 'bytes' is an image that the loader takes for the
-- program: of the format, machine, word size and byte order of 'header'.
local function same_machine(bytes, header)
  local found = executable.header(executable.bytes(bytes))
  return found and found.format == header.format and
         found.machine == header.machine and found.word == header.word and
         found.order == header.order
end

-- The file for the needed name 'name' in 'directory': its path and bytes,
-- "other" for what is no regular file (which ends the search, as it would
-- stop the loader), or nothing where none is there or it is of another
-- machine.
local function candidate(search, directory, name)
  local system = search.system
  local path
  if search.target.system == "windows" then
    local wanted = name:lower()
    search.listed[directory] = search.listed[directory] or
                               system.list(directory) or {}
    for _, entry in ipairs(search.listed[directory]) do
      if entry:lower() == wanted then path = entry end
    end
    if not path then return nil end
    path = directory .. system.separator .. path
  else
    path = directory .. "/" .. name
  end
  local kind = system.kind(path)
  if kind == "other" then return path, "other" end
  if kind ~= "file" then return nil end
  local bytes = system.read(path)
  if bytes and same_machine(bytes, search.header) then return path, bytes end
end

-- The directories in which the name that the library 'chain[#chain]'
-- needs is looked for, in order; 'chain' holds the C module and each
-- library that led to it, each {path =, info =}.
local function directories_for(search, chain)
  local directories = {}
  local function add(list)
    for _, directory in ipairs(list) do
      directories[#directories + 1] = directory
    end
  end
  if search.target.system == "windows" then
    add({directory_of(chain[1].path)})
    local system = search.system
    for directory in (system.path or ""):gmatch("[^" ..
                                       system.path_separator .. "]+") do
      directories[#directories + 1] = directory:gsub('"', "")
    end
    return directories
  end
  local needing = chain[#chain]
  -- DT_RPATH counts only where DT_RUNPATH is absent: in the library that
  -- needs the name, for its own and those of the libraries before it.
  if not needing.info.runpath then
    for i = #chain, 1, -1 do
      if not chain[i].info.runpath then
        add(search_path(chain[i].info.rpath, chain[i].path))
      end
    end
  end
  add(search_path(needing.info.runpath, needing.path))
  if not search.configured then
    search.configured = {}
    configured(search.system, search.system.ld_so_conf or "/etc/ld.so.conf",
               search.configured, {}, {})
  end
  add(search.configured)
  add(dependencies.standard_directories(search.header.machine))
  return directories
end

-- What 'chain[#chain]' is called in messages: "C module 'x'" or
-- "library 'libx.so.1' (carried for 'x')".
local function title(chain)
  local needing = chain[#chain]
  if #chain == 1 then return "C module '" .. needing.module .. "'" end
  return "library '" .. needing.name .. "' (carried for '" ..
         chain[1].module .. "')"
end

-- Finds the library 'name' that the library 'chain[#chain]' needs, and
-- the libraries it needs in turn, once each, and enters them into
-- 'search.order' (a library behind those it needs) and 'search.found'.
-- Returns the names that the C module of the chain loads first for it, in
-- order, into 'needs'. A library that cannot be carried is warned about
-- ('search.warnings'); one whose file cannot be loaded ends the search
-- with 'search.refusal'.
local function visit(search, chain, name, needs)
  local target = search.target
  if libraries.system_library(target, name) or
     libraries.is_interpreter(target, name) then
    return
  end
  -- Windows takes a DLL's name in any letter case.
  local key = target.system == "windows" and name:lower() or name
  local known = search.found[key]
  if known == nil then
    search.found[key] = false  -- while it is looked for: a cycle
    local by = title(chain)
    local function left(why)
      search.warnings[#search.warnings + 1] =
        by:gsub("^%l", string.upper) .. " needs " .. name .. ", which " ..
        why .. ": the program needs it on the machine where it runs."
    end
    local path, bytes
    if target.system ~= "windows" and name:find("/", 1, true) then
      left("is named by its path")
      return
    end
    for _, directory in ipairs(directories_for(search, chain)) do
      path, bytes = candidate(search, directory, name)
      if path then break end
    end
    if not path then
      left("is found nowhere on this machine")
      return
    end
    local refused = "Cannot carry " .. name .. ", which " .. by ..
                    " needs: '" .. path .. "' is "
    if bytes == "other" then
      search.refusal = refused .. "no regular file."
      return
    end
    local info, reason = libraries.describe(bytes)
    if not info then
      search.refusal = refused .. (reason == "cut short" and
        "cut short: its loadable segments reach past its end." or
        reason .. ".")
      return
    end
    if not info.library then
      search.refusal = refused .. "a program, not a library."
      return
    end
    if target.system ~= "windows" and info.soname ~= name then
      left("cannot be carried: '" .. path .. "' names itself " ..
           (info.soname or "nothing") .. " (DT_SONAME), the one name for " ..
           "which the loader takes a library loaded already")
      return
    end
    local library = {name = name, path = path, bytes = bytes, info = info,
                     module = chain[1].module, needs = {}}
    chain[#chain + 1] = library
    for _, needed in ipairs(info.needed) do
      visit(search, chain, needed, library.needs)
      if search.refusal then return end
    end
    chain[#chain] = nil
    search.found[key] = library
    search.order[#search.order + 1] = library
    known = library
  end
  if not known then return end
  -- The C module loads what the library needs, then the library, each
  -- under the name it is carried by.
  for _, needed in ipairs(known.needs) do
    if not needs[needed] then
      needs[needed] = true
      needs[#needs + 1] = needed
    end
  end
  if not needs[known.name] then
    needs[known.name] = true
    needs[#needs + 1] = known.name
  end
end

-- The libraries that the C modules' libraries 'modules' need, for a
-- program of 'target' whose C modules have the image header 'header'.
-- Each of 'modules' is {module = the name of its record, path = its file,
-- info = libraries.describe of it}. Returns
--   libraries  the libraries to carry, each {name = the name it is needed
--              by, path =, bytes =, info =, module = the first C module
--              that needs it}, each behind those it needs
--   needs      by the module of each of 'modules', the names of the
--              libraries it loads first, in the order to load them
--   warnings   for the libraries that the program takes from the system
--              though they are not the system's own
-- or nothing and why a library that is needed cannot be carried.
function dependencies.carried(modules, target, header, system)
  local search = {system = system, target = target, header = header,
                  found = {}, order = {}, warnings = {}, listed = {}}
  local needs = {}
  for _, mod in ipairs(modules) do
    local list = {}
    local chain = {{module = mod.module, path = mod.path, info = mod.info}}
    for _, name in ipairs(mod.info.needed) do
      visit(search, chain, name, list)
      if search.refusal then return nil, search.refusal end
    end
    for _, name in ipairs(list) do list[name] = nil end
    needs[mod.module] = list
  end
  -- Each module's list in the order of the libraries, which is one that
  -- loads every library after those it needs.
  local position = {}
  for i, library in ipairs(search.order) do position[library.name] = i end
  for _, list in pairs(needs) do
    table.sort(list, function(a, b) return position[a] < position[b] end)
  end
  return {libraries = search.order, needs = needs, warnings = search.warnings}
end

return dependencies
