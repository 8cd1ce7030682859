-- A module of the smallest example program, ready for require("util").
local util = {}

function util.greeting(name)
  return "Hello, " .. name .. "!"
end

return util
