// Real applications from Debian's Lua packages, which nobody here wrote,
// wrapped as a new user would: only the main script named,
//   wrapnik -a -l [-m TEMPLATES] app main
// (with -m only where the application lives outside the default path). The
// modules that they load by computed names must be found by -a. Each runs
// from an empty directory with Debian's Lua trees hidden (an empty file
// system mounted over /usr/share/lua in a mount namespace of its own), so
// that only the C modules of /usr/lib are found on disk, and must do
// exactly what lua5.3 running the installed script does. Built with -C,
// they carry their C modules too, and run with Debian's C modules hidden
// as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

bool readable(const std::string &path) {
  return access(path.c_str(), R_OK) == 0;
}

// The variables that would make either side search elsewhere.
const std::vector<std::string> search_variables = {
    "LUA_PATH", "LUA_PATH_5_3", "LUA_CPATH", "LUA_CPATH_5_3", "LUA_INIT",
    "LUA_INIT_5_3"};

struct Application {
  const char *title;
  std::string script;       // the installed main script, or its text:
  std::string source;       // for a program of one's own that uses a library
  std::string main;         // the name of the main module (a copy of script)
  std::string templates;    // -m, or empty
  std::vector<std::vector<std::string>> modes;  // of the build, besides -a -l
  std::vector<std::pair<std::string, std::string>> inputs;  // files to run on
  std::vector<std::vector<std::string>> invocations;
  std::vector<std::string> outputs;  // files that an invocation writes
  // The same text from both sides where it says how the program was
  // started (the script's path, the interpreter), or what differs between
  // runs (a duration).
  std::function<std::string(const std::string &)> normalized;
  // Given as its file: the build names the installed script's path as
  // the main MODULE, and makes 'program'.
  bool as_file = false;
  std::string program = "app";
};

void PrintTo(const Application &a, std::ostream *os) { *os << a.title; }

std::string same(const std::string &text) { return text; }

class RealApplication : public testing::TestWithParam<Application> {};

RUNS_ONLY("Debian/RealApplication.*", on_linux,
          "Debian's packages are Linux ones");
RUNS_ONLY("Debian/RealApplication.*", natively,
          "Debian's Lua packages of this machine are its own architecture's, "
          "x86-64");
TEST_P(RealApplication, BehavesAsTheScript) {
  const Application &a = GetParam();
  SKIP_UNLESS_MOUNT_NAMESPACE();
  if ((!a.script.empty() && !readable(a.script)) ||
      !readable("/usr/bin/lua5.3"))
    GTEST_SKIP() << "needs " << a.script << " and lua5.3 (./dev setup)";

  TempDir build, run, home;
  const std::string script = build / (a.main + ".lua");
  if (!a.as_file)
    write_file(script, a.source.empty() ? read_file(a.script) : a.source);
  // The inputs, some in directories of their own (the names that the run
  // directory must hold at the end).
  std::vector<std::string> inputs;
  for (const auto &input : a.inputs) {
    const std::string top = input.first.substr(0, input.first.find('/'));
    if (top != input.first && !file_exists(run / top))
      make_directory(run / top);
    if (std::find(inputs.begin(), inputs.end(), top) == inputs.end())
      inputs.push_back(top);
    write_file(run / input.first, input.second);
  }
  std::sort(inputs.begin(), inputs.end());
  RunOptions options;
  options.directory = run.path();
  options.unset = search_variables;
  options.set = {{"HOME", home.path()}};
  RemovedAtEnd ldoc_style{ldoc_style_directory(home.path())};
  // What each invocation of the installed script gives, and the files it
  // writes.
  struct Outcome {
    Result result;
    std::vector<std::string> files;
  };
  auto outcome = [&](const Result &result) {
    Outcome o{result, {}};
    for (const std::string &name : a.outputs) {
      o.files.push_back(file_exists(run / name) ? read_file(run / name)
                                                : "(none)");
      unlink((run / name).c_str());
    }
    for (const std::string &name : list_directory(run.path()))
      if (file_exists(run / name + "/.")) rmdir((run / name).c_str());
    unlink((run / "Lua53.dll").c_str());
    return o;
  };
  std::vector<Outcome> expected;
  for (const auto &invocation : a.invocations) {
    std::vector<std::string> argv = {"lua5.3",
                                     a.source.empty() ? a.script : script};
    argv.insert(argv.end(), invocation.begin(), invocation.end());
    RunOptions lua = options;
    if (!a.templates.empty())
      lua.set.push_back({"LUA_PATH", a.templates + ";;"});
    expected.push_back(outcome(harness::run(argv, lua)));
    EXPECT_NE(expected.back().result.out + expected.back().result.err, "");
  }

  for (const auto &mode : a.modes) {
    std::string line = "wrapnik";
    for (const std::string &option : mode) line += " " + option;
    SCOPED_TRACE(line + " -a -l");
    const std::string program = build / a.program;
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-a", "-l"});
    if (!a.templates.empty()) args.insert(args.end(), {"-m", a.templates});
    args.insert(args.end(), {program, a.as_file ? a.script : a.main});
    RunOptions build_options;
    build_options.directory = build.path();
    Result built = t().run(t().tool(), args, build_options);
    ASSERT_EQ(built.status, 0) << built.err;
    // Only warnings (for C modules, and for modules that are not
    // installed) and notes (for a module that the tool supplies).
    EXPECT_TRUE(std::regex_match(
        built.err, std::regex("(Wrapnik (warning|note): [^\n]*\n)*")))
        << built.err;

    for (size_t i = 0; i < a.invocations.size(); i++) {
      std::string called = a.main;
      for (const std::string &arg : a.invocations[i]) called += " " + arg;
      SCOPED_TRACE(called);
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), a.invocations[i].begin(),
                  a.invocations[i].end());
      const bool carried =
          std::find(mode.begin(), mode.end(), "-C") != mode.end();
      Outcome got = outcome(t().run_in_mount_namespace(
          std::string("mount -t tmpfs none /usr/share/lua\n") +
              (carried ? "mount -t tmpfs none /usr/lib/" WRAPNIK_MULTIARCH
                         "/lua\n"
                       : "") +
              "exec \"$@\"",
          argv, options));
      const Result &want = expected[i].result;
      EXPECT_EQ(a.normalized(got.result.out), a.normalized(want.out));
      EXPECT_EQ(a.normalized(got.result.err), a.normalized(want.err));
      EXPECT_EQ(got.result.status, want.status);
      for (size_t f = 0; f < a.outputs.size(); f++)
        EXPECT_TRUE(got.files[f] == expected[i].files[f])
            << a.outputs[f] << " differs";
    }
    EXPECT_EQ(list_directory(run.path()), inputs);
  }
}

const char spec[] =
    "describe('arithmetic', function()\n"
    "  it('adds', function() assert.are.equal(4, 2 + 2) end)\n"
    "  it('multiplies', function() assert.are.equal(5, 2 * 2) end)\n"
    "  pending('divides')\n"
    "  it('raises', function() error('broken') end)\n"
    "end)\n";

const char documented[] =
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

const char warned[] =
    "local unused = 1\n"
    "function global_function(a, b)\n"
    "  return a\n"
    "end\n"
    "print(undefined_variable)\n"
    "local x = 1; x = 2\n";

// luaposix requires bit32, which lua5.3 has and the programs' interpreter
// has not: the tool supplies it. Its posix module copies the submodules of
// posix.so, which it requires by computed names: with -C they come from the
// library the program carries, without it from the system's.
const char posix_user[] =
    "local posix = require 'posix'\n"
    "print(posix.basename('/a/b.c'))\n";

// luaposix's compatibility functions compute modes with bit32, from the
// submodules they require by name.
const char posix_compat_user[] =
    "local compat = require 'posix.compat'\n"
    "local stat = require 'posix.sys.stat'\n"
    "print(compat.umask('u=rwx,g=rx,o='))\n"
    "local f = assert(io.open('f', 'w')) f:close()\n"
    "print(compat.chmod('f', 'u+x,g-r'),\n"
    "      string.format('%o', stat.stat('f').st_mode & 4095))\n"
    "print(compat.umask(), os.remove('f'))\n";

const char penlight_user[] =
    "require 'pl'\n"
    "local l = List{3, 1, 2}\n"
    "l:sort()\n"
    "print(l, stringx.split('a b c'):join('+'), tablex.size({x = 1, y = 2}),\n"
    "      pretty.write({1, {a = 'b'}}, ''), utils.quote_arg('x y'),\n"
    "      path.join('a', 'b'), text.Template('${x}!'):substitute{x = 'hi'},\n"
    "      seq.sum{1, 2, 3}, OrderedMap{{a = 1}}, Date and 'Date')\n";

INSTANTIATE_TEST_SUITE_P(
    Debian, RealApplication,
    testing::Values(
        // busted tells its own stack frames from the tests' by their
        // files' paths, which bytecode keeps as source names (a source
        // record's chunk is named by its module): it runs as -c.
        Application{"busted", "/usr/bin/busted", "", "busted_cli", "",
                    {{"-c"}, {"-c", "-C"}},
                    {{"arith_spec.lua", spec}},
                    {{"-o", "TAP", "arith_spec.lua"},
                     {"-o", "plainTerminal", "arith_spec.lua"}},
                    {},
                    [](const std::string &text) {
                      return std::regex_replace(
                          text, std::regex(": [0-9.e-]+ "), ": T ");
                    }},
        // The README's busted: its installed script given as the file
        // of the main module, from source, running a directory of specs.
        Application{"busted_file", "/usr/bin/busted", "", "", "",
                    {{"-C"}},
                    {{"spec/arith_spec.lua", spec}},
                    {{"-o", "TAP", "spec/"}},
                    {},
                    same, true, "busted"},
        Application{"ldoc", "/usr/bin/ldoc", "", "ldoc", "",
                    {{}, {"-c"}, {"-c", "-s"}, {"-C"}},
                    {{"sample.lua", documented}},
                    {{"--testing", "-d", "out", "sample.lua"},
                     {"--filter", "pl.pretty.dump", "sample.lua"}},
                    {"out/index.html", "out/ldoc.css"},
                    same},
        // Debian installs luacheck's modules for Lua 5.1 only; lua5.3 gets
        // the same templates through LUA_PATH.
        Application{"luacheck", "/usr/bin/luacheck", "", "luacheck_cli",
                    "/usr/share/lua/5.1/?.lua;/usr/share/lua/5.1/?/init.lua",
                    {{}, {"-c"}},
                    {{"warned.lua", warned}},
                    {{"warned.lua"},
                     {"--formatter", "plain", "--codes", "warned.lua"}},
                    {},
                    same},
        // luarocks names itself by the main chunk's source, and where it
        // looks for the interpreter by how it was started.
        Application{"luarocks", "/usr/bin/luarocks", "", "luarocks", "",
                    {{}},
                    {},
                    {{"config", "lua_version"},
                     {"path", "--lr-path"},
                     {"list", "--porcelain"},
                     {"help", "list"}},
                    {},
                    [](const std::string &text) {
                      return std::regex_replace(
                          std::regex_replace(text,
                                             std::regex("/usr/bin/luarocks"),
                                             "luarocks"),
                          std::regex("(interpreter not found at )[^\n]*"),
                          "$1(where it was started)");
                    }},
        Application{"luaposix", "/usr/share/lua/5.3/posix/init.lua",
                    posix_user, "main", "", {{}, {"-c"}, {"-C"}}, {}, {{}}, {},
                    same},
        Application{"luaposix_compat", "/usr/share/lua/5.3/posix/compat.lua",
                    posix_compat_user, "main", "",
                    {{"-C"}, {"-c", "-s", "-C"}}, {}, {{}}, {}, same},
        // Penlight's "require 'pl'" loads its modules when first used.
        Application{"penlight", "", penlight_user, "main", "",
                    {{}, {"-c", "-s"}},
                    {},
                    {{}},
                    {},
                    same}),
    [](const testing::TestParamInfo<Application> &info) {
      return std::string(info.param.title);
    });

}  // namespace
