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

-- The module of the file 'name', one of the MODULEs 'names', where it reads
-- as a path and is a regular file: {name =, path = name, script = true};
-- nothing otherwise. Its name is its base name without ".lua"; for the
-- main module ('main' true), where another MODULE has that name or the
-- program may need it for another module, a free name (free_name), and
-- the note that says so as a second result: the build carries a name
-- once, and -a skips a name that it carries already. 'world' gives the
-- directory 'separators' and tells is_file(path) and taken(name), whether
-- the program may need 'name' for a module.
function script.module(name, names, main, world)
  local separators = world.separators
  if not script.is_path(name, separators) or not world.is_file(name) then
    return nil
  end
  local base = script.module_name(name, separators)
  local mod = {name = base, path = name, script = true}
  if not main then return mod end
  local named = {}
  for _, other in ipairs(names) do
    if other ~= name then
      named[script.is_path(other, separators) and
            script.module_name(other, separators) or other] = true
    end
  end
  mod.name = script.free_name(base, function(candidate)
    return named[candidate] or world.taken(candidate)
  end)
  if mod.name == base then return mod end
  return mod, "File '" .. name .. "' is the main module '" .. mod.name ..
              "': the program may need the name '" .. base ..
              "' for a module."
end

return script
