// The bit32 module that the tool supplies to programs (modules/bit32.lua)
// against the bit32 of Debian's lua5.3, Lua 5.3.6's own library built with
// its 5.2 compatibility: the case list tests/modules/bit32_cases.lua run by
// lua5.3 and as a program of the target that carries the module, compared
// line by line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

// Makes PROGRAM of 'modules' (the first the main one, the others lazy)
// found in modules/ and tests/modules/.
void make(const TempDir &work, const std::string &program,
          const std::vector<std::string> &modules) {
  const std::string source = t().source_dir;
  std::vector<std::string> args = {
      "-l", "-m",
      t().native_path(source + "/modules/?.lua") + ";" +
          t().native_path(work.path() + "/?.lua") + ";" +
          t().native_path(source + "/tests/modules/?.lua"),
      t().native_path(program)};
  args.insert(args.end(), modules.begin(), modules.end());
  RunOptions options;
  options.directory = work.path();
  Result built = t().run(t().tool(), args, options);
  ASSERT_EQ(built.status, 0) << built.err;
  ASSERT_EQ(built.err, "");
}

// The lines of 'text', each with its line break.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

TEST(Bit32, AgreesWithLua53OnEveryCase) {
  if (access("/usr/bin/lua5.3", X_OK) != 0)
    GTEST_SKIP() << "needs Debian's lua5.3 (./dev setup)";
  TempDir work;
  const std::string program = work / ("cases" + t().suffix());
  make(work, program, {"bit32_cases", "bit32"});
  RunOptions lua;
  lua.unset = {"LUA_INIT", "LUA_INIT_5_3", "LUA_PATH", "LUA_PATH_5_3"};
  Result expected = harness::run(
      {"lua5.3", t().source_dir + "/tests/modules/bit32_cases.lua"}, lua);
  ASSERT_EQ(expected.status, 0) << expected.err;
  ASSERT_EQ(expected.err, "");
  Result got = t().run(program, {});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  // The first line that differs, rather than both outputs whole.
  const std::vector<std::string> want = lines_of(t().text(expected.out));
  const std::vector<std::string> have = lines_of(got.out);
  ASSERT_GT(want.size(), 10000u);
  for (size_t i = 0; i < want.size() && i < have.size(); i++)
    ASSERT_EQ(have[i], want[i]) << "line " << i + 1;
  EXPECT_EQ(have.size(), want.size());
}

// The module is required; the interpreter's global stays as it is.
TEST(Bit32, SetsNoGlobal) {
  TempDir work;
  write_file(work / "main.lua",
             "local bit32 = require('bit32')\n"
             "io.write(type(bit32), ' ', tostring(rawget(_G, 'bit32')), ' ',\n"
             "         tostring(package.loaded.bit32 == bit32))\n");
  const std::string program = work / ("main" + t().suffix());
  make(work, program, {"main", "bit32"});
  Result got = t().run(program, {});
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, "table nil true");
  EXPECT_EQ(got.status, 0);
}

// A program whose module requires bit32, made without a path to it: the
// build carries the tool's own, says so in a note, and the program runs it
// as source, as bytecode with and without debug information, and on
// Windows also made by the Linux tool with -r, which converts the
// bytecode.
TEST(Bit32, CarriedWhereRequired) {
  if (access("/usr/bin/lua5.3", X_OK) != 0)
    GTEST_SKIP() << "needs Debian's lua5.3 (./dev setup)";
  TempDir work;
  write_file(work / "main.lua",
             "local bit32 = require 'bit32'\n"
             "print(bit32.band(-1, 0xFF00FF), bit32.bnot(0), "
             "bit32.lshift(1, 31), bit32.arshift(-8, 1), "
             "bit32.extract(0xF0, 4, 4), bit32.replace(0, 7, 29, 3))\n"
             "print(pcall(bit32.band, 1.5))\n");
  RunOptions lua;
  lua.directory = work.path();
  lua.unset = {"LUA_INIT", "LUA_INIT_5_3", "LUA_PATH", "LUA_PATH_5_3"};
  Result expected = harness::run({"lua5.3", "main.lua"}, lua);
  ASSERT_EQ(expected.status, 0) << expected.err;
  const std::string note =
      "Module 'bit32' required by 'main' was not found; the program carries "
      "wrapnik's own, the bit32 library of Lua 5.3 built with its 5.2 "
      "compatibility.";
  struct Maker {
    Target tool;
    std::vector<std::string> rig;  // -r PROGRAM, or nothing
  };
  std::vector<Maker> makers = {{t(), {}}};
  if (t().is_windows())
    makers.push_back({t().as("linux"), {"-r", t().tool()}});
  const std::vector<std::vector<std::string>> modes = {
      {}, {"-c"}, {"-c", "-s"}};
  for (const Maker &maker : makers) {
    for (const std::vector<std::string> &mode : modes) {
      std::string what = maker.tool.name();
      for (const std::string &m : mode) what += " " + m;
      SCOPED_TRACE(what);
      std::vector<std::string> args = mode;
      args.insert(args.end(), maker.rig.begin(), maker.rig.end());
      args.insert(args.end(), {"app" + t().suffix(), "main"});
      RunOptions options;
      options.directory = work.path();
      Result built = maker.tool.run(maker.tool.tool(), args, options);
      EXPECT_EQ(built.err, maker.tool.text(note_line(note)));
      ASSERT_EQ(built.status, 0);
      Result got = t().run(work / ("app" + t().suffix()), {});
      EXPECT_EQ(got.out, t().text(expected.out));
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
    }
  }
}

}  // namespace
