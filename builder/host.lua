-- host: what differs between the systems that the tool runs on, in one
-- place: how the tool finds its own file, how file names compare, which
-- interpreter library it runs on, and how an existing OUT is opened to be
-- compared. The rig's own functions for the tool (the registry's
-- "wrapnik:rig", see rig/platform.h) write OUT through its descriptor on
-- POSIX, and are plain file calls on Windows.

local posix = package.config:sub(1, 1) == "/"

local host = {rig = debug.getregistry()["wrapnik:rig"], posix = posix}

-- The tool's own file, found as the system found it at the start, and its
-- name. The rig finds its own file through the system first (/proc/self/exe,
-- the module file name: open_own_file in rig/platform_posix.cpp and
-- rig/platform_windows.cpp); here arg[0] comes first where it names a path,
-- which lets a caller give the file whose rig part a build copies.
function host.open_own_file()
  if posix then
    -- A name without a slash was found through PATH, never in the current
    -- directory, where a file of that name may be another one.
    local file = arg[0]:find("/", 1, true) and io.open(arg[0], "rb")
    if file then return file, arg[0] end
    return io.open("/proc/self/exe", "rb"), "/proc/self/exe"
  end
  -- As the command processor: ".exe" added to a name without extension,
  -- and a name without directory looked for in the current directory,
  -- then in each PATH directory.
  local name = arg[0]
  if not name:match("%.[^.\\/]*$") then name = name .. ".exe" end
  local file = io.open(name, "rb")
  if file or name:find("[\\/:]") then return file, name end
  for dir in (os.getenv("PATH") or ""):gmatch("[^;]+") do
    local path = dir:gsub('"', ""):gsub("\\$", "") .. "\\" .. name
    file = io.open(path, "rb")
    if file then return file, path end
  end
end

-- 'path' spelled so that two spellings of one name compare equal: no
-- repeated separators or "." steps; on Windows also one separator and one
-- letter case.
function host.normalized(path)
  if not posix then path = path:gsub("\\", "/"):lower() end
  path = path:gsub("//+", "/")
  repeat
    local n, m
    path, n = path:gsub("^%./", "")
    path, m = path:gsub("/%./", "/")
  until n + m == 0
  return path
end

-- The interpreter libraries that a build must not overwrite: the one that
-- every start of the tool's own rig writes into the current directory
-- (LUA_DLL_NAME in rig/platform.h), and on Windows the one beside the tool
-- (own_file_name), which the system loads first; for a 64-bit Windows tool
-- the one file that it runs on.
function host.libraries(own_file_name)
  -- A 64-bit Windows tool runs on its own file elsewhere (library_file).
  if host.rig.library_file then return {host.rig.library_file()} end
  local libraries = {"Lua53.dll"}
  if not posix and own_file_name then
    libraries[2] = (own_file_name:match("^.*[\\/:]") or "") .. "Lua53.dll"
  end
  return libraries
end

-- An existing OUT, opened to be compared with the files of the build, or
-- nothing. On POSIX only a regular file is opened, for reading, which never
-- blocks; a FIFO or a terminal is a stream, never read. On Windows, where a
-- library in use cannot be opened for writing, it is opened for reading.
function host.open_existing_output(out)
  if posix then return host.rig.open_regular(out) end
  return io.open(out, "rb")
end

-- Opens 'path' for reading only if it is a regular file, never waiting on a
-- FIFO or a device. Returns the file, or nothing and why, as loadfile says
-- it ("cannot open P: ...", for a directory "cannot read P: ..."), and
-- what 'path' is where it opened but is no regular file: "directory" (on
-- POSIX) or "other".
function host.open_regular(path)
  local file, message, _, kind = host.rig.open_regular(path)
  if file then return file end
  return nil, (kind == "directory" and "cannot read " or "cannot open ") ..
              message, kind
end

-- What 'path' is, told without waiting: "file" for a regular file that
-- opens for reading, "directory" for a directory (which opens for reading
-- on POSIX), "other" for anything else that opens (a FIFO, a device), or
-- nothing where it does not open.
host.file_kind = host.rig.file_kind

-- 'message' of the rig's functions, "PATH: text", without "PATH: ".
local function system_text(path, message)
  if message:sub(1, #path + 2) == path .. ": " then
    return message:sub(#path + 3)
  end
  return message
end

-- The files of --embed (embed.lua), named as a POSIX system names them: in
-- bytes there, in UTF-8 on Windows, so that the tools of both systems store
-- the same names (the rig's list_utf8, open_utf8, utf8_argument).
--   name(parameter)  a parameter of the command line as such a name
--   kind(path)       what it is, links followed: "file", its size and its
--                    identity, "directory", 0 and its identity, "other";
--                    or nothing and the system's text
--   list(path)       the names in a directory, or nothing and the text
--   open(path)       the file opened for reading, only a regular one; or
--                    nothing and the system's text
--   join(directory, base)  the path of 'base' in 'directory'
local rig = host.rig
local separator = package.config:sub(1, 1)
host.tree = {
  name = posix and function(text) return text end or rig.utf8_argument,
  kind = function(path)
    local kind, size, identity = rig.file_facts(path)
    if not kind then return nil, system_text(path, size) end
    return kind, size, identity
  end,
  list = function(path)
    local names, message = (posix and rig.list_directory or rig.list_utf8)(path)
    if not names then return nil, system_text(path, message) end
    return names
  end,
  open = function(path)
    local file, message = (posix and rig.open_regular or rig.open_utf8)(path)
    if not file then return nil, system_text(path, message) end
    return file
  end,
  join = function(directory, base)
    local last = directory:sub(-1)
    if last == "/" or last == separator or directory == "" then
      return directory .. base
    end
    return directory .. separator .. base
  end,
}

-- Where the program whose rig part the programs of 'target' (a row of the
-- table of targets) get may be installed with the tool, in the order to
-- look: on POSIX in the tree whose bin/ holds the tool, then below the
-- tool's directory as in a build tree; on Windows beside the tool, by the
-- name the target gives it there. For the static rig (--static), a
-- program made by wrapnik on the rig that holds the interpreter itself,
-- lib/wrapnik/wrapnik-static.
function host.rig_places(target)
  if posix then
    local tool = host.rig.program_file() or arg[0]
    local directory = tool:match("^(.*)/[^/]*$") or "."
    return {directory .. "/../" .. target.tool.installed,
            directory .. "/" .. target.tool.build}
  end
  local file, tool = host.open_own_file()
  if file then file:close() end
  return {((tool or ""):match("^.*[\\/:]") or "") .. target.tool.beside}
end

return host
