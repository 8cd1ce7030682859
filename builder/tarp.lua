-- tarp: the builder module of wrapnik.
--
-- Run by the rig as the tool's main module, it turns a command line
--   wrapnik [OPTIONS] OUT MODULE...
-- into a new program: the rig part of the tool's own file, one module
-- record per module (source text, or bytecode with -c), and the tool's own
-- end-of-payload marker. The stages follow each other in this chunk: parse
-- the command line, find the modules, compile and read them, read the
-- tool's own marker, check that OUT is none of the files the build needs;
-- only then open OUT, write and close it, and set its mode.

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
                                  interpreter used by the resulting program.]]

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

local posix = package.config:sub(1, 1) == "/"

-- A file name as one word for the POSIX shell, never a command.
local function shell_quoted(name)
  return "'" .. name:gsub("'", [['\'']]) .. "'"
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
  for _, param in ipairs(arg) do
    if option then
      if option == "-m" then
        package.path = package.path .. ";" .. (param:gsub('"', ""))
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
  if not out then wrapnik_error("No output file provided.") end
  if #modules == 0 then wrapnik_error("No modules provided.") end
end

-- Find each module's file on the search paths. Repeated names and C
-- modules (which a program cannot carry) are dropped.
do
  local found = {}
  local purge = {}
  for i, mod in ipairs(modules) do
    if found[mod.name] then
      purge[#purge + 1] = i
    else
      mod.path = package.searchpath(mod.name, package.path)
      if not mod.path then
        local c_path = package.searchpath(mod.name, package.cpath)
        if not c_path then
          wrapnik_error("Cannot find module '" .. mod.name .. "'.")
        end
        local loaded, error_msg = pcall(require, mod.name)
        if not loaded then wrapnik_error(error_msg) end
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

-- Compile every module, and without -c read its file, before OUT is
-- opened: a module that does not compile ends the build with OUT as it was.
do
  for i, mod in ipairs(modules) do
    local mod_chunk, error_msg = loadfile(mod.path, "t")
    if not mod_chunk then
      wrapnik_error("Error while loading module.\n" .. error_msg)
    end
    if compile then
      mod.data = assert(string.dump(mod_chunk, strip_debug_information))
    else
      local file = assert(io.open(mod.path, "rb"))
      local file_size = assert(file:seek("end"))
      file:seek("set", 0)
      if file_size == 0 and i == 1 then
        wrapnik_error("Main module '" .. mod.name .. "' is empty.")
      end
      mod.data = file_size == 0 and "" or assert(file:read(file_size))
      file:close()
    end
  end
end

-- Read the marker of the tool's own file: its number is the size of the
-- rig part that every program gets. The file stays open for the copy.
local own_file
local payload_end
local rig_bytes
do
  -- The tool's own file, found as the system found it at the start.
  local function open_own_file()
    if posix then
      -- A name without a slash was found through PATH, never in the current
      -- directory, where a file of that name may be another one.
      local file = arg[0]:find("/", 1, true) and io.open(arg[0], "rb")
      return file or io.open("/proc/self/exe", "rb")
    end
    -- As the command processor: ".exe" added to a name without extension,
    -- and a name without directory looked for in the current directory,
    -- then in each PATH directory.
    local name = arg[0]
    if not name:match("%.[^.\\/]*$") then name = name .. ".exe" end
    local file = io.open(name, "rb")
    if file or name:find("[\\/:]") then return file end
    for dir in (os.getenv("PATH") or ""):gmatch("[^;]+") do
      local dir_name = dir:gsub('"', ""):gsub("\\$", "")
      file = io.open(dir_name .. "\\" .. name, "rb")
      if file then return file end
    end
  end
  own_file = open_own_file()
  if not own_file then wrapnik_error("Cannot read own wrapnik executable.") end
  if not own_file:seek("end", -23) then
    wrapnik_error("Cannot seek to end of the wrapnik executable.")
  end
  payload_end = own_file:read(23)
  if not payload_end then wrapnik_error("No end-of-payload marker found.") end
  local digits = payload_end:match("%s-- wrapnik (%x%x%x%x%x%x%x%x)%s")
  if not digits then wrapnik_error("Invalid end-of-payload marker found.") end
  rig_bytes = tonumber(digits, 16)
  if rig_bytes >= own_file:seek("cur") - 23 then
    wrapnik_error("Invalid end-of-payload marker value.")
  end
end

-- OUT must not be one of the module files, which opening it would empty.
do
  local function normalized(path)
    if not posix then path = path:gsub("\\", "/"):lower() end
    path = path:gsub("//+", "/")
    repeat
      local n, m
      path, n = path:gsub("^%./", "")
      path, m = path:gsub("/%./", "/")
    until n + m == 0
    return path
  end
  -- On POSIX an OUT that exists may name a module file in other ways too
  -- (a full path, "..", a link): a module file of OUT's size is compared
  -- with it by the shell's -ef test.
  local function size_of(path)
    local file = io.open(path, "rb")
    local size = file and file:seek("end")
    if file then file:close() end
    return size
  end
  local function same_file(path)
    return os.execute("[ " .. shell_quoted(out) .. " -ef " ..
                      shell_quoted(path) .. " ]") == true
  end
  local out_size = posix and size_of(out)
  local target = normalized(out)
  for _, mod in ipairs(modules) do
    if normalized(mod.path) == target or out_size and
       size_of(mod.path) == out_size and same_file(mod.path) then
      wrapnik_error("Output file '" .. out .. "' is the file of module '" ..
                    mod.name .. "'.")
    end
  end
end

-- Open OUT: created, or emptied when it exists.
local output
local mode_setter
do
  output = io.open(out, "w+b")
  if not output then
    wrapnik_error("Cannot create output file '" .. out .. "'.")
  end
  -- The program gets the mode a compiler gives its output (0777 less the
  -- umask). chmod runs while the program is written, and its result is
  -- taken at the end. The name is quoted for the shell, so it never runs
  -- as a command. "a=" clears every bit; "+rwx" without "ugo" then sets
  -- those that the umask allows. A failure is told by our warning, not by
  -- chmod's message.
  if posix then
    local quoted = shell_quoted(out)
    mode_setter = io.popen("[ ! -f " .. quoted .. " ] || chmod -- a=,+rwx " ..
                           quoted .. " 2>/dev/null")
  end
end

-- Write the program: the rig part of the tool's own file in pieces of at
-- most 4096 bytes, one record per module, the marker.
do
  local function write(data)
    if not output:write(data) then
      wrapnik_error("Cannot write output file '" .. out .. "'.")
    end
  end
  own_file:seek("set", 0)
  repeat
    local count = rig_bytes > 4096 and 4096 or rig_bytes
    local chunk = assert(own_file:read(count))
    write(chunk)
    rig_bytes = rig_bytes - count
  until rig_bytes <= 0
  own_file:close()
  for _, mod in ipairs(modules) do
    write(string.format("\r\n-- %s %08X\r\n", mod.name, #mod.data))
    write(mod.data)
  end
  write(payload_end)
end

-- Close OUT.
do
  if not output:close() then
    wrapnik_error("Cannot write output file '" .. out .. "'.")
  end
end

-- Set the mode: the program is executable once chmod has finished.
do
  if mode_setter and not mode_setter:close() then
    wrapnik_warn("Cannot make output file '" .. out .. "' executable.")
  end
end

return 0
