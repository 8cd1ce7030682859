// C modules carried in the program (-C): which records the tool writes,
// what it refuses and warns about, and how the program loads the libraries
// from its own file when they are first required, with no copy of them on
// the machine: the test fixtures (one module, two modules in one library,
// a hyphenated name, a failing entry point) on every target, and Debian's
// lpeg, lfs and ldoc on Linux, in a mount namespace where Debian's Lua
// trees are hidden.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

const char c_directive[] = "wrapnik:c";

// The directory of the C module fixtures of the target's build, and the
// search template for them.
std::string fixtures() {
  std::string directory = t().fixture("");
  directory.pop_back();  // the slash
  return directory;
}
std::string fixture_template() {
  return t().native_path(fixtures() + "/?" + t().c_suffix());
}

class CModules : public testing::Test {
 protected:
  TempDir work, run;
  const std::string app = "app" + t().suffix();

  void write(const std::string &name, const std::string &bytes) {
    write_file(work / name, bytes);
  }
  // The tool in 'work', with the fixtures on package.cpath (and with
  // 'cpath' in place of them when given).
  Result wrapnik(const std::vector<std::string> &args,
                 const std::string &cpath = "") {
    RunOptions options;
    options.directory = work.path();
    options.set.push_back(
        {"LUA_CPATH_5_3", cpath.empty() ? fixture_template() : cpath});
    return t().run(t().tool(), args, options);
  }
  // The program in an empty directory, with nothing on package.cpath
  // where the fixtures could be found.
  Result run_program(const std::vector<std::string> &args = {}) {
    RunOptions options;
    options.directory = run.path();
    options.set.push_back({"LUA_CPATH_5_3", t().native_path(run.path()) +
                                                (t().is_windows() ? "\\?.dll"
                                                                : "/?.so")});
    return t().run(work / app, args, options);
  }
};

// Named or found by -a, the C modules are carried behind the Lua modules:
// one record per library, under its first module's name, an empty one for
// each other module of it; they load from the program, the library once
// for both of its modules, and the entry point gets the name and a
// location as Lua's C loader gives them.
TEST_F(CModules, CarriedAndLoadedFromTheProgram) {
  write("main.lua",
        "local m = require('cmod')\n"
        "print(m.name, m.add(2, 3), require('multi.b'), require('multi.a'),\n"
        "      require('hyphen-v2'), package.loaded['multi.a'])\n");
  write("util.lua", "return 'util'\n");
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{
           {"-C", app, "main", "cmod", "util", "multi.b", "multi.a",
            "hyphen-v2"},
           {"--c-modules", "-a", app, "main"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Result built = wrapnik(args);
    EXPECT_EQ(built.err, fixtures_statement());
    ASSERT_EQ(built.status, 0);
    std::string file = read_file(work / app);
    auto records = records_of(file);
    std::vector<std::string> names;
    for (const auto &record : records) names.push_back(record.name);
    std::vector<std::string> expected = {"main"};
    if (args[0] == "-C") expected.push_back("util");
    expected.insert(expected.end(),
                    {c_directive, "cmod", "multi.b", "multi.a", "hyphen-v2"});
    EXPECT_EQ(names, expected);
    // multi.a is in the library of multi.b: an empty record.
    for (const auto &record : records) {
      if (record.name == "multi.a" || record.name == c_directive) {
        EXPECT_EQ(record.body.size(), 0u) << record.name;
      } else if (record.name == "cmod") {
        EXPECT_EQ(record.body.size(),
                  read_file(fixtures() + "/cmod" + t().c_suffix()).size());
      }
    }
    expect_run(run_program(), "cmod\t5\tb 1 multi.b located\ta 2 multi.a "
                              "located\thyphen\ta 2 multi.a located\n",
               "", 0);
  }
}

// Run-time failures name the module and are caught by pcall like any
// other: an entry point that raises, a library without the entry point of
// the name it is carried under.
TEST_F(CModules, FailuresAreRequireErrors) {
  write_file(work / ("other" + t().c_suffix()),
             read_file(fixtures() + "/cmod" + t().c_suffix()));
  write("main.lua",
        "local ok, e = pcall(require, 'errmod')\n"
        "print(ok, type(e))\n"
        "ok, e = pcall(require, 'other')\n"
        "print(ok, e)\n"
        "print(require('cmod').name)\n");
  std::string cpath =
      fixture_template() + ";" +
      t().native_path(work.path() + "/?" + t().c_suffix());
  Result built = wrapnik({"-C", app, "main", "errmod", "other", "cmod"},
                         cpath);
  EXPECT_EQ(built.err, fixtures_statement());
  ASSERT_EQ(built.status, 0);
  expect_run(run_program(),
             "false\ttable\nfalse\tCannot load C module 'other': its "
             "library has no function 'luaopen_other'.\ncmod\n",
             "", 0);
}

// A carried library that does not load (it needs a function that no
// library has) fails the require with the loader's text, for the anonymous
// file it was loaded from: it is not written to TMPDIR to fail again.
RUNS_ONLY("CModules.LibraryThatDoesNotLoad", on_linux, "the anonymous files of Linux");
TEST_F(CModules, LibraryThatDoesNotLoad) {
  write("main.lua", "print(pcall(require, 'undefined'))\n");
  Result built = wrapnik({"-C", app, "main", "undefined"});
  EXPECT_EQ(built.err, fixtures_statement());
  ASSERT_EQ(built.status, 0);
  TempDir tmp;
  RunOptions options;
  options.directory = run.path();
  options.set.push_back({"TMPDIR", tmp.path()});
  Result result = t().run(work / app, {}, options);
  EXPECT_TRUE(std::regex_match(
      result.out,
      std::regex("false\tCannot load C module 'undefined': /proc/self/fd/"
                 "[0-9]+: undefined symbol: wrapnik_no_such_function\n")))
      << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(list_directory(tmp.path()), std::vector<std::string>{});
}

// Without /proc a carried library is loaded from a copy in TMPDIR, only
// where no one but the user and root can change any step of the way to
// it; a TMPDIR that is missing says so.
RUNS_ONLY("CModules.WithoutProcTheTemporaryDirectory", on_linux, "the temporary directory of Linux");
RUNS_ONLY("CModules.WithoutProcTheTemporaryDirectory", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
TEST_F(CModules, WithoutProcTheTemporaryDirectory) {
  SKIP_UNLESS_MOUNT_NAMESPACE();
  SKIP_UNLESS_ROOT();
  write("main.lua",
        "local ok, e = pcall(require, 'cmod')\n"
        "io.write(ok and 'loaded' or e)\n");
  ASSERT_EQ(wrapnik({"-C", app, "main", "cmod"}).status, 0);
  const std::string refused =
      "Cannot load C module 'cmod': the temporary directory is one where "
      "others can rename files";
  struct Case {
    const char *name;
    // Makes the directory in 'base'; returns what TMPDIR is set to.
    std::string (*make)(const std::string &base);
    std::string out;
  } cases[] = {
      {"sticky",
       [](const std::string &base) {
         make_directory(base + "/tmp", 01777);
         return base + "/tmp";
       },
       "loaded"},
      {"missing", [](const std::string &base) { return base + "/missing"; },
       "Cannot load C module 'cmod': No such file or directory"},
      {"writable by others",
       [](const std::string &base) {
         make_directory(base + "/tmp", 0777);
         return base + "/tmp";
       },
       refused},
      {"a link to a directory of root's",
       [](const std::string &base) {
         make_directory(base + "/tmp", 0755);
         EXPECT_EQ(symlink("tmp", (base + "/link").c_str()), 0);
         return base + "/link";
       },
       "loaded"},
      {"in a directory of another user's",
       [](const std::string &base) {
         make_directory(base + "/theirs", 0755);
         make_directory(base + "/theirs/tmp", 0755);
         EXPECT_EQ(chown((base + "/theirs").c_str(), 65534, 65534), 0);
         return base + "/theirs/tmp";
       },
       refused},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    RunOptions options;
    options.directory = run.path();
    options.set.push_back({"TMPDIR", c.make(base.path())});
    Result result = t().run_in_mount_namespace(
        "umount -l /proc\nexec \"$1\"\n", {work / app}, options);
    expect_run(result, c.out, "", 0);
    if (file_exists(base / "tmp")) {
      EXPECT_EQ(list_directory(base / "tmp"), std::vector<std::string>{});
    }
  }
}

// A library cut short, at any length: -C refuses it, or, where the file
// still holds all that the loader maps, the program loads it. No program
// dies at the require (SIGBUS, a library mapped past its file's end).
RUNS_ONLY("CModules.LibraryCutShortIsRefusedOrLoads", on_linux,
          "a cut every 61 bytes takes too long under Wine; the case table of "
          "builder/libraries.lua has PE sections cut short");
TEST_F(CModules, LibraryCutShortIsRefusedOrLoads) {
  const std::string library = read_file(t().c_module());
  write("main.lua", "print(pcall(require, 'cmod'))\n");
  const std::string here = t().native_path(work / "cut/?.so");
  harness::make_directory(work / "cut");
  int refused = 0, loaded = 0;
  for (size_t cut = 1; cut < library.size(); cut += 61) {
    SCOPED_TRACE("the first " + std::to_string(cut) + " bytes");
    write_file(work / "cut/cmod.so", library.substr(0, cut));
    std::remove((work / app).c_str());
    Result built = wrapnik({"-C", app, "main", "cmod"}, here);
    if (built.status != 0) {
      refused++;
      const std::string prefix = "C module 'cmod' cannot be carried: '" +
                                 here.substr(0, here.size() - 4) + "cmod.so' is ";
      EXPECT_TRUE(built.err ==
                      error_text(prefix + "no shared library.") ||
                  built.err == error_text(prefix + "cut short: its loadable "
                                                   "segments reach past its "
                                                   "end."))
          << built.err;
      EXPECT_EQ(built.status, 1);
      continue;
    }
    loaded++;
    Result result = run_program();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out.rfind("true\t", 0), 0u) << result.out << result.err;
    if (HasFailure()) break;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0) << "no cut kept what the loader maps";
}

// What the build refuses, before OUT is touched: a file that is no shared
// library, a library for another platform, a program. The reserved name.
TEST_F(CModules, Refusals) {
  const std::string library = read_file(fixtures() + "/cmod" + t().c_suffix());
  // The other system's cmod: Linux's for a Windows target, Windows' for a
  // Linux one when the Windows target is built.
  const Target other = t().is_windows() ? t().as("linux") : windows_target();
  const std::string other_platform =
      t().is_windows() || windows_built() ? read_file(other.c_module()) : "";
  const std::string suffix = t().c_suffix();
  write_file(work / ("text" + suffix), "return 1\n");
  write_file(work / ("foreign" + suffix), other_platform);
  write_file(work / ("program" + suffix), read_file(t().tool()));
  write("main.lua", "return 0\n");
  write(app, "old program");
  std::string found = t().is_windows() ? ".\\" : "./";
  std::string here = t().is_windows() ? ".\\?.dll" : "./?.so";
  std::string platform = t().row->platform;
  struct Case {
    std::string module;
    std::string message;
  };
  std::vector<Case> cases = {
      {"text", "C module 'text' cannot be carried: '" + found + "text" +
                   suffix + "' is no shared library."},
      {"program", "C module 'program' cannot be carried: '" + found +
                      "program" + suffix + "' is a program, not a library."},
  };
  if (!other_platform.empty())
    cases.push_back({"foreign", "C module 'foreign' cannot be carried: '" +
                                    found + "foreign" + suffix +
                                    "' is a library for " +
                                    other.row->platform +
                                    ", not for " + platform + "."});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.module);
    Result result = wrapnik({"-C", app, "main", c.module}, here);
    EXPECT_EQ(result.err, error_text(c.message));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(work / app), "old program");
  }
  write_file(work / (std::string(c_directive) + suffix), library);
  Result result = wrapnik({"-C", app, "main", c_directive}, here);
  EXPECT_EQ(result.err,
            error_text("Module name 'wrapnik:c' is reserved."));
  EXPECT_EQ(result.status, 1);
}

// Without -C a program stays as it was: C modules named are loaded into the
// tool and dropped with the warning, those found by -a are warned about.
TEST_F(CModules, WithoutTheOptionNothingChanges) {
  write("main.lua", "require('multi.a')\nreturn 0\n");
  Result built = wrapnik({"-a", app, "main", "cmod"});
  const std::string where = t().native_path(fixtures()) +
                            (t().is_windows() ? "\\" : "/");
  EXPECT_EQ(built.err,
            warning_text("Module 'cmod' is a C module found at location '" +
                         where + "cmod" + t().c_suffix() + "'.") +
                warning_text("Module 'multi.a' is a C module found at "
                             "location '" + where + "multi" + t().c_suffix() +
                             "'."));
  ASSERT_EQ(built.status, 0);
  EXPECT_EQ(read_file(work / app),
            program_of(read_file(t().tool()),
                       module_record("main", read_file(work / "main.lua"))));
}

// A rig that does not know the directive (here the rig with its name
// changed, as an older rig has none) would not load C modules: the tool
// warns when it writes them onto it.
TEST_F(CModules, RigThatDoesNotKnowThem) {
  std::string rig = without_directive(t().rig_bytes(), c_directive);
  ASSERT_NE(rig, "") << "the rig does not carry the name";
  const std::string old = work / ("old" + t().suffix());
  write_file(old, rig + module_record("x", "return 1\n") +
                      payload_end((uint32_t)rig.size()), 0755);
  write("main.lua", "return 0\n");
  Result built = wrapnik({"-r", t().native_path(old), "-C", app, "main",
                          "cmod"});
  EXPECT_EQ(built.err, warning_text("The rig of '" + t().native_path(old) +
                                    "' does not know C modules: the "
                                    "program cannot load them.") +
                           fixtures_statement());
  EXPECT_EQ(built.status, 0);
}

// A Windows C module that needs a library of its own (helper.dll) is
// carried with a warning that names it, and the statement names it among
// what the program takes from the system: its import is read from the
// module's PE32 or PE32+ image. The program then loads the module where
// the library is found (beside the program), and not where it is missing.
// With --c-libraries and helper.dll beside the module, the program carries
// it too, and loads the module where it is nowhere.
RUNS_ONLY("CModules.WindowsModuleNeedingALibraryOfItsOwn", on_windows,
          "a fixture DLL of the Windows builds");
TEST_F(CModules, WindowsModuleNeedingALibraryOfItsOwn) {
  write("main.lua",
        "local ok, value = pcall(require, 'needshelper')\n"
        "print(ok, ok and value or 'missing')\n");
  Result built = wrapnik({"-C", app, "main", "needshelper"});
  EXPECT_EQ(built.err,
            warning_text("C module 'needshelper' needs helper.dll: the "
                         "program needs it on the machine where it runs.") +
                note_text("the program takes from the system: helper.dll, "
                          "KERNEL32.dll, msvcrt.dll."));
  ASSERT_EQ(built.status, 0);
  write_file(run / app, read_file(work / app), 0755);
  RunOptions options;
  options.directory = run.path();
  Result missing = t().run(run / app, {}, options);
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(missing.out, t().text("false\tmissing\n"));
  const std::string helper = read_file(t().fixture("helper/helper.dll"));
  write_file(run / "helper.dll", helper);
  expect_run(t().run(run / app, {}, options), "true\t4711\n", "", 0);

  TempDir beside;
  write_file(beside / "needshelper.dll",
             read_file(t().fixture("needshelper.dll")));
  write_file(beside / "helper.dll", helper);
  built = wrapnik({"-C", "--c-libraries", app, "main", "needshelper"},
                  t().native_path(beside / "?.dll"));
  EXPECT_EQ(built.err, fixtures_statement());
  ASSERT_EQ(built.status, 0);
  std::remove((run / "helper.dll").c_str());
  write_file(run / app, read_file(work / app), 0755);
  expect_run(t().run(run / app, {}, options), "true\t4711\n", "", 0);
}

// Under Windows a carried library goes to a directory of the program's own
// in the rig's directory under %LOCALAPPDATA%, held while the program runs
// and gone when it has ended. What earlier starts left there (a start that
// was killed) is removed by the next start that loads a C module: only
// what has the names the rig gives, and never what a running program
// holds. %TEMP% is never touched, a user's folder named wrapnik-* there
// included.
RUNS_ONLY("CModules.WindowsLeftoversOfEarlierStarts", on_windows,
          "Windows programs only");
TEST_F(CModules, WindowsLeftoversOfEarlierStarts) {
  TempDir temp, local;
  const std::string base = local / "wrapnik-c-modules";
  make_directory(base);
  make_directory(base + "/wrapnik-12-a");
  write_file(base + "/wrapnik-12-a/library3.dll", "left over");
  make_directory(base + "/wrapnik-13-b");
  write_file(base + "/wrapnik-13-b/library1.dll", "left over");
  write_file(base + "/wrapnik-13-b/notes.txt", "not the rig's");
  make_directory(base + "/wrapnik-1.0.2-win32");
  write_file(base + "/wrapnik-1.0.2-win32/Lua53.dll", "not the rig's");
  make_directory(base + "/other");
  make_directory(temp / "wrapnik-1.0.2-win32");
  write_file(temp / "wrapnik-1.0.2-win32/Lua53.dll", "a user's");
  write_file(temp / "wrapnik-1.0.2-win32/lfs.dll", "a user's");
  write("wait.lua",
        "local cmod = require('cmod')\n"
        "io.open('started', 'w'):close()\n"
        "local t = os.clock()\n"
        "while not io.open('go') and os.clock() - t < 30 do end\n"
        "print(cmod.add(1, 2), (require('multi.a')))\n");
  write("main.lua", "print(require('cmod').add(1, 2))\n");
  ASSERT_EQ(wrapnik({"-C", "wait.exe", "wait", "cmod", "multi.a"}).status, 0);
  ASSERT_EQ(wrapnik({"-C", app, "main", "cmod"}).status, 0);
  // Wine takes the Windows variables from its prefix: the command
  // processor sets them for the program.
  auto command = [&](const std::string &program) {
    return std::vector<std::string>{
        "/c", "set TMP=" + t().native_path(temp.path()) +
                  "&& set TEMP=" + t().native_path(temp.path()) +
                  "&& set LOCALAPPDATA=" + t().native_path(local.path()) +
                  "&& " + t().native_path(work / program)};
  };
  RunOptions options;
  options.directory = run.path();
  Process waiting = t().start("cmd", command("wait.exe"), options);
  for (int i = 0; i < 3000 && !file_exists(run / "started"); i++)
    usleep(10000);
  const std::vector<std::string> planted = {
      "other", "wrapnik-1.0.2-win32", "wrapnik-12-a", "wrapnik-13-b"};
  std::vector<std::string> held;
  for (const std::string &name : list_directory(base))
    if (std::find(planted.begin(), planted.end(), name) == planted.end())
      held.push_back(name);
  ASSERT_EQ(held.size(), 1u) << "the waiting program's directory";
  expect_run(t().run("cmd", command(app), options), "3\n", "", 0);
  EXPECT_TRUE(file_exists(base + "/" + held[0]));
  write_file(run / "go", "");
  Result waited = finish(waiting);
  EXPECT_EQ(waited.out.substr(0, 2), "3\t") << waited.out;
  EXPECT_EQ(waited.err, "");
  EXPECT_EQ(list_directory(base),
            (std::vector<std::string>{"other", "wrapnik-1.0.2-win32",
                                      "wrapnik-13-b"}));
  EXPECT_EQ(list_directory(base + "/wrapnik-13-b"),
            std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(list_directory(temp / "wrapnik-1.0.2-win32"),
            (std::vector<std::string>{"Lua53.dll", "lfs.dll"}));
  EXPECT_EQ(list_directory(temp.path()),
            std::vector<std::string>{"wrapnik-1.0.2-win32"});
}

// --- Debian's C modules, with Debian's Lua trees hidden ---------------------

const std::string debian_c = "/usr/lib/" WRAPNIK_MULTIARCH "/lua/5.3";

RUNS_ONLY("DebianCModules.*", on_linux,
          "Debian's C modules are Linux libraries");

#define SKIP_UNLESS_DEBIAN_MODULES()                                        \
  do {                                                                      \
    SKIP_UNLESS_MOUNT_NAMESPACE();                                          \
    if (!file_exists(debian_c + "/lpeg.so") ||                              \
        !file_exists(debian_c + "/lfs.so"))                                 \
      GTEST_SKIP() << "needs Debian's lua-lpeg and lua-filesystem "         \
                      "(./dev setup)";                                      \
  } while (0)

// The script that the program is made of, run by lua5.3 where Debian's
// modules are, and the program where they are not: the same output. Also
// without /proc (the libraries then go through a file of a directory of the
// program's own), and with that directory on a noexec mount (each failing
// load reported with the system's text).
RUNS_ONLY("DebianCModules.*", natively,
          "Debian's Lua packages of this machine are its own architecture's, "
          "x86-64");
TEST(DebianCModules, LpegAndLfsFromTheProgram) {
  SKIP_UNLESS_DEBIAN_MODULES();
  TempDir work, run, noexec;
  const std::string script =
      "local lpeg, lfs = require('lpeg'), require('lfs')\n"
      "local number = lpeg.C(lpeg.R('09')^1) * lpeg.Cp()\n"
      "print(lpeg.match(number, '2026-12-25'), lfs.attributes('.').mode,\n"
      "      lpeg.version(), type(lfs._VERSION))\n";
  write_file(work / "main.lua", script);
  RunOptions options;
  options.directory = work.path();
  Result built = harness::run({t().tool(), "-a", "-C", "app", "main"}, options);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.err,
            warning_line("C module 'lfs' needs GLIBC_2.33: it does not load "
                         "on a system whose C library is older.") +
                note_line("the program needs glibc 2.33 or newer (C module "
                          "'lfs') and takes from the system: libc.so.6."));
  options.directory = run.path();
  Result expected = harness::run({"lua5.3", work / "main.lua"}, options);
  ASSERT_EQ(expected.status, 0) << expected.err;
  const std::string hide =
      "mount -t tmpfs none " + debian_c + "\nmount -t tmpfs none "
      "/usr/share/lua\n";
  options.set.push_back({"TMPDIR", noexec.path()});
  for (const char *how : {"", "umount -l /proc\n"}) {
    SCOPED_TRACE(*how ? "without /proc" : "with /proc");
    Result result = t().run_in_mount_namespace(
        hide + how + "exec \"$1\"\n", {work / "app"}, options);
    expect_run(result, expected.out, "", 0);
    EXPECT_EQ(list_directory(noexec.path()), std::vector<std::string>{});
  }
  Result refused = t().run_in_mount_namespace(
      hide + "umount -l /proc\nmount -t tmpfs -o noexec none \"$2\"\n"
             "exec \"$1\"\n",
      {work / "app", noexec.path()}, options);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("Cannot load C module 'lpeg': " +
                                  noexec.path() + "/wrapnik-",
                              0),
            0u)
      << refused.err;
  EXPECT_NE(refused.err.find("failed to map segment from shared object"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.status, 1);
}

// -a calls a module that Lua's rule finds in the library of its first name
// a C module; -C carries it in that library's record, and warns of what
// the library needs beside the C library.
TEST(DebianCModules, SubmoduleInItsParentsLibrary) {
  if (!file_exists(debian_c + "/_openssl.so"))
    GTEST_SKIP() << "needs Debian's lua-luaossl (./dev setup)";
  TempDir work;
  write_file(work / "main.lua",
             "local rand = require('_openssl.rand')\n"
             "print(type(rand.bytes), #rand.bytes(8))\n");
  RunOptions options;
  options.directory = work.path();
  Result warned = harness::run({t().tool(), "-a", "app", "main"}, options);
  EXPECT_EQ(warned.err,
            warning_line("Module '_openssl.rand' is a C module found at "
                         "location '" + debian_c + "/_openssl.so'."));
  Result built =
      harness::run({t().tool(), "-a", "-C", "app", "main"}, options);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.err,
            warning_line("C module '_openssl.rand' needs libssl.so.3 and "
                         "libcrypto.so.3: the program needs them on the "
                         "machine where it runs.") +
                warning_line("C module '_openssl.rand' needs GLIBC_2.33: it "
                             "does not load on a system whose C library is "
                             "older.") +
                note_line("the program needs glibc 2.33 or newer (C module "
                          "'_openssl.rand') and takes from the system: "
                          "libc.so.6, libcrypto.so.3, libpthread.so.0, "
                          "libssl.so.3."));
  std::vector<std::string> names;
  for (const auto &record : records_of(read_file(work / "app")))
    names.push_back(record.name);
  EXPECT_EQ(names, (std::vector<std::string>{"main", c_directive,
                                             "_openssl.rand"}));
  expect_run(t().run(work / "app", {}), "function\t8\n", "", 0);
}

}  // namespace
