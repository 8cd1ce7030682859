// Tests of the glibc baseline: what runs on Linux (the tool, the programs it
// makes and the Lua53.dll they write) needs nothing newer than glibc 2.17,
// starts on a kernel without the newer system calls, and runs on an older
// system for real: in a Debian 11 root (glibc 2.31) that the CTest fixture
// linux.old_system_root makes (tests/debian_root.sh).

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

// --- The versions that the files need -------------------------------------

// Every symbol version that 'file' needs: those of its dynamic symbols
// (objdump -T) and its version references (objdump -p), which the
// dynamic linker checks before anything runs.
std::set<std::string> needed_versions(const std::string &file) {
  std::set<std::string> versions;
  // The host's objdump reads the cross-built (aarch64) files too.
  Result symbols = run({"objdump", "-T", file}, RunOptions());
  EXPECT_EQ(symbols.status, 0) << file << ": " << symbols.err;
  static const std::regex in_parentheses("\\(([^()\\s]+)\\)");
  for (std::sregex_iterator match(symbols.out.begin(), symbols.out.end(),
                                  in_parentheses), end;
       match != end; ++match)
    versions.insert((*match)[1]);
  Result headers = run({"objdump", "-p", file}, RunOptions());
  EXPECT_EQ(headers.status, 0) << file << ": " << headers.err;
  size_t start = headers.out.find("\nVersion References:\n");
  if (start != std::string::npos) {
    static const std::regex reference(
        "\n +0x[0-9a-f]+ 0x[0-9a-f]+ [0-9]+ ([^\\s]+)");
    std::string rest = headers.out.substr(start);
    for (std::sregex_iterator match(rest.begin(), rest.end(), reference), end;
         match != end; ++match)
      versions.insert((*match)[1]);
  }
  return versions;
}

// Whether 'version' is one that glibc 2.17 has: GLIBC_2.N or GLIBC_2.N.M
// with N at most 17.
bool in_glibc_2_17(const std::string &version) {
  static const std::regex glibc("GLIBC_2\\.([0-9]+)(\\.[0-9]+)?");
  std::smatch match;
  return std::regex_match(version, match, glibc) &&
         std::stoi(match[1]) <= 17;
}

// The tool, the rig, the library, a program that the tool makes and the
// Lua53.dll that this program writes: no version newer than GLIBC_2.17,
// and none of another library (GLIBCXX_, GCC_) or a private one.
RUNS_ONLY("GlibcBaseline.NothingNeedsAVersionNewerThan2_17", on_linux,
          "the glibc baseline is the Linux build's");
TEST(GlibcBaseline, NothingNeedsAVersionNewerThan2_17) {
  Sandbox box;
  harness::write_file(box.dir / "main.lua", "print('made') return 0\n");
  RunOptions in_box;
  in_box.directory = box.dir.path();
  expect_run(t().run(t().tool(), {box.name, "main"}, in_box), "", "", 0);
  harness::make_directory(box.dir / "empty");
  in_box.directory = box.dir / "empty";
  expect_run(t().run(box.program, {}, in_box), "made\n", "", 0);
  std::vector<std::string> files = {t().tool(), t().rig_image(), box.program};
  if (!t().is_static()) {
    ASSERT_TRUE(read_file(box.dir / "empty/Lua53.dll") ==
                read_file(t().library()));
    files.insert(files.end(), {t().library(), box.dir / "empty/Lua53.dll"});
  }
  for (const std::string &file : files) {
    std::set<std::string> versions = needed_versions(file);
    // The parsing found the versions: every one of these files binds
    // C library functions of the first version (aarch64's is 2.17).
    EXPECT_EQ(versions.count(t().emulated() ? "GLIBC_2.17" : "GLIBC_2.2.5"),
              1u)
        << file;
    for (const std::string &version : versions)
      EXPECT_TRUE(in_glibc_2_17(version))
          << file << " needs " << version << ", which glibc 2.17 lacks";
  }
}

// --- A kernel without the newer system calls ------------------------------

// The kernel of CentOS 7, Linux 3.10, lacks every system call added since
// (memfd_create, renameat2, getrandom, statx, ...): each answers ENOSYS, and
// the tool and its programs do what they do elsewhere.
RUNS_ONLY("OldKernel.ToolAndProgramsRunWithoutTheNewerSystemCalls", on_linux,
          "the glibc baseline is the Linux build's");
RUNS_ONLY("OldKernel.ToolAndProgramsRunWithoutTheNewerSystemCalls", natively,
          "the seccomp filter holds the x86-64 system call numbers, and "
          "qemu-user makes the guest's calls itself");
TEST(OldKernel, ToolAndProgramsRunWithoutTheNewerSystemCalls) {
  RunOptions old_kernel;
  old_kernel.last_system_call = LINUX_3_10_LAST_SYSTEM_CALL;

  std::string library = read_file(t().library());
  struct Case {
    const char *what;
    void (*prepare)(const std::string &dir, const std::string &library);
    std::string out, err;
    int status;
    bool writes_library;  // Lua53.dll holds the rig's library afterwards
  } cases[] = {
      {"in an empty directory", [](const std::string &, const std::string &) {},
       "hello\n", "", 3, true},
      // renameat2 fails: the new file is renamed over the old one.
      {"beside a stale Lua53.dll",
       [](const std::string &dir, const std::string &) {
         harness::write_file(dir + "/Lua53.dll", "stale", 0755);
       },
       "hello\n", "", 3, true},
      // Nothing is written and memfd_create fails: the read-only file has
      // exactly the rig's bytes and is loaded.
      {"beside a read-only copy of the library",
       [](const std::string &dir, const std::string &library) {
         harness::write_file(dir + "/Lua53.dll", library, 0444);
       },
       "hello\n", "", 3, true},
      // Nothing is written, memfd_create fails and the read-only file is
      // someone else's: the start runs on a copy in a directory of its own
      // under TMPDIR. (Where the kernel has memfd_create, it runs on the
      // copy in memory.)
      {"beside a read-only foreign Lua53.dll",
       [](const std::string &dir, const std::string &) {
         harness::write_file(dir + "/Lua53.dll", "foreign", 0444);
       },
       "hello\n", "", 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    harness::write_file(dir / "main.lua", "print('hello') return 3\n");
    old_kernel.directory = dir.path();
    // The tool builds the program on the same kernel.
    expect_run(t().run(t().tool(), {"app", "main"}, old_kernel), "", "", 0);
    c.prepare(dir.path(), library);
    expect_run(t().run(dir / "app", {}, old_kernel), c.out, c.err, c.status);
    // The static rig writes none, and leaves what is there.
    if (!t().is_static()) {
      EXPECT_EQ(read_file(dir / "Lua53.dll") == library, c.writes_library);
    }
  }
}

// --- A Debian 11 root -----------------------------------------------------

const DebianRoot old_system = {"bullseye", "Debian 11",
                                "linux.old_system_root"};
std::string old_root() { return old_system.path(); }

RUNS_ONLY("OldSystem.*", on_linux, "a Debian 11 root is a Linux system");
RUNS_ONLY("OldSystem.*", natively,
          "a chroot starts the file directly, which without binfmt_misc "
          "starts no aarch64 file: OldSystemUnderQemu.* runs them there");
#define SKIP_UNLESS_OLD_ROOT() SKIP_UNLESS_ROOT_OF(old_system)

// A temporary directory inside the root (RootBox).
struct OldRootBox : RootBox {
  OldRootBox() : RootBox(old_system) {}
};

Result run_in_root(const std::string &directory,
                   const std::vector<std::string> &argv, bool proc,
                   RunOptions options = RunOptions()) {
  return old_system.run(directory, argv, proc, options);
}

void expect_same(const Result &there, const Result &here) {
  EXPECT_FALSE(there.timed_out);
  EXPECT_EQ(there.signal, 0);
  EXPECT_EQ(there.out, here.out);
  EXPECT_EQ(there.err, here.err);
  EXPECT_EQ(there.status, here.status);
}

// The tool answers in the root as it does here.
TEST(OldSystem, ToolRunsThere) {
  SKIP_UNLESS_OLD_ROOT();
  OldRootBox box;
  harness::make_directory(box.dir / "work");
  harness::write_file(box.dir / "wrapnik", read_file(t().tool()), 0755);
  TempDir here;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-v"}, 0}, {{"-h"}, 0}, {{"app", "nosuch"}, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    for (bool proc : {true, false}) {
      SCOPED_TRACE(proc ? "with /proc" : "without /proc");
      std::vector<std::string> argv = {box.inside + "/wrapnik"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      Result there = run_in_root(box.inside + "/work", argv, proc);
      RunOptions options;
      options.directory = here.path();
      Result local = t().run(t().tool(), c.args, options);
      EXPECT_EQ(local.status, c.status) << local.err;
      expect_same(there, local);
    }
  }
  EXPECT_EQ(run_in_root(box.inside, {"./wrapnik", "-v"}, true).out,
            "Lua 5.3\n");
}

// The examples' greet program, made by the tool in the root in each mode:
// the same file as the tool makes here, and it runs there as here.
TEST(OldSystem, ToolBuildsProgramsThere) {
  SKIP_UNLESS_OLD_ROOT();
  OldRootBox box;
  TempDir here;
  for (const std::string &base : {box.dir.path(), here.path()}) {
    harness::make_directory(base + "/text");
    harness::make_directory(base + "/lib");
    for (const char *file : {"greet.lua", "text/names.lua", "lib/style.lua"})
      harness::write_file(base + "/" + file,
                          read_file(t().source_dir + "/examples/" + file));
  }
  harness::write_file(box.dir / "wrapnik", read_file(t().tool()), 0755);
  for (std::vector<std::string> mode :
       {std::vector<std::string>{}, {"-c"}, {"-c", "-s"}}) {
    std::string name = "greet";
    for (const std::string &option : mode) name += option;
    SCOPED_TRACE(name);
    std::vector<std::string> args = mode;
    args.insert(args.end(),
                {"-m", "lib/?.lua", name, "greet", "text.names", "style"});
    std::vector<std::string> argv = {"./wrapnik"};
    argv.insert(argv.end(), args.begin(), args.end());
    expect_run(run_in_root(box.inside, argv, true), "", "", 0);
    RunOptions options;
    options.directory = here.path();
    expect_run(t().run(t().tool(), args, options), "", "", 0);
    EXPECT_TRUE(read_file(box.dir / name) == read_file(here / name))
        << "the program made in the root differs from the one made here";

    Result there = run_in_root(box.inside, {"./" + name, "ann", "bob"}, true);
    expect_run(there, "Hello, Ann and Bob!\n", "", 2);
    expect_same(there, t().run(here / name, {"ann", "bob"}));
  }
}

// Programs made here, started in the root from an empty directory: the
// same output and status as here, with or without /proc, and the
// environment that their own children see is the one they were given.
TEST(OldSystem, ProgramsMadeHereRunThere) {
  SKIP_UNLESS_OLD_ROOT();
  const std::string helper =
      "local M = {}\n"
      "function M.describe(...)\n"
      "  return string.format('%d %s %.4f %s', select('#', ...),\n"
      "    table.concat({...}, ','), math.sin(1) + math.sqrt(2),\n"
      "    os.date('!%Y', 0))\n"
      "end\n"
      "return M\n";
  const std::string main =
      "local helper = require 'helper'\n"
      "print(helper.describe(...))\n"
      "local function shown(text)\n"
      "  if not text or #text < 80 then return text end\n"
      "  return text:sub(1, 20) .. ' and ' .. #text - 20 .. ' bytes'\n"
      "end\n"
      "print(shown(os.getenv('LD_PRELOAD')))\n"
      "local child = io.popen('env')\n"
      "for line in child:lines() do\n"
      "  if line:find('PRELOAD') or line:find('WRAPNIK') then\n"
      "    print(shown(line))\n"
      "  end\n"
      "end\n"
      "child:close()\n"
      "local f = assert(io.open('data', 'w')) f:write('x') f:close()\n"
      "return #arg + 40\n";
  const std::string failing = "error('broken: ' .. select('#', ...))\n";

  OldRootBox box;
  TempDir here;
  struct Program {
    std::string name;
    std::vector<std::string> options;
    std::string main;
  } programs[] = {
      {"app", {}, main}, {"app-cs", {"-c", "-s"}, main},
      {"fails", {}, failing}, {"fails-cs", {"-c", "-s"}, failing}};
  for (const Program &p : programs) {
    harness::write_file(here / "main.lua", p.main);
    harness::write_file(here / "helper.lua", helper);
    std::vector<std::string> args = p.options;
    args.insert(args.end(), {p.name, "main", "helper"});
    RunOptions options;
    options.directory = here.path();
    expect_run(t().run(t().tool(), args, options), "", "", 0);
    harness::write_file(box.dir / p.name, read_file(here / p.name), 0755);
  }

  // The restart adds two entries at the end of the environment; the
  // second start removes them. Where the environment has no room for them
  // (an LD_PRELOAD that cannot grow, an environment that nearly fills what
  // the kernel lets a start take), there is no restart: a program on the
  // static rig runs without libdl.so.2, the default rig says that it
  // cannot load its interpreter. 'raw' entries are added as they are
  // (exec_env), also where their name is set already; 'leave' fills the
  // environment until that many bytes are left (-1: it is not filled).
  const std::string exec_env = t().build_dir + "/tests/fixtures/exec_env";
  harness::write_file(box.dir / "exec_env", read_file(exec_env), 0755);
  struct Environment {
    const char *what;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> raw;
    int leave;
    bool restarts;
  } environments[] = {
      {"LD_PRELOAD unset", {}, {}, -1, true},
      {"LD_PRELOAD empty", {{"LD_PRELOAD", ""}}, {}, -1, true},
      {"LD_PRELOAD set", {{"LD_PRELOAD", "libm.so.6"}}, {}, -1, true},
      {"the restart's marker set",
       {{"WRAPNIK_LIBDL_PRELOADED", "yes"}, {"LD_PRELOAD", "libm.so.6"}},
       {},
       -1,
       true},
      {"the restart's marker last", {}, {"WRAPNIK_LIBDL_PRELOADED=1"}, -1,
       true},
      {"LD_PRELOAD twice",
       {},
       {"LD_PRELOAD=libm.so.6", "LD_PRELOAD=libpthread.so.0"},
       -1,
       true},
      {"LD_PRELOAD of 131,050 bytes",
       {{"LD_PRELOAD", std::string(131050, ':')}},
       {},
       -1,
       false},
      {"the environment 16 bytes short of full", {}, {}, 16, false},
  };
  for (const Program &p : programs) {
    for (const Environment &e : environments) {
      for (bool proc : {true, false}) {
        SCOPED_TRACE(p.name + ", " + e.what + (proc ? ", /proc" : ", no /proc"));
        TempDir empty_here;
        TempDir empty_there(old_root() + "/tmp");
        RunOptions options;
        options.set = e.set;
        options.unset = {"LD_PRELOAD", "WRAPNIK_LIBDL_PRELOADED"};
        options.directory = empty_here.path();
        // The command, with exec_env in front where the case needs it.
        auto command = [&](const std::string &fixture,
                           const std::string &program) {
          std::vector<std::string> argv;
          if (!e.raw.empty() || e.leave >= 0) {
            argv.push_back(fixture);
            if (e.leave >= 0)
              argv.insert(argv.end(), {"--leave", std::to_string(e.leave)});
            argv.insert(argv.end(), e.raw.begin(), e.raw.end());
            argv.push_back("--");
          }
          argv.insert(argv.end(), {program, "a", "b"});
          return argv;
        };
        Result local =
            harness::run(command(exec_env, here / p.name), options);
        Result there = run_in_root(
            empty_there.path().substr(old_root().size()),
            command(box.inside + "/exec_env", box.inside + "/" + p.name), proc,
            options);
        EXPECT_EQ(local.status, p.main == main ? 42 : 1) << local.err;
        const std::string no_dlopen =
            "the C library has dlopen only in libdl.so.2, which the program "
            "could not preload.\n";
        if (e.restarts || (t().is_static() && p.main != main)) {
          expect_same(there, local);
        } else if (t().is_static()) {
          // The static rig runs until it needs libm, which it loads then.
          expect_run(there, "",
                     "Wrapnik error: Cannot load 'sin' from 'libm.so.6': " +
                         no_dlopen,
                     1);
        } else {
          expect_run(there, "",
                     "Wrapnik error: Cannot load the interpreter library "
                     "'Lua53.dll': " + no_dlopen,
                     1);
        }
        if (t().is_static() || !e.restarts)
          EXPECT_FALSE(harness::file_exists(empty_there / "Lua53.dll"));
        else
          EXPECT_TRUE(read_file(empty_there / "Lua53.dll") ==
                      read_file(t().library()));
      }
    }
  }
}

// Debian 11's own C module (lua-lpeg, installed in the root) loads in a
// program made here, from the distribution's module directory.
RUNS_ONLY("OldSystem.DebianCModuleLoadsThere", natively,
          "Debian's Lua packages of this machine are its own architecture's, "
          "x86-64");
TEST(OldSystem, DebianCModuleLoadsThere) {
  SKIP_UNLESS_OLD_ROOT();
  ASSERT_TRUE(harness::file_exists(
      old_root() + "/usr/lib/x86_64-linux-gnu/lua/5.3/lpeg.so"));
  OldRootBox box;
  std::string program = box.dir / "matcher";
  t().make_program(
      program,
      module_record("main",
                    "local lpeg = require 'lpeg'\n"
                    "local word = lpeg.C(lpeg.R('az')^1)\n"
                    "local words = lpeg.Ct((word * lpeg.P(' ')^0)^0)\n"
                    "print(table.concat(lpeg.match(words, 'old system here'),"
                    " '|'), type(lpeg.version()))\n"
                    "print(package.searchpath('lpeg', package.cpath))\n"
                    "return 5\n"));
  for (bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "with /proc" : "without /proc");
    expect_run(run_in_root(box.inside, {"./matcher"}, proc),
               "old|system|here\tstring\n"
               "/usr/lib/x86_64-linux-gnu/lua/5.3/lpeg.so\n",
               "", 5);
  }
}

// --- A Debian 11 arm64 root under qemu-user ------------------------------

// The aarch64 programs in the Debian 11 arm64 root (glibc 2.31), made on
// x86-64 with --target and run under qemu-user with the root as their files
// (-L). Their glibc has dlopen only in libdl.so.2, which a start there
// preloads by restarting itself; under qemu-user without binfmt_misc that
// restart cannot start the file, so these runs preload it as the restart
// would (-E LD_PRELOAD=libdl.so.2). The restart itself is tested in the
// x86-64 root (OldSystem.*); what a start does where it cannot restart is
// OldSystemUnderQemu.WithoutTheRestart.
RUNS_ONLY("OldSystemUnderQemu.*", [](const Target &target) {
  return target.emulated();
}, "the Debian 11 arm64 root is the aarch64 programs' under qemu-user");

const DebianRoot arm64_system = {"bullseye", "Debian 11 arm64",
                                  "aarch64.old_system_root", "arm64"};

#define SKIP_UNLESS_ARM64_ROOT()                  \
  do {                                            \
    if (!arm64_system.unavailable().empty())      \
      GTEST_SKIP() << arm64_system.unavailable(); \
  } while (0)

// The target under test with the arm64 root as its files, with libdl.so.2
// preloaded or not.
Target in_arm64_root(bool preload) {
  Target there = t();
  there.guest_root = arm64_system.path();
  if (preload) there.guest_environment = {"LD_PRELOAD=libdl.so.2"};
  return there;
}

// Programs of the examples' modules made on x86-64 in each mode, for the
// target under test and for x86-64 (on the rig of the same kind), with a
// carried C module: the aarch64 one, started in the root, prints and ends
// as the x86-64 one does here.
TEST(OldSystemUnderQemu, ProgramsMadeOnX86_64RunThereAsHere) {
  SKIP_UNLESS_ARM64_ROOT();
  TempDir work;
  harness::make_directory(work / "text");
  harness::make_directory(work / "lib");
  for (const char *file : {"greet.lua", "text/names.lua", "lib/style.lua"})
    harness::write_file(work / file,
                        read_file(t().source_dir + "/examples/" + file));
  harness::write_file(work / "carrying.lua",
                      "local cmod = require 'cmod'\n"
                      "print(cmod.name, cmod.add(40, 2), ...)\n"
                      "return #arg\n");
  const Target here = t().as(t().is_static() ? "static" : "linux");
  const Target there = in_arm64_root(true);
  const std::string x86_64 = t().build_dir + "/wrapnik";
  struct Mode {
    const char *name;
    std::vector<std::string> options, modules;
    std::vector<std::string> args;
    bool c_module;
  } modes[] = {
      {"plain", {}, {"greet", "text.names", "style"}, {"ann", "bob"}, false},
      {"-c -s", {"-c", "-s"}, {"greet", "text.names", "style"}, {"ann"},
       false},
      {"-a -l", {"-a", "-l"}, {"greet"}, {"ann", "bob", "cy"}, false},
      {"-C", {"-C"}, {"carrying", "cmod"}, {"x", "y"}, true},
  };
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.name);
    std::string made[2];
    const Target *targets[2] = {&there, &here};
    for (int i = 0; i < 2; i++) {
      std::vector<std::string> argv = {x86_64, "--target",
                                       targets[i]->row->target};
      argv.insert(argv.end(), m.options.begin(), m.options.end());
      made[i] = work / (std::string(i == 0 ? "arm-" : "x86-") +
                        (m.c_module ? "carrying" : "greet"));
      argv.insert(argv.end(), {"-m", "lib/?.lua", made[i]});
      argv.insert(argv.end(), m.modules.begin(), m.modules.end());
      RunOptions options;
      options.directory = work.path();
      options.set = {{"LUA_CPATH", targets[i]->fixture("?.so")}};
      Result built = harness::run(argv, options);
      ASSERT_EQ(built.status, 0) << built.err;
    }
    TempDir empty;
    RunOptions options;
    options.directory = empty.path();
    Result arm = there.run(made[0], m.args, options);
    Result x86 = here.run(made[1], m.args, options);
    EXPECT_FALSE(arm.timed_out);
    EXPECT_EQ(arm.signal, 0);
    EXPECT_EQ(arm.out, x86.out);
    EXPECT_EQ(arm.err, x86.err);
    EXPECT_EQ(arm.status, x86.status);
    EXPECT_NE(arm.out, "");
  }
}

// Without libdl.so.2 preloaded, a start there would restart itself with it;
// under qemu-user without binfmt_misc that restart's execve cannot start an
// aarch64 file (ENOEXEC), and the start goes on as one that cannot
// restart: on the default rig it cannot load its interpreter library and
// says so, on the static rig it runs (it needs dlopen only for C modules).
TEST(OldSystemUnderQemu, WithoutTheRestart) {
  SKIP_UNLESS_ARM64_ROOT();
  TempDir work;
  harness::write_file(work / "main.lua", "print('ran', ...) return 3\n");
  RunOptions options;
  options.directory = work.path();
  Result built = harness::run({t().build_dir + "/wrapnik", "--target",
                               t().row->target, "app", "main"},
                              options);
  ASSERT_EQ(built.status, 0) << built.err;
  Result result = in_arm64_root(false).run(work / "app", {"x"}, options);
  if (t().is_static())
    expect_run(result, "ran\tx\n", "", 3);
  else
    expect_run(result, "",
               "Wrapnik error: Cannot load the interpreter library "
               "'Lua53.dll': the C library has dlopen only in libdl.so.2, "
               "which the program could not preload.\n",
               1);
  expect_run(in_arm64_root(true).run(work / "app", {"x"}, options),
             "ran\tx\n", "", 3);
}

}  // namespace
