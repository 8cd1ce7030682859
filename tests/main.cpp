// wrapnik_tests_TARGET [GTEST OPTIONS] [--target=NAME] [--build-dir=DIR]
//                      [--source-dir=DIR]
//
// Runs the tests against one target of one build: the program's own
// (WRAPNIK_TEST_TARGET, one row of the table of targets), or the one that
// --target names. Only the cases registered for that target are listed
// and run. The directories default to the build and source tree that the
// test program was built from.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

// Turns the command line into the shared harness::target() settings, then runs the tests, which
// read them from there. An option matches by its prefix, '=' included, so "--target=win32" leaves
// "win32" as the value.
static bool option_value(const char *argument, const char *name,
                         std::string &value) {
  size_t length = strlen(name);
  if (strncmp(argument, name, length) != 0) return false;
  value = argument + length;
  return true;
}

// Every case in a directory of its own, HOME and TMPDIR of all it starts.
class CaseDirectories : public testing::EmptyTestEventListener {
 public:
  explicit CaseDirectories(std::string base) : base_(std::move(base)) {}
  void OnTestStart(const testing::TestInfo &) override {
    harness::enter_case_directory(base_);
  }
  void OnTestEnd(const testing::TestInfo &) override {
    harness::leave_case_directory();
  }

 private:
  std::string base_;
};

int main(int argc, char *argv[]) {
  testing::InitGoogleTest(&argc, argv);

  harness::Target &target = harness::target();
  target.row = harness::target_row(WRAPNIK_TEST_TARGET);
  target.build_dir = WRAPNIK_DEFAULT_BUILD_DIR;
  target.source_dir = WRAPNIK_DEFAULT_SOURCE_DIR;
  for (int i = 1; i < argc; i++) {
    std::string value;
    if (option_value(argv[i], "--target=", value)) {
      target.row = harness::target_row(value);
      if (target.row == nullptr) {
        fprintf(stderr, "%s: unknown target '%s'\n", argv[0], value.c_str());
        return 2;
      }
    } else if (option_value(argv[i], "--build-dir=", value)) {
      target.build_dir = value;
    } else if (option_value(argv[i], "--source-dir=", value)) {
      target.source_dir = value;
    } else {
      fprintf(stderr, "%s: unknown option '%s'\n", argv[0], argv[i]);
      return 2;
    }
  }

  // The cases that the target leaves out, as negative patterns behind
  // those given.
  std::string filter = testing::GTEST_FLAG(filter);
  for (const std::string &pattern : harness::left_out(target)) {
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    filter += pattern;
  }
  testing::GTEST_FLAG(filter) = filter;

  const char *base = getenv("TMPDIR");
  testing::UnitTest::GetInstance()->listeners().Append(
      new CaseDirectories(base != nullptr && *base != 0 ? base : "/tmp"));
  return RUN_ALL_TESTS();
}
