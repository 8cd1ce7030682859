-- chunks: the chunk names that --traceback gives a program's modules, so
-- that its positions and debug.getinfo(f, "S").source read as they do when
-- Lua runs the sources: file names made from the module names, never the
-- paths of the build machine; and the body of the traceback directive that
-- hands them to the rig.

local script = require("script")

local chunks = {}

-- The chunk name of the module 'mod' ({name =, path =, script =}), with
-- 'separators' the directory separators of its path (a pattern's set):
-- its name with dots as "/", then ".lua", or "/init.lua" where its file is
-- a directory's init.lua ("@text/names.lua", "@pkg/init.lua"); for a
-- script file given as a MODULE, the file's base name as given
-- ("@busted"); for a module of no file (one the tool supplies), made from
-- its name as well.
function chunks.name(mod, separators)
  if mod.script then return "@" .. script.base_name(mod.path, separators) end
  local file = mod.name:gsub("%.", "/")
  local base = mod.path and script.base_name(mod.path, separators)
  if base == "init.lua" and not mod.name:find("^init$") and
     not mod.name:find("%.init$") then
    return "@" .. file .. "/init.lua"
  end
  return "@" .. file .. ".lua"
end

-- The body of the traceback directive for 'modules' (each {name =,
-- chunk_name =}): one line "-- NAME CHUNKNAME" each, Lua comments, which a
-- rig that does not know the directive runs as an empty module. A chunk
-- name that holds a line break is left out: the rig then names the chunk
-- by the module.
function chunks.directive_body(modules)
  local lines = {}
  for _, mod in ipairs(modules) do
    if not mod.chunk_name:find("[\r\n]") then
      lines[#lines + 1] = "-- " .. mod.name .. " " .. mod.chunk_name .. "\n"
    end
  end
  return table.concat(lines)
end

return chunks
