// Tests of what the rig leaves behind when a start ends: the faults that
// the sanitizer build's fuzzer (./dev fuzz) found, each as an ordinary
// case.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

// A main module body of 'size' bytes: 'code', then a comment.
std::string padded(const std::string &code, size_t size) {
  std::string body = code + "\n--";
  body.append(size - body.size(), 'x');
  return body;
}

// The module buffer, which has the main module's size from the start, is
// freed however the start ends, also when an error ends it before the main
// module was compiled. A preloaded malloc watches the blocks of that size
// (an odd one, which no other block of a start has) and counts those still
// allocated at the end. A module that ends the process itself shows that
// the watch sees the buffer.
RUNS_ONLY("ModuleBuffer.FreedHoweverTheStartEnds", on_linux,
          "the rig's own malloc cannot be watched under Wine");
TEST(ModuleBuffer, FreedHoweverTheStartEnds) {
  const size_t size = 4321;
  const std::string main_body = padded("io.write('main')", size);
  const std::string U = "return 'u'";
  struct Case {
    const char *name;
    std::string payload;
    std::string out, err;
    int status;
    const char *left;  // blocks of the buffer's size left at the end
  } cases[] = {
      {"runs", module_record("main", main_body), "main", "", 0, "0\n"},
      {"later header refused",
       module_record("main", main_body) + "\r\n-- util 0000000A \r\n" + U, "",
       error_line("No valid start of module 'util' found."), 1, "0\n"},
      {"later module cut short",
       module_record("main", main_body) +
           module_header("util", (uint32_t)U.size() + 24) + U,
       "", error_line("Cannot read the entire module 'util'."), 1, "0\n"},
      {"later module does not compile",
       module_record("main", main_body) + module_record("util", "return +"),
       "",
       error_line("Error while loading module 'util';\n"
                  "[string \"util\"]:1: unexpected symbol near '+'"),
       1, "0\n"},
      {"later module raises",
       module_record("main", main_body) +
           module_record("util", "error('bad', 0)"),
       "", error_line("Error while running module 'util';\nbad"), 1, "0\n"},
      {"main module does not compile",
       module_record("main", padded("x = = 1", size)), "",
       error_line("Error while loading module 'main';\n"
                  "[string \"main\"]:1: unexpected symbol near '='"),
       1, "0\n"},
      {"later module ends the process",
       module_record("main", main_body) +
           module_record("util", "io.write('util') os.exit(0)"),
       "util", "", 0, "1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string program = dir / "prog";
    t().make_program(program, c.payload);
    RunOptions options;
    options.set = {
        {"LD_PRELOAD", t().fixture("watch_malloc.so")},
        {"WRAPNIK_WATCH_SIZE", std::to_string(size)},
        {"WRAPNIK_WATCH_FILE", dir / "left"}};
    expect_run(t().run(program, {}, options), c.out, c.err, c.status);
    EXPECT_EQ(harness::read_file(dir / "left"), c.left);
  }
}

}  // namespace
