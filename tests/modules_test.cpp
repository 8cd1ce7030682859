// The builder's helper modules (builder/*.lua but tarp.lua), tested through
// their functions: the case tables in tests/builder/, run as a program that
// the tool under test makes of them, so that they run on the interpreter
// that the tool carries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

TEST(BuilderModules, CaseTables) {
  const std::vector<std::string> tests = {
      "scan_test",  "submodules_test", "requires_test",  "bytecode_test",
      "image_test", "libraries_test",  "resources_test", "supplied_test"};
  TempDir work;
  const std::string program = work / ("unit" + target().suffix());
  const std::string source = target().source_dir;
  std::vector<std::string> args = {
      "-l", "-m",
      target().native_path(source + "/builder/?.lua") + ";" +
          target().native_path(source + "/tests/builder/?.lua"),
      target().native_path(program), "unit", "expect", "scan", "submodules",
      "requires", "bytecode", "image", "libraries", "resources",
      "supplied"};
  args.insert(args.end(), tests.begin(), tests.end());
  RunOptions options;
  options.directory = work.path();
  Result built = target().run(target().tool(), args, options);
  ASSERT_EQ(built.status, 0) << built.err;
  Result result = target().run(program, tests);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find(target().text(" cases, 0 failed\n")),
            std::string::npos)
      << result.out;
}

}  // namespace
