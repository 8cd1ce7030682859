-- listing: what a program made by wrapnik carries, as --list prints it.
--
-- One line per record, in file order, of four fields separated by a tab:
--   NAME  KIND  WHEN  SIZE
-- KIND is "Lua source", "bytecode", "bytecode without debug information",
-- "C library (NAME, ...)" with the modules it holds, "C module (in NAME)"
-- for one more module of the library NAME, or "directive" (the traceback
-- directive has a body: the chunk names); WHEN is "at
-- start" (the main module, and the modules that run before it), "when
-- required" or "-" for a directive; SIZE the body's size in bytes. Then an
-- empty line, the rig ("rig: PLATFORM, static rig|default rig, SIZE
-- bytes"), and for a program with C modules the statement of what they
-- need (needs.lua).

local executable = require("executable")
local targets = require("targets")
local payload = require("payload")
local bytecode = require("bytecode")
local libraries = require("libraries")
local needs = require("needs")

local listing = {}

-- The kind of the body 'body' of a Lua module's record: bytecode where the
-- code that the rig loads begins with Lua's signature (payload.code_start).
local function module_kind(body)
  local start = payload.code_start(body)
  if body:byte(start) ~= 27 then return "Lua source" end
  if bytecode.stripped(body:sub(start)) then
    return "bytecode without debug information"
  end
  return "bytecode"
end

-- The directives by name: the empty records behind which lazy or C modules
-- stand, and the traceback directive, right behind the main module's.
local directives = {[payload.lazy_directive] = "lazy",
                    [payload.c_directive] = "c",
                    [payload.traceback_directive] = "traceback"}

-- The directive that record 'i' of 'records' is, or nothing.
local function directive_of(records, i)
  local record = records[i]
  local directive = i > 1 and directives[record.name]
  if directive == "traceback" then return i == 2 and directive end
  return record.size == 0 and directive or nil
end

-- The rig of the program file of 'source': {platform = as messages name it,
-- target = its row of the table of targets or nothing, static = whether
-- it holds the interpreter itself, which its image then exports (the
-- static rig)}.
function listing.rig(source)
  local header = executable.header(source)
  local rig = {platform = libraries.platform(header),
               target = targets.of(header), static = false}
  if header.format == "ELF" then
    local sections = executable.sections(source, header)
    local symbols = sections and
                    executable.defined_symbols(source, header, sections)
    for _, name in ipairs(symbols or {}) do
      if name == "lua_newstate" then rig.static = true end
    end
  end
  return rig
end

-- The lines of the listing of the program file of 'source', whose rig part
-- has 'rig_size' bytes and whose records are 'records' (payload.records).
function listing.lines(source, records, rig_size)
  local lines, carried = {}, {}
  local function line(name, kind, when, size)
    lines[#lines + 1] = name .. "\t" .. kind .. "\t" .. when .. "\t" .. size
  end
  -- Each library record with the names of the modules it holds.
  local modules_of, library = {}, nil
  local after = nil  -- the directive that the records stand behind
  for i, record in ipairs(records) do
    local directive = directive_of(records, i)
    if directive then
      if directive ~= "traceback" then after = directive end
    elseif after == "c" and record.size > 0 then
      library = record
      modules_of[library] = {record.name}
    elseif after == "c" and library then
      table.insert(modules_of[library], record.name)
    end
  end
  after = nil
  for i, record in ipairs(records) do
    local directive = directive_of(records, i)
    if directive then
      if directive ~= "traceback" then after = directive end
      line(record.name, "directive", "-", record.size)
    elseif after == "c" then
      if record.size > 0 then
        library = record
        line(record.name, "C library (" ..
             table.concat(modules_of[record], ", ") .. ")", "when required",
             record.size)
        carried[#carried + 1] = {
          bytes = source.read(record.at, record.size) or "",
          title = "C module '" .. record.name .. "'"}
      else
        line(record.name, "C module (in " .. (library or record).name .. ")",
             "when required", 0)
      end
    else
      local body = source.read(record.at, record.size) or ""
      line(record.name, module_kind(body),
           after == "lazy" and "when required" or "at start", record.size)
    end
  end
  local rig = listing.rig(source)
  lines[#lines + 1] = ""
  lines[#lines + 1] = "rig: " .. rig.platform .. ", " ..
                      (rig.static and "static rig" or "default rig") ..
                      ", " .. rig_size .. " bytes"
  if #carried > 0 and rig.target then
    lines[#lines + 1] = needs.statement(needs.of(carried, rig.target))
  end
  return lines
end

return listing
