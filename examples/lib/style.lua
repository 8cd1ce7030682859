-- A shared module that the example finds through "-m lib/?.lua".
local style = {}

function style.exclaim(text)
  return text .. "!"
end

return style
