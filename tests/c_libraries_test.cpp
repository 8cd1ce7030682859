// Libraries that C modules need, carried with --c-libraries: the records
// the tool writes for them, and how a program loads them before the module
// that needs them, from its own file, so that the module's needs resolve to
// them and never to a copy the system has; every module of a carried
// library reachable; optional C modules of another platform left out. The
// fixtures (chain: module, libchaina, libchainb; which: a libwhich that the
// system has too) on every target; Debian's C modules with their libraries
// in a bare Debian 12 root with no Lua (BareSystem), on x86-64 Linux.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

// The directory of the fixtures of the target's build.
std::string fixtures() {
  std::string directory = t().fixture("");
  directory.pop_back();  // the slash
  return directory;
}

// Where the fixtures' libraries are: beside the modules on Windows, in
// libs/ on Linux; and the file names they are needed by.
std::string library_file(const std::string &name) {
  return t().is_windows() ? fixtures() + "/lib" + name + ".dll"
                          : fixtures() + "/libs/lib" + name + ".so.1";
}
std::string needed_name(const std::string &name) {
  return t().is_windows() ? "lib" + name + ".dll" : "lib" + name + ".so.1";
}

class CLibraries : public testing::Test {
 protected:
  TempDir work, run;
  const std::string app = "app" + t().suffix();

  // The tool in 'work', with the fixtures on package.cpath.
  Result wrapnik(const std::vector<std::string> &args) {
    RunOptions options;
    options.directory = work.path();
    options.set.push_back(
        {"LUA_CPATH_5_3", t().native_path(fixtures() + "/?" + t().c_suffix())});
    return t().run(t().tool(), args, options);
  }

  // The program 'program' of 'work', run in 'run', where nothing is on
  // package.cpath, with the libraries 'system' where the system's loader
  // finds them: on Linux their directories in LD_LIBRARY_PATH, on Windows
  // copies in the current directory. On Windows the copies of the carried
  // libraries go to 'local' as %LOCALAPPDATA%.
  Result run_program(const std::string &program,
                     const std::vector<std::string> &system,
                     const std::string &local) {
    RunOptions options;
    options.directory = run.path();
    options.set.push_back({"LUA_CPATH_5_3", t().native_path(run / "?") +
                                                t().c_suffix()});
    if (!t().is_windows()) {
      std::string path;
      for (const std::string &file : system)
        path += (path.empty() ? "" : ":") + file.substr(0, file.rfind('/'));
      options.set.push_back({"LD_LIBRARY_PATH", path});
      return t().run(work / program, {}, options);
    }
    for (const std::string &file : system)
      write_file(run / file.substr(file.rfind('/') + 1), read_file(file));
    Result result = t().run(
        "cmd", {"/c", "set LOCALAPPDATA=" + t().native_path(local) + "&& " +
                          t().native_path(work / program)},
        options);
    for (const std::string &file : system)
      std::remove((run / file.substr(file.rfind('/') + 1)).c_str());
    return result;
  }
};

// The chain's libraries are carried behind the C modules, each once, each
// behind those it needs; each module's library names those it loads first.
// In a directory where none of them is, and with the system's libwhich
// where the system's loader finds it, the program loads the carried ones:
// chain answers, and which says the carried copy. Without --c-libraries
// the same program takes the system's copy. On Windows nothing of the
// copies is left when the program has ended: each library is freed after
// those that need it.
TEST_F(CLibraries, ChainAndTheSystemsCopy) {
  write_file(work / "main.lua",
             "print(require('chain'), require('which'))\n");
  Result built = wrapnik({"-C", "--c-libraries", app, "main", "chain",
                          "which"});
  EXPECT_EQ(built.err, fixtures_statement());
  ASSERT_EQ(built.status, 0);
  const std::string file = read_file(work / app);
  const std::string a = needed_name("chaina"), b = needed_name("chainb"),
                    w = needed_name("which");
  EXPECT_EQ(record_names(file),
            (std::vector<std::string>{"main", "wrapnik:c", "chain",
                                      "wrapnik:needs", b, a, "which",
                                      "wrapnik:needs", w, "wrapnik:libraries",
                                      b, a, w}));
  std::vector<Record> records = records_of(file);
  ASSERT_EQ(records.size(), 13u);
  EXPECT_TRUE(records[10].body == read_file(library_file("chainb")));
  EXPECT_TRUE(records[11].body == read_file(library_file("chaina")));
  EXPECT_TRUE(records[12].body == read_file(library_file("which")));
  for (size_t i : {1, 3, 4, 5, 7, 8, 9})
    EXPECT_EQ(records[i].body, "") << records[i].name;

  TempDir local;
  const std::string systems_which = fixtures() + "/system/" +
                                    (t().is_windows() ? "libwhich.dll"
                                                      : "libwhich.so.1");
  expect_run(run_program(app, {systems_which}, local.path()),
             "42\tcarried\n", "", 0);
  if (t().is_windows()) {
    EXPECT_EQ(list_directory(local / "wrapnik-c-modules"),
              std::vector<std::string>{});
  }
  EXPECT_EQ(list_directory(run.path()), with_library({}));

  write_file(work / "plain.lua", "print(require('which'))\n");
  ASSERT_EQ(wrapnik({"-C", "plain" + t().suffix(), "plain", "which"}).status,
            0);
  expect_run(run_program("plain" + t().suffix(), {systems_which},
                         local.path()),
             "system\n", "", 0);
}

// Every module of a library that the program carries is answered from it,
// also one that no record names (Lua's all-in-one rule, luaopen_multi_b in
// the library of multi.a): the library is loaded once, even where the
// system's copy is on package.cpath. A name that the library does not hold
// says so among require's lines.
TEST_F(CLibraries, EveryModuleOfACarriedLibrary) {
  write_file(work / "main.lua",
             "local which = 'b'\n"
             "print(require('multi.a'))\n"
             "print(require('multi.' .. which))\n"
             "local _, e = pcall(require, 'multi.c')\n"
             "print(e:find(\"\\n\\tno module 'multi.c' in the program's C "
             "libraries\\n\", 1, true) ~= nil)\n");
  Result built = wrapnik({"-C", app, "main", "multi.a"});
  ASSERT_EQ(built.status, 0) << built.err;
  RunOptions options;
  options.directory = run.path();
  options.set.push_back(
      {"LUA_CPATH_5_3", t().native_path(fixtures() + "/?" + t().c_suffix())});
  expect_run(t().run(work / app, {}, options),
             "a 1 multi.a located\nb 2 multi.b located\ntrue\n", "", 0);
}

// A rig that does not know carried libraries (here the rig with the names
// changed, as an older rig has none) is warned about; its program loads
// its C modules as before, the libraries they need from the system.
TEST_F(CLibraries, RigThatDoesNotKnowThem) {
  std::string rig = without_directive(
      without_directive(t().rig_bytes(), "wrapnik:libraries"),
      "wrapnik:needs");
  ASSERT_NE(rig, "") << "the rig does not carry the names";
  const std::string old = work / ("old" + t().suffix());
  write_file(old, rig + module_record("x", "return 1\n") +
                      payload_end((uint32_t)rig.size()), 0755);
  write_file(work / "main.lua",
             "print(require('chain'), require('which'))\n");
  Result built = wrapnik({"-r", t().native_path(old), "-C", "--c-libraries",
                          app, "main", "chain", "which"});
  EXPECT_EQ(built.err,
            warning_text("The rig of '" + t().native_path(old) + "' does not "
                         "know carried libraries: the program takes them "
                         "from the system.") +
                fixtures_statement());
  ASSERT_EQ(built.status, 0);
  TempDir local;
  expect_run(run_program(app,
                         {fixtures() + "/system/" +
                              (t().is_windows() ? "libwhich.dll"
                                                : "libwhich.so.1"),
                          library_file("chaina"), library_file("chainb")},
                         local.path()),
             "42\tsystem\n", "", 0);
}

// A rig knows a directive where its bytes hold the name, also where the
// name stands across two of the pieces in which the rig part is copied
// (4096 bytes each): here the rig without its own name, and the name put
// across the end of the second piece.
TEST_F(CLibraries, DirectiveNameAcrossTwoPieces) {
  std::string rig = without_directive(t().rig_bytes(), "wrapnik:libraries");
  ASSERT_NE(rig, "") << "the rig does not carry the name";
  const std::string name = "wrapnik:libraries";
  rig.replace(2 * 4096 - 14, name.size(), name);
  const std::string spanning = work / ("spanning" + t().suffix());
  write_file(spanning, rig + module_record("x", "return 1\n") +
                           payload_end((uint32_t)rig.size()), 0755);
  write_file(work / "main.lua", "return 0\n");
  Result built = wrapnik({"-r", t().native_path(spanning), "-C",
                          "--c-libraries", app, "main", "chain"});
  EXPECT_EQ(built.err, fixtures_statement());
  EXPECT_EQ(built.status, 0);
}

// The Linux x86-64 tool, with --target of the target under test, finds
// the libraries of that target's C modules as its loader would (a Windows
// module's DLLs in its directory, then PATH; an aarch64 module's through
// its DT_RUNPATH and DT_RPATH): the chain program made on Linux runs where
// none of its libraries is, under Wine or qemu-user for the other targets.
TEST_F(CLibraries, MadeByTheLinuxToolWithTarget) {
  write_file(work / "main.lua", "print(require('chain'))\n");
  RunOptions options;
  options.directory = work.path();
  options.set.push_back({"LUA_CPATH_5_3", fixtures() + "/?" + t().c_suffix()});
  Result built = harness::run({t().as("linux").tool(), "--target",
                               t().row->target, "-C", "--c-libraries", app,
                               "main", "chain"},
                              options);
  EXPECT_EQ(built.err, fixtures_statement_line());
  ASSERT_EQ(built.status, 0);
  const std::string a = needed_name("chaina"), b = needed_name("chainb");
  EXPECT_EQ(record_names(read_file(work / app)),
            (std::vector<std::string>{"main", "wrapnik:c", "chain",
                                      "wrapnik:needs", b, a,
                                      "wrapnik:libraries", b, a}));
  RunOptions in_run;
  in_run.directory = run.path();
  expect_run(t().run(work / app, {}, in_run), "42\n", "", 0);
}

// What the build refuses before OUT is touched: --c-libraries without -C,
// the names of the new directives as module names, OUT as the library of a
// C module or a library that the program carries.
TEST_F(CLibraries, Refusals) {
  write_file(work / "main.lua", "return 0\n");
  write_file(work / app, "old program");
  for (const char *name : {"wrapnik:needs", "wrapnik:libraries"})
    write_file(work / (std::string(name) + ".lua"), "return 1\n");
  const std::string chain_library =
      t().native_path(fixtures() + "/chain" + t().c_suffix());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--c-libraries", app, "main", "chain"},
       "Option '--c-libraries' needs option '-C'."},
      {{"-C", app, "main", "wrapnik:needs"},
       "Module name 'wrapnik:needs' is reserved."},
      {{"-C", "--c-libraries", app, "main", "wrapnik:libraries"},
       "Module name 'wrapnik:libraries' is reserved."},
      {{"-C", "--c-libraries", chain_library, "main", "chain"},
       "Output file '" + chain_library + "' is the library of C module "
       "'chain'."},
      {{"-C", "--c-libraries", t().native_path(library_file("chaina")),
        "main", "chain"},
       "Output file '" + t().native_path(library_file("chaina")) +
           "' is the library " + needed_name("chaina") +
           ", which the program carries."},
  };
  const std::string library = read_file(library_file("chaina"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Result result = wrapnik(c.args);
    EXPECT_EQ(result.err, error_text(c.message));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(work / app), "old program");
  }
  EXPECT_TRUE(read_file(library_file("chaina")) == library);
}

// --- Optional C modules of another platform ---------------------------------

// dkjson requires lpeg inside json.use_lpeg, which the program calls
// through pcall: with -a -C for Windows, Debian's lpeg.so is left out with
// a warning, and the program prints what lua5.3 prints here. A module that
// requires lpeg outside pcall still stops the build. The Linux tool makes
// the programs; they run under Wine.
RUNS_ONLY("CLibrariesForWindows.*", on_windows,
          "the Linux tool makes Windows programs, which run under Wine");
TEST(CLibrariesForWindows, OptionalModuleOfAnotherPlatformLeftOut) {
  const std::string debian = "/usr/share/lua/5.3/dkjson.lua";
  const std::string lpeg = "/usr/lib/" WRAPNIK_MULTIARCH "/lua/5.3/lpeg.so";
  if (!file_exists(debian) || !file_exists(lpeg))
    GTEST_SKIP() << "needs Debian's lua-dkjson and lua-lpeg (./dev setup)";
  TempDir work, run;
  const std::string script =
      "local json = require('dkjson')\n"
      "pcall(json.use_lpeg)\n"
      "print(json.encode({1, 2, {a = 'x'}}))\n";
  write_file(work / "main.lua", script);
  write_file(work / "firm.lua", "local json = require('dkjson')\n"
                                "require('lpeg')\n");
  RunOptions options;
  options.directory = work.path();
  const Target linux_side = t().as("linux");
  Result built = harness::run({linux_side.tool(), "-r", t().tool(), "-a",
                               "-C", "app.exe", "main"}, options);
  EXPECT_EQ(built.err,
            warning_line("C module 'lpeg' is left out, as the program only "
                         "tries it: '" + lpeg + "' is a library for Linux "
                         "x86-64, not for " + t().row->platform + ".") +
                note_line("the program takes no library from the system."));
  ASSERT_EQ(built.status, 0);
  options.directory = run.path();
  Result expected = harness::run({"lua5.3", work / "main.lua"}, options);
  ASSERT_EQ(expected.status, 0) << expected.err;
  expect_run(t().run(work / "app.exe", {}), expected.out, "", 0);

  options.directory = work.path();
  Result firm = harness::run({linux_side.tool(), "-r", t().tool(), "-a",
                              "-C", "firm.exe", "firm"}, options);
  EXPECT_EQ(firm.err, error_line("C module 'lpeg' cannot be carried: '" +
                                 lpeg + "' is a library for Linux x86-64, "
                                 "not for " + t().row->platform + "."));
  EXPECT_EQ(firm.status, 1);
}

// --- Debian's C modules -------------------------------------------------------

const std::string debian_c = "/usr/lib/" WRAPNIK_MULTIARCH "/lua/5.3";

RUNS_ONLY("DebianCLibraries.*", on_linux,
          "Debian's C modules are Linux libraries");
RUNS_ONLY("DebianCLibraries.*", natively,
          "Debian's Lua packages of this machine are its own architecture's, "
          "x86-64");

// luaposix's posix.so holds every posix.* module; the program carries it
// for posix.unistd, and requires posix.libgen by a computed name: with
// Debian's Lua trees hidden it is answered from the carried library.
TEST(DebianCLibraries, AllInOneLibraryWithTheTreesHidden) {
  SKIP_UNLESS_MOUNT_NAMESPACE();
  if (!file_exists(debian_c + "/posix.so"))
    GTEST_SKIP() << "needs Debian's lua-posix (./dev setup)";
  TempDir work;
  write_file(work / "allinone.lua",
             "require 'posix.unistd'; local n = 'libgen'; "
             "print(require('posix.' .. n).basename('/a/b/c.txt'))\n");
  RunOptions options;
  options.directory = work.path();
  Result built = harness::run(
      {t().tool(), "-a", "-l", "-C", "allinone", "allinone"}, options);
  ASSERT_EQ(built.status, 0) << built.err;
  Result result = t().run_in_mount_namespace(
      "mount -t tmpfs none " + debian_c + "\nmount -t tmpfs none "
      "/usr/share/lua\nexec \"$1\"\n",
      {work / "allinone"}, options);
  expect_run(result, "c.txt\n", "", 0);
}

// The statement names the newest C library that a carried file needs,
// with that file, and what the program still takes from the system: lxp's
// libexpat from Debian 12 needs glibc 2.36.
TEST(DebianCLibraries, StatementOfNeeds) {
  if (!file_exists(debian_c + "/lxp.so"))
    GTEST_SKIP() << "needs Debian's lua-expat (./dev setup)";
  TempDir work;
  write_file(work / "main.lua", "require 'lxp'\n");
  RunOptions options;
  options.directory = work.path();
  Result carried = harness::run(
      {t().tool(), "-C", "--c-libraries", "app", "main", "lxp"}, options);
  EXPECT_EQ(carried.err,
            note_line("the program needs glibc 2.36 or newer (libexpat.so.1, "
                      "carried for lxp) and takes from the system: "
                      "libc.so.6."));
  Result plain = harness::run({t().tool(), "-C", "app", "main", "lxp"},
                              options);
  EXPECT_EQ(plain.err,
            warning_line("C module 'lxp' needs libexpat.so.1: the program "
                         "needs it on the machine where it runs.") +
                note_line("the program needs glibc 2.17 or newer and takes "
                          "from the system: libc.so.6, libexpat.so.1."));
}

// --- A bare Debian 12 root ----------------------------------------------------

const DebianRoot bare_system = {"bookworm", "Debian 12",
                                "linux.bare_system_root"};

RUNS_ONLY("BareSystem.*", on_linux, "a Debian 12 root is a Linux system");
RUNS_ONLY("BareSystem.*", natively,
          "the root is of this machine's architecture, x86-64, as are the "
          "Debian packages whose modules its programs carry");

// The mapped files of a program that prints /proc/self/maps' names at
// 'maps' (each line a path), as the lines of 'out' after that mark.
std::vector<std::string> mapped(const std::string &out) {
  std::vector<std::string> files;
  size_t at = out.find("maps\n");
  std::istringstream lines(at == std::string::npos ? "" : out.substr(at + 5));
  for (std::string file; std::getline(lines, file);) files.push_back(file);
  return files;
}

// Programs made here with -a -l -C --c-libraries from Debian's C modules
// that need libraries of their own run in a Debian 12 root that has no Lua
// and none of those libraries but libz, libpcre2-8 and libtinfo, as lua5.3
// runs their scripts here: the same output and status. In the root every
// library that the program carries is mapped from its anonymous file, and
// no file of its name from the root's disk. The build ends with the
// statement of what the program needs.
TEST(BareSystem, DebianModulesWithTheirLibraries) {
  SKIP_UNLESS_ROOT_OF(bare_system);
  struct Case {
    const char *module;   // the C module, whose file must be there
    const char *script;   // its program
  } cases[] = {
      {"yaml",
       "local lyaml = require 'lyaml'\n"
       "local t = lyaml.load('a: 1\\nb: [x, y]\\n')\n"
       "print(t.a, t.b[1], t.b[2])\n"
       "io.write(lyaml.dump({{c = 3}}))\n"},
      {"lxp",
       "local lxp = require 'lxp'\n"
       "local p = lxp.new({StartElement = function(_, name) print(name) end})\n"
       "p:parse('<a><b/><c x=\"1\"/></a>') p:close()\n"
       "print(lxp._VERSION)\n"},
      {"rex_pcre2",
       "local rex = require 'rex_pcre2'\n"
       "print(rex.match('hello world', 'w(or)ld'), "
       "rex.gsub('a1b22c333', '\\\\d+', '#'))\n"},
      {"luv",
       "local uv = require 'luv'\n"
       "print(type(uv.socketpair()))\n"
       "local timer = uv.new_timer()\n"
       "timer:start(5, 0, function() print('timer') timer:close() end)\n"
       "uv.run()\n"},
      {"zlib",
       "local zlib = require 'zlib'\n"
       "local d = zlib.deflate()(('hello '):rep(20), 'finish')\n"
       "print(#d, zlib.inflate()(d), zlib.version())\n"},
      {"curses_c",
       "local curses = require 'curses'\n"
       "print(curses.unctrl(7), curses.keyname(65), curses.version)\n"},
      {"ssl",
       "local ssl = require 'ssl'\n"
       "local ctx = assert(ssl.newcontext({mode = 'client', "
       "protocol = 'tlsv1_2'}))\n"
       "print(type(ctx), type(ssl._VERSION))\n"},
  };
  const std::string maps =
      "if arg[1] == 'maps' then\n"
      "  print('maps')\n"
      "  for line in io.lines('/proc/self/maps') do\n"
      "    local file = line:match('^%S+ %S+ %S+ %S+ %S+%s+(.+)$')\n"
      "    if file then print(file) end\n"
      "  end\n"
      "end\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.module);
    if (!file_exists(debian_c + "/" + c.module + ".so")) {
      ADD_FAILURE() << "no " << c.module << ".so: ./dev setup installs it";
      continue;
    }
    RootBox box(bare_system);
    write_file(box.dir / "main.lua", std::string(c.script) + maps);
    RunOptions options;
    options.directory = box.dir.path();
    Result built = harness::run(
        {t().tool(), "-a", "-l", "-C", "--c-libraries", "app", "main"},
        options);
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_NE(built.err.find("Wrapnik note: the program needs glibc "),
              std::string::npos)
        << built.err;
    Result expected = harness::run({"lua5.3", box.dir / "main.lua"}, options);
    ASSERT_EQ(expected.status, 0) << expected.err;
    Result there = bare_system.run(box.inside, {"./app"}, true);
    expect_run(there, expected.out, expected.err, 0);

    // What is carried, and what the root's process maps.
    std::vector<std::string> carried;
    bool behind = false;
    for (const Record &record : records_of(read_file(box.dir / "app"))) {
      if (behind) carried.push_back(record.name);
      behind = behind || record.name == "wrapnik:libraries";
    }
    EXPECT_FALSE(carried.empty());
    std::vector<std::string> files =
        mapped(bare_system.run(box.inside, {"./app", "maps"}, true).out);
    for (const std::string &name : carried) {
      SCOPED_TRACE(name);
      EXPECT_NE(std::find(files.begin(), files.end(),
                          "/memfd:" + name + " (deleted)"),
                files.end());
      for (const std::string &file : files) {
        std::string base = file.substr(file.rfind('/') + 1);
        EXPECT_FALSE(file[0] == '/' && file.rfind("/memfd:", 0) != 0 &&
                     base.rfind(name, 0) == 0)
            << file;
      }
    }
  }
}

}  // namespace
