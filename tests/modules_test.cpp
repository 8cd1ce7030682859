// The builder's helper modules (builder/*.lua but tarp.lua), tested through
// their functions: the case tables in tests/builder/, one case of this
// suite per table, each run as a program that the tool under test makes of
// the table and the helpers, so that they run on the interpreter that the
// tool carries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// The helper modules, in the order the builder joins them (a helper before
// those that require it).
const std::vector<std::string> helpers = {
    "executable", "targets", "image",     "payload",  "scan",
    "search",     "submodules", "requires", "supplied", "script",
    "chunks",     "bytecode",  "libraries", "needs",    "dependencies",
    "listing",    "resources"};

class BuilderModules : public testing::TestWithParam<std::string> {};

TEST_P(BuilderModules, CaseTable) {
  const std::string table = GetParam() + "_test";
  TempDir work;
  const std::string program = work / ("unit" + target().suffix());
  const std::string source = target().source_dir;
  std::vector<std::string> args = {
      "-l", "-m",
      target().native_path(source + "/builder/?.lua") + ";" +
          target().native_path(source + "/tests/builder/?.lua"),
      target().native_path(program), "unit", "expect", "images"};
  args.insert(args.end(), helpers.begin(), helpers.end());
  args.push_back(table);
  RunOptions options;
  options.directory = work.path();
  Result built = target().run(target().tool(), args, options);
  ASSERT_EQ(built.status, 0) << built.err;
  Result result = target().run(program, {table});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find(target().text(" cases, 0 failed\n")),
            std::string::npos)
      << result.out;
}

INSTANTIATE_TEST_SUITE_P(Helpers, BuilderModules, testing::ValuesIn(helpers),
                         [](const testing::TestParamInfo<std::string> &info) {
                           return info.param;
                         });

}  // namespace
