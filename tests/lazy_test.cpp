// Tests of programs made with -l and -a, run from an empty directory: the
// modules behind the lazy directive run only when required, once, as
// require runs them; a rig that does not know the directive runs them all
// at start. The records that the tool writes are checked in scan_test.cpp.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace harness;

const char directive[] = "wrapnik:lazy";

// main reports what package.loaded and package.preload hold at its start,
// then requires the others, and exits with 7. Run as "app unprotected" it
// requires the failing module without pcall.
const char main_source[] =
    "print('main starts', package.loaded.util, type(package.preload.loud),\n"
    "      package.loaded.loud, package.loaded['wrapnik:lazy'],\n"
    "      package.preload['wrapnik:lazy'])\n"
    "if arg[1] == 'unprotected' then require('failing') end\n"
    "local loud = require('loud')\n"
    "print(loud == require('loud'), package.loaded.loud == loud)\n"
    "print(require('quiet'), package.loaded.quiet)\n"
    "print(require('registered'), package.loaded.registered)\n"
    "print(pcall(require, 'failing'))\n"
    "print(package.loaded.failing, pcall(require, 'failing'))\n"
    "return 7\n";

struct Module {
  const char *name;
  const char *source;
};

const Module modules[] = {
    {"util", "print('util runs')\nreturn 'u'\n"},
    {"loud", "print('loud runs', ...)\nreturn {}\n"},
    {"quiet", "local nothing\n"},
    {"registered", "package.loaded[...] = 'itself'\n"},
    {"failing", "print('failing runs')\nerror('failing fails')\n"},
};

class LazyProgram : public testing::Test {
 protected:
  void SetUp() override {
    write_file(work / "main.lua", main_source);
    for (const Module &module : modules)
      write_file(work / (std::string(module.name) + ".lua"), module.source);
  }

  Result run_tool(const std::string &tool,
                  const std::vector<std::string> &args) {
    RunOptions options;
    options.directory = work.path();
    return target().run(tool, args, options);
  }

  Result run_program(const std::vector<std::string> &args,
                     const std::string &program = "") {
    RunOptions options;
    options.directory = elsewhere.path();
    return target().run(work / (program.empty() ? app : program), args,
                        options);
  }

  const std::string app = "app" + target().suffix();
  TempDir work;
  TempDir elsewhere;
};

TEST_F(LazyProgram, ModulesRunWhenRequired) {
  struct Case {
    std::vector<std::string> build;
    bool util_at_start;  // util is named without -l
    std::string failure;  // the failing module's error
  };
  const std::vector<Case> cases = {
      {{"-a", "main", "util"}, true, "[string \"failing\"]:2: failing fails"},
      {{"-c", "-s", "-a", "main", "util"}, true, "failing fails"},
      {{"-l", "main", "util", "loud", "quiet", "registered", "failing"},
       false,
       "[string \"failing\"]:2: failing fails"},
      {{"-l", "-a", "-c", "main", "util"}, false,
       (target().is_windows() ? ".\\failing.lua" : "./failing.lua") +
           std::string(":2: failing fails")},
  };
  for (const Case &c : cases) {
    std::string line = "wrapnik";
    for (const std::string &arg : c.build) line += " " + arg;
    SCOPED_TRACE(line);
    std::vector<std::string> args = {app};
    args.insert(args.end(), c.build.begin(), c.build.end());
    Result built = run_tool(target().tool(), args);
    // Named without -l, util runs at every start, which -a warns about.
    EXPECT_EQ(built.err,
              c.util_at_start
                  ? warning_text("The modules named after the main module "
                                 "run at every start, even if the program "
                                 "never requires them; add -l to run them "
                                 "only when required.")
                  : "");
    ASSERT_EQ(built.status, 0);

    // Each lazy module runs at its first require, once; a failing one runs
    // again at the next, as require does it.
    const std::string start =
        std::string(c.util_at_start ? "util runs\n" : "") + "main starts\t" +
        (c.util_at_start ? "u" : "nil") + "\tfunction\tnil\tnil\tnil\n";
    Result result = run_program({});
    EXPECT_EQ(result.out,
              target().text(start + "loud runs\tloud\tnil\n"
                                    "true\ttrue\n"
                                    "true\ttrue\n"
                                    "itself\titself\n"
                                    "failing runs\n"
                                    "false\t" +
                            c.failure +
                            "\n"
                            "failing runs\n"
                            "nil\tfalse\t" +
                            c.failure + "\n"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 7);

    // An error is reported where it happens: in the require of the main
    // module, as the main module's error.
    result = run_program({"unprotected"});
    EXPECT_EQ(result.out, target().text(start + "failing runs\n"));
    EXPECT_EQ(result.err, target().text(c.failure + "\n"));
    EXPECT_EQ(result.status, 1);
  }
}

// A rig that does not know the directive (here the rig with the name
// changed in its bytes, as an older rig is) runs the directive as an empty
// module and every module behind it at start. The tool warns when it writes
// the directive onto such a rig: its own, or one taken with -r.
TEST_F(LazyProgram, RigThatDoesNotKnowTheDirective) {
  std::string rig = without_directive(target().rig_bytes(), directive);
  ASSERT_NE(rig, "") << "the rig does not carry the name";
  const std::string old_rig = work / ("old_rig" + target().suffix());
  write_file(old_rig, rig, 0755);
  const std::string old_tool = work / ("old_tool" + target().suffix());
  Result assembled = harness::run(
      {target().assembler(), old_tool, old_rig,
       "tarp=" + target().builder_module()},
      RunOptions());
  ASSERT_EQ(assembled.status, 0) << assembled.err;

  write_file(work / "main.lua",
             "print('main starts', type(package.loaded.loud),\n"
             "      package.loaded['wrapnik:lazy'])\n"
             "require('loud')\n");
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"-a", app, "main"},
                                             {"-l", app, "main", "loud"}}) {
    SCOPED_TRACE(args[0]);
    Result built = run_tool(old_tool, args);
    EXPECT_EQ(built.err,
              target().text("Wrapnik warning: The rig of '" +
                            target().argv0(old_tool) +
                            "' does not know lazy modules: the program runs "
                            "every module at start.\n"));
    ASSERT_EQ(built.status, 0);
    Result result = run_program({});
    EXPECT_EQ(result.out, target().text("loud runs\tloud\tnil\n"
                                        "main starts\ttable\ttrue\n"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }

  // The same rig taken from such a program with -r.
  std::remove((work / app).c_str());
  const std::string older = "older" + target().suffix();
  ASSERT_EQ(run_tool(old_tool, {older, "main"}).status, 0);
  Result built = run_tool(target().tool(), {"-r", older, "-a", app, "main"});
  EXPECT_EQ(built.err, target().text("Wrapnik warning: The rig of '" + older +
                                     "' does not know lazy modules: the "
                                     "program runs every module at start.\n"));
  ASSERT_EQ(built.status, 0);
  Result result = run_program({});
  EXPECT_EQ(result.out, target().text("loud runs\tloud\tnil\n"
                                      "main starts\ttable\ttrue\n"));
  EXPECT_EQ(result.status, 0);

  // Without a directive to write, nothing is said.
  write_file(work / "main.lua", "return 0\n");
  built = run_tool(old_tool, {"-l", "-a", app, "main"});
  EXPECT_EQ(built.err, "");
  EXPECT_EQ(built.status, 0);
}

// The builder copies a rig part in pieces of 4096 bytes and looks in them
// for the directive's name: a name that one piece ends in the middle of is
// found as well. The rig here is the rig with the name changed where it
// stands and written again across the end of the second piece; such a
// PROGRAM is only read (its program never runs).
TEST_F(LazyProgram, DirectiveNameAcrossTwoPiecesOfTheCopy) {
  std::string rig = without_directive(target().rig_bytes(), directive);
  ASSERT_NE(rig, "") << "the rig does not carry the name";
  const std::string name = directive;
  rig.replace(2 * 4096 - 5, name.size(), name);
  const std::string program = work / ("split" + target().suffix());
  write_file(program, rig + module_record("x", "return 1\n") +
                          harness::payload_end((uint32_t)rig.size()), 0755);
  write_file(work / "main.lua", "require('loud')\n");
  Result built = run_tool(target().tool(),
                          {"-r", target().native_path(program), "-l", app,
                           "main", "loud"});
  EXPECT_EQ(built.err, "");
  EXPECT_EQ(built.status, 0);
}

// A program whose file is replaced while it runs still runs its own lazy
// modules when it first requires them, and its file cannot be rewritten
// meanwhile (the system refuses to open a running program's file for
// writing; here a program made by the tool tries): the program never runs
// a mix of old and new bytes. The new program differs only in the lazy
// bodies, which have the same sizes, so that reading them from a file that
// changed would take the new bytes.
RUNS_ONLY("LazyProgramFile.ReplacedOrRewrittenWhileRunning", natively,
          "under qemu-user the kernel does not run the file as a program: it "
          "can be written while it runs (no ETXTBSY), and a file size limit "
          "or a signal reaches qemu's own process");
TEST(LazyProgramFile, ReplacedOrRewrittenWhileRunning) {
  const std::string main =
      "io.open('started', 'w'):close()\n"
      "local t = os.clock()\n"
      "while not io.open('go') and os.clock() - t < 30 do end\n"
      "io.write(require('b'), ' ', require('c'))\n";
  const std::string lazy = module_record(directive, "");
  auto payload = [&](const std::string &version) {
    return module_record("main", main) + lazy +
           module_record("b", "return '" + version + " b'") +
           module_record("c", "return '" + version + " c'");
  };
  // Writes the file NEXT over the file PROGRAM in place, if it can open it.
  const std::string writer_source =
      "local new = assert(io.open(arg[2], 'rb')):read('a')\n"
      "local file, message = io.open(arg[1], 'r+b')\n"
      "if file then file:write(new) file:close() end\n"
      "io.write(file and 'written' or 'refused')\n";
  for (bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "rewritten");
    TempDir work;
    const std::string program = work / ("app" + target().suffix());
    const std::string next = work / ("next" + target().suffix());
    const std::string writer = work / ("writer" + target().suffix());
    target().make_program(program, payload("old"));
    target().make_program(next, payload("new"));
    target().make_program(writer, module_record("writer", writer_source));
    RunOptions options;
    options.directory = work.path();
    Process process = target().start(program, {}, options);
    for (int i = 0; i < 3000 && !harness::file_exists(work / "started"); i++)
      usleep(10000);
    EXPECT_TRUE(harness::file_exists(work / "started"));
    if (replaced) {
      EXPECT_EQ(std::rename(next.c_str(), program.c_str()), 0);
    } else {
      Result written = target().run(
          writer, {target().native_path(program), target().native_path(next)},
          options);
      EXPECT_EQ(written.out, "refused");
      EXPECT_EQ(written.status, 0) << written.err;
    }
    write_file(work / "go", "");
    Result result = harness::finish(process);
    EXPECT_EQ(result.out, "old b old c");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// The program's file, which stays open while a program with lazy modules
// runs, is not passed on to the commands that the program starts.
RUNS_ONLY("LazyProgramFile.NotInheritedByCommands", on_linux,
          "lists a process's files under /proc");
TEST(LazyProgramFile, NotInheritedByCommands) {
  TempDir work;
  const std::string program = work / "app";
  target().make_program(
      program,
      module_record("main", "os.execute('ls -l /proc/self/fd/ > fds')\n"
                            "return require('b')") +
          module_record(directive, "") + module_record("b", "return 3"));
  RunOptions options;
  options.directory = work.path();
  expect_run(target().run(program, {}, options), "", "", 3);
  const std::string fds = read_file(work / "fds");
  EXPECT_NE(fds.find("/dev/null"), std::string::npos) << fds;
  EXPECT_EQ(fds.find(program), std::string::npos) << fds;
}

// The program that the rewrite cases run: it says that it started, waits
// for 'go', then requires its lazy module 'b', whose body (longer than what
// the rig reads at once) begins and ends with the word 'word'; the record
// may have another name, 'lazy_name'. A mix of two versions would give two
// different words.
std::string waiting_program(const std::string &word, size_t main_padding,
                            const std::string &lazy_name = "b") {
  const std::string main =
      "io.open('started', 'w'):close()\n"
      "local t = os.clock()\n"
      "while not io.open('go') and os.clock() - t < 30 do end\n"
      "print(pcall(require, 'b'))\n" +
      std::string(main_padding, '-') + "\n";
  std::string body = "local first = '" + word + "'\n--";
  body += std::string(9000, 'x') + "\nreturn first .. ' then ' .. '" + word +
          "'\n";
  return module_record("main", main) + module_record(directive, "") +
         module_record(lazy_name, body);
}

// Where the system lets the file of a running program be written, the
// program's file rewritten while it runs, with the same size, with its
// records moved, or with the lazy record of the same size under another
// name: the first require of a lazy module fails, naming it,
// rather than run other bytes, let alone a mix of old and new ones. Under
// Wine a Unix process may write the file of a running Windows program,
// which no Windows process may; on Linux the lower layer of an overlay
// that the program runs from may be written behind the overlay's back.
// Both write in place: the rig part, which the running program has mapped,
// keeps its bytes.
RUNS_ONLY("LazyProgramFile.RewrittenBehindTheSystemsBack", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
TEST(LazyProgramFile, RewrittenBehindTheSystemsBack) {
  if (!target().is_windows()) SKIP_UNLESS_MOUNT_NAMESPACE();
  const std::string failed =
      "false\terror loading module 'b' from the program:\n\tits record is "
      "not in the program's file\n";
  struct Case {
    const char *name;
    size_t main_padding;  // of the new program, the old one has 20
    const char *lazy_name;
  } cases[] = {{"same size", 20, "b"},
               {"records moved", 3, "b"},
               {"another name", 20, "c"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string next = work / "next";
    target().make_program(work / "old", waiting_program("OLD", 20));
    target().make_program(next, waiting_program("NEW", c.main_padding,
                                                c.lazy_name));
    Result result = target().run_rewritten(work / "old", next, work.path());
    EXPECT_EQ(result.out, target().text(failed));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// A real application, Debian's busted (a test runner of many modules),
// wrapped with -a -l and only the modules that it requires by computed
// names listed, runs from a directory that holds nothing but a spec file as
// lua5.3 runs it from its installed files. It carries optional modules that
// must not run unless asked for, such as its languages. (Its help and its
// usage errors name the program by the main script's file name, which is
// the copy's here.)
RUNS_ONLY("LazyProgram.RealApplication", on_linux,
          "linux only: a Debian package");
RUNS_ONLY("LazyProgram.RealApplication", natively,
          "Debian's Lua packages of this machine are its own architecture's, "
          "x86-64");
TEST_F(LazyProgram, RealApplication) {
  const std::string script = "/usr/bin/busted";
  ASSERT_TRUE(harness::file_exists(script) &&
              harness::file_exists("/usr/bin/lua5.3"))
      << "needs lua-busted and lua5.3: ./dev setup";
  // The script is the main module under another name: "busted" is the
  // name of one of its modules.
  write_file(work / "busted_cli.lua", read_file(script));
  const std::vector<std::string> computed = {
      "busted.modules.files.lua",
      "busted.modules.files.moonscript",
      "busted.outputHandlers.TAP",
      "busted.outputHandlers.plainTerminal",
      "busted.outputHandlers.utfTerminal",
      "busted.outputHandlers.json",
      "busted.languages.ja",
      "busted.languages.de",
  };
  // -c keeps the files' paths as the chunks' source names, which busted
  // reads to tell its own frames from the tests' (a source record's chunk
  // is named by its module).
  std::vector<std::string> args = {"-c", "-a", "-l", "busted", "busted_cli"};
  args.insert(args.end(), computed.begin(), computed.end());
  Result built = run_tool(target().tool(), args);
  ASSERT_EQ(built.status, 0) << built.err;
  // Only warnings: for C modules and for optional modules not installed.
  EXPECT_TRUE(std::regex_match(built.err,
                               std::regex("(Wrapnik warning: [^\n]*\n)*")))
      << built.err;

  write_file(elsewhere / "arith_spec.lua",
             "describe('arithmetic', function()\n"
             "  it('adds', function() assert.are.equal(4, 2 + 2) end)\n"
             "  it('multiplies', function() assert.are.equal(5, 2 * 2) end)\n"
             "  pending('divides')\n"
             "  it('raises', function() error('broken') end)\n"
             "end)\n");
  // The summary's duration differs from run to run.
  const std::regex duration(": [0-9.e-]+ ");
  for (const std::vector<std::string> &busted_args :
       std::vector<std::vector<std::string>>{
           {"-o", "TAP", "arith_spec.lua"},
           {"arith_spec.lua"},
           {"--lang=ja", "-o", "utfTerminal", "arith_spec.lua"},
           {"--lang=de", "--list", "arith_spec.lua"},
           {"--version"}}) {
    std::string line = "busted";
    for (const std::string &arg : busted_args) line += " " + arg;
    SCOPED_TRACE(line);
    RunOptions options;
    options.directory = elsewhere.path();
    options.unset = {"LUA_PATH", "LUA_PATH_5_3", "LUA_CPATH", "LUA_CPATH_5_3",
                     "LUA_INIT", "LUA_INIT_5_3"};
    std::vector<std::string> lua_args = {"lua5.3", script};
    lua_args.insert(lua_args.end(), busted_args.begin(), busted_args.end());
    Result expected = harness::run(lua_args, options);
    Result result = run_program(busted_args, "busted");
    EXPECT_EQ(std::regex_replace(result.out, duration, ": T "),
              std::regex_replace(expected.out, duration, ": T "));
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(result.status, expected.status);
    EXPECT_NE(expected.out + expected.err, "");
  }
  EXPECT_EQ(harness::list_directory(elsewhere.path()),
            with_library({"arith_spec.lua"}));
}

}  // namespace
