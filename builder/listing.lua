-- listing: what a program made by wrapnik carries, as --list prints it.
--
-- One line per record, in file order, of four fields separated by a tab:
--   NAME  KIND  WHEN  SIZE
-- KIND is "Lua source", "bytecode", "bytecode without debug information",
-- "C library (NAME, ...)" with the modules it holds, "C module (in NAME)"
-- for one more module of the library NAME, "library that NAME loads
-- first" for a name behind the needs directive of the library NAME,
-- "library carried for (NAME, ...)" for a library carried for those C
-- modules' libraries, or "directive" (the traceback directive has a body:
-- the chunk names); WHEN is "at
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
-- stand, the traceback directive, right behind the main module's, and
-- among the C modules the needs of a library and the carried libraries.
local directives = {[payload.lazy_directive] = "lazy",
                    [payload.c_directive] = "c",
                    [payload.traceback_directive] = "traceback",
                    [payload.needs_directive] = "needs",
                    [payload.libraries_directive] = "libraries"}

-- The directive that record 'i' of 'records' is, behind the directive
-- 'after' (nothing, "lazy", "c", "needs", "libraries"), or nothing: as the
-- rig reads them, the needs and libraries directives only among the C
-- modules, behind a library.
local function directive_of(records, i, after, library)
  local record = records[i]
  local directive = i > 1 and directives[record.name]
  if directive == "traceback" then return i == 2 and directive end
  if directive == "needs" or directive == "libraries" then
    if not library or after ~= "c" and after ~= "needs" then return nil end
  end
  return record.size == 0 and directive or nil
end

-- What each record of 'records' is, in file order, each {record =, kind =
-- "directive", "module", "C library", "C module", "need" or "library";
-- after = the directive it stands behind; library = the C library it is
-- of (C module, need); modules = the names of the modules of a C library;
-- users = the C libraries that load a carried library first}.
local function classified(records)
  local entries, library, after = {}, nil, nil
  local carried = {}  -- the carried libraries by name
  local needing = {}  -- by name, the C libraries that need one, in order
  for i, record in ipairs(records) do
    local directive = directive_of(records, i, after, library)
    local entry = {record = record, after = after}
    if directive then
      entry.kind = "directive"
      if directive ~= "traceback" then after = directive end
    elseif after == "libraries" then
      entry.kind = "library"
      carried[record.name] = entry
    elseif (after == "c" or after == "needs") and record.size > 0 then
      entry.kind, entry.modules = "C library", {record.name}
      library, after = entry, "c"
    elseif after == "needs" then
      entry.kind, entry.library = "need", library
      needing[record.name] = needing[record.name] or {}
      table.insert(needing[record.name], library.record.name)
    elseif after == "c" then
      entry.kind, entry.library = "C module", library
      if library then table.insert(library.modules, record.name) end
    else
      entry.kind = "module"
    end
    entries[#entries + 1] = entry
  end
  for name, entry in pairs(carried) do entry.users = needing[name] or {} end
  return entries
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
  local function bytes(record)
    return source.read(record.at, record.size) or ""
  end
  for _, entry in ipairs(classified(records)) do
    local record, kind = entry.record, entry.kind
    local name = record.name
    if kind == "directive" then
      line(name, "directive", "-", record.size)
    elseif kind == "C library" then
      line(name, "C library (" .. table.concat(entry.modules, ", ") .. ")",
           "when required", record.size)
      carried[#carried + 1] = {bytes = bytes(record),
                               title = "C module '" .. name .. "'"}
    elseif kind == "C module" then
      line(name, "C module (in " .. (entry.library or entry).record.name ..
           ")", "when required", 0)
    elseif kind == "need" then
      line(name, "library that " .. entry.library.record.name ..
           " loads first", "when required", 0)
    elseif kind == "library" then
      line(name, "library carried for (" .. table.concat(entry.users, ", ") ..
           ")", "when required", record.size)
      carried[#carried + 1] = {
        bytes = bytes(record), provides = {name},
        title = name .. (entry.users[1] and ", carried for " ..
                         entry.users[1] or "")}
    else
      line(name, module_kind(bytes(record)),
           entry.after == "lazy" and "when required" or "at start",
           record.size)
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
