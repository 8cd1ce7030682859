// wrapnik_tests [GTEST OPTIONS] [--target=linux|static|win32] [--build-dir=DIR]
//               [--source-dir=DIR]
//
// Runs the tests against one build. The directories default to the build
// and source tree that the test program was built from.

#include <cstdio>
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

int main(int argc, char *argv[]) {
  // Must come before the loop: it takes GoogleTest's own flags out of argv and lowers argc, and
  // the loop would reject them as unknown.
  testing::InitGoogleTest(&argc, argv);

  harness::Target &target = harness::target();
  // Set before the loop so that options override the defaults; when one is repeated, the last
  // wins.
  target.build_dir = WRAPNIK_DEFAULT_BUILD_DIR;
  target.source_dir = WRAPNIK_DEFAULT_SOURCE_DIR;
  for (int i = 1; i < argc; i++) {
    std::string value;
    if (option_value(argv[i], "--target=", value)) {
      if (value == "linux") {
        target.platform = harness::Platform::linux_native;
      } else if (value == "static") {
        target.platform = harness::Platform::linux_static;
      } else if (value == "win32") {
        target.platform = harness::Platform::win32;
      } else {
        fprintf(stderr, "%s: unknown target '%s'\n", argv[0], value.c_str());
        // Status 2 tells a bad command line from failed tests, for which RUN_ALL_TESTS returns 1.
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
  return RUN_ALL_TESTS();
}
