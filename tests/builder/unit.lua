-- The builder's helper modules, tested through their functions: each
-- *_test module named on the command line returns a list of cases, each a
-- name and a function that raises an error when the case fails. Run as a
-- program made by the tool (modules_test.cpp), so the cases run on the
-- interpreter that the tool carries. Prints one line per failure and a
-- count; exits with the number of failures.

local failures, count = 0, 0
for _, name in ipairs({...}) do
  for _, case in ipairs(require(name)) do
    count = count + 1
    local ok, message = pcall(case[2])
    if not ok then
      failures = failures + 1
      print(name .. ": " .. case[1] .. ": " .. tostring(message))
    end
  end
end
print(count .. " cases, " .. failures .. " failed")
return failures
