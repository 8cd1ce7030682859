-- Text helpers for the example program, carried as the module text.util.
local util = {}

function util.capitalize(word)
  return (word:gsub("^%l", string.upper))
end

function util.greeting(names)
  if #names == 1 then return "Hello, " .. names[1] end
  return "Hello, " .. table.concat(names, ", ", 1, #names - 1) ..
         " and " .. names[#names]
end

return util
