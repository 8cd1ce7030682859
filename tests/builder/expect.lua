-- Comparisons for the case tables of the builder's helper modules.

local expect = {}

-- A readable form of 'value': strings quoted with escapes, tables by
-- their fields in key order.
local function shown(value)
  if type(value) == "string" then return string.format("%q", value) end
  if type(value) ~= "table" then return tostring(value) end
  local keys = {}
  for key in pairs(value) do keys[#keys + 1] = key end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, key in ipairs(keys) do
    parts[#parts + 1] = tostring(key) .. "=" .. shown(value[key])
  end
  return "{" .. table.concat(parts, ", ") .. "}"
end

function expect.equal(actual, expected, what)
  if shown(actual) ~= shown(expected) then
    error((what and what .. ": " or "") .. "got " .. shown(actual) ..
          ", expected " .. shown(expected), 2)
  end
end

expect.shown = shown
return expect
