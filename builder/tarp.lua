-- tarp: the builder module of wrapnik.
--
-- Run by the rig as the tool's main module, it turns a command line
--   wrapnik [OPTIONS] OUT MODULE...
-- into a new program: the rig part of the tool's own file (or with -r of
-- another program), one module record per module (source text, or bytecode
-- with -c), and the end-of-payload marker of that same file. build() runs
-- the stages, each a function below with named inputs and results, in this
-- order: parse the command line (and list the PROGRAMs of --list); find
-- the modules, as modules or files (and with -a the modules they require
-- or may compute); check the module entries; compile and read the modules
-- into their records, and add those that the tool supplies and they
-- require; read the marker of the tool's own file
-- or PROGRAM, which gives the rig part (with -c -r convert the bytecode for
-- PROGRAM, with -C check and read the C modules' libraries, with
-- --c-libraries find and read the libraries they need, with --embed walk
-- the files to carry, with the options for Windows programs make what the
-- rig part gets); check that OUT is none of the files the build needs;
-- only then open OUT, write the program and close it, and set its mode (or
-- remove it after a failure).

-- The helper modules, each a pure concern; the build joins them into this
-- chunk in this order, a helper before those that require it.
local executable = require("executable")
local targets = require("targets")
local image = require("image")
local payload = require("payload")
local scan = require("scan")
local search = require("search")
local submodules = require("submodules")
local requires = require("requires")
local supplied = require("supplied")
local script = require("script")
local chunks = require("chunks")
local bytecode = require("bytecode")
local libraries = require("libraries")
local needs = require("needs")
local dependencies = require("dependencies")
local embed = require("embed")
local listing = require("listing")
local resources = require("resources")
local host = require("host")
local installation = require("installation")

-- The text of the module wrapnik.files that a program made with --embed
-- carries (modules/wrapnik/files.lua), put here when the builder is joined
-- (assembly/join.cmake).
local files_module_text = module_text("wrapnik/files")

local help = [[
wrapnik v1.0.2

A tool  for creating self running Lua programs.

Usage: wrapnik [OPTIONS] OUT MODULE...

Creates a program at location OUT that runs its embedded Lua MODULEs.
The first MODULE from the list is the entry point of the program while
the optional extra modules are accessable by require. The modules are
provided without the '.lua' extention.
C modules cannot be embedded in the resulting program but the program can
load C modules when they are placed in one of the package.cpath search paths.

The following OPTIONS are available;
-c, --compile                   Compile the modules and embed them as bytecode.
-s, --strip-debug-information   Strips the debug information from the bytecode.
-h, --help                      Show this help.
-m                              Adds the given path to package.loaded to search
                                  for modules that are provided as parameter.
-v, --lua-version               Show the Lua language version of the
                                  interpreter used by the resulting program.
-l, --lazy                      Run the modules after the first one only when
                                  they are required.
-a, --add-required              Add the Lua modules that the modules require
                                  by name, to run only when they are required.
-r, --rig PROGRAM               Take the rig from PROGRAM, a program made by
                                  wrapnik, so that the resulting program runs
                                  where PROGRAM runs.
--static                        Make a Linux program on the static rig, which
                                  holds the interpreter: it writes no file.
-C, --c-modules                 Carry the C modules that are named or found
                                  in the program, loaded when required.
--icon FILE                     Give a Windows program the icon of FILE, an
                                  .ico file.
--version-info KEY=VALUE        Give a Windows program version information:
                                  the text VALUE for KEY (FileVersion,
                                  ProductName, ...); repeatable.
--windowed                      Make a Windows program that opens no console
                                  window.
--manifest-utf8                 Give a Windows program the code page UTF-8.
--manifest-long-paths           Let a Windows program use paths longer than
                                  260 characters.
--list PROGRAM                  Show what PROGRAM, a program made by
                                  wrapnik, carries: its records and rig.
--traceback                     Make a program that reports an uncaught
                                  error of its main module as lua5.3 does.
--c-libraries                   With -C, carry also the shared libraries that
                                  the C modules need, but the system's own.
--target NAME                   Take the rig from the installed tool of the
                                  target NAME (linux-x86_64, windows-x86_64,
                                  ...), as -r does.
--embed PATH[=NAME]             Carry the file or directory PATH in the
                                  program, as NAME, to be read with require
                                  "wrapnik.files"; repeatable.]]
-- Ends the build with the error 'msg', and the note 'note' where one says
-- how to do what was meant.
local function wrapnik_error(msg, note)
  io.stderr:write("Wrapnik error: " .. msg .. "\n")
  if note then io.stderr:write("Wrapnik note: " .. note .. "\n") end
  os.exit(1)
end

local function wrapnik_warn(msg)
  io.stderr:write("Wrapnik warning: " .. msg .. "\n")
end

-- A note says what the build did for the user where it is not plain (a
-- module it gave the program, a name it chose); it changes no exit status.
local function wrapnik_note(msg)
  io.stderr:write("Wrapnik note: " .. msg .. "\n")
end

-- The texts of the modules that the tool gives to programs (supplied.lua),
-- modules/NAME.lua, which the build joins into this chunk as strings.
local supplied_texts = {
  bit32 = module_text("bit32"),
}

-- The rig's functions for the tool (see host.lua).
local rig = host.rig

-- What the rig keeps of OUT from its opening until the build has written
-- and closed it whole: the stream, and the handle of the file.
local unfinished_output

-- The bytes of the file at 'path'; nothing and why, as loadfile says it,
-- when it cannot be opened or read. Only a regular file is opened, which
-- never waits: a FIFO or a device in the place of a file found would block
-- the build. A file too large for memory ends the build.
local function file_bytes(path)
  local file, message = host.open_regular(path)
  if not file then return nil, message end
  local read, bytes = pcall(file.read, file, "a")
  file:close()
  if not read then
    wrapnik_error("Cannot read file '" .. path .. "': " .. tostring(bytes) ..
                  ".")
  end
  return bytes
end

-- --- Parsing the command line -------------------------------------------

-- The options without a value, by the field of the parsed command line
-- that each sets; those for Windows programs set a field of its 'windows'.
local flags = {
  ["-c"] = "compile", ["--compile"] = "compile",
  ["-s"] = "strip_debug_information",
  ["--strip-debug-information"] = "strip_debug_information",
  ["-l"] = "lazy", ["--lazy"] = "lazy",
  ["-a"] = "add_required", ["--add-required"] = "add_required",
  ["--static"] = "static",
  ["-C"] = "c_modules", ["--c-modules"] = "c_modules",
  ["--traceback"] = "traceback",
  ["--c-libraries"] = "c_libraries",
}
local windows_flags = {["--windowed"] = "windowed",
                       ["--manifest-utf8"] = "utf8",
                       ["--manifest-long-paths"] = "long_paths"}

-- The options with a value, by what they need, for the message when it is
-- missing (-m needs none: without its path it adds nothing).
local values = {["-m"] = false, ["-r"] = "a PROGRAM", ["--rig"] = "a PROGRAM",
                ["--icon"] = "a FILE", ["--version-info"] = "a KEY=VALUE",
                ["--list"] = "a PROGRAM", ["--target"] = "a NAME",
                ["--embed"] = "a PATH"}

-- Takes 'value' for the option 'option' into 'command'.
local function take_value(command, option, value)
  if option == "-m" then
    package.path = package.path .. ";" .. (value:gsub('"', ""))
  elseif option == "--icon" then
    command.windows.icon_file = value:gsub('"', "")
  elseif option == "--version-info" then
    local entries = command.windows.version_entries
    entries[#entries + 1] = value
  elseif option == "--list" then
    command.listed[#command.listed + 1] = value:gsub('"', "")
  elseif option == "--target" then
    command.target_name = value:gsub('"', "")
  elseif option == "--embed" then
    command.embedded[#command.embedded + 1] = value
  else
    command.rig_program = value:gsub('"', "")
  end
end

-- The static rig of the tool's own platform, as PROGRAM of its own, for
-- --static.
local function static_rig(command)
  if command.rig_option then
    wrapnik_error("Option '--static' cannot be given with option '" ..
                  command.rig_option .. "'.")
  end
  if not host.posix then
    wrapnik_error("Option '--static' makes Linux programs only.")
  end
  local path, looked_for = installation.static_tool()
  if not path then
    wrapnik_error("The static rig is not installed: no file '" ..
                  looked_for .. "'.")
  end
  return path
end

-- The tool of the target named 'name', as PROGRAM, for --target.
local function target_rig(command, name)
  for _, other in ipairs({command.rig_option or false,
                          command.static and "--static"}) do
    if other then
      wrapnik_error("Option '--target' cannot be given with option '" ..
                    other .. "'.")
    end
  end
  local target = targets.named(name)
  if not target then
    wrapnik_error("Unknown target '" .. name .. "': the targets of this " ..
                  "installation are " .. installation.names() .. ".")
  end
  local path, reason = installation.tool(target)
  if not path then
    wrapnik_error("Target '" .. name .. "' is not installed: " .. reason ..
                  ". The targets of this installation are " ..
                  installation.names() .. ".")
  end
  return path
end

-- The parsed command line 'args':
--   out          OUT, without double quotes
--   names        the module names, in the order given
--   compile, strip_debug_information, lazy, add_required, static,
--   c_modules, c_libraries, traceback   whether the options are given
--   rig_program  PROGRAM of -r, or with --static the static rig, or with
--                --target the tool of that target
--   rig_option   the option that gave PROGRAM (-r or --rig)
--   target_name  NAME of --target
--   windows      the options for Windows programs: 'given' (their names,
--                in order), icon_file, version_entries (in order),
--                windowed, utf8, long_paths
--   listed       the PROGRAMs of --list, in order
--   list_only    whether --list is all there is to do: no OUT, no MODULE
--   embedded     the values of --embed, PATH[=NAME], in order
-- The help and the version are shown where they stand; -m extends
-- package.path at once.
local function parsed_command_line(args)
  if #args == 0 then
    wrapnik_error("Use '-h' or '--help' as parameters for information " ..
                  "about the usage of wrapnik.")
  end
  local command = {names = {}, listed = {}, embedded = {},
                   windows = {given = {}, version_entries = {}}}
  local windows = command.windows
  local displayed = false
  local option = false
  for _, param in ipairs(args) do
    if option then
      take_value(command, option, param)
      option = false
    elseif param == "-h" or param == "--help" then
      print(help)
      displayed = true
    elseif param == "-v" or param == "--lua-version" then
      print(_VERSION)
      displayed = true
    elseif flags[param] then
      command[flags[param]] = true
    elseif windows_flags[param] then
      windows[windows_flags[param]] = true
      windows.given[#windows.given + 1] = param
    elseif values[param] ~= nil then
      option = param
      if param == "-r" or param == "--rig" then command.rig_option = param end
      if param == "--icon" or param == "--version-info" then
        windows.given[#windows.given + 1] = param
      end
    elseif not command.out then
      command.out = param:gsub('"', "")
    else
      command.names[#command.names + 1] = param
    end
  end
  local nothing_to_build = not command.out and #command.names == 0
  if displayed and nothing_to_build and #command.listed == 0 then
    os.exit(0)
  end
  -- Without its PROGRAM, -r would quietly give a program for this
  -- platform instead of the one asked for.
  if option and values[option] then
    wrapnik_error("Option '" .. option .. "' needs " .. values[option] .. ".")
  end
  if #command.listed > 0 and nothing_to_build then
    command.list_only = true
    return command
  end
  if not command.out then wrapnik_error("No output file provided.") end
  if #command.names == 0 then wrapnik_error("No modules provided.") end
  if command.c_libraries and not command.c_modules then
    wrapnik_error("Option '--c-libraries' needs option '-C'.")
  end
  if command.target_name then
    command.rig_program = target_rig(command, command.target_name)
  elseif command.static then
    command.rig_program = static_rig(command)
  end
  return command
end

-- --- Finding the modules --------------------------------------------------

-- The file of the module 'name' on 'path' that package.searchpath takes,
-- found without waiting (search.lua): where that is a FIFO or a device,
-- which would block the build or be taken for a module's file, the build
-- ends.
local function searched(name, path)
  local found, other = search.path(name, path, package.config:sub(1, 1),
                                   host.file_kind)
  if other then
    wrapnik_error("Cannot read module '" .. name .. "': '" .. other ..
                  "' is no regular file.")
  end
  return found
end

-- The library of the C module 'name' as require finds it: its file on
-- package.cpath, or for a name with dots (a.b.c), the library of its
-- first name (a), which may hold it too (Lua's all-in-one rule).
local function c_library(name)
  local path = searched(name, package.cpath)
  local root = name:match("^([^.]+)%.")
  if not path and root then path = searched(root, package.cpath) end
  return path
end

-- Enters the C module 'name' of the library 'path' into 'carried' (a list
-- of {name =, path =, named =, tried =, untried_by =} that also holds each
-- by name), once: required by the module 'by' (a module entry), which only
-- tries it where 'tried', or named on the command line where 'by' is
-- nothing. 'tried' stays true while every module that requires it only
-- tries it; 'untried_by' lists those that do not.
local function carry(carried, name, path, tried, by)
  local entry = carried[name]
  if not entry then
    entry = {name = name, path = path, tried = true, untried_by = {}}
    carried[name] = entry
    carried[#carried + 1] = entry
  end
  if not by then entry.named = true end
  if not tried then
    entry.tried = false
    entry.untried_by[#entry.untried_by + 1] = by
  end
end

-- The directory separators of file names here, as a pattern's set.
local separators = host.posix and "/" or "/\\"

-- The module of the file 'name', a MODULE that no module answers
-- (script.module), or nothing; the main module ('main' true) gets a name
-- that the program does not need for another module, and a note says so.
-- It may need a directive's name, one that the tool supplies, or that of a
-- module of the search paths but for the file itself (main.lua found as
-- ./main.lua).
local function script_module(command, name, main)
  local mod, note = script.module(name, command.names, main, {
    separators = separators,
    is_file = function(path) return host.file_kind(path) == "file" end,
    taken = function(candidate)
      local path = searched(candidate, package.path)
      return payload.reserved_name(candidate) or
             supplied.supplies(candidate) or
             path and file_bytes(path) ~= file_bytes(name) or
             c_library(candidate) ~= nil
    end,
  })
  if note then wrapnik_note(note) end
  return mod
end

-- The modules of the parsed command line 'command', each found on the
-- search paths or, where none is, as a file (script_module): {modules =
-- each {name =, path =} in the order named, repeated names dropped;
-- carried = with -C the C modules to carry (see carry), the path being the
-- library's file (one file for the modules that Lua's rule finds in the
-- library of their first name); lazy_from = the position of the first
-- module written behind the lazy directive, with -l the second one}.
-- Without -C a C module is loaded into the tool (to test it) and reported
-- instead.
local function found_modules(command)
  local found = {modules = {}, carried = {}, warned = {}}
  local seen = {}
  for _, name in ipairs(command.names) do
    if not seen[name] then
      seen[name] = true
      local path = searched(name, package.path)
      local c_path = not path and c_library(name)
      local file = not path and not c_path and
                   script_module(command, name, #found.modules == 0)
      if file then
        if not seen[file.name] then
          seen[file.name] = true
          found.modules[#found.modules + 1] = file
        end
      elseif not path and not c_path then
        wrapnik_error("Cannot find module '" .. name .. "'.",
                      name:sub(-4) == ".lua" and
                      "A module is named without '.lua' ('" ..
                      name:sub(1, -5) .. "'); a file is given by the path " ..
                      "of an existing file.")
      elseif c_path and command.c_modules then
        carry(found.carried, name, c_path, false)
      elseif c_path then
        local loaded, error_msg = pcall(require, name)
        if not loaded then
          local text = type(error_msg) == "string" or
                       type(error_msg) == "number"
          wrapnik_error(text and error_msg or "An error has occurred " ..
                        "while loading C module '" .. name .. "'.")
        end
        wrapnik_warn("Module '" .. name .. "' is a C module found at " ..
                     "location '" .. c_path .. "'.")
      else
        found.modules[#found.modules + 1] = {name = name, path = path}
      end
    end
  end
  if #found.modules == 0 then wrapnik_error("No modules provided.") end
  found.lazy_from = command.lazy and #found.modules > 1 and 2 or nil
  return found
end

-- Makes what the record of 'mod' holds from 'text', the bytes of its file
-- (nothing when the file cannot be read, and 'unreadable' why): mod.data,
-- the text itself or with -c its bytecode; or mod.failure, why it does not
-- compile. The bytes
-- are compiled as loadfile compiles a file (payload.code_start), the line
-- break of a skipped "#" line kept unless precompiled code follows. The
-- chunk is named by its file, a module of no file (one the tool supplies)
-- as the rig names a source record; with --traceback by the name that
-- chunks.lua makes, which it keeps in mod.chunk_name.
local function prepare(mod, text, command, unreadable)
  local chunk, failure
  if command.traceback then mod.chunk_name = chunks.name(mod, separators) end
  if text then
    local start, skipped_line = payload.code_start(text)
    local code = start > 1 and text:sub(start) or text
    if skipped_line and code:byte(1) ~= 27 then code = "\n" .. code end
    chunk, failure = load(code, mod.chunk_name or
                                mod.path and "@" .. mod.path or mod.name, "t")
  else
    failure = unreadable
  end
  if not chunk then
    mod.failure = failure
  elseif command.compile then
    mod.data = assert(string.dump(chunk, command.strip_debug_information))
  else
    mod.data = assert(text)
  end
end

-- With -a, adds to 'found' (from found_modules) the modules that its
-- modules require, or may compute (requires.lua), and with -C the C
-- modules among them to its carried ones. They are written behind the
-- lazy directive, so they run only when required. A module named on the
-- command line stays where it is, and without -l runs at every start: that
-- is warned about, as it is rarely meant with -a. Sets found.scans: for
-- each module read, {name =, requires = the names it requires}. A module
-- that the tool supplies is not reported missing: add_supplied decides.
local function add_required(command, found)
  local modules = found.modules
  if not command.lazy and #modules > 1 then
    wrapnik_warn("The modules named after the main module run at every " ..
                 "start, even if the program never requires them; add " ..
                 "-l to run them only when required.")
  end
  local separator = package.config:sub(1, 1)
  -- The templates in whose directories computed names are looked for:
  -- those of Lua modules, and with -C those of C modules.
  local templates = package.path
  if command.c_modules then templates = templates .. ";" .. package.cpath end
  -- Whether 'path' is a regular file. Only such a file is taken for a
  -- computed name: opening a FIFO that happens to match would wait for a
  -- writer.
  local function is_file(path) return host.file_kind(path) == "file" end
  local scans = {}
  found.scans = scans
  local files_warned = false
  local added = requires.added(modules, {
    read = file_bytes,
    prepare = function(mod, text) prepare(mod, text, command) end,
    find = function(name)
      local path = searched(name, package.path)
      return path, not path and c_library(name)
    end,
    find_computed = function(name)
      local path = submodules.search(name, package.path, separator, is_file)
      if path or not command.c_modules then return path end
      return nil, submodules.search(name, package.cpath, separator, is_file)
    end,
    candidates = function(prefix, suffix)
      return submodules.candidates(prefix, suffix, templates, separator,
                                   rig.list_directory)
    end,
    standard = function(name)
      if name == embed.module then
        -- The tool's own copy, which only --embed gives a program.
        if #command.embedded == 0 and not files_warned then
          wrapnik_warn("Module '" .. name .. "' is carried only with " ..
                       "--embed.")
          files_warned = true
        end
        return true
      end
      return package.loaded[name] ~= nil
    end,
    c_module = function(name, c_path, by, tried)
      if command.c_modules then
        return carry(found.carried, name, c_path, tried, by)
      end
      if found.warned[name] then return end
      found.warned[name] = true
      wrapnik_warn("Module '" .. name .. "' is a C module found at " ..
                   "location '" .. c_path .. "'.")
    end,
    missing = function(name, by)
      if supplied.supplies(name) then return end
      wrapnik_warn("Module '" .. name .. "' required by '" .. by.name ..
                   "' was not found.")
    end,
    scanned = function(mod, scanned)
      scans[#scans + 1] = {name = mod.name, requires = scanned.names}
    end,
  })
  if #added > 0 then found.lazy_from = found.lazy_from or #modules + 1 end
  for _, entry in ipairs(added) do modules[#modules + 1] = entry end
end

-- --- Checking the module entries -----------------------------------------

local standard_libraries = {
  _G = true, coroutine = true, debug = true, io = true, math = true,
  os = true, package = true, string = true, table = true, utf8 = true,
}

-- The current directory's file for mod ("./NAME.lua", "./NAME/init.lua")
-- when it is not the one found and holds other bytes.
local function passed_over_file(mod)
  local separator = package.config:sub(1, 1)
  local base = "." .. separator .. mod.name:gsub("%.", separator)
  local here = {base .. ".lua", base .. separator .. "init.lua"}
  if mod.path == here[1] or mod.path == here[2] then return nil end
  for _, path in ipairs(here) do
    local bytes = file_bytes(path)
    if bytes then
      if bytes ~= file_bytes(mod.path) then return path end
      return nil
    end
  end
end

-- Ends the build where 'name' cannot name a record of the program
-- (payload.storable_name), or is a directive's.
local function check_name(name)
  if not payload.storable_name(name) then
    wrapnik_error("Module name '" .. name .. "' cannot be stored " ..
                  "in a program: it must have 1 to 127 bytes and no " ..
                  "white space.")
  end
  if payload.reserved_name(name) then
    wrapnik_error("Module name '" .. name .. "' is reserved.")
  end
end

-- Checks the module entries of 'found' (from found_modules): names that a
-- program can hold. A module behind the main module that has the name of a
-- standard library never runs: require finds the library in package.loaded
-- first. A module taken from another place while the current directory
-- holds another file of its name is warned about: the search paths may put
-- other directories first.
local function check_module_entries(found)
  for _, mod in ipairs(found.carried) do check_name(mod.name) end
  for i, mod in ipairs(found.modules) do
    check_name(mod.name)
    if i > 1 and standard_libraries[mod.name] then
      wrapnik_warn("Module '" .. mod.name .. "' has the name of a " ..
                   "standard library, so it never runs: require gives " ..
                   "the library.")
    end
    local passed_over = not mod.script and passed_over_file(mod)
    if passed_over then
      wrapnik_warn("Module '" .. mod.name .. "' is taken from '" ..
                   mod.path .. "', not from '" .. passed_over .. "'.")
    end
  end
end

-- Whether 'text' names a module that the tool supplies anywhere: only such
-- a module is scanned without -a. The texts' table tells the names, so
-- that a plain build compiles neither supplied.lua nor the scanner.
local function mentions_supplied(text)
  for name in pairs(supplied_texts) do
    if text:find(name, 1, true) then return true end
  end
  return false
end

-- The records of the modules of 'found', before OUT is opened, so that a
-- module that does not compile ends the build with OUT as it was:
-- {modules = the module entries, each compiled and with the body of its
-- record, mod.data; lazy_from = as in found; scans = what the modules
-- require, as found.scans}. Each file is read once; with -a the scan has
-- compiled the modules already. Without -a only a module whose text names
-- a module the tool supplies is scanned.
local function module_records(command, found)
  local scans = found.scans or {}
  for i, mod in ipairs(found.modules) do
    if not mod.data and not mod.failure then
      local text, unreadable = file_bytes(mod.path)
      if text and not found.scans and mentions_supplied(text) then
        scans[#scans + 1] = {name = mod.name,
                             requires = scan.requires(text).names}
      end
      prepare(mod, text, command, unreadable)
    end
    if mod.failure then
      wrapnik_error("Error while loading module.\n" .. mod.failure)
    end
    if not command.compile and i == 1 and #mod.data == 0 then
      wrapnik_error("Main module '" .. mod.name .. "' is empty.")
    end
  end
  return {modules = found.modules, lazy_from = found.lazy_from, scans = scans,
          traceback = command.traceback}
end

-- Adds to 'records' (from module_records) the modules that the tool
-- supplies and that its modules require but the search paths do not hold
-- (supplied.lua), each compiled as the others and written behind the lazy
-- directive; a note says so.
local function add_supplied(command, records)
  if #records.scans == 0 then return end
  local needed = supplied.needed(records.scans, function(name)
    return searched(name, package.path) or c_library(name)
  end)
  for _, entry in ipairs(needed) do
    wrapnik_note(supplied.note(entry))
    local mod = {name = entry.name}
    prepare(mod, supplied_texts[entry.name], command)
    records.modules[#records.modules + 1] = mod
    records.lazy_from = records.lazy_from or #records.modules
  end
end

-- --- The rig part --------------------------------------------------------

-- The rig part that every program gets, read from the file that holds it,
-- the tool's own or PROGRAM ('rig_program', nothing for the own):
--   file           that file, open for the copy
--   program        PROGRAM, or nothing
--   own_file_name  the name of the tool's own file
--   header         its image's header (image.header), once a stage has
--                  needed it (rig_header)
--   rig_bytes      the size of the rig part, the number of its marker
--   payload_end    the marker, the 23 bytes that end the file's payload
--   marker_at      where the marker begins
--   copied_bytes   how many of the file's bytes the copy takes
--   patches        what the copy writes over them, each {at, bytes}: for
--                  a rig part copied from a signed file, its checksum and
--                  entry 4 cleared again
--   tail           what follows the bytes copied
local function rig_part_of(rig_program)
  -- The own file's messages tell the step; PROGRAM's name the file.
  local function refuse(own_message)
    if rig_program then
      wrapnik_error("No valid end-of-payload marker found in '" ..
                    rig_program .. "'.")
    end
    wrapnik_error(own_message)
  end
  local part = {program = rig_program, patches = {}, tail = ""}
  if rig_program then
    -- As given: no search, no extension added; only a regular file, so
    -- that a FIFO or a device never blocks the build. Of the own file only
    -- the name is taken.
    part.file = rig.open_regular(rig_program)
    if not part.file or select(2, part.file:read(0)) then
      wrapnik_error("Cannot read program '" .. rig_program .. "'.")
    end
    local own_file
    own_file, part.own_file_name = host.open_own_file()
    if own_file then own_file:close() end
  else
    part.file, part.own_file_name = host.open_own_file()
    if not part.file then
      wrapnik_error("Cannot read own wrapnik executable.")
    end
  end
  local file = part.file
  local end_position, signed_header = payload.end_position(file)
  if not end_position or not file:seek("set", end_position - 23) then
    refuse("Cannot seek to end of the wrapnik executable.")
  end
  part.marker_at = end_position - 23
  part.payload_end = file:read(23)
  if not part.payload_end then refuse("No end-of-payload marker found.") end
  part.rig_bytes = payload.marker_value(part.payload_end)
  if not part.rig_bytes then refuse("Invalid end-of-payload marker found.") end
  if part.rig_bytes >= file:seek("cur") - 23 then
    refuse("Invalid end-of-payload marker value.")
  end
  -- PROGRAM must be a program made by wrapnik: an executable image that
  -- ends where the marker says, followed by the header of its main record
  -- as the builder writes it. Any other file with a marker (a script, a
  -- marker of 0) would give an OUT that is no program.
  if rig_program then
    local image_end = image.size(file)
    file:seek("set", part.rig_bytes)
    local name, size = payload.read_header(file:read(16 + 127) or "")
    if image_end ~= part.rig_bytes or not name or size == 0 then
      wrapnik_error("No valid payload of a wrapnik program found in '" ..
                    rig_program .. "'.")
    end
  end
  if signed_header then
    part.header = signed_header
    part.patches = {{signed_header.checksum_at, ("\0"):rep(4)},
                    {signed_header.certificate_entry_at, ("\0"):rep(8)}}
  end
  part.copied_bytes = part.rig_bytes
  return part
end

-- The header of the image of 'rig_part' (image.header), read at the first
-- stage that needs it: a plain build needs none of it.
local function rig_header(rig_part)
  if not rig_part.header then rig_part.header = image.header(rig_part.file) end
  return rig_part.header
end

-- With -c and -r, converts the bytecode of the records of 'records' to
-- the format of the interpreter of 'rig_part', PROGRAM's, which may have
-- another width of size_t.
local function convert_bytecode(records, rig_part)
  local width = rig_header(rig_part).size_t_width
  if not width then
    wrapnik_error("Cannot tell the bytecode format of program '" ..
                  rig_part.program .. "'.")
  end
  for _, mod in ipairs(records.modules) do
    local converted, reason = bytecode.converted(mod.data, width)
    if not converted then
      wrapnik_error("Cannot convert the bytecode of module '" .. mod.name ..
                    "': " .. reason .. ".")
    end
    mod.data = converted
  end
end

-- Whether the program only tries the C module 'mod' (an entry of
-- found.carried): it is named by no one, and every module that requires it
-- does so in pcall, or inside a function that one of the program's
-- modules 'modules' passes to pcall by name (json.use_lpeg, whose body
-- requires lpeg, in pcall(json.use_lpeg)). Read only for a module that
-- cannot be carried.
local function only_tried(mod, modules)
  if mod.named then return false end
  if mod.tried then return true end
  local pcalled = {}
  for _, m in ipairs(modules) do
    for _, name in ipairs(scan.pcalled(m.path and file_bytes(m.path) or "")) do
      pcalled[name] = true
    end
  end
  for _, by in ipairs(mod.untried_by) do
    local text = by.path and file_bytes(by.path) or ""
    for _, around in ipairs(scan.enclosing_functions(text, mod.name)) do
      local tried = false
      for _, name in ipairs(around) do tried = tried or pcalled[name] end
      if not tried then return false end
    end
  end
  return true
end

-- With -C, the records of the libraries of the C modules 'carried' (from
-- found_modules), each {name = its first module's, data = its bytes,
-- modules = the names of the others in it, path = its file, info = what it
-- is (libraries.checked)}: each library file is one record, for all the
-- modules found in it. Each must be a shared library of the platform of
-- 'rig_part' (with -r that of PROGRAM), but where every module in a
-- library of another platform is one that the program only tries
-- (only_tried, over the Lua modules 'modules'): that library is left out,
-- with a warning. A C library newer than the target's oldest is warned
-- about, and without 'c_libraries' (--c-libraries) the libraries that it
-- needs beyond those every system has: the program needs them where it
-- runs.
local function c_module_records(carried, rig_part, modules, c_libraries)
  local records = {}
  local by_path = {}
  local left_out = {}
  for _, mod in ipairs(carried) do
    local library = by_path[mod.path]
    if library then
      library.modules[#library.modules + 1] = mod.name
    elseif not left_out[mod.path] then
      local bytes = file_bytes(mod.path)
      if not bytes then
        wrapnik_error("Cannot read C module '" .. mod.name .. "' from '" ..
                      mod.path .. "'.")
      end
      local info, refusal, other_platform =
        libraries.checked(mod.name, mod.path, bytes, rig_header(rig_part))
      if not info then
        local tried = other_platform ~= nil
        for _, other in ipairs(carried) do
          if other.path == mod.path then
            tried = tried and only_tried(other, modules)
          end
        end
        if not tried then wrapnik_error(refusal) end
        left_out[mod.path] = other_platform
      else
        if not c_libraries then
          local warning = libraries.needs_warning(mod.name, info)
          if warning then wrapnik_warn(warning) end
        end
        local warning = libraries.c_library_warning(mod.name, info)
        if warning then wrapnik_warn(warning) end
        library = {name = mod.name, data = bytes, modules = {},
                   path = mod.path, info = info}
        by_path[mod.path] = library
        records[#records + 1] = library
      end
    end
    if left_out[mod.path] then
      wrapnik_warn("C module '" .. mod.name .. "' is left out, as the " ..
                   "program only tries it: " .. left_out[mod.path])
    end
  end
  return records
end

-- With --c-libraries, the records of the libraries that the C modules'
-- libraries 'libraries' (from c_module_records) need beyond the system's
-- own, found as the system's loader finds them (dependencies.lua), each
-- {name = the name it is needed by, data = its bytes, path = its file,
-- module = the first C module that needs it}, each behind those it needs;
-- and each of 'libraries' gets 'needs', the names of those that it loads
-- first, in order. What the program takes from the system that is not the
-- system's own is warned about.
local function carried_libraries(libraries, rig_part)
  local header = rig_header(rig_part)
  local target = targets.of(header)
  if not target or #libraries == 0 then return {} end
  local modules = {}
  for i, library in ipairs(libraries) do
    modules[i] = {module = library.name, path = library.path,
                  info = library.info}
  end
  local found, refusal = dependencies.carried(modules, target, header, {
    kind = host.file_kind, read = function(path) return file_bytes(path) end,
    list = rig.list_directory, separator = package.config:sub(1, 1),
    path = os.getenv("PATH"), path_separator = host.posix and ":" or ";",
    ld_so_conf = "/etc/ld.so.conf"})
  if not found then wrapnik_error(refusal) end
  for _, warning in ipairs(found.warnings) do wrapnik_warn(warning) end
  for _, library in ipairs(libraries) do
    library.needs = found.needs[library.name]
  end
  local records = {}
  for i, library in ipairs(found.libraries) do
    if not payload.storable_name(library.name) then
      wrapnik_error("Cannot carry " .. library.name .. ", which C module '" ..
                    library.module .. "' needs: its name cannot be stored " ..
                    "in a program: it must have 1 to 127 bytes and no " ..
                    "white space.")
    end
    records[i] = {name = library.name, data = library.bytes,
                  path = library.path, module = library.module}
  end
  return records
end

-- With -C, says once what the program needs where it runs, from what its
-- native files 'records' (the C modules' libraries, the libraries carried
-- for them) need (needs.lua): the oldest C library it runs on, and the
-- libraries it takes from the system.
local function state_needs(records, rig_part)
  local target = targets.of(rig_header(rig_part))
  if not target then return end
  local files = {}
  for _, library in ipairs(records.libraries) do
    files[#files + 1] = {bytes = library.data,
                         title = "C module '" .. library.name .. "'"}
  end
  for _, library in ipairs(records.carried) do
    files[#files + 1] = {bytes = library.data,
                         title = library.name .. ", carried for " ..
                                 library.module,
                         provides = {library.name}}
  end
  wrapnik_note(needs.statement(needs.of(files, target)))
end

-- With the options for Windows programs ('windows' of the parsed command
-- line), what 'rig_part' gets (resources.lua): a new section with the
-- icon, the version information and the edited manifest, and the
-- subsystem. Its header fields are written over those of the rig as it is
-- copied, the section behind it, and the marker gives the new size. The
-- icon file and the entries are checked here, before OUT is opened.
-- 'rig_name' names the rig's file in messages.
local function add_windows_options(windows, rig_part, rig_name)
  if not rig_header(rig_part).checksum_at then
    wrapnik_error("Option '" .. windows.given[1] .. "' makes Windows " ..
                  "programs only.")
  end
  local icon, strings, reason
  if windows.icon_file then
    local bytes = file_bytes(windows.icon_file)
    if not bytes then
      wrapnik_error("Cannot read icon file '" .. windows.icon_file .. "'.")
    end
    icon, reason = resources.icon(bytes)
    if not icon then
      wrapnik_error("Icon file '" .. windows.icon_file .. "' is not a " ..
                    "valid .ico file: " .. reason .. ".")
    end
  end
  if #windows.version_entries > 0 then
    strings, reason = resources.version_strings(windows.version_entries)
    if not strings then wrapnik_error(reason) end
  end
  local file = rig_part.file
  local plan
  plan, reason = resources.rig(function(at, count)
    return file:seek("set", at) and file:read(count)
  end, rig_part.rig_bytes, {icon = icon, version = strings,
                            windowed = windows.windowed, utf8 = windows.utf8,
                            long_paths = windows.long_paths})
  if not plan then
    wrapnik_error("Cannot add the Windows resources to '" .. rig_name ..
                  "': " .. reason .. ".")
  end
  rig_part.copied_bytes, rig_part.tail = plan.copied, plan.tail
  for _, patch in ipairs(plan.patches) do
    rig_part.patches[#rig_part.patches + 1] = patch
  end
  rig_part.payload_end = payload.marker(plan.size)
end

-- --- The files of --embed ------------------------------------------------

-- Whether the rig part of 'rig_part' holds 'name': a rig that knows the
-- directive 'name' does.
local function rig_holds(rig_part, name)
  local file = rig_part.file
  file:seek("set", 0)
  local at, tail = 0, ""
  while at < rig_part.rig_bytes do
    local chunk = file:read(math.min(65536, rig_part.rig_bytes - at))
    if not chunk then return false end
    if (tail .. chunk):find(name, 1, true) then return true end
    tail = chunk:sub(2 - #name)
    at = at + #chunk
  end
  return false
end

-- With --embed, what the program carries of the files that
-- 'command.embedded' names (embed.lua), found before OUT is opened:
-- {entries = the files and directories in index order, index = the bytes
-- of the index, data_size = the size of the data record}. The module
-- wrapnik.files, the tool's own copy, joins the modules of 'records' as a
-- lazy module: the rig gives the files to that copy when it is first
-- required, and it comes before any other of that name. The rig of
-- 'rig_part' must know the directive of the files; an older one would take
-- their records for modules. OUT must be none of the files.
local function embedded_files(command, records, rig_part)
  for _, mod in ipairs(records.modules) do
    if mod.name == embed.module then
      wrapnik_error("Module name '" .. embed.module .. "' is reserved for " ..
                    "the files of --embed.")
    end
  end
  if not rig_holds(rig_part, payload.files_directive) then
    wrapnik_error("The rig of '" .. (rig_part.program or arg[0]) .. "' " ..
                  "does not know embedded files (--embed).")
  end
  local tree = host.tree
  local given = {}
  for i, value in ipairs(command.embedded) do
    local path, name = embed.split(tree.name(value))
    given[i] = {path = path, name = name}
  end
  local entries, why = embed.entries(given, tree, not host.posix)
  if not entries then wrapnik_error(why) end
  local out_kind, _, out_identity = tree.kind(tree.name(command.out))
  for _, entry in ipairs(out_kind == "file" and entries or {}) do
    if entry.identity == out_identity then
      wrapnik_error("Output file '" .. command.out .. "' is the embedded " ..
                    "file '" .. entry.path .. "'.")
    end
  end
  local index = embed.index(entries)
  local data_size = embed.data_size(entries)
  -- Every position in a program is below 2 GiB (doc/file-format.md).
  if rig_part.rig_bytes + #index + data_size >= 0x80000000 then
    wrapnik_error("The files of --embed are too large: a program must " ..
                  "stay below 2 GiB.")
  end
  local mod = {name = embed.module}
  prepare(mod, files_module_text, command)
  records.modules[#records.modules + 1] = mod
  records.lazy_from = records.lazy_from or #records.modules
  return {entries = entries, index = index, data_size = data_size}
end

-- Writes the records of the embedded files 'files' (from embedded_files)
-- to 'output': the directive, the index, and the data, each file's bytes
-- read again, in pieces. A file that no longer has the size that the walk
-- found has changed meanwhile, and the program would not hold what its
-- index says. Returns the message of the first failure ('failures', as
-- write_program's), or nothing.
local function write_files(output, files, failures)
  local function write(...)
    if not output:write(...) then return failures.cannot_write end
  end
  local failure =
    write(payload.record_header(payload.files_directive, 0)) or
    write(payload.record_header(embed.index_record, #files.index),
          files.index) or
    write(payload.record_header(embed.data_record, files.data_size))
  for _, entry in ipairs(files.entries) do
    if failure then break end
    if not entry.directory then
      local file, message = host.tree.open(entry.path)
      local left = entry.size
      while file and left > 0 and not failure do
        local piece = file:read(math.min(left, 1 << 20))
        if not piece then break end
        left = left - #piece
        failure = write(piece)
      end
      local grown = file and left == 0 and file:read(0)
      if file then file:close() end
      if failure then break end
      if not file then
        failure = "Cannot read embedded file '" .. entry.path .. "': " ..
                  tostring(message) .. "."
      elseif left > 0 or grown then
        failure = "Embedded file '" .. entry.path .. "' changed while " ..
                  "the program was written."
      end
    end
  end
  return failure
end

-- --- OUT -----------------------------------------------------------------

-- A test whether a file names OUT, and a function that closes what it
-- keeps open. One file has many names (a full path, "..", links; on
-- Windows also letter case, trailing dots and blanks, short names), so an
-- OUT that exists is compared by its bytes as well: a file of OUT's size
-- that holds the same bytes is taken for OUT itself, an empty OUT for any
-- empty file. OUT is read only when it is a regular file
-- (host.open_existing_output), and so is every file it is compared with.
local function out_test(out)
  local out_name = host.normalized(out)
  local out_file = host.open_existing_output(out)
  local out_size = out_file and out_file:seek("end")
  local out_bytes
  local function is_out(path)
    if host.normalized(path) == out_name then return true end
    if not out_size then return false end
    local file = host.open_regular(path)
    if not file then return false end
    local same = file:seek("end") == out_size
    if same and out_size > 0 then
      if not out_bytes then
        out_file:seek("set", 0)
        out_bytes = out_file:read(out_size)
      end
      file:seek("set", 0)
      same = file:read(out_size) == out_bytes
    end
    file:close()
    return same
  end
  return is_out, function() if out_file then out_file:close() end end
end

-- Ends the build where OUT is one of the files that the build reads or
-- runs on: emptying it would destroy a module's text or PROGRAM, or crash
-- the tool by truncating the interpreter library that it has mapped.
local function check_output(command, records, rig_part)
  local out = command.out
  local is_out, done = out_test(out)
  for _, mod in ipairs(records.modules) do
    if mod.path and is_out(mod.path) then
      wrapnik_error("Output file '" .. out .. "' is the file of module '" ..
                    mod.name .. "'.")
    end
  end
  if command.rig_program and is_out(command.rig_program) then
    wrapnik_error("Output file '" .. out .. "' is the rig program '" ..
                  command.rig_program .. "'.")
  end
  local icon_file = command.windows.icon_file
  if icon_file and is_out(icon_file) then
    wrapnik_error("Output file '" .. out .. "' is the icon file '" ..
                  icon_file .. "'.")
  end
  for _, library in ipairs(host.libraries(rig_part.own_file_name)) do
    if is_out(library) then
      wrapnik_error("Output file '" .. out .. "' is the interpreter " ..
                    "library that wrapnik runs on.")
    end
  end
  for _, library in ipairs(records.libraries) do
    if is_out(library.path) then
      wrapnik_error("Output file '" .. out .. "' is the library of C " ..
                    "module '" .. library.name .. "'.")
    end
  end
  for _, library in ipairs(records.carried) do
    if is_out(library.path) then
      wrapnik_error("Output file '" .. out .. "' is the library " ..
                    library.name .. ", which the program carries.")
    end
  end
  done()
end

-- OUT opened for writing only: a file is created, or emptied when it
-- exists; a stream (a FIFO, a terminal) is written as it is, and a FIFO
-- whose reader leaves makes the writing fail. Returns the stream and the
-- handle that the rig keeps of the file (its descriptor): from here on the
-- file is reached through that handle, never through its name again, which
-- others may have pointed elsewhere meanwhile.
local function opened_output(out)
  local output, output_handle = rig.create_output(out)
  if not output then
    wrapnik_error("Cannot create output file '" .. out .. "'.")
  end
  unfinished_output = {output, output_handle}
  return output, output_handle
end

-- 'chunk', read at offset 'at' of the rig's file, with 'patches' (each
-- {at, bytes}) written over it.
local function patched(chunk, at, patches)
  for _, patch in ipairs(patches) do
    local first = math.max(patch[1] - at, 0)
    local last = math.min(patch[1] + #patch[2] - at, #chunk)
    if first < last then
      chunk = chunk:sub(1, first) ..
              patch[2]:sub(at + first - patch[1] + 1, at + last - patch[1]) ..
              chunk:sub(last + 1)
    end
  end
  return chunk
end

-- Copies 'rig_part' to 'output': its bytes in pieces of at most 4096, with
-- its patches, then its tail. Of the directives 'needed' (each {name,
-- what}) takes out those that the rig knows: a rig that knows a directive
-- holds its name, looked for in the rig part as it is copied, also where a
-- piece ends in the middle of one (the piece is looked at with the end of
-- the one before it, as long as the longest name). Returns the message of the first
-- failure ('failures': cannot_read, cannot_write), or nothing.
local function copy_rig_part(output, rig_part, needed, failures)
  local file = rig_part.file
  file:seek("set", 0)
  local at, left, tail = 0, rig_part.copied_bytes, ""
  local failure
  -- The bytes of a piece that the next one is looked through with.
  local overlap = 0
  for _, directive in ipairs(needed) do
    overlap = math.max(overlap, #directive[1])
  end
  repeat
    local count = left > 4096 and 4096 or left
    local chunk = file:read(count)
    if not chunk then
      failure = failures.cannot_read
    elseif not output:write(patched(chunk, at, rig_part.patches)) then
      failure = failures.cannot_write
    elseif #needed > 0 then
      local piece = tail .. chunk
      for i = #needed, 1, -1 do
        if piece:find(needed[i][1], 1, true) then table.remove(needed, i) end
      end
      tail = chunk:sub(1 - overlap)
    end
    at = at + count
    left = left - count
  until failure or left <= 0
  file:close()
  if not failure and not output:write(rig_part.tail) then
    failure = failures.cannot_write
  end
  return failure
end

-- Writes the program to 'output', OUT: the rig part, one record per
-- module of 'records' (with --traceback the traceback directive behind the
-- main module's, the lazy directive before the first lazy one), the C
-- modules' records behind their directive (each library's record under
-- the name of its first module, an empty record for each other module in
-- it, and where it needs carried libraries, the needs directive and an
-- empty record for each of them in the order they load), the carried
-- libraries behind theirs, the records of the embedded files, then the
-- marker. The first failure ends the writing; returns its message, or
-- nothing.
local function write_program(output, out, rig_part, records)
  local failures = {
    cannot_write = "Cannot write output file '" .. out .. "'.",
    cannot_read = rig_part.program and
                  "Cannot read program '" .. rig_part.program .. "'." or
                  "Cannot read own wrapnik executable.",
  }
  local needed = {}
  if records.lazy_from then
    needed[#needed + 1] = {payload.lazy_directive, "lazy modules: the " ..
                           "program runs every module at start"}
  end
  if #records.libraries > 0 then
    needed[#needed + 1] = {payload.c_directive, "C modules: the program " ..
                           "cannot load them"}
  end
  if records.traceback then
    needed[#needed + 1] = {payload.traceback_directive, "tracebacks: the " ..
                           "program reports errors as without --traceback"}
  end
  if #records.carried > 0 then
    needed[#needed + 1] = {payload.libraries_directive, "carried " ..
                           "libraries: the program takes them from the " ..
                           "system"}
  end
  local failure = copy_rig_part(output, rig_part, needed, failures)
  for _, directive in ipairs(failure and {} or needed) do
    wrapnik_warn("The rig of '" .. (rig_part.program or arg[0]) .. "' " ..
                 "does not know " .. directive[2] .. ".")
  end
  local function record(name, data)
    if not failure and
       not output:write(payload.record_header(name, #data), data) then
      failure = failures.cannot_write
    end
  end
  for i, mod in ipairs(records.modules) do
    if i == records.lazy_from then record(payload.lazy_directive, "") end
    record(mod.name, mod.data)
    if i == 1 and records.traceback then
      record(payload.traceback_directive,
             chunks.directive_body(records.modules))
    end
  end
  if #records.libraries > 0 then record(payload.c_directive, "") end
  for _, library in ipairs(records.libraries) do
    record(library.name, library.data)
    for _, name in ipairs(library.modules) do record(name, "") end
    if library.needs and #library.needs > 0 then
      record(payload.needs_directive, "")
      for _, name in ipairs(library.needs) do record(name, "") end
    end
  end
  if #records.carried > 0 then record(payload.libraries_directive, "") end
  for _, library in ipairs(records.carried) do
    record(library.name, library.data)
  end
  if records.files and not failure then
    failure = write_files(output, records.files, failures)
  end
  if not failure and not output:write(rig_part.payload_end) then
    failure = failures.cannot_write
  end
  return failure
end

-- Gives OUT its mode, then closes it: the program is executable once it is
-- written whole, with the mode a compiler gives its output (0777 less the
-- umask). After the failure 'failure' OUT is emptied and removed instead,
-- so that no part of a program is left to be started; it was emptied when
-- it was opened, so nothing else is lost. Only a regular file is removed,
-- never a device or a FIFO; through a symbolic link the link stays and its
-- target is emptied.
local function close_output(output, output_handle, out, failure)
  local cannot_write = "Cannot write output file '" .. out .. "'."
  if not failure and not output:flush() then failure = cannot_write end
  local mode_set = failure or rig.set_mode(output_handle)
  if not output:close() and not failure then failure = cannot_write end
  if failure then
    rig.discard_output(output_handle)
    wrapnik_error(failure)
  end
  unfinished_output = nil
  if not mode_set then
    wrapnik_warn("Cannot make output file '" .. out .. "' executable.")
  end
end

-- --- Listing a program ----------------------------------------------------

-- Prints on standard output what the program 'program' carries
-- (listing.lua). A file that is no program made by wrapnik is refused with
-- the messages of -r, as is one whose records do not end at its marker.
local function list_program(program)
  local part = rig_part_of(program)
  local source = executable.file(part.file)
  local records = payload.records(source, part.rig_bytes, part.marker_at)
  if not records then
    wrapnik_error("No valid payload of a wrapnik program found in '" ..
                  program .. "'.")
  end
  local lines = listing.lines(source, records, part.rig_bytes)
  part.file:close()
  local written, reason = io.stdout:write(table.concat(lines, "\n"), "\n")
  if written then written, reason = io.stdout:flush() end
  if not written then
    wrapnik_error("Cannot write standard output: " .. tostring(reason) .. ".")
  end
end

-- --- The build -----------------------------------------------------------

-- The stages of a build, in order. Each ends the build through
-- wrapnik_error when it fails; the protected call below reports whatever
-- else stops them.
local function build()
  -- Writes to a closed pipe or past the file size limit fail with the
  -- system's text, as every failed write is reported, instead of ending
  -- the process with OUT half written.
  rig.ignore_signals()
  local command = parsed_command_line(arg)
  for _, program in ipairs(command.listed) do list_program(program) end
  if command.list_only then return 0 end
  local found = found_modules(command)
  if command.add_required then add_required(command, found) end
  check_module_entries(found)
  local records = module_records(command, found)
  add_supplied(command, records)
  local rig_part = rig_part_of(command.rig_program)
  if #command.embedded > 0 then
    records.files = embedded_files(command, records, rig_part)
  end
  if command.compile and command.rig_program then
    convert_bytecode(records, rig_part)
  end
  records.libraries = c_module_records(found.carried, rig_part,
                                       found.modules, command.c_libraries)
  records.carried = command.c_libraries and
                    carried_libraries(records.libraries, rig_part) or {}
  if #command.windows.given > 0 then
    add_windows_options(command.windows, rig_part, command.rig_program or
                        rig_part.own_file_name or arg[0])
  end
  check_output(command, records, rig_part)
  local output, output_handle = opened_output(command.out)
  local failure = write_program(output, command.out, rig_part, records)
  close_output(output, output_handle, command.out, failure)
  if command.c_modules then state_needs(records, rig_part) end
  return 0
end

-- Every failure of a build is reported as one, also one that no stage
-- foresees (such as running out of memory); where that comes while OUT is
-- written, no part of a program is left in it.
local built, result = pcall(build)
if not built then
  if unfinished_output then
    pcall(unfinished_output[1].close, unfinished_output[1])
    rig.discard_output(unfinished_output[2])
  end
  wrapnik_error(type(result) == "string" and result or
                "An error has occurred.")
end
return result
