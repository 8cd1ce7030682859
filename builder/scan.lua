-- scan: which modules a module's source text requires.
--
-- The names passed to require as literal strings, found with Lua's rules
-- for comments, quoted strings and long brackets, so that a require inside
-- a comment or a string is not taken; which of them the text only tries
-- (pcall); and, where the text calls require with a computed argument, the
-- names it may compute: literal prefixes of the argument, format templates
-- and module names kept as data. Given the module's own name, also the
-- names that its relative requires make of it. Used by -a.

local payload = require("payload")

local find, match, byte, sub = string.find, string.match, string.byte,
                               string.sub

-- A module name as programs keep it: words of letters, digits and "_",
-- joined by dots. The same with a dot at the end is a prefix.
local name_pattern = "^[%a_][%w_]*$"
local function is_dotted_name(text)
  for word in (text .. "."):gmatch("(.-)%.") do
    if not find(word, name_pattern) then return false end
  end
  return true
end
local function is_prefix(text)
  return byte(text, -1) == 46 and is_dotted_name(sub(text, 1, -2))
end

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

-- The position after the comment that begins at i (with "--").
local function comment_end(text, i)
  local level, open_end = match(text, "^%[(=*)%[()", i + 2)
  if level then return long_bracket(text, open_end - 1, level) end
  return find(text, "[\r\n]", i + 2) or #text + 1
end

-- A function(text, pos) that gives the first position from pos on where
-- one of 'words' stands in text. Each word's next position is found by a
-- plain search and kept until the search passes it.
local function finder(text, words)
  local next_of = {}
  return function(_, pos)
    local first
    for _, word in ipairs(words) do
      local at = next_of[word]
      if at == nil or at and at < pos then
        at = find(text, word, pos, true) or false
        next_of[word] = at
      end
      if at and (not first or at < first) then first = at end
    end
    return first
  end
end

-- Calls visit(at) for each position from pos on that next_at(text, pos)
-- gives and that stands in code, not in a comment or a string; visit
-- returns where the search goes on, or nothing to end it. The loop goes
-- from one place that may open a comment or a string to the next, each
-- kind found by a plain search, which is much faster than a pattern, and
-- found again only when the loop has passed it.
local function each_in_code(text, pos, next_at, visit)
  local none = #text + 1
  local at = next_at(text, pos)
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
        pos = comment_end(text, token)
      else
        pos = literal(text, token) or token + 1
      end
      if pos > at then at = next_at(text, pos) end
    else
      pos = visit(at)
      at = pos and next_at(text, pos)
    end
  end
end

-- The texts of the string literals in 'text' from pos on that hold no
-- escape sequence, each once, in the order they stand.
local function literal_strings(text, pos)
  local strings, seen = {}, {}
  local next_token = finder(text, {'"', "'", "--", "[[", "[="})
  local token = next_token(text, pos)
  while token do
    if byte(text, token) == 45 then
      pos = comment_end(text, token)
    else
      local after, value = literal(text, token)
      if value and not seen[value] then
        seen[value] = true
        strings[#strings + 1] = value
      end
      pos = after or token + 1
    end
    token = next_token(text, pos)
  end
  return strings
end

-- Whether the word at..last (a name) stands alone: no letter, digit or "_"
-- on either side.
local function whole_word(text, at, last)
  return not match(text, "^[%w_]", at - 1) and
         not match(text, "^[%w_]", last + 1)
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

-- The position after the "end" that closes the function whose body begins
-- at pos: blocks are opened by "function", "do" (also that of a loop) and
-- "if", and closed by "end". Unclosed, it runs to the end of the text.
local block_words = {["function"] = 1, ["do"] = 1, ["if"] = 1, ["end"] = -1}
local function function_end(text, pos)
  local depth, last = 1, #text + 1
  local next_word = finder(text, {"function", "do", "if", "end"})
  each_in_code(text, pos, next_word, function(at)
    local word = match(text, "^%a+", at)
    local step = block_words[word]
    if step and whole_word(text, at, at + #word - 1) then
      depth = depth + step
      if depth == 0 then
        last = at + 3
        return nil
      end
    end
    return at + #word
  end)
  return last
end

-- What the word "require" at 'at' is given, when it is a call (require "x",
-- require [[x]], require("x"), require(E)) or stands in pcall(require, E):
-- "name" and the name for one literal string, "prefix" and the prefix for
-- a concatenation that begins with a literal ending in a dot, "local" and
-- the local's name for one that begins with a name, "computed" for any
-- other argument; nothing when it is no call. Then whether it stands in
-- pcall, and for an argument that is no literal alone, where it begins.
local function call_argument(text, at)
  local start = global_name(text, at)
  if not start or match(text, "^[%w_]", at + 7) then return end
  local i = find(text, "%S", at + 7)
  if not i then return end
  local c = byte(text, i)
  if c == 34 or c == 39 or c == 91 then
    local _, name = literal(text, i)
    if name then return "name", name end
    return
  end
  local protected = c == 44
  if protected then
    local from = start > 41 and start - 40 or 1
    local p = find(sub(text, from, start - 1), "pcall%s*%(%s*$")
    if not p or not global_name(text, from + p - 1) then return end
  elseif c ~= 40 then
    return
  end
  i = find(text, "%S", i + 1)
  if not i then return end
  local after, name = literal(text, i)
  if after then
    if name and match(text, "^%s*%)", after) then
      return "name", name, protected
    end
    if name and is_prefix(name) and match(text, "^%s*%.%.", after) then
      return "prefix", name, protected, i
    end
    return "computed", nil, protected, i
  end
  local word = match(text, "^([%a_][%w_]*)%s*%.%.", i)
  if word then return "local", word, protected, i end
  return "computed", nil, protected, i
end

-- Whether the name at..last is assigned there: the target of an
-- assignment (also one of several), declared as a local, a loop variable,
-- a parameter or a function.
local function is_assigned(text, at, last)
  if match(text, "^%s*=[^=]", last + 1) or
     match(text, "^%s*,[%w_%s,]*=[^=]", last + 1) then
    return true
  end
  local before = sub(text, at > 200 and at - 200 or 1, at - 1)
  return find(before, "local%s+[%w_%s,]*$") or
         find(before, "for%s+[%w_%s,]*$") or
         find(before, "function[%w_%s.:]*%([%w_%s,]*$") or
         find(before, "function%s+$")
end

-- Whether the expression that begins with the literal ending before
-- 'after' is that literal alone: no operator, call or index follows it.
local function stands_alone(text, after)
  local word, next_two = match(text, "^%s*([%w_]*)(.?.?)", after)
  if word ~= "" then return word ~= "or" and word ~= "and" end
  return next_two == "--" or not find(".[(:+-*/%^<>=~", sub(next_two, 1, 1),
                                      1, true) or next_two == ""
end

-- Whether the name at 'at' is declared there: in a list of locals, of loop
-- variables or of parameters, or as a local function.
local function is_declaration(text, at)
  local before = sub(text, at > 200 and at - 200 or 1, at - 1)
  local list = match(before, "local%s+([%w_%s,]*)$") or
               match(before, "for%s+([%w_%s,]*)$") or
               match(before, "function[%w_%s.:]*%(([%w_%s,]*)$")
  if list then
    return find(list:gsub("[%a_][%w_]*%s*,%s*", ""), "^%s*$") ~= nil
  end
  return find(before, "local%s+function%s+$") ~= nil
end

-- The assignments of the name 'name' in the text from pos on: for each,
-- its position, and where its expression begins when it is "local NAME =
-- EXPRESSION".
local function assignments(text, pos, name)
  local list = {}
  local function next_name(_, from) return find(text, name, from, true) end
  each_in_code(text, pos, next_name, function(at)
    local last = at + #name - 1
    if whole_word(text, at, last) and global_name(text, at) == at and
       is_assigned(text, at, last) then
      local i = match(text, "^%s*=%s*()", last + 1)
      if i and
         not find(sub(text, at > 40 and at - 40 or 1, at - 1), "local%s+$")
      then
        i = nil
      end
      list[#list + 1] = {at = at, expression = i}
    end
    return last + 1
  end)
  return list
end

-- The literal that the local 'name' holds when its only assignment in the
-- text from pos on is "local NAME = LITERAL" with a prefix as the literal,
-- alone.
local function local_prefix(text, pos, name)
  local list = assignments(text, pos, name)
  local i = #list == 1 and list[1].expression
  if not i then return end
  local after, held = literal(text, i)
  if held and is_prefix(held) and stands_alone(text, after) then
    return held
  end
end

-- A module's own name, '...' in its main chunk, made into the names it
-- requires by the string operations of the relative-require idiom:
--   local path = (...):gsub("%.init$", "")  require(path .. ".plural")
--   local here = (...):match("(.-)[^%.]+$")  require(here .. "util")
--   local name = ...  require(name .. ".core")
-- An expression is evaluated when it is made of string literals, '...'
-- outside every function, locals that hold such an expression alone (their
-- only assignment "local NAME = EXPRESSION"), parentheses, concatenation,
-- and the methods gsub (with a string as replacement), match and sub, or
-- the same functions of the string table, each with literal arguments.
-- Every value is a string of at most 127 bytes, a module name's limit, and
-- a pattern has at most two of the repetitions "*", "+" and "-", so that no
-- pattern takes long on it.
local string_operations = {
  gsub = {"string", "string", "number"},
  match = {"string", "number"},
  sub = {"number", "number"},
}
local max_repetitions, max_value, max_depth = 2, 127, 30

-- Whether 'pattern' is one to run on a name: few repetitions.
local function tame(pattern)
  local _, count = pattern:gsub("%%.", ""):gsub("[*+-]", "")
  return count <= max_repetitions
end

-- The value of the string operation 'op' on 'subject' with 'args', a
-- string of at most max_value bytes, or nothing.
local function operation(op, subject, args)
  local kinds = string_operations[op]
  if not kinds or #args > #kinds or #args < (op == "gsub" and 2 or 1) then
    return
  end
  for i, arg in ipairs(args) do
    if type(arg) ~= kinds[i] then return end
  end
  if op ~= "sub" and not tame(args[1]) then return end
  local ok, value = pcall(string[op], subject, table.unpack(args))
  if ok and type(value) == "string" and #value <= max_value then
    return value
  end
end

-- The spans of the functions of 'text' from pos on that stand in no other
-- function: the position of each one's parameter list (its name belongs to
-- the scope around it), then the position after its "end" (none for one
-- left open).
local function function_spans(text, pos)
  local spans, depth, outer = {}, 0, nil
  local next_word = finder(text, {"function", "do", "if", "end"})
  each_in_code(text, pos, next_word, function(at)
    local word = match(text, "^%a+", at)
    if block_words[word] and whole_word(text, at, at + #word - 1) then
      if word ~= "end" then
        depth = depth + 1
        if word == "function" and not outer then
          outer = depth
          spans[#spans + 1] = find(text, "(", at, true) or at
        end
      elseif depth > 0 then
        depth = depth - 1
        if outer and depth < outer then
          outer = nil
          spans[#spans + 1] = at + 3
        end
      end
    end
    return at + #word
  end)
  return spans
end

-- An evaluator of the expressions of 'text' (its code from pos on) in the
-- module 'name': evaluate(i) gives, for the expression at i, its value, a
-- string, whether the value comes from the name, whether the whole
-- expression has it (else only its first operands do) and the position
-- after what was evaluated; nothing when not even its first operand has a
-- value.
local function evaluator(text, pos, name)
  local spans      -- of the functions, found when first needed
  -- For each local's name, its assignments that hold in the main chunk
  -- and in every function ('shared'), and those of each function alone,
  -- declarations of the name in it ('own', by function).
  local assigned = {}
  -- The value of the expression at a position: {value, relative}, or
  -- false while it is evaluated and when it has none.
  local values = {}

  -- The function that 'at' stands in, as the position of its span in
  -- 'spans'; 0 for the main chunk.
  local function function_at(at)
    if not spans then spans = function_spans(text, pos) end
    -- The last span start at or before 'at'.
    local low, high = 1, (#spans + 1) // 2
    while low <= high do
      local middle = (low + high) // 2
      if spans[2 * middle - 1] <= at then low = middle + 1
      else high = middle - 1 end
    end
    local k = 2 * high - 1
    if high >= 1 and at < (spans[k + 1] or #text + 1) then return k end
    return 0
  end

  local concatenation

  -- The arguments of a string operation, literal strings and integers, up
  -- to its ")": a list and the position after it.
  local function arguments(i)
    local args = {}
    i = find(text, "%S", i)
    if i and byte(text, i) == 41 then return args, i + 1 end
    while i do
      local after, value = literal(text, i)
      if not after then
        local digits
        digits, after = match(text, "^(%-?%s*%d+)()", i)
        value = digits and math.tointeger(tonumber((digits:gsub("%s", ""))))
      end
      if value == nil then return end
      args[#args + 1] = value
      local next_char
      next_char, i = match(text, "^%s*([,)])%s*()", after)
      if next_char == ")" then return args, i end
      if not next_char then return end
    end
  end

  -- The local 'word' used at 'at', when it holds an expression with a
  -- value. Declarations of the name in other functions than the one of
  -- 'at' are other locals.
  local function held(word, at, depth)
    local classes = assigned[word]
    if not classes then
      classes = {shared = {}, own = {}}
      for _, assignment in ipairs(assignments(text, pos, word)) do
        local scope = function_at(assignment.at)
        if scope ~= 0 and is_declaration(text, assignment.at) then
          local own = classes.own[scope] or {}
          own[#own + 1] = assignment
          classes.own[scope] = own
        else
          classes.shared[#classes.shared + 1] = assignment
        end
      end
      assigned[word] = classes
    end
    local own = classes.own[function_at(at)] or {}
    if #classes.shared + #own ~= 1 then return end
    local i = (classes.shared[1] or own[1]).expression
    if not i then return end
    local known = values[i]
    if known == nil then
      values[i] = false
      local value, relative, whole, after = concatenation(i, depth + 1)
      if whole and stands_alone(text, after) then
        known = {value, relative}
        values[i] = known
      end
    end
    if known then return known[1], known[2] end
  end

  -- The operand at i: a literal, '...', a local or an expression in
  -- parentheses, with the string operations applied to it; its value,
  -- whether that comes from the name, and the position after it.
  local function operand(i, depth)
    if depth > max_depth then return end
    i = find(text, "%S", i)
    if not i then return end
    local after, value = literal(text, i)
    local relative = false
    if after then
      if not value then return end
    elseif sub(text, i, i + 2) == "..." then
      if not name or byte(text, i + 3) == 46 or function_at(i) ~= 0 then
        return
      end
      value, relative, after = name, true, i + 3
    elseif byte(text, i) == 40 then
      local whole
      value, relative, whole, after = concatenation(i + 1, depth + 1)
      if not whole then return end
      after = match(text, "^%s*%)()", after)
      if not after then return end
    else
      local word
      word, after = match(text, "^([%a_][%w_]*)()", i)
      if not word or not global_name(text, i) then return end
      local op, args_at = match(text, "^%s*%.%s*([%a_][%w_]*)%s*%(()", after)
      if word == "string" and op then
        local subject, from_name, whole, subject_end =
          concatenation(args_at, depth + 1)
        if not whole then return end
        local comma = match(text, "^%s*,()", subject_end)
        local args
        if comma then args, after = arguments(comma) end
        if not args then return end
        value = operation(op, subject, args)
        if not value then return end
        relative = from_name
      else
        value, relative = held(word, i, depth)
        if not value then return end
      end
    end
    -- The methods applied to it.
    while true do
      local op, args_at = match(text, "^%s*:%s*([%a_][%w_]*)%s*%(()", after)
      if not op then break end
      local args
      args, after = arguments(args_at)
      if not args then return end
      value = operation(op, value, args)
      if not value then return end
    end
    -- An index or a call of the value makes another.
    if match(text, "^%s*[%.%[%(:{\"']", after) and
       not match(text, "^%s*%.%.", after) then
      return
    end
    return value, relative, after
  end

  -- The concatenation at i: its value, whether it comes from the name,
  -- whether every operand has one, and the position after those that do.
  function concatenation(i, depth)
    local value, relative, after = operand(i, depth)
    if not value then return end
    while true do
      local next_at = match(text, "^%s*%.%.()", after)
      if not next_at or byte(text, next_at) == 46 then break end
      local more, from_name, more_after = operand(next_at, depth)
      if not more or #value + #more > max_value then
        return value, relative, false, after
      end
      value, relative, after = value .. more, relative or from_name,
                               more_after
    end
    return value, relative, true, after
  end

  return function(i) return concatenation(i, 0) end
end

-- The format template 'text' ("luarocks.fs.%s.tools"): the prefix before
-- its one "%s" and what follows it, when the prefix is one and what
-- follows is empty or dotted words.
local function format_template(text)
  local prefix, suffix = match(text, "^([^%%]*)%%s([^%%]*)$")
  if not prefix or not is_prefix(prefix) then return end
  if suffix == "" or byte(suffix) == 46 and is_dotted_name(sub(suffix, 2)) then
    return prefix, suffix
  end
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

-- A function(text, pos) that gives the next "require", or the next
-- "pcall" (also that of "xpcall") before it; nothing after the last
-- "require".
local function call_finder(text)
  local next_pcall = finder(text, {"pcall"})
  return function(_, pos)
    local at = next_require(text, pos)
    if not at then return nil end
    local p = next_pcall(text, pos)
    if p and p < at then return p end
    return at
  end
end

-- Where the code of 'text' begins, after what Lua skips at the start of a
-- file (payload.code_start); nothing for a precompiled file, which has no
-- names.
local function code_start(text)
  local pos = payload.code_start(text)
  if byte(text, pos) ~= 27 then return pos end
end

-- What 'text' requires:
--   names      the literal names, in the order they stand (repeats kept);
--              names that no module record could carry (empty, too long,
--              with white space) are left out;
--   optional   a set of positions in names: those that the text only tries,
--              with pcall(require, "x") or inside a function passed to
--              pcall or xpcall;
--   computed   whether it calls require with any other argument;
--   prefixes   each once, in the order found: {prefix, ""} for every literal
--              prefix of such an argument, given directly or through a
--              local that holds only it.
-- Given the module's own 'name' (what its main chunk gets as '...'), an
-- argument made from it by the operations of a relative require (see
-- evaluator) counts as the name that it gives, or, when only its first
-- operands have a value that is a prefix, as that prefix.
-- A file is read only up to its last "require".
local function requires(text, name)
  local found = {names = {}, optional = {}, computed = false, prefixes = {}}
  local names = found.names
  local pos = code_start(text)
  if not pos then return found end
  local tried_until = 0  -- the end of the pcall'ed functions passed so far
  local prefixes, seen = {}, {}
  local evaluate = name and evaluator(text, pos, name)
  -- What the argument at i gives through the module's name: "name" and the
  -- name, "prefix" and the prefix, or nothing.
  local function from_name(i)
    local value, relative, whole, after = evaluate(i)
    if not relative then return end
    if whole and match(text, "^%s*[,)]", after) then return "name", value end
    if not whole and is_prefix(value) then return "prefix", value end
  end
  local function add_prefix(prefix)
    if prefix and not seen[prefix] then
      seen[prefix] = true
      found.prefixes[#found.prefixes + 1] = {prefix, ""}
    end
  end
  each_in_code(text, pos, call_finder(text), function(at)
    if byte(text, at) ~= 114 then  -- "pcall" or "xpcall"
      local body = match(text, "^pcall%s*%(%s*function()", at)
      if body and global_name(text, byte(text, at - 1) == 120 and at - 1 or
                              at) and not match(text, "^[%w_]", body) then
        tried_until = math.max(tried_until, function_end(text, body))
      end
      return at + 5
    end
    local kind, value, protected, argument = call_argument(text, at)
    if argument and evaluate then
      local relative_kind, relative_value = from_name(argument)
      if relative_kind then kind, value = relative_kind, relative_value end
    end
    if kind == "name" then
      if payload.storable_name(value) then
        names[#names + 1] = value
        if protected or at < tried_until then
          found.optional[#names] = true
        end
      end
    elseif kind then
      found.computed = true
      if kind == "prefix" then
        add_prefix(value)
      elseif kind == "local" and not prefixes[value] then
        prefixes[value] = true
        prefixes[#prefixes + 1] = value
      end
    end
    return at + 7
  end)
  for _, name in ipairs(prefixes) do
    add_prefix(local_prefix(text, pos, name))
  end
  return found
end

-- The names that 'text' keeps as data, for a computed require:
--   prefixes   each once, in the order found: {prefix, suffix} for every
--              format template ("luarocks.fs.%s.tools");
--   names      every other string literal that is a module name of more
--              than one word ("luarocks.cmd.list"), each once, in the order
--              found; a word alone is too often other data ("w", "init").
local function data(text)
  local found = {prefixes = {}, names = {}}
  local pos = code_start(text)
  if not pos then return found end
  for _, value in ipairs(literal_strings(text, pos)) do
    local prefix, suffix = format_template(value)
    if prefix then
      found.prefixes[#found.prefixes + 1] = {prefix, suffix}
    elseif payload.storable_name(value) and find(value, ".", 1, true) and
           is_dotted_name(value) then
      found.names[#found.names + 1] = value
    end
  end
  return found
end

-- The names of the functions that 'text' passes by name to pcall or
-- xpcall (pcall(f), pcall(m.f, ...)): the last name of each ("f"), each
-- once, in the order they stand.
local function pcalled(text)
  local names, seen = {}, {}
  local pos = code_start(text)
  if not pos then return names end
  each_in_code(text, pos, finder(text, {"pcall"}), function(at)
    local start = byte(text, at - 1) == 120 and at - 1 or at  -- "xpcall"
    local ref = match(text, "^pcall%s*%(%s*([%a_][%w_.]*)%s*[,)]", at)
    local last = ref and match(ref, "([%a_][%w_]*)$")
    if last and global_name(text, start) and ref ~= "require" and
       not seen[last] then
      seen[last] = true
      names[#names + 1] = last
    end
    return at + 5
  end)
  return names
end

-- The named functions of 'text' from pos on, each {name = its last name,
-- from = where its "function" stands, to = after its "end"}: function
-- a.b(), function a:b(), local function b(), and b = function(), a.b =
-- function(), {b = function()}.
local function named_functions(text, pos)
  local functions = {}
  each_in_code(text, pos, finder(text, {"function"}), function(at)
    if not whole_word(text, at, at + 7) then return at + 8 end
    local name, body = match(text, "^function%s+([%a_][%w_.:]*)%s*%(()", at)
    if not name then
      body = match(text, "^function%s*%(()", at)
      local before = sub(text, at > 200 and at - 200 or 1, at - 1)
      name = body and match(before, "([%a_][%w_.]*)%s*=%s*$")
    end
    if name then
      functions[#functions + 1] = {name = match(name, "([%a_][%w_]*)$"),
                                   from = at, to = function_end(text, body)}
    end
    return at + 8
  end)
  return functions
end

-- For each require of the literal name 'name' in 'text', in the order they
-- stand, the last names of the named functions (named_functions) whose
-- bodies hold it, innermost first: an empty list for one outside them.
local function enclosing_functions(text, name)
  local requires_of = {}
  local pos = code_start(text)
  if not pos then return requires_of end
  local functions
  each_in_code(text, pos, next_require, function(at)
    local kind, value = call_argument(text, at)
    if kind == "name" and value == name then
      functions = functions or named_functions(text, pos)
      local around = {}
      for _, f in ipairs(functions) do
        if f.from < at and at < f.to then around[#around + 1] = f end
      end
      table.sort(around, function(a, b) return a.from > b.from end)
      for i, f in ipairs(around) do around[i] = f.name end
      requires_of[#requires_of + 1] = around
    end
    return at + 7
  end)
  return requires_of
end

return {requires = requires, data = data, pcalled = pcalled,
        enclosing_functions = enclosing_functions}
