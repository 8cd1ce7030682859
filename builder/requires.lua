-- requires: the modules that -a adds to a build, found from the require
-- calls of the modules carried, and of those they require, and so on.
--
-- Each module is added once, in the order first found: every module's own
-- requirements come right behind it, first those named by a literal, then
-- those it may compute that the search path finds, in byte order. A module
-- computes the names that complete the literal prefixes of its computed
-- requires; and when it, or a module that it requires by a literal name,
-- calls require with a computed argument, also those it keeps as data
-- (format templates, module names). A name that is only tried (pcall) or
-- computed is optional: found nowhere, it is not reported. A name made
-- from the module's own name by a relative require counts as a literal
-- one: the module gets the name it is carried under as '...' (that of a
-- module found as dir/init.lua is "dir"), the main module none.
--
-- The walk goes in depth, kept in a list, since a chain of modules can be
-- longer than the C stack allows. What it finds on the search paths, reads
-- and reports goes through the functions of 'build':
--   read(path)          the bytes of the file, or nothing
--   prepare(mod, text)  compiles the module from its bytes; sets mod.failure
--   find(name)          the path of a Lua module on package.path, or
--                       nothing and the path of a C module on package.cpath
--   find_computed(name) the path of a Lua module, a regular file, or
--                       nothing and the path of a C module to carry
--   candidates(prefix, suffix)  the names that complete a computed prefix
--   standard(name)      whether it names a library the program has already
--   c_module(name, c_path, by, tried)  a C module that module 'by'
--                       requires, and whether it only tries it (or
--                       computes its name); told for every module that
--                       requires it
--   missing(name, by)   a module that 'by' requires and that is nowhere
--   scanned(mod, found) (if given) what module 'mod' requires, the result
--                       of scan.requires, once for each module read

local scan = require("scan")

-- The state of one walk: 'build' (the functions above); 'main', the main
-- module's entry; 'seen', why a name
-- is not added: true once it is handled (added, named, a C module, reported
-- missing), "missing" while it is missing but only tried or computed so
-- far, which says nothing; 'c_paths', the C modules found, by name;
-- 'found', the modules added, in order;
-- 'computing', the names of the modules scanned that call require with a
-- computed argument; 'steps', the modules whose requirements are being
-- added, each with its text, its scan, the names it requires (the literal
-- ones, each with whether it is only tried; the computed ones are added
-- behind them when those are done) and how many of them are done.

-- The entries of the names that the module 'text' may compute, from its
-- scan 'found', once the modules it requires by a literal name are
-- scanned: each name once, in byte order.
local function computed_names(walk, text, found)
  local names = {}
  local function add_candidates(prefix)
    for _, name in ipairs(walk.build.candidates(prefix[1], prefix[2])) do
      names[name] = true
    end
  end
  for _, prefix in ipairs(found.prefixes) do add_candidates(prefix) end
  local passed_on = found.computed
  for _, name in ipairs(found.names) do
    passed_on = passed_on or walk.computing[name]
  end
  if passed_on then
    local data = scan.data(text)
    for _, prefix in ipairs(data.prefixes) do add_candidates(prefix) end
    for _, name in ipairs(data.names) do names[name] = true end
  end
  local sorted = {}
  for name in pairs(names) do sorted[#sorted + 1] = name end
  table.sort(sorted)
  for i, name in ipairs(sorted) do
    sorted[i] = {name = name, computed = true}
  end
  return sorted
end

-- Reads and compiles 'mod' and enters it into the walk. A module that
-- cannot be read or does not compile is reported in the build's compile
-- stage; but a 'candidate' (a computed name) that is no module is left
-- out, and false returned.
local function enter(walk, mod, candidate)
  local text = walk.build.read(mod.path)
  -- Compiled while its bytes are at hand.
  if text then walk.build.prepare(mod, text) end
  if candidate and (not text or mod.failure) then return false end
  if text then
    -- The main module gets the program's parameters as '...', the others
    -- their names.
    local found = scan.requires(text, mod ~= walk.main and mod.name or nil)
    if walk.build.scanned then walk.build.scanned(mod, found) end
    walk.computing[mod.name] = found.computed
    local names = {}
    for i, name in ipairs(found.names) do
      names[i] = {name = name, tried = found.optional[i]}
    end
    walk.steps[#walk.steps + 1] = {mod = mod, text = text, found = found,
                                   names = names, done = 0}
  end
  return true
end

-- Adds the module of 'entry', one of the names that 'by' requires,
-- unless it is a standard library or handled. A file found for a
-- computed name that does not compile is no module (such as a file of
-- documentation in a module's directory).
local function take(walk, entry, by)
  local build, seen = walk.build, walk.seen
  local name = entry.name
  local quiet = entry.tried or entry.computed
  if walk.c_paths[name] then
    build.c_module(name, walk.c_paths[name], by, quiet)
    return
  end
  if seen[name] == true or build.standard(name) or seen[name] and quiet then
    return
  end
  seen[name] = true
  local path, c_path
  if entry.computed then
    path, c_path = build.find_computed(name)
  else
    path, c_path = build.find(name)
  end
  if path then
    local module = {name = name, path = path}
    if enter(walk, module, entry.computed) then
      walk.found[#walk.found + 1] = module
    else
      seen[name] = "missing"
    end
  elseif c_path then
    walk.c_paths[name] = c_path
    build.c_module(name, c_path, by, quiet)
  elseif quiet then
    seen[name] = "missing"
  else
    build.missing(name, by)
  end
end

-- The entries that the modules of 'modules' (entries with name and path,
-- already compiled or not) add, in order, each {name =, path =}.
local function added(modules, build)
  local walk = {build = build, main = modules[1], seen = {}, c_paths = {},
                found = {}, computing = {}, steps = {}}
  for _, mod in ipairs(modules) do walk.seen[mod.name] = true end
  for i = 1, #modules do
    enter(walk, modules[i])
    local steps = walk.steps
    while #steps > 0 do
      local step = steps[#steps]
      step.done = step.done + 1
      local entry = step.names[step.done]
      if entry then
        take(walk, entry, step.mod)
      elseif step.text then
        -- The literal names are done; the computed ones follow them.
        for _, computed in ipairs(computed_names(walk, step.text,
                                                 step.found)) do
          step.names[#step.names + 1] = computed
        end
        step.text, step.done = nil, step.done - 1
      else
        steps[#steps] = nil
      end
    end
  end
  return walk.found
end

return {added = added}
