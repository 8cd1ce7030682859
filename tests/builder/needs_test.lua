-- Cases of needs: the oldest C library and the libraries from the system
-- that a program's carried files need, and the statement that says so.

local needs = require("needs")
local targets = require("targets")
local images = require("images")
local expect = require("expect")

local linux = targets.named("linux-x86_64")
local windows = targets.named("windows-i386")

local lfs = {bytes = images.elf({
               needed = {"libc.so.6"},
               versions = {{"libc.so.6", "GLIBC_2.2.5"},
                           {"libc.so.6", "GLIBC_2.33"}}}),
             title = "C module 'lfs'"}
local lxp = {bytes = images.elf({needed = {"libexpat.so.1", "libc.so.6"},
                                 versions = {{"libc.so.6", "GLIBC_2.14"}}}),
             title = "C module 'lxp'"}
local expat = {bytes = images.elf({
                 needed = {"libm.so.6", "libc.so.6"},
                 versions = {{"libc.so.6", "GLIBC_2.36"},
                             {"libm.so.6", "GLIBC_2.29"}}}),
               title = "libexpat.so.1, carried for lxp",
               provides = {"libexpat.so.1"}}
local old = {bytes = images.elf({needed = {"Lua53.dll", "libm.so.6"},
                                 versions = {{"libm.so.6", "GLIBC_2.2.5"}}}),
             title = "C module 'old'"}

local cases = {}
-- {what, files, target, result, statement}
for _, c in ipairs({
  {"the newest glibc of any file, with that file", {lxp, lfs}, linux,
   {c_library = "2.33", by = "C module 'lfs'",
    system = {"libc.so.6", "libexpat.so.1"}},
   "the program needs glibc 2.33 or newer (C module 'lfs') and takes from " ..
   "the system: libc.so.6, libexpat.so.1."},
  {"a library carried is not taken from the system", {lxp, expat}, linux,
   {c_library = "2.36", by = "libexpat.so.1, carried for lxp",
    system = {"libc.so.6", "libm.so.6"}},
   "the program needs glibc 2.36 or newer (libexpat.so.1, carried for " ..
   "lxp) and takes from the system: libc.so.6, libm.so.6."},
  {"versions older than the target's own: the target's, no file", {old},
   linux, {c_library = "2.17", system = {"libm.so.6"}},
   "the program needs glibc 2.17 or newer and takes from the system: " ..
   "libm.so.6."},
  {"no files", {}, linux, {c_library = "2.17", system = {}},
   "the program needs glibc 2.17 or newer and takes no library from the " ..
   "system."},
  {"a file that cannot be read is left out",
   {{bytes = "not a library", title = "C module 'x'"}, lfs}, linux,
   {c_library = "2.33", by = "C module 'lfs'", system = {"libc.so.6"}},
   "the program needs glibc 2.33 or newer (C module 'lfs') and takes from " ..
   "the system: libc.so.6."},
  {"Windows: no glibc; the interpreter library in any spelling is the rig's",
   {{bytes = images.pe({dll = true, imports = {"lua53.DLL", "msvcrt.dll",
                                               "KERNEL32.dll"}}),
     title = "C module 'lfs'"},
    {bytes = images.pe({dll = true, imports = {"kernel32.dll", "zlib1.dll"}}),
     title = "C module 'zlib'"}},
   windows, {system = {"KERNEL32.dll", "msvcrt.dll", "zlib1.dll"}},
   "the program takes from the system: KERNEL32.dll, msvcrt.dll, " ..
   "zlib1.dll."},
}) do
  cases[#cases + 1] = {c[1], function()
    local result = needs.of(c[2], c[3])
    expect.equal(result, c[4])
    expect.equal(needs.statement(result), c[5])
  end}
end

return cases
