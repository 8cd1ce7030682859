-- tarp: the builder module of wrapnik.
--
-- Run by the rig as the tool's main module, it turns a command line
--   wrapnik [OPTIONS] OUT MODULE...
-- into a new program: the rig part of the tool's own file (or with -r of
-- another program), one module record per module (source text, or bytecode
-- with -c), and the end-of-payload marker of that same file. The stages
-- follow each other in this chunk: parse the command line, find the
-- modules (and with -a the modules they require or may compute), check
-- the module entries, compile and read the modules, read the marker of the
-- tool's own file or PROGRAM (with -c -r convert the bytecode for
-- PROGRAM), with the options for Windows programs make what their rig part
-- gets, check that OUT is none of the files the build needs; only then open
-- OUT, write and close it, and set its mode (or remove it after a failure).

local scan = require("scan")
local search = require("search")
local submodules = require("submodules")
local requires = require("requires")
local bytecode = require("bytecode")
local image = require("image")
local libraries = require("libraries")
local resources = require("resources")
local host = require("host")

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
                                  260 characters.]]

local function wrapnik_error(msg)
  io.stderr:write("Wrapnik error: " .. msg .. "\n")
  os.exit(1)
end

local function wrapnik_warn(msg)
  io.stderr:write("Wrapnik warning: " .. msg .. "\n")
end

local compile = false
local strip_debug_information = false
local out = false
local modules = {}
local lazy = false
local add_required = false
local rig_program = false
local static = false
-- With -C, the C modules that the program carries, each {name =, path =},
-- the path being the library's file (one file for the modules that Lua's
-- rule finds in the library of their first name).
local c_modules = false
local carried = {}
-- The options for Windows programs: the ones given, by their names, and
-- their values.
local windows_options = {}
local icon_file = false
local version_entries = {}
local windowed = false
local manifest_utf8 = false
local manifest_long_paths = false

-- The name of the empty record behind which modules are not run at start,
-- and of the one behind which the C modules stand.
local lazy_directive = "wrapnik:lazy"
local c_directive = "wrapnik:c"

-- The rig's functions for the tool (see host.lua).
local rig = host.rig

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

-- What the rig keeps of OUT from its opening until the build has written
-- and closed it whole: the file, and the output object.
local unfinished_output

-- The stages of a build, in order. Each ends the build through
-- wrapnik_error when it fails; run() reports whatever else stops them.
local function build()
  -- Writes to a closed pipe or past the file size limit fail with the
  -- system's text, as every failed write is reported, instead of ending
  -- the process with OUT half written.
  rig.ignore_signals()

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

  -- Carries the C module 'name' of the library 'path', once.
  local carrying = {}
  local function carry(name, path)
    if carrying[name] then return end
    carrying[name] = true
    carried[#carried + 1] = {name = name, path = path}
  end

  -- Parse the command line.
  do
    if #arg == 0 then
      wrapnik_error("Use '-h' or '--help' as parameters for information " ..
                    "about the usage of wrapnik.")
    end
    local displayed_help = false
    local displayed_lua_version = false
    local option = false
    local rig_option = false
    -- What the options with a value need, for the message when it is
    -- missing.
    local values = {["-r"] = "a PROGRAM", ["--rig"] = "a PROGRAM",
                    ["--icon"] = "a FILE", ["--version-info"] = "a KEY=VALUE"}
    for _, param in ipairs(arg) do
      if option then
        if option == "-m" then
          package.path = package.path .. ";" .. (param:gsub('"', ""))
        elseif option == "--icon" then
          icon_file = param:gsub('"', "")
        elseif option == "--version-info" then
          version_entries[#version_entries + 1] = param
        else
          rig_program = param:gsub('"', "")
        end
        option = false
      elseif param == "-h" or param == "--help" then
        print(help)
        displayed_help = true
      elseif param == "-c" or param == "--compile" then
        compile = true
      elseif param == "-s" or param == "--strip-debug-information" then
        strip_debug_information = true
      elseif param == "-v" or param == "--lua-version" then
        print(_VERSION)
        displayed_lua_version = true
      elseif param == "-m" then
        option = "-m"
      elseif param == "-l" or param == "--lazy" then
        lazy = true
      elseif param == "-a" or param == "--add-required" then
        add_required = true
      elseif param == "-r" or param == "--rig" then
        option = param
        rig_option = param
      elseif param == "--static" then
        static = true
      elseif param == "-C" or param == "--c-modules" then
        c_modules = true
      elseif param == "--icon" or param == "--version-info" then
        option = param
        windows_options[#windows_options + 1] = param
      elseif param == "--windowed" then
        windowed = true
        windows_options[#windows_options + 1] = param
      elseif param == "--manifest-utf8" then
        manifest_utf8 = true
        windows_options[#windows_options + 1] = param
      elseif param == "--manifest-long-paths" then
        manifest_long_paths = true
        windows_options[#windows_options + 1] = param
      elseif not out then
        out = param:gsub('"', "")
      else
        modules[#modules + 1] = {name = param}
      end
    end
    if (displayed_help or displayed_lua_version) and not out
       and #modules == 0 then
      os.exit(0)
    end
    -- Without its PROGRAM, -r would quietly give a program for this
    -- platform instead of the one asked for.
    if option and option ~= "-m" then
      wrapnik_error("Option '" .. option .. "' needs " .. values[option] ..
                    ".")
    end
    if not out then wrapnik_error("No output file provided.") end
    if #modules == 0 then wrapnik_error("No modules provided.") end
    -- The static rig is a PROGRAM of its own.
    if static then
      if rig_option then
        wrapnik_error("Option '--static' cannot be given with option '" ..
                      rig_option .. "'.")
      end
      local path, looked_for, refused = host.static_rig()
      if refused then wrapnik_error(refused) end
      if not path then
        wrapnik_error("The static rig is not installed: no file '" ..
                      looked_for .. "'.")
      end
      rig_program = path
    end
  end

  -- Find each module's file on the search paths. Repeated names are
  -- dropped; so are C modules, which with -C go to the ones carried, and
  -- without are loaded into the tool (to test them) and reported.
  do
    local found = {}
    local purge = {}
    for i, mod in ipairs(modules) do
      if found[mod.name] then
        purge[#purge + 1] = i
      else
        mod.path = searched(mod.name, package.path)
        local c_path = not mod.path and c_library(mod.name)
        if not mod.path and not c_path then
          wrapnik_error("Cannot find module '" .. mod.name .. "'.")
        elseif c_path and c_modules then
          carry(mod.name, c_path)
          purge[#purge + 1] = i
        elseif c_path then
          local loaded, error_msg = pcall(require, mod.name)
          if not loaded then
            local text = type(error_msg) == "string" or
                         type(error_msg) == "number"
            wrapnik_error(text and error_msg or "An error has occurred " ..
                          "while loading C module '" .. mod.name .. "'.")
          end
          wrapnik_warn("Module '" .. mod.name .. "' is a C module found at " ..
                       "location '" .. c_path .. "'.")
          purge[#purge + 1] = i
        end
        found[mod.name] = true
      end
    end
    for i = #purge, 1, -1 do
      table.remove(modules, purge[i])
    end
    if #modules == 0 then wrapnik_error("No modules provided.") end
  end

  -- Make what the record of 'mod' holds from 'text', the bytes of its file
  -- (nothing when the file cannot be read): mod.data, the text itself or
  -- with -c its bytecode; or mod.failure, why it does not compile. The bytes
  -- are compiled as loadfile compiles a file: a byte-order mark and a first
  -- line that begins with "#" are skipped, the line break of that line kept
  -- unless precompiled code follows. The rig skips the same at the start of
  -- a body (skipped_prefix in rig/rig.cpp).
  local prepare
  do
    local function compiled(text, path)
      local start = text:sub(1, 3) == "\239\187\191" and 4 or 1
      if text:byte(start) == 35 then
        local line_end = text:find("\n", start, true)
        text = line_end and text:sub(line_end + 1) or ""
        if text:byte(1) ~= 27 then text = "\n" .. text end
      elseif start > 1 then
        text = text:sub(start)
      end
      return load(text, "@" .. path, "t")
    end

    function prepare(mod, text, unreadable)
      local chunk, failure
      if text then
        chunk, failure = compiled(text, mod.path)
      else  -- why the file cannot be read (file_bytes)
        failure = unreadable
      end
      if not chunk then
        mod.failure = failure
      elseif compile then
        mod.data = assert(string.dump(chunk, strip_debug_information))
      else
        mod.data = assert(text)
      end
    end
  end

  -- The position of the first module written behind the lazy directive, if
  -- any: with -l the second one, else the first that -a adds.
  local lazy_from = lazy and #modules > 1 and 2 or nil

  -- With -a, add the modules that the carried ones require, or may compute
  -- (requires.lua). They are written behind the lazy directive, so they run
  -- only when required. A module named on the command line stays where it
  -- is, and without -l runs at every start: that is warned about, as it is
  -- rarely meant with -a.
  if add_required then
    if not lazy and #modules > 1 then
      wrapnik_warn("The modules named after the main module run at every " ..
                   "start, even if the program never requires them; add " ..
                   "-l to run them only when required.")
    end
    local separator = package.config:sub(1, 1)
    -- The templates in whose directories computed names are looked for:
    -- those of Lua modules, and with -C those of C modules.
    local templates = package.path
    if c_modules then templates = templates .. ";" .. package.cpath end
    -- Whether 'path' is a regular file. Only such a file is taken for a
    -- computed name: opening a FIFO that happens to match would wait for a
    -- writer.
    local function is_file(path) return host.file_kind(path) == "file" end
    local added = requires.added(modules, {
      read = file_bytes,
      prepare = prepare,
      find = function(name)
        local path = searched(name, package.path)
        return path, not path and c_library(name)
      end,
      find_computed = function(name)
        local path = submodules.search(name, package.path, separator,
                                       is_file)
        if path or not c_modules then return path end
        return nil, submodules.search(name, package.cpath, separator,
                                      is_file)
      end,
      candidates = function(prefix, suffix)
        return submodules.candidates(prefix, suffix, templates, separator,
                                     rig.list_directory)
      end,
      standard = function(name) return package.loaded[name] ~= nil end,
      c_module = function(name, c_path)
        if c_modules then return carry(name, c_path) end
        wrapnik_warn("Module '" .. name .. "' is a C module found at " ..
                     "location '" .. c_path .. "'.")
      end,
      missing = function(name, by)
        wrapnik_warn("Module '" .. name .. "' required by '" .. by.name ..
                     "' was not found.")
      end,
    })
    if #added > 0 then lazy_from = lazy_from or #modules + 1 end
    for _, entry in ipairs(added) do modules[#modules + 1] = entry end
  end

  -- Check the module entries. The rig reads back a name of 1 to 127 bytes
  -- without white space; another would make a program that never starts.
  -- The directives' names are reserved. A module behind the main module
  -- that has the name of a standard library never runs: require finds the
  -- library in package.loaded first. A module taken from another place while
  -- the current directory holds another file of its name is warned about:
  -- the search paths may put other directories first.
  do
    local standard_libraries = {
      _G = true, coroutine = true, debug = true, io = true, math = true,
      os = true, package = true, string = true, table = true, utf8 = true,
    }
    local separator = package.config:sub(1, 1)
    -- The current directory's file for mod ("./NAME.lua", "./NAME/init.lua")
    -- when it is not the one found and holds other bytes.
    local function passed_over_file(mod)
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
    local function check_name(name)
      if #name == 0 or #name > 127 or name:find("[ \t\n\v\f\r]") then
        wrapnik_error("Module name '" .. name .. "' cannot be stored " ..
                      "in a program: it must have 1 to 127 bytes and no " ..
                      "white space.")
      end
      if name == lazy_directive or name == c_directive then
        wrapnik_error("Module name '" .. name .. "' is reserved.")
      end
    end
    for _, mod in ipairs(carried) do check_name(mod.name) end
    for i, mod in ipairs(modules) do
      check_name(mod.name)
      if i > 1 and standard_libraries[mod.name] then
        wrapnik_warn("Module '" .. mod.name .. "' has the name of a " ..
                     "standard library, so it never runs: require gives " ..
                     "the library.")
      end
      local passed_over = passed_over_file(mod)
      if passed_over then
        wrapnik_warn("Module '" .. mod.name .. "' is taken from '" ..
                     mod.path .. "', not from '" .. passed_over .. "'.")
      end
    end
  end

  -- Compile every module, and without -c read its file, before OUT is
  -- opened: a module that does not compile ends the build with OUT as it was.
  -- Each file is read once; with -a the scan has compiled the modules already.
  do
    for i, mod in ipairs(modules) do
      if not mod.data and not mod.failure then
        prepare(mod, file_bytes(mod.path))
      end
      if mod.failure then
        wrapnik_error("Error while loading module.\n" .. mod.failure)
      end
      if not compile and i == 1 and #mod.data == 0 then
        wrapnik_error("Main module '" .. mod.name .. "' is empty.")
      end
    end
  end

  -- Read the marker of the file whose rig part every program gets, the tool's
  -- own or with -r PROGRAM: its number is the size of the rig part. The file
  -- stays open for the copy. A rig part copied from a signed file gets its
  -- checksum and entry 4 cleared again.
  local rig_file
  local rig_header
  local signed_fields = {}
  local own_file_name
  local payload_end
  local rig_bytes
  do
    -- The own file's messages tell the step; PROGRAM's name the file.
    local function refuse(own_message)
      if rig_program then
        wrapnik_error("No valid end-of-payload marker found in '" ..
                      rig_program .. "'.")
      end
      wrapnik_error(own_message)
    end
    if rig_program then
      -- As given: no search, no extension added; only a regular file, so
      -- that a FIFO or a device never blocks the build. Of the own file only
      -- the name is taken.
      rig_file = rig.open_regular(rig_program)
      if not rig_file or select(2, rig_file:read(0)) then
        wrapnik_error("Cannot read program '" .. rig_program .. "'.")
      end
      local own_file
      own_file, own_file_name = host.open_own_file()
      if own_file then own_file:close() end
    else
      rig_file, own_file_name = host.open_own_file()
      if not rig_file then
        wrapnik_error("Cannot read own wrapnik executable.")
      end
    end
    rig_header = image.header(rig_file)
    local end_position, signed = image.payload_end(rig_file, rig_header)
    if not end_position or not rig_file:seek("set", end_position - 23) then
      refuse("Cannot seek to end of the wrapnik executable.")
    end
    payload_end = rig_file:read(23)
    if not payload_end then refuse("No end-of-payload marker found.") end
    -- From the first of the 23 bytes on, as the rig reads it: only white
    -- space before the two dashes.
    local digits =
      payload_end:match("^%s*%-%- wrapnik (%x%x%x%x%x%x%x%x)%s")
    if not digits then refuse("Invalid end-of-payload marker found.") end
    rig_bytes = tonumber(digits, 16)
    if rig_bytes >= rig_file:seek("cur") - 23 then
      refuse("Invalid end-of-payload marker value.")
    end
    -- PROGRAM must be a program made by wrapnik: an executable image that
    -- ends where the marker says, followed by the header of its main record
    -- as the builder writes it. Any other file with a marker (a script, a
    -- marker of 0) would give an OUT that is no program.
    if rig_program then
      local image_end = image.size(rig_file)
      rig_file:seek("set", rig_bytes)
      local name, size = (rig_file:read(16 + 127) or ""):match(
        "^\r\n%-%- (%S+) (%x%x%x%x%x%x%x%x)\r\n")
      if image_end ~= rig_bytes or not name or #name > 127 or
         tonumber(size, 16) == 0 then
        wrapnik_error("No valid payload of a wrapnik program found in '" ..
                      rig_program .. "'.")
      end
    end
    if signed then
      signed_fields = {{rig_header.checksum_at, 4},
                       {rig_header.certificate_entry_at, 8}}
    end
  end

  -- With -c and -r, the bytecode goes in the format of PROGRAM's
  -- interpreter, which may have another width of size_t.
  if compile and rig_program then
    local width = rig_header.size_t_width
    if not width then
      wrapnik_error("Cannot tell the bytecode format of program '" ..
                    rig_program .. "'.")
    end
    for _, mod in ipairs(modules) do
      local converted, reason = bytecode.converted(mod.data, width)
      if not converted then
        wrapnik_error("Cannot convert the bytecode of module '" .. mod.name ..
                      "': " .. reason .. ".")
      end
      mod.data = converted
    end
  end

  -- With -C, each library carried must be a shared library of the rig's
  -- platform (with -r that of PROGRAM); the libraries that it needs beyond
  -- those every system has, and on Linux a C library newer than the rig's
  -- (glibc 2.17), are warned about: the program needs them where it runs.
  -- Each library file is one record, for all the modules found in it.
  local c_records = {}
  if #carried > 0 then
    rig_file:seek("set", 0)
    local target = libraries.platform(rig_file:read(4096) or "")
    local by_path = {}
    for _, mod in ipairs(carried) do
      local library = by_path[mod.path]
      if library then
        library.modules[#library.modules + 1] = mod.name
      else
        local bytes = file_bytes(mod.path)
        if not bytes then
          wrapnik_error("Cannot read C module '" .. mod.name .. "' from '" ..
                        mod.path .. "'.")
        end
        local warnings, refusal = libraries.check(mod.name, mod.path, bytes,
                                                  target)
        if refusal then wrapnik_error(refusal) end
        for _, warning in ipairs(warnings) do wrapnik_warn(warning) end
        library = {name = mod.name, data = bytes, modules = {}}
        by_path[mod.path] = library
        c_records[#c_records + 1] = library
      end
    end
  end

  -- With the options for Windows programs, the rig part gets what they ask
  -- for (resources.lua): a new section with the icon, the version
  -- information and the edited manifest, and the subsystem. Its header
  -- fields are written over those of the rig as it is copied, the section
  -- behind it, and the marker gives the new size. The icon file and the
  -- entries are checked here, before OUT is opened.
  local rig_patches = {}
  local rig_tail = ""
  if #windows_options > 0 then
    local rig_name = rig_program or own_file_name or arg[0]
    if not rig_header.checksum_at then
      wrapnik_error("Option '" .. windows_options[1] .. "' makes Windows " ..
                    "programs only.")
    end
    local icon, strings, reason
    if icon_file then
      local bytes = file_bytes(icon_file)
      if not bytes then
        wrapnik_error("Cannot read icon file '" .. icon_file .. "'.")
      end
      icon, reason = resources.icon(bytes)
      if not icon then
        wrapnik_error("Icon file '" .. icon_file .. "' is not a valid " ..
                      ".ico file: " .. reason .. ".")
      end
    end
    if #version_entries > 0 then
      strings, reason = resources.version_strings(version_entries)
      if not strings then wrapnik_error(reason) end
    end
    local plan
    plan, reason = resources.rig(function(at, count)
      return rig_file:seek("set", at) and rig_file:read(count)
    end, rig_bytes, {icon = icon, version = strings, windowed = windowed,
                     utf8 = manifest_utf8, long_paths = manifest_long_paths})
    if not plan then
      wrapnik_error("Cannot add the Windows resources to '" .. rig_name ..
                    "': " .. reason .. ".")
    end
    rig_bytes, rig_patches, rig_tail = plan.copied, plan.patches, plan.tail
    payload_end = string.format("\r\n-- wrapnik %08X\r\n", plan.size)
  end

  -- OUT must be none of the files that the build reads or runs on: emptying
  -- it would destroy a module's text or PROGRAM, or crash the tool by
  -- truncating the interpreter library that it has mapped. One file has many
  -- names (a full path, "..", links; on Windows also letter case, trailing
  -- dots and blanks, short names), so an OUT that exists is compared by its
  -- bytes as well: a file of OUT's size that holds the same bytes is taken
  -- for OUT itself, an empty OUT for any empty file. OUT is read only when
  -- it is a regular file (host.open_existing_output), and so is every file
  -- that it is compared with.
  do
    local target = host.normalized(out)
    local out_file = host.open_existing_output(out)
    local out_size = out_file and out_file:seek("end")
    local out_bytes
    local function is_out(path)
      if host.normalized(path) == target then return true end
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
    for _, mod in ipairs(modules) do
      if is_out(mod.path) then
        wrapnik_error("Output file '" .. out .. "' is the file of module '" ..
                      mod.name .. "'.")
      end
    end
    if rig_program and is_out(rig_program) then
      wrapnik_error("Output file '" .. out .. "' is the rig program '" ..
                    rig_program .. "'.")
    end
    if icon_file and is_out(icon_file) then
      wrapnik_error("Output file '" .. out .. "' is the icon file '" ..
                    icon_file .. "'.")
    end
    for _, library in ipairs(host.libraries(own_file_name)) do
      if is_out(library) then
        wrapnik_error("Output file '" .. out .. "' is the interpreter " ..
                      "library that wrapnik runs on.")
      end
    end
    if out_file then out_file:close() end
  end

  -- Open OUT for writing only: a file is created, or emptied when it
  -- exists; a stream (a FIFO, a terminal) is written as it is, and a FIFO
  -- whose reader leaves makes the writing fail. From here on the file is
  -- reached through what the rig kept of it ('created'), never through its
  -- name again, which others may have pointed elsewhere meanwhile.
  local output, created = rig.create_output(out)
  if not output then
    wrapnik_error("Cannot create output file '" .. out .. "'.")
  end
  unfinished_output = {output, created}

  -- Write the program: the rig part in pieces of at most 4096 bytes (the
  -- fields that signing set cleared, those of the Windows options written),
  -- and what those options add behind it; one record per module, the
  -- marker. The first failure ends the writing.
  local write_failure
  do
    local cannot_write = "Cannot write output file '" .. out .. "'."
    local cannot_read = rig_program and
                        "Cannot read program '" .. rig_program .. "'." or
                        "Cannot read own wrapnik executable."
    -- 'chunk', read at offset 'at', with the signed fields as zeros and
    -- the patches of the Windows options over it.
    local patches = {}
    for _, field in ipairs(signed_fields) do
      patches[#patches + 1] = {field[1], ("\0"):rep(field[2])}
    end
    for _, patch in ipairs(rig_patches) do patches[#patches + 1] = patch end
    local function patched(chunk, at)
      for _, patch in ipairs(patches) do
        local first = math.max(patch[1] - at, 0)
        local last = math.min(patch[1] + #patch[2] - at, #chunk)
        if first < last then
          chunk = chunk:sub(1, first) ..
                  patch[2]:sub(at + first - patch[1] + 1,
                               at + last - patch[1]) ..
                  chunk:sub(last + 1)
        end
      end
      return chunk
    end
    rig_file:seek("set", 0)
    local at = 0
    -- A rig that knows a directive holds its name: those that the program
    -- needs are looked for in the rig part as it is copied, also where a
    -- piece ends in the middle of one.
    local unknown = {}
    if lazy_from then
      unknown[#unknown + 1] = {lazy_directive, "lazy modules: the program " ..
                                               "runs every module at start"}
    end
    if #c_records > 0 then
      unknown[#unknown + 1] = {c_directive, "C modules: the program " ..
                                            "cannot load them"}
    end
    local tail = ""
    repeat
      local count = rig_bytes > 4096 and 4096 or rig_bytes
      local chunk = rig_file:read(count)
      if not chunk then
        write_failure = cannot_read
      elseif not output:write(patched(chunk, at)) then
        write_failure = cannot_write
      elseif #unknown > 0 then
        local piece = tail .. chunk
        for i = #unknown, 1, -1 do
          if piece:find(unknown[i][1], 1, true) then
            table.remove(unknown, i)
          end
        end
        tail = chunk:sub(1 - #lazy_directive)
      end
      at = at + count
      rig_bytes = rig_bytes - count
    until write_failure or rig_bytes <= 0
    rig_file:close()
    if not write_failure and not output:write(rig_tail) then
      write_failure = cannot_write
    end
    for _, directive in ipairs(write_failure and {} or unknown) do
      wrapnik_warn("The rig of '" .. (rig_program or arg[0]) .. "' does " ..
                   "not know " .. directive[2] .. ".")
    end
    local function record(name, data)
      if not write_failure and
         not output:write(string.format("\r\n-- %s %08X\r\n", name, #data),
                          data) then
        write_failure = cannot_write
      end
    end
    for i, mod in ipairs(modules) do
      if i == lazy_from then record(lazy_directive, "") end
      record(mod.name, mod.data)
    end
    -- The C modules: each library's record under the name of its first
    -- module, and an empty record for each other module in it.
    if #c_records > 0 then record(c_directive, "") end
    for _, library in ipairs(c_records) do
      record(library.name, library.data)
      for _, name in ipairs(library.modules) do record(name, "") end
    end
    if not write_failure and not output:write(payload_end) then
      write_failure = cannot_write
    end
  end

  -- Give OUT its mode, then close it: the program is executable once it is
  -- written whole, with the mode a compiler gives its output (0777 less the
  -- umask). After a failure OUT is emptied and removed instead, so that no
  -- part of a program is left to be started; it was emptied when it was
  -- opened, so nothing else is lost. Only a regular file is removed, never a
  -- device or a FIFO; through a symbolic link the link stays and its target
  -- is emptied.
  do
    local cannot_write = "Cannot write output file '" .. out .. "'."
    if not write_failure and not output:flush() then
      write_failure = cannot_write
    end
    local mode_set = write_failure or rig.set_mode(created)
    if not output:close() and not write_failure then
      write_failure = cannot_write
    end
    if write_failure then
      rig.discard_output(created)
      wrapnik_error(write_failure)
    end
    unfinished_output = nil
    if not mode_set then
      wrapnik_warn("Cannot make output file '" .. out .. "' executable.")
    end
  end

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
