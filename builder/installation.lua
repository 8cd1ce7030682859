-- installation: the tools of the targets that are installed with the tool,
-- whose rigs --target and --static give: the first of a target's places
-- (host.rig_places) that holds an image of the platform wanted.

local targets = require("targets")
local image = require("image")
local host = require("host")

local installation = {}

-- The tool of 'target' (a row of the table of targets) that this
-- installation has: the first of its places that holds an image of the
-- platform of 'platform' (a row or an image's header; by default the
-- target's); nothing and why not otherwise.
function installation.tool(target, platform)
  platform = platform or target
  local places = host.rig_places(target)
  local other
  for _, path in ipairs(places) do
    local file = host.rig.open_regular(path)
    if file then
      local header = image.header(file)
      file:close()
      if targets.matches(platform, header) then return path end
      other = other or path
    end
  end
  if other then
    return nil, "'" .. other .. "' is no program for " ..
                (targets.of(platform) or {title = "this platform"}).title
  end
  return nil, "no file '" .. places[1] .. "'"
end

-- The static rig of the platform of the tool's own image: the tool of a
-- static target of that platform; nothing and the name looked for first
-- otherwise.
function installation.static_tool()
  local own_file = host.open_own_file()
  local own = own_file and image.header(own_file)
  if own_file then own_file:close() end
  local looked_for
  for _, target in ipairs(targets.list) do
    if target.library == false then
      local path = installation.tool(target, own)
      if path then return path end
      looked_for = looked_for or host.rig_places(target)[1]
    end
  end
  return nil, looked_for
end

-- The names of the targets whose tools this installation has, for
-- messages: "linux-x86_64, windows-i386 and windows-x86_64", or "none".
function installation.names()
  local names = {}
  for _, target in ipairs(targets.list) do
    if installation.tool(target) then names[#names + 1] = target.name end
  end
  if #names == 0 then return "none" end
  if #names == 1 then return names[1] end
  return table.concat(names, ", ", 1, #names - 1) .. " and " .. names[#names]
end

return installation
