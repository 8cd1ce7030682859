-- targets: the platforms that wrapnik makes programs for, one row each,
-- and how an executable image is matched to one. Every platform check in
-- the builder, and the name of every target platform in its messages,
-- comes from here.
--
-- A row holds:
--   name      the target's name
--   title     the platform as messages name it
--   system    "linux" or "windows": which system's rules apply (the
--             libraries every program there has, file names)
--   format, machine, word, order   what the header of its images says
--             (executable.header): "ELF" or "PE", the ELF e_machine or
--             PE Machine, 32 or 64, the byte order
--   library   the interpreter library file that a program of the target
--             writes where it starts, and that its C modules may link;
--             false for a rig that holds the interpreter itself
--   c_library the oldest glibc version that its programs run on
--   tool      where the program whose rig part the target's programs get
--             lives: 'installed' below the installation's prefix,
--             'build' below the build tree, 'beside' its name in the
--             directory of a Windows tool, which looks for the others
--             there

local list = {
  {name = "linux-x86_64", title = "Linux x86-64", system = "linux",
   format = "ELF", machine = 62, word = 64, order = "<",
   library = "Lua53.dll", c_library = "2.17",
   tool = {installed = "bin/wrapnik", build = "wrapnik", beside = "wrapnik"}},
  {name = "linux-x86_64-static", title = "Linux x86-64", system = "linux",
   format = "ELF", machine = 62, word = 64, order = "<",
   library = false, c_library = "2.17",
   tool = {installed = "lib/wrapnik/wrapnik-static",
           build = "lib/wrapnik/wrapnik-static", beside = "wrapnik-static"}},
  {name = "linux-aarch64", title = "Linux AArch64", system = "linux",
   format = "ELF", machine = 183, word = 64, order = "<",
   library = "Lua53.dll", c_library = "2.17",
   tool = {installed = "lib/wrapnik/wrapnik-aarch64", build = "aarch64/wrapnik",
           beside = "wrapnik-aarch64"}},
  {name = "linux-aarch64-static", title = "Linux AArch64", system = "linux",
   format = "ELF", machine = 183, word = 64, order = "<",
   library = false, c_library = "2.17",
   tool = {installed = "lib/wrapnik/wrapnik-aarch64-static",
           build = "aarch64/lib/wrapnik/wrapnik-static",
           beside = "wrapnik-aarch64-static"}},
  {name = "windows-i386", title = "Windows i386", system = "windows",
   format = "PE", machine = 0x14C, word = 32, order = "<",
   library = "Lua53.dll",
   tool = {installed = "share/wrapnik/wrapnik.exe",
           build = "win32/wrapnik.exe", beside = "wrapnik.exe"}},
  {name = "windows-x86_64", title = "Windows x86-64", system = "windows",
   format = "PE", machine = 0x8664, word = 64, order = "<",
   library = "Lua53.dll",
   tool = {installed = "share/wrapnik/wrapnik64.exe",
           build = "win64/wrapnik.exe", beside = "wrapnik64.exe"}},
}

local targets = {list = list}

-- The target of the name 'name', or nothing.
function targets.named(name)
  for _, target in ipairs(list) do
    if target.name == name then return target end
  end
end

-- Whether images with the header 'header' (from executable.header) are of
-- the platform of 'target'.
function targets.matches(target, header)
  return header ~= nil and target.format == header.format and
         target.machine == header.machine and target.word == header.word and
         target.order == header.order
end

-- The first target whose images have the header 'header' (a program on
-- the static rig matches the default row of its platform), or nothing.
function targets.of(header)
  if not header then return nil end
  for _, target in ipairs(list) do
    if targets.matches(target, header) then return target end
  end
end

return targets
