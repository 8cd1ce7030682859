// The static rig: programs made with --static hold the interpreter in
// their rig, write no file and load no library when they start, and load C
// modules against the API that the rig exports. The suite's program cases
// run against such programs as the target "static"; these are the cases
// of the static rig itself and of --static.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

std::string static_rig_image() { return t().build_dir + "/rig/rig_static"; }
std::string linux_tool() { return t().build_dir + "/wrapnik"; }
std::string static_tool() {
  return t().build_dir + "/lib/wrapnik/wrapnik-static";
}

// Runs a Linux tool (or program) with 'args'.
Result run_tool(const std::string &tool, const std::vector<std::string> &args,
                const RunOptions &options) {
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, options);
}

// The program tells which of its mappings come from a file named like the
// library, or from an anonymous file.
const char SHOW_MAPPINGS[] =
    "local found = {}\n"
    "for line in io.lines('/proc/self/maps') do\n"
    "  if line:find('Lua53', 1, true) or line:find('memfd', 1, true) then\n"
    "    found[#found + 1] = line\n"
    "  end\n"
    "end\n"
    "io.write(#found, ' mappings')\n";

// A start in an empty directory, with a TMPDIR of its own, leaves both as
// they were and maps no library file.
RUNS_ONLY("StaticRig.StartWritesNothingAndLoadsNoLibrary", on_linux,
          "--static makes Linux programs");
RUNS_ONLY("StaticRig.StartWritesNothingAndLoadsNoLibrary", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
TEST(StaticRig, StartWritesNothingAndLoadsNoLibrary) {
  TempDir work, run, tmp;
  write_file(work / "main.lua", SHOW_MAPPINGS);
  RunOptions options;
  options.directory = work.path();
  Result built = run_tool(linux_tool(), {"--static", "app", "main"}, options);
  ASSERT_EQ(built.status, 0) << built.err;
  options.directory = run.path();
  options.set.push_back({"TMPDIR", tmp.path()});
  expect_run(t().run(work / "app", {}, options), "0 mappings", "", 0);
  EXPECT_EQ(list_directory(run.path()), std::vector<std::string>{});
  EXPECT_EQ(list_directory(tmp.path()), std::vector<std::string>{});
}

// Debian's lpeg and lfs load through the default paths and find the
// interpreter's functions in the rig.
RUNS_ONLY("StaticRig.DebianCModulesLoad", on_linux,
          "--static makes Linux programs");
RUNS_ONLY("StaticRig.DebianCModulesLoad", natively,
          "Debian's Lua packages of this machine are its own architecture's, "
          "x86-64");
TEST(StaticRig, DebianCModulesLoad) {
  const std::string directory = "/usr/lib/" WRAPNIK_MULTIARCH "/lua/5.3";
  if (!file_exists(directory + "/lpeg.so") ||
      !file_exists(directory + "/lfs.so"))
    GTEST_SKIP() << "needs Debian's lua-lpeg and lua-filesystem (./dev setup)";
  TempDir work, run;
  write_file(work / "main.lua",
             "local lpeg, lfs = require('lpeg'), require('lfs')\n"
             "local digits = lpeg.C(lpeg.R('09')^1)\n"
             "io.write(digits:match('2026x'), ' ', lfs.attributes('.', "
             "'mode'))\n");
  RunOptions options;
  options.directory = work.path();
  ASSERT_EQ(run_tool(linux_tool(), {"--static", "app", "main"}, options).status,
            0);
  options.directory = run.path();
  expect_run(t().run(work / "app", {}, options), "2026 directory", "", 0);
}

// The symbols that the rig exports are exactly those of the library.
RUNS_ONLY("StaticRig.ExportsExactlyTheLibrarysApi", on_linux,
          "--static makes Linux programs");
TEST(StaticRig, ExportsExactlyTheLibrarysApi) {
  auto functions = [](const std::string &file) {
    Result listed =
        harness::run({"nm", "-D", "--defined-only", file}, RunOptions());
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> names;
    size_t at = 0;
    while (at < listed.out.size()) {
      size_t end = listed.out.find('\n', at);
      std::string line = listed.out.substr(at, end - at);
      at = end == std::string::npos ? listed.out.size() : end + 1;
      // "ADDRESS T NAME", every symbol that the file defines and exports,
      // data too (such as copies of the C library's stdin, stdout and
      // stderr, which a program compiled to reach them directly holds).
      if (line.size() > 19) names.insert(line.substr(19));
    }
    return names;
  };
  std::set<std::string> library = functions(t().build_dir + "/rig/Lua53.dll");
  std::set<std::string> api;
  for (const std::string &name : library)
    if (name.rfind("lua_", 0) == 0 || name.rfind("luaL_", 0) == 0 ||
        name.rfind("luaopen_", 0) == 0)
      api.insert(name);
  EXPECT_EQ(api.size(), 147u);  // 146 functions and lua_ident
  EXPECT_EQ(functions(static_rig_image()), api);
}

// The export list reaches the static rig's link as an option only, so the
// build must name it as a dependency of that link: else a changed list
// leaves the rig as it was, and the case above checks a stale rig. Read
// from the build system of the build tree (Unix Makefiles or Ninja).
RUNS_ONLY("StaticRig.RelinkedWhenItsExportListChanges", on_linux,
          "--static makes Linux programs");
TEST(StaticRig, RelinkedWhenItsExportListChanges) {
  const std::string makefile =
      t().build_dir + "/rig/CMakeFiles/rig_static.dir/build.make";
  if (file_exists(makefile)) {
    EXPECT_NE(read_file(makefile).find("\nrig/rig_static: "
                                       "rig/lua_exports.list\n"),
              std::string::npos);
    return;
  }
  const std::string ninja = read_file(t().build_dir + "/build.ninja");
  size_t rule = ninja.find("\nbuild rig/rig_static: ");
  ASSERT_NE(rule, std::string::npos) << "no rule for rig/rig_static";
  std::string line = ninja.substr(rule + 1, ninja.find('\n', rule + 1) - rule);
  EXPECT_NE(line.find("rig/lua_exports.list"), std::string::npos) << line;
}

// --static is -r of the static rig, which is the tool on that rig: the
// programs are the same; and it works by bare name through PATH from
// another directory, as users start the tool.
RUNS_ONLY("StaticRig.StaticIsTheStaticRigsProgram", on_linux,
          "--static makes Linux programs");
RUNS_ONLY("StaticRig.StaticIsTheStaticRigsProgram", natively,
          "starts the file directly (a shell, env or exec), which without "
          "binfmt_misc starts no aarch64 file");
TEST(StaticRig, StaticIsTheStaticRigsProgram) {
  TempDir work;
  write_file(work / "main.lua", "print('main')\n");
  write_file(work / "util.lua", "return 1\n");
  RunOptions options;
  options.directory = work.path();
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{
           {"--static", "a", "main", "util"},
           {"-c", "--static", "-l", "a", "main", "util"}}) {
    Result made = run_tool(linux_tool(), args, options);
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> plain(args);
    plain.erase(std::find(plain.begin(), plain.end(), "--static"));
    plain[std::find(plain.begin(), plain.end(), "a") - plain.begin()] = "b";
    ASSERT_EQ(run_tool(static_tool(), plain, options).status, 0);
    EXPECT_TRUE(read_file(work / "a") == read_file(work / "b"));
    // -r of such a program makes static programs too.
    ASSERT_EQ(run_tool(linux_tool(), {"-r", "a", "c", "main", "util"}, options)
                  .status,
              0);
    EXPECT_EQ(rig_part(read_file(work / "c")), rig_part(read_file(work / "a")));
  }
  Result by_name = t().run_by_name("wrapnik", t().build_dir,
                                   {"--static", "d", "main"}, options);
  EXPECT_EQ(by_name.err, "");
  EXPECT_EQ(by_name.status, 0);
  EXPECT_EQ(rig_part(read_file(work / "d")), rig_part(read_file(work / "a")));
}

// What --static refuses: with -r, and where no static rig is installed
// beside the tool (here a copy of the tool in a directory of its own).
RUNS_ONLY("StaticRig.Refusals", on_linux,
          "--static makes Linux programs");
TEST(StaticRig, Refusals) {
  TempDir work, bin;
  write_file(work / "main.lua", "print('main')\n");
  write_file(bin / "wrapnik", read_file(linux_tool()), 0755);
  RunOptions options;
  options.directory = work.path();
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {linux_tool(),
       {"--static", "-r", linux_tool(), "app", "main"},
       "Option '--static' cannot be given with option '-r'."},
      {linux_tool(),
       {"--rig", linux_tool(), "app", "main", "--static"},
       "Option '--static' cannot be given with option '--rig'."},
      {bin / "wrapnik",
       {"--static", "app", "main"},
       "The static rig is not installed: no file '" + bin.path() +
           "/../lib/wrapnik/wrapnik-static'."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Result result = run_tool(c.tool, c.args, options);
    EXPECT_EQ(result.err, error_line(c.message));
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(file_exists(work / "app"));
  }
}

// The Windows tool makes no Linux programs on a static rig.
RUNS_ONLY("StaticRig.WindowsToolRefusesIt", on_windows,
          "Windows programs only");
TEST(StaticRig, WindowsToolRefusesIt) {
  TempDir work;
  write_file(work / "main.lua", "print('main')\n");
  RunOptions options;
  options.directory = work.path();
  Result result = t().run(t().tool(), {"--static", "app.exe", "main"}, options);
  EXPECT_EQ(result.err,
            error_text("Option '--static' makes Linux programs only."));
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(file_exists(work / "app.exe"));
}

}  // namespace
