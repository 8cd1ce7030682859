-- A CPU-bound workload for the benchmarks: table and string work, math,
-- and compiling a large source, in about equal parts. It prints a checksum
-- so that nothing can be skipped, and the same one on every interpreter.

local checksum = 0
local function add(value) checksum = (checksum * 31 + value) % 1000000007 end

-- Tables: an array filled, sorted and summed; a hash table filled and read.
do
  local seed = 42
  local function random()
    seed = (seed * 1103515245 + 12345) % 2147483648
    return seed
  end
  local array = {}
  for i = 1, 100000 do array[i] = random() % 100000 end
  table.sort(array)
  local sum = 0
  for i = 1, #array, 7 do sum = sum + array[i] end
  add(sum)
  local hash = {}
  for i = 1, 100000 do hash["k" .. (i * 7919) % 100003] = i end
  local found = 0
  for i = 1, 100000, 3 do
    if hash["k" .. i] then found = found + 1 end
  end
  add(found)
  local list = {}
  for i = 1, 100000 do table.insert(list, i) end
  for _ = 1, 50000 do table.remove(list) end
  add(#list)
end

-- Strings: formatting, concatenation, patterns, gsub.
do
  local parts = {}
  for i = 1, 50000 do
    parts[#parts + 1] = string.format("%d:%x:%s", i, i * 3, ("ab"):rep(i % 5))
  end
  local text = table.concat(parts, ",")
  add(#text)
  local count = 0
  for number in text:gmatch("(%d+):") do count = count + #number end
  add(count)
  local replaced, n = text:gsub("a(b+)", "%1%1")
  add(#replaced + n)
  add(#text:upper():lower())
  local position, hits = 1, 0
  while true do
    local start = text:find("1:", position, true)
    if not start then break end
    hits, position = hits + 1, start + 1
  end
  add(hits)
end

-- Math: floating point and integer arithmetic.
do
  local x = 0.0
  for i = 1, 300000 do
    x = x + math.sin(i * 0.001) * math.sqrt(i) + math.fmod(i, 7.5) + (i / 3) ^ 0.5
  end
  add(math.floor(x) % 1000000)
  local y = 0
  for i = 1, 1000000 do y = (y + i * i // 7 - i % 13) & 0xFFFFFF end
  add(y)
  local logs = 0
  for i = 1, 100000 do logs = logs + math.log(i) + math.exp(-i % 10) end
  add(math.floor(logs))
end

-- Compiling a large source, several times.
do
  local lines = {}
  for i = 1, 1500 do
    lines[#lines + 1] = string.format(
      "function M.f%d(a, b) local t = {} for i = 1, a do t[i] = (i * b) %% %d end" ..
      " if #t > %d then return t[1] + %d, 'x%d' else return nil end end",
      i, i, i % 10, i, i)
  end
  local source = "local M = {}\n" .. table.concat(lines, "\n") .. "\nreturn M"
  for _ = 1, 16 do
    local chunk = assert(load(source, "=generated"))
    local module = chunk()
    add(module.f1500(3, 5) or 0)
  end
end

print(checksum)
