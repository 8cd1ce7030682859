-- The smallest example program: the main module and one more.
--   wrapnik app main util
local util = require("util")

print(util.greeting(arg[1] or "world"))
return #arg
