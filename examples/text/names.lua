-- Name helpers for the greet example, carried as the module text.names.
local names = {}

function names.capitalize(word)
  return (word:gsub("^%l", string.upper))
end

-- "A", "A and B", "A, B and C".
function names.join(list)
  if #list == 1 then return list[1] end
  return table.concat(list, ", ", 1, #list - 1) .. " and " .. list[#list]
end

return names
