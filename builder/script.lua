-- script: a MODULE given as a file, such as a script (main.lua,
-- ./main.lua, /usr/bin/busted), rather than as a module name. The build
-- takes a MODULE for a file only where no module of that name is found
-- and its text looks like a path: it holds a directory separator or ends
-- in ".lua". The module is then named in the program by its file's base
-- name without ".lua"; a main module whose base name the program may need
-- for another module gets a name that no module has.

local script = {}

-- Whether 'name' reads as a file's path rather than a module's name:
-- it holds one of the directory separators 'separators' (a pattern's set,
-- "/" on POSIX, "/\\" on Windows) or ends in ".lua".
function script.is_path(name, separators)
  return name:find("[" .. separators .. "]") ~= nil or
         name:sub(-4) == ".lua"
end

-- The base name of the file 'path': what follows its last separator (or a
-- drive's colon, where a separator is "\\").
function script.base_name(path, separators)
  local set = separators:find("\\", 1, true) and separators .. ":" or
              separators
  return path:match("[^" .. set .. "]*$")
end

-- The name of the module of the file 'path' in the program: its base name
-- without ".lua", or the whole base name where nothing else is left.
function script.module_name(path, separators)
  local base = script.base_name(path, separators)
  local name = base:match("^(.+)%.lua$")
  return name or base
end

-- 'name', or where taken(name) is true, the first of NAME_main, NAME_main2,
-- NAME_main3, ... that taken() gives false for.
function script.free_name(name, taken)
  if not taken(name) then return name end
  local free, count = name .. "_main", 1
  while taken(free) do
    count = count + 1
    free = name .. "_main" .. count
  end
  return free
end

return script
