-- Cases of dependencies.carried: the libraries that C modules need, found
-- as the loaders find them, in a file system of hand-made images.

local dependencies = require("dependencies")
local executable = require("executable")
local libraries = require("libraries")
local targets = require("targets")
local images = require("images")
local expect = require("expect")

local LINUX = targets.named("linux-x86_64")
local WINDOWS = targets.named("windows-i386")

-- A Linux library image: {needed, soname, runpath, rpath, machine, word}.
local function elf(o) return images.elf(o) end
-- A Windows DLL image importing 'imports'.
local function dll(imports) return images.pe({dll = true, imports = imports}) end

-- A system over 'files' (path -> bytes, or "fifo"), whose directories are
-- those that hold a file; 'conf' is the text of /etc/ld.so.conf and of
-- the files it includes, among 'files'.
local function system_of(files, o)
  o = o or {}
  local separator = o.separator or "/"
  local function is_directory(path)
    local prefix = path:gsub("[/\\]$", "") .. separator
    for file in pairs(files) do
      if file:sub(1, #prefix) == prefix then return true end
    end
    return path == "/" or path == ""
  end
  return {
    separator = separator,
    path = o.path, path_separator = o.path_separator or ":",
    ld_so_conf = "/etc/ld.so.conf",
    kind = function(path)
      if files[path] == "fifo" then return "other" end
      if files[path] then return "file" end
      if is_directory(path) then return "directory" end
    end,
    read = function(path)
      if files[path] ~= "fifo" then return files[path] end
    end,
    list = function(path)
      if not is_directory(path) then return nil end
      local prefix = path == "/" and "/" or path:gsub("[/\\]$", "") ..
                                            separator
      local names, seen = {}, {}
      for file in pairs(files) do
        if file:sub(1, #prefix) == prefix then
          local name = file:sub(#prefix + 1):match("^[^/\\]+")
          if not seen[name] then
            seen[name] = true
            names[#names + 1] = name
          end
        end
      end
      return names
    end,
  }
end

-- The C module 'module' of the image 'bytes' at 'path', as carried takes it.
local function module_of(module, path, bytes)
  return {module = module, path = path, info = libraries.describe(bytes)}
end

-- carried() for 'modules' (each {module, path, bytes}) in 'files'.
local function carried(modules, files, o)
  o = o or {}
  local list = {}
  for i, m in ipairs(modules) do list[i] = module_of(m[1], m[2], m[3]) end
  local header = executable.header(executable.bytes(modules[1][3]))
  local result, refusal = dependencies.carried(list, o.target or LINUX, header,
                                               system_of(files, o))
  if not result then return {refusal = refusal} end
  local found = {}
  for i, library in ipairs(result.libraries) do
    found[i] = {library.name, library.path, library.module}
  end
  return {libraries = found, needs = result.needs,
          warnings = result.warnings}
end

local multiarch = "/usr/lib/x86_64-linux-gnu/"
local cases = {}
local function case(name, f) cases[#cases + 1] = {name, f} end

case("a chain: module, libA, libB, through $ORIGIN", function()
  local m = elf({needed = {"libc.so.6", "liba.so.1"},
                 runpath = "$ORIGIN/libs"})
  local files = {
    ["/opt/m/lua/m.so"] = m,
    ["/opt/m/lua/libs/liba.so.1"] = elf({soname = "liba.so.1",
                                         needed = {"libb.so.2", "libm.so.6"},
                                         runpath = "${ORIGIN}"}),
    ["/opt/m/lua/libs/libb.so.2"] = elf({soname = "libb.so.2",
                                         needed = {"libc.so.6"}}),
  }
  expect.equal(carried({{"m", "/opt/m/lua/m.so", m}}, files), {
    libraries = {{"libb.so.2", "/opt/m/lua/libs/libb.so.2", "m"},
                 {"liba.so.1", "/opt/m/lua/libs/liba.so.1", "m"}},
    needs = {m = {"libb.so.2", "liba.so.1"}}, warnings = {}})
end)

case("a library two modules need is carried once, behind what it needs",
     function()
  local ssl = elf({needed = {"libssl.so.3", "libcrypto.so.3"}})
  local openssl = elf({needed = {"libcrypto.so.3", "libssl.so.3"}})
  local files = {
    [multiarch .. "libssl.so.3"] = elf({soname = "libssl.so.3",
                                        needed = {"libcrypto.so.3"}}),
    [multiarch .. "libcrypto.so.3"] = elf({soname = "libcrypto.so.3"}),
  }
  expect.equal(carried({{"ssl", "/l/ssl.so", ssl},
                        {"_openssl", "/l/_openssl.so", openssl}}, files), {
    libraries = {{"libcrypto.so.3", multiarch .. "libcrypto.so.3", "ssl"},
                 {"libssl.so.3", multiarch .. "libssl.so.3", "ssl"}},
    needs = {ssl = {"libcrypto.so.3", "libssl.so.3"},
             _openssl = {"libcrypto.so.3", "libssl.so.3"}},
    warnings = {}})
end)

case("ld.so.conf and its includes, before the standard directories; " ..
     "other machines passed over", function()
  local m = elf({needed = {"libz.so.1", "libq.so.1", "libs.so.1"}})
  local files = {
    ["/etc/ld.so.conf"] = "include /etc/ld.so.conf.d/*.conf\n",
    ["/etc/ld.so.conf.d/a-i386.conf"] = "/usr/lib/i386-linux-gnu\n",
    ["/etc/ld.so.conf.d/b.conf"] = "# the local ones\n/opt/x/lib/  \n" ..
                                   "hwcap 1 nosegneg\ninclude sub/*.conf\n",
    ["/etc/ld.so.conf.d/b.conf~"] = "/opt/not-included\n",
    ["/etc/ld.so.conf.d/sub/c.conf"] = "/opt/y # y's\n",
    ["/usr/lib/i386-linux-gnu/libz.so.1"] = elf({soname = "libz.so.1",
                                                 word = 32, machine = 3}),
    ["/opt/x/lib/libz.so.1"] = elf({soname = "libz.so.1"}),
    [multiarch .. "libz.so.1"] = elf({soname = "libz.so.1"}),
    ["/opt/y/libq.so.1"] = elf({soname = "libq.so.1"}),
    ["/opt/not-included/libs.so.1"] = elf({soname = "libs.so.1"}),
    ["/usr/lib64/libs.so.1"] = elf({soname = "libs.so.1"}),
  }
  expect.equal(carried({{"m", "/l/m.so", m}}, files).libraries, {
    {"libz.so.1", "/opt/x/lib/libz.so.1", "m"},
    {"libq.so.1", "/opt/y/libq.so.1", "m"},
    {"libs.so.1", "/usr/lib64/libs.so.1", "m"}})
end)

case("DT_RPATH: the module's, and of the libraries before; DT_RUNPATH " ..
     "puts it out of use", function()
  local files = {
    ["/r/liba.so.1"] = elf({soname = "liba.so.1", needed = {"libb.so.1"}}),
    ["/r/libb.so.1"] = elf({soname = "libb.so.1"}),
    ["/u/liba.so.1"] = elf({soname = "liba.so.1", needed = {"libb.so.1"},
                            runpath = "/nowhere"}),
    [multiarch .. "liba.so.1"] = elf({soname = "liba.so.1"}),
  }
  local by_rpath = elf({needed = {"liba.so.1"}, rpath = "/r"})
  expect.equal(carried({{"m", "/l/m.so", by_rpath}}, files).libraries, {
    {"libb.so.1", "/r/libb.so.1", "m"}, {"liba.so.1", "/r/liba.so.1", "m"}})
  local both = elf({needed = {"liba.so.1"}, rpath = "/r", runpath = "/u"})
  expect.equal(carried({{"m", "/l/m.so", both}}, files), {
    libraries = {{"liba.so.1", "/u/liba.so.1", "m"}},
    needs = {m = {"liba.so.1"}},
    warnings = {"Library 'liba.so.1' (carried for 'm') needs libb.so.1, " ..
                "which is found nowhere on this machine: the program " ..
                "needs it on the machine where it runs."}})
end)

case("never the system's own or an interpreter", function()
  local m = elf({needed = {"libc.so.6", "libm.so.6", "libpthread.so.0",
                           "ld-linux-x86-64.so.2", "liblua5.3.so.0",
                           "Lua53.dll"}})
  local files = {}
  for _, name in ipairs({"libc.so.6", "libm.so.6", "libpthread.so.0",
                         "ld-linux-x86-64.so.2", "liblua5.3.so.0"}) do
    files[multiarch .. name] = elf({soname = name})
  end
  expect.equal(carried({{"m", "/l/m.so", m}}, files),
               {libraries = {}, needs = {m = {}}, warnings = {}})
end)

case("what is not carried is warned about, once", function()
  local m = elf({needed = {"libgone.so.1", "/opt/by/path.so", "libnoname.so",
                           "libother.so.2", "libgone.so.1"}})
  local n = elf({needed = {"libgone.so.1"}})
  local files = {
    [multiarch .. "libnoname.so"] = elf({}),
    [multiarch .. "libother.so.2"] = elf({soname = "libother.so.3"}),
  }
  local result = carried({{"m", "/l/m.so", m}, {"n", "/l/n.so", n}}, files)
  expect.equal(result.libraries, {})
  expect.equal(result.warnings, {
    "C module 'm' needs libgone.so.1, which is found nowhere on this " ..
    "machine: the program needs it on the machine where it runs.",
    "C module 'm' needs /opt/by/path.so, which is named by its path: the " ..
    "program needs it on the machine where it runs.",
    "C module 'm' needs libnoname.so, which cannot be carried: '" ..
    multiarch .. "libnoname.so' names itself nothing (DT_SONAME), the one " ..
    "name for which the loader takes a library loaded already: the " ..
    "program needs it on the machine where it runs.",
    "C module 'm' needs libother.so.2, which cannot be carried: '" ..
    multiarch .. "libother.so.2' names itself libother.so.3 (DT_SONAME), " ..
    "the one name for which the loader takes a library loaded already: " ..
    "the program needs it on the machine where it runs."})
end)

-- A library found that the loader cannot load ends the build.
for _, c in ipairs({
  {"cut short", elf({soname = "liba.so.1"}):sub(1, -9),
   "cut short: its loadable segments reach past its end."},
  {"a FIFO", "fifo", "no regular file."},
  {"a program", images.elf({soname = "liba.so.1", interpreter = true}),
   "a program, not a library."},
}) do
  case("refuses a library that is " .. c[1], function()
    local m = elf({needed = {"liba.so.1"}})
    expect.equal(carried({{"m", "/l/m.so", m}},
                         {[multiarch .. "liba.so.1"] = c[2]}),
                 {refusal = "Cannot carry liba.so.1, which C module 'm' " ..
                            "needs: '" .. multiarch .. "liba.so.1' is " ..
                            c[3]})
  end)
end

case("a cycle of libraries ends", function()
  local m = elf({needed = {"liba.so.1"}})
  local files = {
    [multiarch .. "liba.so.1"] = elf({soname = "liba.so.1",
                                      needed = {"libb.so.1"}}),
    [multiarch .. "libb.so.1"] = elf({soname = "libb.so.1",
                                      needed = {"liba.so.1"}}),
  }
  expect.equal(carried({{"m", "/l/m.so", m}}, files).needs,
               {m = {"libb.so.1", "liba.so.1"}})
end)

case("the standard directories of each machine", function()
  expect.equal(dependencies.standard_directories(62),
               {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                "/lib64", "/usr/lib64", "/lib", "/usr/lib"})
  expect.equal(dependencies.standard_directories(183),
               {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
                "/lib64", "/usr/lib64", "/lib", "/usr/lib"})
  expect.equal(dependencies.standard_directories(40),
               {"/lib64", "/usr/lib64", "/lib", "/usr/lib"})
end)

case("aarch64: its own multiarch directory, x86-64 libraries of the " ..
     "name passed over, its loader the system's", function()
  local AARCH64 = targets.named("linux-aarch64")
  local m = elf({machine = 183, needed = {"libc.so.6",
                                          "ld-linux-aarch64.so.1",
                                          "libyaml-0.so.2"}})
  local files = {
    [multiarch .. "libyaml-0.so.2"] = elf({soname = "libyaml-0.so.2"}),
    ["/lib64/libyaml-0.so.2"] = elf({soname = "libyaml-0.so.2"}),
    ["/usr/lib/aarch64-linux-gnu/libyaml-0.so.2"] =
      elf({soname = "libyaml-0.so.2", machine = 183}),
  }
  expect.equal(carried({{"yaml", "/l/yaml.so", m}}, files,
                       {target = AARCH64}), {
    libraries = {{"libyaml-0.so.2",
                  "/usr/lib/aarch64-linux-gnu/libyaml-0.so.2", "yaml"}},
    needs = {yaml = {"libyaml-0.so.2"}}, warnings = {}})
end)

case("Windows: the module's directory, then PATH; names in any case; " ..
     "never the system's DLLs", function()
  local m = dll({"KERNEL32.dll", "lua53.DLL", "LIBEXPAT-1.DLL", "zlib1.dll",
                 "WS2_32.dll"})
  local n = dll({"libexpat-1.dll", "msvcrt.dll"})
  local files = {
    ["C:\\lua\\m.dll"] = m,
    ["C:\\lua\\n.dll"] = n,
    ["C:\\lua\\libexpat-1.dll"] = dll({"msvcrt.dll"}),
    ["D:\\bin\\zlib1.dll"] = dll({"KERNEL32.dll", "libgcc_s_dw2-1.dll"}),
    ["E:\\x\\zlib1.dll"] = dll({}),
    ["D:\\bin\\kernel32.dll"] = dll({}),
  }
  expect.equal(carried({{"m", "C:\\lua\\m.dll", m},
                        {"n", "C:\\lua\\n.dll", n}}, files,
                       {target = WINDOWS, separator = "\\",
                        path = "D:\\bin;\"E:\\x\"", path_separator = ";"}), {
    libraries = {{"LIBEXPAT-1.DLL", "C:\\lua\\libexpat-1.dll", "m"},
                 {"zlib1.dll", "D:\\bin\\zlib1.dll", "m"}},
    needs = {m = {"LIBEXPAT-1.DLL", "zlib1.dll"}, n = {"LIBEXPAT-1.DLL"}},
    warnings = {"Library 'zlib1.dll' (carried for 'm') needs " ..
                "libgcc_s_dw2-1.dll, which is found nowhere on this " ..
                "machine: the program needs it on the machine where it " ..
                "runs."}})
end)

return cases
