-- scan: which modules a module's source text requires.
--
-- The names passed to require as literal strings, found with Lua's rules
-- for comments, quoted strings and long brackets, so that a require inside
-- a comment or a string is not taken. Used by -a.

local find, match, byte, sub = string.find, string.match, string.byte,
                               string.sub

-- The long bracket whose opening "[" .. level .. "[" ends at open_end:
-- the position after its closing bracket and its text, without a line
-- break that follows the opening. Unclosed, it runs to the end.
local function long_bracket(text, open_end, level)
  local first, last = find(text, "]" .. level .. "]", open_end + 1, true)
  if not first then return #text + 1 end
  local start = open_end + 1
  local c = byte(text, start)
  if c == 10 or c == 13 then
    local d = byte(text, start + 1)
    start = start + ((d == 10 or d == 13) and d ~= c and 2 or 1)
  end
  return last + 1, sub(text, start, first - 1)
end

local string_end = {[34] = '[\\"\r\n]', [39] = "[\\'\r\n]"}

-- The quoted string that opens at i: the position after it, and its text
-- if it holds no escape sequence (a module name needs none). A line break
-- that is not escaped ends it, unfinished.
local function quoted_string(text, i)
  local pattern = string_end[byte(text, i)]
  local pos, escaped = i + 1, false
  while true do
    local j = find(text, pattern, pos)
    if not j then return #text + 1 end
    local c = byte(text, j)
    if c ~= 92 then
      if c == 10 or c == 13 then return j end
      return j + 1, not escaped and sub(text, i + 1, j - 1) or nil
    end
    escaped = true
    c = byte(text, j + 1)
    if c == 122 then  -- "\z" skips the white space after it
      pos = find(text, "%S", j + 2) or #text + 1
    elseif c == 10 or c == 13 then  -- an escaped line break, maybe CR LF
      local d = byte(text, j + 2)
      pos = j + ((d == 10 or d == 13) and d ~= c and 3 or 2)
    else
      pos = j + 2
    end
  end
end

-- The string literal at i, if one begins there: the position after it,
-- and its text.
local function literal(text, i)
  local c = byte(text, i)
  if c == 34 or c == 39 then return quoted_string(text, i) end
  if c == 91 then
    local level, open_end = match(text, "^%[(=*)%[()", i)
    if level then return long_bracket(text, open_end - 1, level) end
  end
end

-- Where the global whose name begins at 'at' is named, alone or as a
-- field of _G; nothing when the name is the end of a longer name or a
-- field of another table.
local function global_name(text, at)
  if at > 3 and sub(text, at - 3, at - 1) == "_G." then at = at - 3 end
  local before = byte(text, at - 1)
  if before == 46 and byte(text, at - 2) ~= 46 or  -- ".." is code
     before ~= 46 and before and match(text, "^[%w_:]", at - 1) then
    return
  end
  return at
end

-- The name passed to the word "require" at 'at' when the word is a call
-- with one literal argument (require "x", require [[x]], require("x"))
-- or stands in pcall(require, "x"); nothing otherwise.
local function call_argument(text, at)
  local start = global_name(text, at)
  if not start or match(text, "^[%w_]", at + 7) then return end
  local i = find(text, "%S", at + 7)
  if not i then return end
  local c = byte(text, i)
  if c == 34 or c == 39 or c == 91 then
    local _, name = literal(text, i)
    return name
  end
  if c == 44 then
    local from = start > 41 and start - 40 or 1
    local p = find(sub(text, from, start - 1), "pcall%s*%(%s*$")
    if not p or not global_name(text, from + p - 1) then return end
  elseif c ~= 40 then
    return
  end
  i = find(text, "%S", i + 1)
  if not i then return end
  local after, name = literal(text, i)
  if name and match(text, "^%s*%)", after) then return name end
end

-- The position of the next word "require" from pos on. The search is for
-- "quire": a "q" is rare in code, and a plain search skips fast to the
-- next place where its first byte stands.
local function next_require(text, pos)
  local at = find(text, "quire", pos + 2, true)
  while at and sub(text, at - 2, at - 1) ~= "re" do
    at = find(text, "quire", at + 5, true)
  end
  return at and at - 2
end

-- The names in the order they stand in 'text'. The loop goes from one
-- place that may open a comment or a string to the next, and looks at a
-- "require" only once it knows that the word stands in code. Each kind
-- of place is found by a plain search, which is much faster than a
-- pattern, and found again only when the loop has passed it. What Lua
-- skips at the start of a file (a byte-order mark, a first line that
-- begins with "#") is skipped, and a precompiled file has no names. Names
-- that no module record could carry (empty, too long, with white space)
-- are left out.
local function required_names(text)
  local names = {}
  local pos = 1
  if sub(text, 1, 3) == "\239\187\191" then pos = 4 end
  if byte(text, pos) == 35 then pos = find(text, "\n", pos, true) or #text end
  if byte(text, pos) == 27 then return names end
  local none = #text + 1
  local at = next_require(text, pos)
  local double, single, comment, long, leveled = 0, 0, 0, 0, 0
  while at do
    if double < pos then double = find(text, '"', pos, true) or none end
    if single < pos then single = find(text, "'", pos, true) or none end
    if comment < pos then comment = find(text, "--", pos, true) or none end
    if long < pos then long = find(text, "[[", pos, true) or none end
    if leveled < pos then leveled = find(text, "[=", pos, true) or none end
    local token = math.min(double, single, comment, long, leveled)
    if token < at then
      if token == comment then
        local level, open_end = match(text, "^%[(=*)%[()", token + 2)
        if level then
          pos = long_bracket(text, open_end - 1, level)
        else
          pos = find(text, "[\r\n]", token + 2) or none
        end
      else
        pos = literal(text, token) or token + 1
      end
      if pos > at then at = next_require(text, pos) end
    else
      local name = call_argument(text, at)
      if name and name ~= "" and #name <= 127 and not find(name, "%s") then
        names[#names + 1] = name
      end
      pos = at + 7
      at = next_require(text, pos)
    end
  end
  return names
end

return {required_names = required_names}
