// Tests of how a program loads its modules: every module behind the main
// module is a package.preload loader, run at start as require runs it; the
// main module gets the parameters as '...'; no error ends in Lua's panic,
// not even running out of memory; Debian's own Lua modules are found on
// Linux; a real program from Debian's Lua packages runs wrapped.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

// --- Modules as require loads them ------------------------------------------

// One program: its payload, files beside it (which a search on disk would
// find), its parameters and what it gives.
struct RequireCase {
  const char *name;
  std::string payload;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int64_t status;
};

void PrintTo(const RequireCase &c, std::ostream *os) { *os << c.name; }

class Require : public testing::TestWithParam<RequireCase> {};

TEST_P(Require, Run) {
  const RequireCase &c = GetParam();
  Sandbox box;
  for (const auto &file : c.files)
    harness::write_file(box.dir / file.first, file.second);
  t().make_program(box.program, c.payload);
  expect_run(t().run(box.program, c.args), c.out, c.err, c.status);
}

// Files that would give themselves away if a module were searched for on
// disk instead of being taken from the program.
const std::vector<std::pair<std::string, std::string>> DISK_COPIES = {
    {"a.lua", "io.write('a from disk ') return 'disk'"},
    {"b.lua", "io.write('b from disk ') return 'disk'"},
    {"c.lua", "io.write('c from disk ') return 'disk'"}};

const std::string SHOW_LOADED =
    "for _, name in ipairs{'a', 'b', 'c'} do\n"
    "  io.write(name, '=', tostring(package.loaded[name]), ' ')\n"
    "end\n";

INSTANTIATE_TEST_SUITE_P(Require, Require, testing::Values(
  // Marked loaded with true, as require marks it; not searched for again.
  RequireCase{"returns_nothing",
              module_record("main", SHOW_LOADED +
                                        "io.write(tostring(require('a')))") +
                  module_record("a", "io.write('a ran ')"),
              DISK_COPIES, {}, "a ran a=true b=nil c=nil true", "", 0},
  RequireCase{"returns_nil",
              module_record("main", SHOW_LOADED) +
                  module_record("a", "return nil"),
              DISK_COPIES, {}, "a=true b=nil c=nil ", "", 0},
  RequireCase{"returns_false",
              module_record("main", SHOW_LOADED) +
                  module_record("a", "return false"),
              DISK_COPIES, {}, "a=false b=nil c=nil ", "", 0},
  // A module that enters itself into package.loaded keeps its entry, also
  // when it returns nothing; a result that is not nil replaces it.
  RequireCase{"registers_itself",
              module_record("main", SHOW_LOADED) +
                  module_record("a", "package.loaded.a = 'own'") +
                  module_record("b", "package.loaded.b = 'own' return 'B'"),
              DISK_COPIES, {}, "a=own b=B c=nil ", "", 0},
  // The loader gets what require passes a preload loader: the name and
  // nil.
  RequireCase{"loader_arguments",
              module_record("main", "io.write(require('a'))") +
                  module_record("a", "return select('#', ...) .. ' ' ..\n"
                                     "  tostring((...)) .. ' ' ..\n"
                                     "  tostring(select(2, ...))"),
              {}, {}, "2 a nil", "", 0},
  // The usual relative require of a library's own parts.
  RequireCase{"relative_require",
              module_record("main", "io.write(require('lib.init').b)") +
                  module_record("lib.init",
                                "local here = (...):match('^(.-)[^.]*$')\n"
                                "return { b = require(here .. 'b') }") +
                  module_record("lib.b", "return 'lib.b for ' .. ..."),
              {}, {}, "lib.b for lib.b", "", 0},
  // A file that is both a module and a script tells the two apart by '...'.
  RequireCase{"dual_use",
              module_record("main", "io.write('main ', tostring(...))") +
                  module_record("a", "if ... then io.write('required as ', "
                                     "..., ' ') end"),
              {}, {"x"}, "required as a main x", "", 0},
  // Listed against the order of their requires: each runs once, when it is
  // first required, and is not run again when its turn comes.
  RequireCase{"reverse_dependency_order",
              module_record("main", "io.write('main ', require('c'))") +
                  module_record("c", "io.write('c ') return require('b') .. 'c'") +
                  module_record("b", "io.write('b ') return require('a') .. 'b'") +
                  module_record("a", "io.write('a ') return 'a'"),
              DISK_COPIES, {}, "c b a main abc", "", 0},
  // A module removed from package.loaded is run again by the next require.
  RequireCase{"required_again",
              module_record("main", "local first = require('a')\n"
                                    "package.loaded.a = nil\n"
                                    "local second = require('a')\n"
                                    "io.write(first, ' ', second, ' ',\n"
                                    "         tostring(first == second))") +
                  module_record("a", "count = (count or 0) + 1\n"
                                     "return 'run' .. count"),
              DISK_COPIES, {}, "run1 run2 false", "", 0},
  // Modules are run with Lua's own require, whatever a module does to the
  // global.
  RequireCase{"require_replaced",
              module_record("main", "io.write(package.loaded.b)") +
                  module_record("a", "require = function() error('no') end") +
                  module_record("b", "return 'b ran'"),
              {}, {}, "b ran", "", 0},
  // A carried module named like a standard library never runs: the library
  // is loaded already.
  RequireCase{"standard_library_name",
              module_record("main", "io.write(('ab'):rep(2), ' ',\n"
                                    "         utf8.char(72), ' ',\n"
                                    "         tostring(require('string') == string))") +
                  module_record("string", "io.write('carried string ran ')\n"
                                          "return {}") +
                  module_record("utf8", "error('carried utf8 ran')"),
              {}, {}, "abab H true", "", 0},
  // Errors while a module runs name the module that the start was running.
  RequireCase{"error_in_required_module",
              module_record("main", "io.write('main')") +
                  module_record("a", "require('b')") +
                  module_record("b", "error('bad b')"),
              {}, {}, "",
              error_line("Error while running module 'a';\n"
                         "[string \"b\"]:1: bad b"),
              1},
  // Storing the result raises (a __newindex on package.loaded): reported as
  // the module's error, not as a panic.
  RequireCase{"store_raises",
              module_record("main", "io.write('main')") +
                  module_record("a", "setmetatable(package.loaded, {\n"
                                     "  __newindex = function(_, name)\n"
                                     "    error('no store for ' .. name, 0)\n"
                                     "  end})\n"
                                     "return 1"),
              {}, {}, "",
              error_line("Error while running module 'a';\nno store for a"),
              1},
  // A syntax error in any module is reported before a module runs.
  RequireCase{"syntax_error_before_any_module_runs",
              module_record("main", "io.write('main')") +
                  module_record("a", "io.write('a ran')") +
                  module_record("b", "return +"),
              {}, {}, "",
              error_line("Error while loading module 'b';\n"
                         "[string \"b\"]:1: unexpected symbol near '+'"),
              1}),
  [](const testing::TestParamInfo<RequireCase> &info) {
    return std::string(info.param.name);
  });

// --- Lazy records ----------------------------------------------------------------

// An empty record named wrapnik:lazy: the records behind it are preloaded
// but run only when the program first requires them.
const std::string LAZY = module_record("wrapnik:lazy", "");

const std::string SHOW_STATE =
    "local function show(name)\n"
    "  io.write(name, ':', tostring(package.loaded[name]), '/',\n"
    "           type(package.preload[name]), ' ')\n"
    "end\n"
    "show('a') show('b') show('wrapnik:lazy')\n";

INSTANTIATE_TEST_SUITE_P(Lazy, Require, testing::Values(
  // Records before the directive run at start, those behind it do not; the
  // directive is entered neither into package.loaded nor package.preload.
  RequireCase{"not_run_at_start",
              module_record("main", SHOW_STATE) +
                  module_record("a", "io.write('a ran ') return 'A'") + LAZY +
                  module_record("b", "io.write('b ran ') return 'B'"),
              DISK_COPIES, {},
              "a ran a:A/function b:nil/function wrapnik:lazy:nil/nil ", "",
              0},
  // Required, a lazy module runs once, gets its name as '...', and is
  // stored as require stores it.
  RequireCase{"run_once_when_required",
              module_record("main", "io.write(require('b'), ' ')\n"
                                    "io.write(require('b'), ' ')\n"
                                    "io.write(tostring(require('c')), ' ')\n" +
                                        SHOW_STATE) +
                  LAZY +
                  module_record("b", "io.write('b ran ') return ... .. '!'") +
                  module_record("c", "io.write('c ran ')"),
              DISK_COPIES, {},
              "b ran b! b! c ran true a:nil/nil b:b!/function "
              "wrapnik:lazy:nil/nil ",
              "", 0},
  // A module run at start that requires a lazy one runs it then.
  RequireCase{"required_at_start",
              module_record("main", "io.write('main')") +
                  module_record("a", "io.write('a ', require('b'), ' ')") +
                  LAZY + module_record("b", "io.write('b ') return 'B'"),
              {}, {}, "b a B main", "", 0},
  // Errors happen in the require that asked: caught there, ...
  RequireCase{"error_caught_by_the_program",
              module_record("main", "local ok, e = pcall(require, 'b')\n"
                                    "io.write(tostring(ok), ' ', e)") +
                  LAZY + module_record("b", "error('bad b', 0)"),
              {}, {}, "false bad b", "", 0},
  // ... reported as the main module's error, ...
  RequireCase{"error_in_the_main_module",
              module_record("main", "require('b')") + LAZY +
                  module_record("b", "error('bad b')"),
              {}, {}, "", "[string \"b\"]:1: bad b\n", 1},
  // ... or as the error of the module run at start that required it.
  RequireCase{"error_in_a_module_run_at_start",
              module_record("main", "io.write('main')") +
                  module_record("a", "require('b')") + LAZY +
                  module_record("b", "error('bad b')"),
              {}, {}, "",
              error_line("Error while running module 'a';\n"
                         "[string \"b\"]:1: bad b"),
              1},
  // Lazy records are compiled only when required: one that does not
  // compile stops nothing until then, ...
  RequireCase{"not_compiled_at_start",
              module_record("main", "io.write('main')") + LAZY +
                  module_record("b", "return +"),
              {}, {}, "main", "", 0},
  // ... and then fails in the require, as a file that does not compile
  // fails there, each time it is required; the program can catch it ...
  RequireCase{"syntax_error_caught_by_the_program",
              module_record("main",
                            "for _ = 1, 2 do\n"
                            "  local ok, e = pcall(require, 'b')\n"
                            "  io.write(tostring(ok), ' ', e, '|')\n"
                            "end\n"
                            "io.write(tostring(package.loaded.b), ' ',\n"
                            "         type(package.preload.b))") +
                  LAZY + module_record("b", "return +"),
              {}, {},
              "false error loading module 'b' from the program:\n"
              "\t[string \"b\"]:1: unexpected symbol near '+'|"
              "false error loading module 'b' from the program:\n"
              "\t[string \"b\"]:1: unexpected symbol near '+'|"
              "nil function",
              "", 0},
  // ... or it is the error of the main module, ...
  RequireCase{"syntax_error_in_the_main_module",
              module_record("main", "io.write('main ') require('b')") + LAZY +
                  module_record("b", "return +"),
              {}, {}, "main ",
              "error loading module 'b' from the program:\n"
              "\t[string \"b\"]:1: unexpected symbol near '+'\n",
              1},
  // ... or of the module run at start that required it.
  RequireCase{"syntax_error_in_a_module_run_at_start",
              module_record("main", "io.write('main')") +
                  module_record("a", "require('b')") + LAZY +
                  module_record("b", "return +"),
              {}, {}, "",
              error_line("Error while running module 'a';\n"
                         "error loading module 'b' from the program:\n"
                         "\t[string \"b\"]:1: unexpected symbol near '+'"),
              1},
  // A second directive changes nothing and is entered nowhere either.
  RequireCase{"second_directive",
              module_record("main", SHOW_STATE) + LAZY +
                  module_record("a", "io.write('a ran ')") + LAZY +
                  module_record("b", "io.write('b ran ')"),
              {}, {}, "a:nil/function b:nil/function wrapnik:lazy:nil/nil ",
              "", 0},
  // Only an empty record is the directive: one with a body is a module.
  RequireCase{"record_with_a_body",
              module_record("main", SHOW_STATE) +
                  module_record("wrapnik:lazy", "io.write('ran ') return 1") +
                  module_record("a", "io.write('a ran ')"),
              {}, {}, "ran a ran a:true/function b:nil/nil "
              "wrapnik:lazy:1/function ",
              "", 0}),
  [](const testing::TestParamInfo<RequireCase> &info) {
    return std::string(info.param.name);
  });

// The builder tells a rig that understands the directive by its name among
// the rig's bytes.
TEST(Lazy, RigCarriesTheDirectiveName) {
  EXPECT_NE(t().rig_bytes().find("wrapnik:lazy"), std::string::npos);
}

// --- The main module's parameters ---------------------------------------------

const std::string SHOW_PARAMETERS =
    "local values = {...}\n"
    "for i = 1, select('#', ...) do\n"
    "  values[i] = '[' .. values[i] .. ']'\n"
    "end\n"
    "io.write(select('#', ...), ' ', #arg, ' ', table.concat(values))\n"
    "return select('#', ...)\n";

TEST(MainParameters, AsArguments) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"none", {}, "0 0 "},
      {"some", {"x", "a b", "", "-e"}, "4 4 [x][a b][][-e]"},
  };
  Sandbox box;
  t().make_program(box.program, module_record("main", SHOW_PARAMETERS));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_run(t().run(box.program, c.args), c.out, "", c.args.size());
  }
}

// More parameters than the stack holds unless it is grown.
TEST(MainParameters, Thousands) {
  // Under Wine a command line holds at most 32,767 characters.
  const int count = t().is_windows() ? 5000 : 20000;
  std::vector<std::string> args;
  std::string out = std::to_string(count) + " " + std::to_string(count) + " ";
  for (int i = 0; i < count; i++) {
    args.push_back(std::to_string(i % 10));
    out += "[" + args.back() + "]";
  }
  Sandbox box;
  t().make_program(box.program, module_record("main", SHOW_PARAMETERS));
  expect_run(t().run(box.program, args), out, "", count);
}

// Compiled when required, a lazy body is what a body at start is: bytecode
// (here also damaged), or source text with a byte-order mark and a first
// line of '#' skipped and that line's break kept.
TEST(LazyRecords, BodiesCompiledWhenRequired) {
  Sandbox box;
  t().make_program(
      box.program,
      module_record("main",
                    "io.write(require('b'), ' ', require('c'), ' ')\n"
                    "io.write(select(2, pcall(require, 'd')))") +
          module_record("wrapnik:lazy", "") +
          module_record("b", t().bytecode("return 'bytecode'")) +
          module_record("c", "\xEF\xBB\xBF#!lua\n"
                             "return debug.getinfo(1, 'l').currentline") +
          module_record("d", t().bytecode("return 1").substr(0, 20)));
  expect_run(t().run(box.program, {}),
             "bytecode 2 error loading module 'd' from the program:\n"
             "\td: truncated precompiled chunk",
             "", 0);
}

// --- Out of memory ----------------------------------------------------------------

// The interpreter's allocations fail from the N-th on. On Linux realloc is
// replaced for the whole process (LD_PRELOAD); on Windows the program's own
// directory holds a build of Lua53.dll whose allocator fails so, and a
// directory named Lua53.dll in the current one keeps the program from
// writing its own there: the standard search order, which takes the
// program's directory first, then finds the test build.
struct FailingAllocator {
  TempDir dir;
  std::string bin = dir / "bin";
  std::string work = dir / "work";
  std::string program = bin + "/prog" + t().suffix();

  FailingAllocator() {
    harness::make_directory(bin);
    harness::make_directory(work);
    if (t().is_windows()) {
      harness::write_file(
          bin + "/Lua53.dll",
          harness::read_file(t().fixture("oom/Lua53.dll")));
      harness::make_directory(work + "/Lua53.dll");
    }
  }

  RunOptions options(const std::string &fail_at,
                     const std::string &count_file = "") const {
    RunOptions options;
    options.directory = work;
    if (!t().is_windows())
      options.set.push_back(
          {"LD_PRELOAD", t().fixture("failing_realloc.so")});
    options.set.push_back({"WRAPNIK_FAIL_REALLOC_AT", fail_at});
    if (!count_file.empty())
      options.set.push_back(
          {"WRAPNIK_REALLOC_COUNT", t().native_path(count_file)});
    return options;
  }
};

// Every point of a start where memory can run out, from creating the state
// to the main module's result: each ends with one report and status 1 (or,
// past the last allocation that matters, runs as usual), never with a
// panic or a signal.
// Where the failing allocator can stand in: on Linux for the whole
// process, on Windows where the standard search order may find a test
// build of the library.
bool allocator_replaceable(const harness::Target &t) {
  return !t.is_windows() || t.writes_library_here();
}
RUNS_ONLY("OutOfMemory.EveryAllocationOfAStart", allocator_replaceable,
          "a 64-bit Windows program loads no library but its own, so no "
          "test build of the library can stand in for it");
TEST(OutOfMemory, EveryAllocationOfAStart) {
  FailingAllocator allocator;
  const std::string main = module_record(
      "main",
      "local a = require('a')\n"
      "io.write('main ', a.name, ' ', select('#', ...),\n"
      "         ' ', table.concat({...}, ','))\n"
      "return a.value");
  const std::string a = module_record(
      "a", "local b = require('b')\nreturn { name = ..., value = b + 1 }");
  const std::string b = module_record(
      "b",
      "local t = {}\nfor i = 1, 50 do t[i] = ('x'):rep(i) end\nreturn #t");
  // Also with b lazy: compiled in the require of a module run at start.
  for (const std::string &payload :
       {main + a + b, main + a + module_record("wrapnik:lazy", "") + b}) {
    SCOPED_TRACE(payload.find("wrapnik:lazy") == std::string::npos
                     ? "all compiled at start"
                     : "b lazy");
    t().make_program(allocator.program, payload);
    const std::vector<std::string> args = {"x", "y"};
    const std::string normal_out = "main a 2 x,y";

    // A run in which nothing fails counts the calls.
    std::string count_file = allocator.dir / "count";
    expect_run(t().run(allocator.program, args,
                       allocator.options("0", count_file)),
               normal_out, "", 51);
    long calls = std::atol(harness::read_file(count_file).c_str());
    ASSERT_GT(calls, 100) << "the allocator was not used";

    const std::string prefix = t().text("Wrapnik error: ");
    const std::string main_error = t().text("not enough memory\n");
    int reports = 0, main_errors = 0;
    const int batch = 8;
    for (long first = 1; first <= calls; first += batch) {
      std::vector<harness::Process> processes;
      for (long n = first; n < first + batch && n <= calls; n++)
        processes.push_back(t().start(allocator.program, args,
                                      allocator.options(std::to_string(n))));
      for (size_t i = 0; i < processes.size(); i++) {
        long n = first + (long)i;
        SCOPED_TRACE("allocations fail from call " + std::to_string(n));
        Result result = harness::finish(processes[i]);
        ASSERT_FALSE(result.timed_out);
        ASSERT_EQ(result.signal, 0);
        if (result.status == t().status(51)) {
          EXPECT_EQ(result.out, t().text(normal_out));
          EXPECT_EQ(result.err, "");
          continue;
        }
        ASSERT_EQ(result.status, 1) << result.err;
        if (result.err == main_error) {
          main_errors++;
        } else {
          // One report: the prefix once, at the start, one final line break.
          ASSERT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
          EXPECT_EQ(result.err.find(prefix, 1), std::string::npos)
              << result.err;
          EXPECT_EQ(result.err.find("PANIC"), std::string::npos)
              << result.err;
          reports++;
        }
      }
    }
    // The sweep went through the whole start, the main module included.
    EXPECT_GT(reports, 100);
    EXPECT_GT(main_errors, 0);
  }
}

// --- Debian's Lua modules on Linux ---------------------------------------------

bool readable(const std::string &path) {
  return access(path.c_str(), R_OK) == 0;
}

// Debian's C modules and Lua modules are found through the default paths,
// with no LUA_PATH* or LUA_CPATH* set (the harness removes them).
RUNS_ONLY("SystemModules.FoundThroughTheDefaultPaths", on_linux,
          "Debian's modules are Linux files");
RUNS_ONLY("SystemModules.FoundThroughTheDefaultPaths", natively,
          "Debian's Lua packages of this machine are its own architecture's, "
          "x86-64");
TEST(SystemModules, FoundThroughTheDefaultPaths) {
  const std::string cdir = "/usr/lib/" WRAPNIK_MULTIARCH "/lua/5.3/";
  if (std::string(WRAPNIK_MULTIARCH).empty() || !readable(cdir + "lpeg.so") ||
      !readable(cdir + "lfs.so") || !readable("/usr/share/lua/5.3/re.lua"))
    GTEST_SKIP() << "needs Debian's lua-lpeg and lua-filesystem (./dev setup)";
  Sandbox box;
  t().make_program(
      box.program,
      module_record("main",
                    "local lpeg = require('lpeg')\n"
                    "local lfs = require('lfs')\n"
                    "local re = require('re')\n"
                    "io.write(lpeg.match(lpeg.C(lpeg.R('az') ^ 1), 'abc1'),\n"
                    "         ' ', re.find('x 42', '[0-9]+'), ' ',\n"
                    "         lfs.attributes('.', 'mode'), ' ',\n"
                    "         package.searchpath('lfs', package.cpath), ' ',\n"
                    "         package.searchpath('re', package.path))"));
  expect_run(t().run(box.program, {}),
             "abc 3 directory " + cdir + "lfs.so /usr/share/lua/5.3/re.lua", "",
             0);
}

// --- A real program -------------------------------------------------------------

// Debian's ldoc (lua-ldoc, with Penlight and LuaFileSystem), which nobody
// here wrote, wrapped from its installed files with the modules it
// requires named on the command line, in the order it first requires
// them. Run from a directory that holds only its input, it must do what
// lua5.3 running the installed files does. The program is run with
// LUA_PATH set to the current directory only, so that it cannot fall back
// on the installed modules; lfs, a C module, is found through the default
// cpath.
RUNS_ONLY("RealProgram.Ldoc", on_linux,
          "ldoc needs LuaFileSystem, of which Debian has only the Linux C "
          "module");
RUNS_ONLY("RealProgram.Ldoc", natively,
          "Debian's Lua packages of this machine are its own architecture's, "
          "x86-64");
TEST(RealProgram, Ldoc) {
  const std::string cdir = "/usr/lib/" WRAPNIK_MULTIARCH "/lua/5.3/";
  if (!readable("/usr/bin/ldoc") || !readable("/usr/bin/lua5.3") ||
      !readable("/usr/share/lua/5.3/ldoc/doc.lua") ||
      !readable("/usr/share/lua/5.3/pl/app.lua") || !readable(cdir + "lfs.so"))
    GTEST_SKIP() << "needs Debian's lua5.3 and lua-ldoc (./dev setup)";
  const std::vector<std::string> modules = {
      "pl.class", "pl.app", "pl.utils", "pl.compat", "pl.path", "pl.dir",
      "pl.List", "pl.tablex", "pl.types", "pl.stringx", "pl.lapp", "pl.sip",
      "ldoc.doc", "pl.Map", "pl.pretty", "pl.lexer", "pl.text",
      "ldoc.builtin.globals", "ldoc.tools", "ldoc.lexer", "ldoc.lang",
      "ldoc.markup", "ldoc.prettify", "ldoc.parse", "pl.stringio", "pl.Set",
      "ldoc.html.ldoc_css", "ldoc.html._reset_css", "ldoc.html._code_css",
      "ldoc.html.ldoc_ltp", "ldoc.html", "pl.template", "pl.OrderedMap"};
  const std::string sample =
      "--- A small sample module.\n"
      "-- It adds and greets.\n"
      "-- @module sample\n"
      "local M = {}\n"
      "\n"
      "--- Adds two numbers.\n"
      "-- @tparam number a the first\n"
      "-- @tparam number b the second\n"
      "-- @treturn number the sum\n"
      "function M.add(a, b) return a + b end\n"
      "\n"
      "--- Greets someone.\n"
      "-- @string name who\n"
      "-- @return the greeting\n"
      "function M.greet(name) return 'Hello, ' .. name end\n"
      "\n"
      "return M\n";
  const std::vector<std::vector<std::string>> invocations = {
      {"--testing", "-d", "out", "sample.lua"},
      {"--filter", "pl.pretty.dump", "sample.lua"},
      {"-m", "sample"},
      {"--testing", "missing.lua"},
      {"--help"}};
  const std::vector<std::string> outputs = {"out/index.html", "out/ldoc.css"};

  TempDir build, run;
  harness::write_file(run / "sample.lua", sample);
  // Every run has the case's own directory as HOME.
  RemovedAtEnd style{ldoc_style_directory(case_directory())};

  // What the installed ldoc does.
  struct Expected {
    Result result;
    std::vector<std::string> files;
  };
  std::vector<Expected> expected;
  for (const auto &invocation : invocations) {
    std::vector<std::string> argv = {"lua5.3", "/usr/bin/ldoc"};
    argv.insert(argv.end(), invocation.begin(), invocation.end());
    RunOptions options;
    options.directory = run.path();
    Expected e;
    e.result = harness::run(argv, options);
    for (const std::string &name : outputs) {
      e.files.push_back(harness::file_exists(run / name)
                            ? harness::read_file(run / name)
                            : "(none)");
      unlink((run / name).c_str());
    }
    rmdir((run / "out").c_str());
    expected.push_back(e);
  }
  ASSERT_EQ(expected[0].result.status, 0) << expected[0].result.err;

  const std::vector<std::vector<std::string>> modes = {{}, {"-c"}, {"-c", "-s"}};
  for (const auto &mode : modes) {
    std::string program = build / "ldoc";
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-m", "/usr/bin/?", program, "ldoc"});
    args.insert(args.end(), modules.begin(), modules.end());
    RunOptions build_options;
    build_options.directory = build.path();
    SCOPED_TRACE(mode.empty() ? "source" : "mode " + mode.back());
    expect_run(t().run(t().tool(), args, build_options), "", "", 0);

    for (size_t i = 0; i < invocations.size(); i++) {
      SCOPED_TRACE("ldoc " + invocations[i].front());
      RunOptions options;
      options.directory = run.path();
      options.set = {{"LUA_PATH", "./?.lua"}};
      Result result = t().run(program, invocations[i], options);
      EXPECT_EQ(result.out, expected[i].result.out);
      EXPECT_EQ(result.err, expected[i].result.err);
      EXPECT_EQ(result.status, expected[i].result.status);
      for (size_t f = 0; f < outputs.size(); f++) {
        std::string path = run / outputs[f];
        EXPECT_TRUE((harness::file_exists(path) ? harness::read_file(path)
                                                : "(none)") ==
                    expected[i].files[f])
            << outputs[f] << " differs";
        unlink(path.c_str());
      }
      rmdir((run / "out").c_str());
      unlink((run / "Lua53.dll").c_str());
    }
    // Nothing but the input is left (the library is removed after each run).
    EXPECT_EQ(harness::list_directory(run.path()),
              std::vector<std::string>{"sample.lua"});
  }
}

}  // namespace
