-- The example program's main module: greets whoever is named on its
-- command line and exits with the number of names greeted.
local util = require("text.util")
local style = require("style")

local names = {}
for i = 1, #arg do names[#names + 1] = util.capitalize(arg[i]) end
if #names == 0 then names[1] = "World" end

print(style.exclaim(util.greeting(names)))
return #arg
