// --traceback: a program that reports an uncaught error of its main module
// as Debian's lua5.3 reports a script's (lua.c's message handler and
// traceback, the program's name first), with chunk names made from the
// module names, compared line by line with lua5.3 running the sources (and
// with -c -s, luac5.3 -s output) for every kind of error value, errors two
// calls and forty calls deep, in a module while it loads and in a C
// module's luaopen_ function. Without --traceback nothing changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

// The modules: main.lua calls into text/names.lua and pkg/init.lua, each
// argument a kind of failure; "sources" prints where each chunk says it
// comes from.
const char main_source[] =
    "local names = require 'text.names'\n"
    "local pkg = require 'pkg'\n"
    "local function run(kind)\n"
    "  if kind == 'load' then return require 'broken' end\n"
    "  if kind == 'c' then return require 'errmod' end\n"
    "  if kind == 'sources' then\n"
    "    print(debug.getinfo(1, 'S').source, names.source(), pkg.source())\n"
    "    return\n"
    "  end\n"
    "  if kind == 'pkg' then return pkg.fail() end\n"
    "  local result = names.check(kind)\n"
    "  return result\n"
    "end\n"
    "run(...)\n";

const char names_source[] =
    "local M = {}\n"
    "local function deeper(kind)\n"
    "  if kind == 'table' then error({code = 2}) end\n"
    "  if kind == 'tostring' then\n"
    "    error(setmetatable({}, {__tostring = function()\n"
    "      return 'an object that says what went wrong' end}))\n"
    "  end\n"
    "  if kind == 'tostring_table' then\n"
    "    error(setmetatable({}, {__tostring = function() return {} end}))\n"
    "  end\n"
    "  if kind == 'number' then error(42) end\n"
    "  if kind == 'nil' then error(nil) end\n"
    "  error('no input given')\n"
    "end\n"
    "local function deep(n)\n"
    "  if n == 0 then error('forty calls deep') end\n"
    "  return (deep(n - 1))\n"
    "end\n"
    "function M.check(kind)\n"
    "  if kind == 'deep' then return (deep(40)) end\n"
    "  local r = deeper(kind)\n"
    "  return r\n"
    "end\n"
    "function M.source() return debug.getinfo(1, 'S').source end\n"
    "return M\n";

const char pkg_source[] =
    "local function fail() local t = nil; return t.field end\n"
    "return {fail = fail,\n"
    "        source = function() return debug.getinfo(1, 'S').source end}\n";

const char broken_source[] = "local x = nil\nreturn x.field\n";

const std::vector<std::string> kinds = {
    "string", "table", "tostring", "tostring_table", "number", "nil",
    "deep",   "load",  "pkg",      "sources"};

// The lines of 'text'.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class Traceback : public testing::Test {
 protected:
  void SetUp() override {
    for (const char *dir : {"text", "pkg", "stripped",
                                   "stripped/text", "stripped/pkg"})
      make_directory(work / dir);
    files = {{"main.lua", main_source},
             {"text/names.lua", names_source},
             {"pkg/init.lua", pkg_source},
             {"broken.lua", broken_source}};
    for (const auto &file : files) write_file(work / file.first, file.second);
  }

  // lua5.3 running the modules of 'dir' (of work) with 'args', as the
  // standalone interpreter finds them by their names.
  Result lua(const std::string &dir, const std::vector<std::string> &args) {
    RunOptions options;
    options.directory = work / dir;
    options.unset = {"LUA_INIT", "LUA_INIT_5_3", "LUA_PATH_5_3",
                     "LUA_CPATH_5_3"};
    options.set = {{"LUA_PATH", "?.lua;?/init.lua"},
                   {"LUA_CPATH", t().as("linux").fixture("?.so")}};
    std::vector<std::string> argv = {"lua5.3", "main.lua"};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, options);
  }

  // The tool of the target with 'args', in work, where C modules are found
  // among the target's fixtures.
  Result wrapnik(const std::vector<std::string> &args) {
    RunOptions options;
    options.directory = work.path();
    options.set = {{"LUA_CPATH", t().native_path(t().fixture("?" +
                                                             t().c_suffix()))}};
    return t().run(t().tool(), args, options);
  }

  // Checks that the program 'app' gives for each kind what lua5.3 gives
  // running the modules of 'dir': the same lines, the first with the
  // program's name for lua5.3's, and the same status.
  void compare(const std::string &dir, const std::vector<std::string> &run) {
    for (const std::string &kind : run) {
      SCOPED_TRACE(kind);
      Result want = lua(dir, {kind});
      Result got = t().run(work / app, {kind});
      EXPECT_EQ(got.out, t().text(want.out));
      EXPECT_EQ(got.status, want.status);
      std::vector<std::string> want_lines = lines_of(want.err);
      std::vector<std::string> got_lines = lines_of(got.err);
      if (!want_lines.empty() && want_lines[0].rfind("lua5.3: ", 0) == 0)
        want_lines[0] = t().argv0(work / app) + ": " + want_lines[0].substr(8);
      for (std::string &line : want_lines) line = t().text(line + "\n");
      for (std::string &line : got_lines) line += "\n";
      ASSERT_EQ(got_lines.size(), want_lines.size()) << got.err;
      for (size_t i = 0; i < want_lines.size(); i++)
        EXPECT_EQ(got_lines[i], want_lines[i]) << "line " << i + 1;
    }
  }

  TempDir work;
  std::vector<std::pair<std::string, std::string>> files;
  const std::string app = "app" + t().suffix();
};

// Source and bytecode, the modules named or found by -a, lazy: the same
// reports as lua5.3's for every kind; with -C the C module's failure too.
TEST_F(Traceback, AsLua53Reports) {
  if (access("/usr/bin/lua5.3", X_OK) != 0)
    GTEST_SKIP() << "needs Debian's lua5.3 (./dev setup)";
  std::vector<std::string> with_c = kinds;
  with_c.push_back("c");
  const std::vector<std::vector<std::string>> modes = {
      {"-l", app, "main", "text.names", "pkg", "broken"},
      {"-a", app, "main"},
      {"-c", "-l", app, "main", "text.names", "pkg", "broken"},
      {"-c", "-a", "-C", app, "main"}};
  for (const std::vector<std::string> &mode : modes) {
    std::string line = "wrapnik --traceback";
    for (const std::string &arg : mode) line += " " + arg;
    SCOPED_TRACE(line);
    std::vector<std::string> args = {"--traceback"};
    args.insert(args.end(), mode.begin(), mode.end());
    Result built = wrapnik(args);
    ASSERT_EQ(built.status, 0) << built.err;
    const bool carries_c = mode[1] == "-a" && mode.size() > 2 &&
                           mode[2] == "-C";
    compare(".", carries_c ? with_c : kinds);
  }
}

// With -c -s, as lua5.3 reports for luac5.3 -s output: no positions, no
// names of locals, "=?" as every chunk's source.
TEST_F(Traceback, StrippedAsLuac53Output) {
  if (access("/usr/bin/lua5.3", X_OK) != 0 ||
      access("/usr/bin/luac5.3", X_OK) != 0)
    GTEST_SKIP() << "needs Debian's lua5.3 (./dev setup)";
  for (const auto &file : files) {
    Result compiled = harness::run(
        {"luac5.3", "-s", "-o", work / ("stripped/" + file.first),
         work / file.first},
        RunOptions());
    ASSERT_EQ(compiled.status, 0) << compiled.err;
  }
  Result built = wrapnik({"--traceback", "-c", "-s", "-a", app, "main"});
  ASSERT_EQ(built.status, 0) << built.err;
  compare("stripped", kinds);
}

// The directive stands right behind the main module and names every
// module's chunk; without --traceback the same build is as before: no
// directive, the error as the main module raised it, chunks named by the
// modules.
TEST_F(Traceback, OnlyWithTheOption) {
  Result built = wrapnik({"--traceback", "-l", app, "main", "text.names",
                          "pkg", "broken"});
  ASSERT_EQ(built.status, 0) << built.err;
  std::vector<Record> records = records_of(read_file(work / app));
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[1].name, "wrapnik:traceback");
  EXPECT_EQ(records[1].body,
            "-- main @main.lua\n-- text.names @text/names.lua\n"
            "-- pkg @pkg/init.lua\n-- broken @broken.lua\n");
  expect_run(t().run(work / app, {"sources"}),
             "@main.lua\t@text/names.lua\t@pkg/init.lua\n", "", 0);

  built = wrapnik({"-l", app, "main", "text.names", "pkg", "broken"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(record_names(read_file(work / app)),
            (std::vector<std::string>{"main", "wrapnik:lazy", "text.names",
                                      "pkg", "broken"}));
  expect_run(t().run(work / app, {"string"}), "",
             "[string \"text.names\"]:13: no input given\n", 1);
  expect_run(t().run(work / app, {"table"}), "", "An error has occurred.\n",
             1);
  expect_run(t().run(work / app, {"sources"}), "main\ttext.names\tpkg\n", "",
             0);
}

// A rig that does not know the directive runs it as an empty module and
// reports as without --traceback; the tool warns.
TEST_F(Traceback, RigThatDoesNotKnowTheDirective) {
  std::string rig = without_directive(t().rig_bytes(), "wrapnik:traceback");
  ASSERT_NE(rig, "") << "the rig does not carry the name";
  const std::string older = work / ("older" + t().suffix());
  write_file(older, rig + module_record("x", "return 1\n") +
                        payload_end((uint32_t)rig.size()), 0755);
  Result built = wrapnik({"--traceback", "-r", t().native_path(older), "-l",
                          app, "main", "text.names", "pkg", "broken"});
  EXPECT_EQ(built.err,
            warning_text("The rig of '" + t().native_path(older) +
                         "' does not know tracebacks: the program reports "
                         "errors as without --traceback."));
  ASSERT_EQ(built.status, 0);
  expect_run(t().run(work / app, {"string"}), "",
             "[string \"text.names\"]:13: no input given\n", 1);
}

}  // namespace
