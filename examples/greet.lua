-- The greet example's main module: greets whoever is named on its command
-- line and exits with the number of names greeted.
--   wrapnik -m "lib/?.lua" greet greet text.names style
local names = require("text.names")
local style = require("style")

local list = {}
for i = 1, #arg do list[#list + 1] = names.capitalize(arg[i]) end
if #list == 0 then list[1] = "World" end

print(style.exclaim("Hello, " .. names.join(list)))
return #arg
