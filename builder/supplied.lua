-- supplied: the modules that the tool gives to the programs it makes. A
-- program carries one when a module of the program requires it and the
-- search paths hold no module of that name, and the build says so in a
-- note. bit32 is one: Lua 5.3 has it only when built with its 5.2
-- compatibility, as Debian's lua5.3 is, and code written for that requires
-- it (luaposix does); the interpreter of the programs has none.

-- The modules the tool supplies, in the order a build carries them, and
-- what the note calls each one. The tool holds their texts (modules/NAME.lua,
-- joined into it by the build).
local own = {
  {name = "bit32", what = "the bit32 library of Lua 5.3 built with its 5.2 " ..
                          "compatibility"},
}
local by_name = {}
for _, entry in ipairs(own) do by_name[entry.name] = entry end

-- Whether the tool supplies a module 'name'.
local function supplies(name)
  return by_name[name] ~= nil
end

-- The tool's modules that a build is to carry, in the order of 'own', each
-- {name =, by =}:
--   modules      the Lua modules the build carries, in order, each
--                {name =, requires = {NAME, ...}}: the names it requires,
--                literal or made from its own name, tried ones too (as
--                scan.requires gives them)
--   found(name)  whether the search paths hold a module 'name', a Lua or a
--                C module
-- A module is carried when one of 'modules' requires it, none of them has
-- its name and 'found' finds none; 'by' is the first that requires it.
local function needed(modules, found)
  local carried = {}
  for _, mod in ipairs(modules) do carried[mod.name] = true end
  local first_by = {}
  for _, mod in ipairs(modules) do
    for _, name in ipairs(mod.requires) do
      if by_name[name] and not first_by[name] then first_by[name] = mod.name end
    end
  end
  local list = {}
  for _, entry in ipairs(own) do
    local by = first_by[entry.name]
    if by and not carried[entry.name] and not found(entry.name) then
      list[#list + 1] = {name = entry.name, by = by}
    end
  end
  return list
end

-- The text of the note for one of needed's entries, for the line
-- "Wrapnik note: TEXT".
local function note(entry)
  return "Module '" .. entry.name .. "' required by '" .. entry.by ..
         "' was not found; the program carries wrapnik's own, " ..
         by_name[entry.name].what .. "."
end

return {supplies = supplies, needed = needed, note = note}
