// Tests of the rig: programs made of the rig image and hand-made payloads,
// run in temporary directories, with their exact output, error text and
// exit status.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace harness;

// Shorthand for the target that the tests run against; the rig's bytes, the library, the paths and
// the platform questions below are asked of it, so the same cases serve the shared, the static and
// the Windows rig.
const Target &t() { return target(); }

// Expected status where the main module's number does not fit a signed 32-bit integer: 1e10,
// -1e10, 2147483648, 0/0 and infinity are all expected to end as this value. The LL suffix gives
// the literal a 64-bit type before the minus sign is applied.
const int64_t INT32_LOWEST = -2147483648LL;

// Fills one number into a printf pattern that must take exactly one unsigned value. The result
// ends at the first NUL byte, so payloads that hold a NUL are built from a literal with an
// explicit length instead, as name_with_nul_byte does.
std::string format(const char *format, uint32_t value) {
  // Room enough for the patterns used here, whose results are around 23 bytes; snprintf would cut
  // a longer one off at 127 characters.
  char text[128];
  snprintf(text, sizeof text, format, (unsigned)value);
  return text;
}

// A marker variant padded with spaces to the marker's 23 bytes.
std::string fit(std::string text) {
  // The program's last 23 bytes are where its end marker stands, so a shorter variant would begin
  // too late and take in payload bytes. "\r\n-- wrapnik " is 13 bytes; with a number of 5 digits
  // and the line break that makes 20, and 3 spaces are added. A text of 23 bytes or more comes
  // back unchanged.
  if (text.size() < 23) text.append(23 - text.size(), ' ');
  return text;
}

// The library that a start wrote; none for the static rig.
void expect_library(const std::string &path) {
  // The static rig is expected to leave no library file, so there the check turns round: a file at
  // this path is the failure.
  if (t().is_static()) {
    EXPECT_FALSE(harness::file_exists(path)) << "the static rig wrote " << path;
    return;
  }
  std::string bytes = harness::read_file(path);
  std::string library = harness::read_file(t().library());
  // The sizes are compared first because a difference there prints two short numbers that tell a
  // cut or an overlong file at once.
  EXPECT_EQ(bytes.size(), library.size()) << path;
  // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both binary files in
  // full when they differ.
  EXPECT_TRUE(bytes == library) << path << " differs from " << t().library();
}

// --- Payloads ------------------------------------------------------------

// One program: its payload, and in place of the marker for the rig (when
// 'tail' is set) the bytes that end the file.
struct PayloadCase {
  // Becomes the last part of the test's name through case_name, so it may hold letters, digits and
  // underscores only and must be unique within its suite.
  const char *name;
  std::string payload;
  // Gets the size of the rig image, which is the position of the payload's first byte and so the
  // number that a correct marker states. A plain function pointer is enough, since the lambdas in
  // the tables capture nothing; their unary + turns them into one. nullptr asks for the regular
  // marker.
  std::string (*tail)(uint32_t rig_size);
  std::string out;
  std::string err;
  // The full 32-bit value, kept in 64 bits so that negative results and INT32_LOWEST can stand
  // beside 2147483647. Linux hands a waiting parent just the low eight bits of an exit status: 256
  // arrives there as 0, and -2 as 254.
  int64_t status;
};

// Found by GoogleTest when it prints a parameter. Without it a failing case would be shown as a
// dump of the struct's bytes.
void PrintTo(const PayloadCase &c, std::ostream *os) { *os << c.name; }

// Names the tests after their cases, such as Header/Payload.Run/size_0, in place of the running
// index that GoogleTest would give them, so that a filter keeps its meaning when cases are added
// in between.
std::string case_name(const testing::TestParamInfo<PayloadCase> &info) {
  return info.param.name;
}

// Holds no state: the suites Header, Marker, Walk, Errors and ExitValue share the one test body
// below and differ in their tables alone.
class Payload : public testing::TestWithParam<PayloadCase> {};

// Makes a program of the rig and the case's payload, runs it without parameters and compares
// output, error text and status exactly.
TEST_P(Payload, Run) {
  const PayloadCase &c = GetParam();
  // A directory of its own for each case, so that the library file left by one start cannot
  // influence the next.
  Sandbox box;
  if (c.tail == nullptr) {
    t().make_program(box.program, c.payload);
  } else {
    // The tail is made at run time because the size of the rig depends on the target under test.
    // The raw form adds no marker of its own: the tail is then the end of the file.
    std::string tail = c.tail((uint32_t)t().rig_bytes().size());
    t().make_program_raw(box.program, c.payload, tail);
  }
  expect_run(t().run(box.program, {}), c.out, c.err, c.status);
}

const std::string M = "io.write('main ran')";  // 20 bytes, size 00000014
// 26 is 1A in hexadecimal, so lower_case_size really contains a lower-case letter; the 20 bytes of
// M would give 14, which looks the same in both cases. M must be defined above this line, as
// constants of one file are initialized in the order they are written.
const std::string M26 = M + " --xyz";          // 26 bytes, size 0000001A
const std::string RAN = "main ran";
// The refusal of the main header. Refused payloads are expected to write nothing else and to end
// with status 1.
const std::string NO_START = error_line("No valid start of payload found.");
// Expected when the last 23 bytes do not parse as a marker. A marker that parses but states a
// wrong position leads to NO_START or INVALID_ARGUMENT instead.
const std::string NO_MARKER =
    error_line("No valid payload end marker found.");
// Expected when the main header is well formed but its size asks for more bytes than the file has
// behind it.
const std::string NOT_ENTIRE_MAIN =
    error_line("Cannot read the entire main module.");
// The system's text for EINVAL, which a seek to a negative position gives.
const std::string INVALID_ARGUMENT = error_line("Invalid argument");
// The longest module name that a header may hold. One character more, as in N128, and the header
// is refused.
const std::string N127(127, 'n');
// One character too long. As a later module's name it is also cut in the error text, which then
// shows the first 127 characters, that is N127.
const std::string N128(128, 'n');

// Main module that shows what 'util' left in package.loaded.
const std::string SHOW_UTIL = "io.write(tostring(package.loaded.util))";
// 10 bytes long, which is the 0000000A that some headers in the Walk table spell out by hand; a
// change of this text has to be carried over there.
const std::string U = "return 'u'";

// The form of the main header: first the variants that are accepted, then those refused. The size
// may take up to 8 characters, a sign or "0x" included, and must be followed directly by a
// carriage return and a line feed. For the upper bound, M is 20 bytes and the marker 23: a size of
// 43 ends exactly at the end of the file and is read, 44 asks for one byte too many. Sizes from
// 80000000 on must meet the same refusal and not turn into negative numbers that pass the check.
INSTANTIATE_TEST_SUITE_P(Header, Payload, testing::Values(
  PayloadCase{"builder_form", module_record("main", M), nullptr, RAN, "", 0},
  PayloadCase{"lower_case_size",
              format("\r\n-- main %08x\r\n", 26) + M26, nullptr, RAN, "", 0},
  PayloadCase{"short_size", format("\r\n-- main %X\r\n", 20) + M, nullptr,
              RAN, "", 0},
  PayloadCase{"size_with_0x", format("\r\n-- main 0x%06X\r\n", 20) + M,
              nullptr, RAN, "", 0},
  PayloadCase{"size_with_plus", format("\r\n-- main +%07X\r\n", 20) + M,
              nullptr, RAN, "", 0},
  PayloadCase{"extra_white_space",
              format("\r\n \t\v\f\r\n-- \t main \t\r\n %08X\r\n", 20) + M,
              nullptr, RAN, "", 0},
  PayloadCase{"no_line_break_before", format("-- main %08X\r\n", 20) + M,
              nullptr, RAN, "", 0},
  PayloadCase{"no_space_after_dashes", format("\r\n--main %08X\r\n", 20) + M,
              nullptr, RAN, "", 0},
  // A NUL byte is no white space: it stays in the name, which ends there
  // as a C string.
  PayloadCase{"name_with_nul_byte",
              std::string("\r\n-- ma\0in 00000014\r\n", 21) + M, nullptr,
              RAN, "", 0},
  // "0x" with no digit behind it is the number 0.
  PayloadCase{"later_size_0x_alone",
              module_record("main", SHOW_UTIL) + "\r\n-- util 0x\r\n",
              nullptr, "true", "", 0},
  PayloadCase{"size_with_minus_0", "\r\n-- main -0\r\n" + M, nullptr, "",
              NO_START, 1},
  // The 8 characters of the size count the "0x": "14" is left over.
  PayloadCase{"size_with_0x_and_8_digits",
              format("\r\n-- main 0x%08X\r\n", 20) + M, nullptr, "",
              NO_START, 1},
  PayloadCase{"name_of_127", module_record(N127, M), nullptr, RAN, "", 0},
  PayloadCase{"body_holding_header_and_marker_texts",
              module_record("main", M + "\n--[[\r\n-- util 00000001\r\n"
                                        "\r\n-- wrapnik 00000000\r\n]]"),
              nullptr, RAN, "", 0},
  // The body takes in the marker, which is a Lua comment.
  PayloadCase{"size_into_marker", module_header("main", 20 + 23) + M,
              nullptr, RAN, "", 0},

  PayloadCase{"name_of_128", module_record(N128, M), nullptr, "", NO_START,
              1},
  PayloadCase{"name_with_space", "\r\n-- ma in 00000014\r\n" + M, nullptr,
              "", NO_START, 1},
  PayloadCase{"size_of_9_digits", "\r\n-- main 000000014\r\n" + M, nullptr,
              "", NO_START, 1},
  PayloadCase{"space_before_line_break", "\r\n-- main 00000014 \r\n" + M,
              nullptr, "", NO_START, 1},
  PayloadCase{"line_feed_only", "\r\n-- main 00000014\n" + M, nullptr, "",
              NO_START, 1},
  PayloadCase{"carriage_return_only", "\r\n-- main 00000014\r" + M, nullptr,
              "", NO_START, 1},
  PayloadCase{"size_0", "\r\n-- main 00000000\r\n" + M, nullptr, "",
              NO_START, 1},
  PayloadCase{"one_hyphen", "\r\n- main 00000014\r\n" + M, nullptr, "",
              NO_START, 1},
  PayloadCase{"no_size", "\r\n-- main \r\n" + M, nullptr, "", NO_START, 1},
  PayloadCase{"size_not_hexadecimal", "\r\n-- main 0000001G\r\n" + M,
              nullptr, "", NO_START, 1},
  PayloadCase{"no_header", M, nullptr, "", NO_START, 1},

  PayloadCase{"size_past_end_of_file", module_header("main", 20 + 24) + M,
              nullptr, "", NOT_ENTIRE_MAIN, 1},
  PayloadCase{"size_7FFFFFFF", module_header("main", 0x7FFFFFFF) + M,
              nullptr, "", NOT_ENTIRE_MAIN, 1},
  PayloadCase{"size_80000000", module_header("main", 0x80000000) + M,
              nullptr, "", NOT_ENTIRE_MAIN, 1},
  PayloadCase{"size_FFFFFFFF", module_header("main", 0xFFFFFFFF) + M,
              nullptr, "", NOT_ENTIRE_MAIN, 1},
  // The marker itself is then read as the main header, "wrapnik" of the
  // rig's size.
  PayloadCase{"empty_payload", "", nullptr, "", NOT_ENTIRE_MAIN, 1}),
  case_name);

// The form of the end marker, with a correct payload before it. The tails are 23 bytes long,
// whether spelled out or padded by fit, so that a refusal is due to the marker's text and not to a
// shifted position. What follows the number is not looked at: letters, spaces or a line break are
// all accepted there.
INSTANTIATE_TEST_SUITE_P(Marker, Payload, testing::Values(
  PayloadCase{"lower_case_number", module_record("main", M),
              +[](uint32_t r) { return format("\r\n-- wrapnik %08x\r\n", r); },
              RAN, "", 0},
  PayloadCase{"short_number", module_record("main", M),
              +[](uint32_t r) { return fit(format("\r\n-- wrapnik %X\r\n", r)); },
              RAN, "", 0},
  PayloadCase{"two_spaces", module_record("main", M),
              +[](uint32_t r) {
                // The second space takes one byte from the number, so this form is 23 bytes long
                // at most while the rig's size has up to 7 hexadecimal digits. With 5 digits it is
                // 21 bytes, and fit adds two spaces behind the line break.
                return fit(format("\r\n-- wrapnik  %X\r\n", r));
              },
              RAN, "", 0},
  PayloadCase{"no_white_space", module_record("main", M),
              +[](uint32_t r) {
                // Two spaces fewer than the regular marker, made up for by a second line break: 11
                // bytes up to the end of the word, 8 digits and 4 bytes of line breaks are 23
                // again.
                return format("\r\n--wrapnik%08X\r\n\r\n", r);
              },
              RAN, "", 0},
  PayloadCase{"other_white_space", module_record("main", M),
              +[](uint32_t r) { return format("\t\v--\fwrapnik\t%08X  ", r); },
              RAN, "", 0},
  PayloadCase{"number_with_0x", module_record("main", M),
              +[](uint32_t r) {
                // "0x" and 6 digits fill the 8 characters of the number. This holds for a rig
                // below 16 MiB; a seventh digit would make both the number and the marker too
                // long.
                return format("\r\n-- wrapnik 0x%06X\r\n", r);
              },
              RAN, "", 0},
  PayloadCase{"number_with_plus", module_record("main", M),
              +[](uint32_t r) { return format("\r\n-- wrapnik +%07X\r\n", r); },
              RAN, "", 0},
  PayloadCase{"text_after_number", module_record("main", M),
              +[](uint32_t r) { return format("\r\n-- wrapnik %08Xxy", r); },
              RAN, "", 0},
  PayloadCase{"ninth_digit_not_read", module_record("main", M),
              +[](uint32_t r) { return format("\r\n-- wrapnik %08XAB", r); },
              RAN, "", 0},

  PayloadCase{"upper_case_word", module_record("main", M),
              +[](uint32_t r) { return format("\r\n-- WRAPNIK %08X\r\n", r); },
              "", NO_MARKER, 1},
  PayloadCase{"one_hyphen", module_record("main", M),
              +[](uint32_t r) {
                // With one hyphen gone the text has 22 bytes. The space that fit adds keeps the
                // payload's last byte out of the marker, so the missing hyphen is the one thing
                // that can be refused.
                return fit(format("\r\n- wrapnik %08X\r\n", r));
              },
              "", NO_MARKER, 1},
  PayloadCase{"text_before", module_record("main", M),
              +[](uint32_t r) { return format("\rx-- wrapnik %08X\r\n", r); },
              "", NO_MARKER, 1},
  PayloadCase{"no_digits", module_record("main", M),
              +[](uint32_t) { return std::string("\r\n-- wrapnik zzzzzzzz\r\n"); },
              "", NO_MARKER, 1},
  PayloadCase{"file_ends_after_word", module_record("main", M),
              +[](uint32_t) {
                // 3 spaces, 5 line breaks and the 10 bytes of "-- wrapnik" make 23: the word ends
                // with the last byte of the file and no character is left to read as a number.
                return std::string("   \r\n\r\n\r\n\r\n\r\n-- wrapnik");
              },
              "", NO_MARKER, 1},
  PayloadCase{"white_space_only", module_record("main", M),
              +[](uint32_t) { return std::string(21, ' ') + "\r\n"; },
              "", NO_MARKER, 1},
  PayloadCase{"no_marker", module_record("main", M),
              +[](uint32_t) { return std::string("print('no marker here')"); },
              "", NO_MARKER, 1},

  // The number is taken as it is: the rig looks for the main header there.
  PayloadCase{"number_0", module_record("main", M),
              +[](uint32_t) { return format("\r\n-- wrapnik %08X\r\n", 0); },
              "", NO_START, 1},
  PayloadCase{"number_inside_header", module_record("main", M),
              +[](uint32_t r) {
                // Points behind the "\r\n-" of the main header, so that the rest reads "- main
                // ..." with a single hyphen. An offset of 2 would not do for this case: it leaves
                // "-- main ...", which is accepted, as no_line_break_before shows.
                return format("\r\n-- wrapnik %08X\r\n", r + 3);
              },
              "", NO_START, 1},
  PayloadCase{"number_past_end_of_file", module_record("main", M),
              +[](uint32_t) {
                // The largest position that a signed 32-bit value can hold. A seek past the end of
                // a file succeeds, so the failure comes one step later than in the two cases
                // below, when no header can be read there.
                return format("\r\n-- wrapnik %08X\r\n", 0x7FFFFFFF);
              },
              "", NO_START, 1},
  // Positions are signed 32-bit values: the seek to these fails.
  PayloadCase{"number_80000000", module_record("main", M),
              +[](uint32_t) {
                // As a signed 32-bit value this is -2147483648, the lowest position there is.
                return format("\r\n-- wrapnik %08X\r\n", 0x80000000);
              },
              "", INVALID_ARGUMENT, 1},
  PayloadCase{"number_FFFFFFFF", module_record("main", M),
              +[](uint32_t) {
                // As a signed 32-bit value this is -1, the negative position closest to a valid
                // one.
                return format("\r\n-- wrapnik %08X\r\n", 0xFFFFFFFF);
              },
              "", INVALID_ARGUMENT, 1}),
  case_name);

// The records behind the main module, which are read one after the other up to the marker.
// SHOW_UTIL makes the main module print what the walk left behind; in the refused cases nothing is
// printed, as the main module does not run after an error. The name in an error text is the last
// one read: a refused header has already given its name, stray bytes leave that of the module
// before them, and directly behind the main module it is empty. With the 10 bytes of U, a size of
// 33 reaches the end of the file and 34 is one too many.
INSTANTIATE_TEST_SUITE_P(Walk, Payload, testing::Values(
  PayloadCase{"builder_form",
              module_record("main", SHOW_UTIL) + module_record("util", U),
              nullptr, "u", "", 0},
  PayloadCase{"loose_header",
              module_record("main", SHOW_UTIL) +
                  format("\n\t--util\t%x\r\n", (uint32_t)U.size()) + U,
              nullptr, "u", "", 0},
  // An empty module runs as an empty chunk, and is marked loaded.
  PayloadCase{"size_0",
              module_record("main", SHOW_UTIL) + module_record("util", ""),
              nullptr, "true", "", 0},
  PayloadCase{"name_of_127",
              module_record("main",
                            "io.write(package.loaded[('n'):rep(127)])") +
                  module_record(N127, U),
              nullptr, "u", "", 0},
  PayloadCase{"size_into_marker",
              module_record("main", SHOW_UTIL) +
                  module_header("util", (uint32_t)U.size() + 23) + U,
              nullptr, "u", "", 0},

  PayloadCase{"header_refused",
              module_record("main", SHOW_UTIL) +
                  "\r\n-- util 0000000A \r\n" + U,
              nullptr, "", error_line("No valid start of module 'util' found."),
              1},
  PayloadCase{"stray_bytes_after_module",
              module_record("main", SHOW_UTIL) + module_record("util", U) +
                  "xx",
              nullptr, "", error_line("No valid start of module 'util' found."),
              1},
  PayloadCase{"stray_bytes_after_main", module_record("main", SHOW_UTIL) + "xx",
              nullptr, "", error_line("No valid start of module '' found."), 1},
  PayloadCase{"name_of_128",
              module_record("main", SHOW_UTIL) + module_record(N128, U),
              nullptr, "",
              error_line("No valid start of module '" + N127 + "' found."), 1},
  PayloadCase{"name_with_space",
              module_record("main", SHOW_UTIL) + "\r\n-- ut il 0000000A\r\n" +
                  U,
              nullptr, "", error_line("No valid start of module 'ut' found."),
              1},
  // An empty record behind the directive of C modules is another module
  // of the library before it: there must be one.
  PayloadCase{"c_module_without_library",
              module_record("main", SHOW_UTIL) + module_record("wrapnik:c", "") +
                  module_record("util", ""),
              nullptr, "", error_line("No library of C module 'util' found."),
              1},
  // The marker is then read as one more header, "wrapnik".
  PayloadCase{"white_space_before_marker",
              module_record("main", SHOW_UTIL) + "\r\n", nullptr, "",
              error_line("Cannot read the entire module 'wrapnik'."), 1},
  PayloadCase{"size_past_end_of_file",
              module_record("main", SHOW_UTIL) +
                  module_header("util", (uint32_t)U.size() + 24) + U,
              nullptr, "", error_line("Cannot read the entire module 'util'."),
              1},
  PayloadCase{"size_80000000",
              module_record("main", SHOW_UTIL) +
                  module_header("util", 0x80000000) + U,
              nullptr, "", error_line("Cannot read the entire module 'util'."),
              1},
  PayloadCase{"size_FFFFFFFF",
              module_record("main", SHOW_UTIL) +
                  module_header("util", 0xFFFFFFFF) + U,
              nullptr, "", error_line("Cannot read the entire module 'util'."),
              1}),
  case_name);

// Errors in compiling and in running a module. The later modules run before the main module is
// compiled, so a syntax error in main comes after their output, while an error in a later module
// keeps main from running at all. A raised string or number is shown as text, a table or nil gives
// the general sentence. error with level 0 adds no position, which is why those texts lack the
// chunk name. The bytecode literals state their length because they contain NUL bytes.
INSTANTIATE_TEST_SUITE_P(Errors, Payload, testing::Values(
  PayloadCase{"main_syntax_error", module_record("main", "x = = 1"), nullptr,
              "",
              error_line("Error while loading module 'main';\n"
                         "[string \"main\"]:1: unexpected symbol near '='"),
              1},
  PayloadCase{"later_syntax_error",
              module_record("main", M) + module_record("util", "return +"),
              nullptr, "",
              error_line("Error while loading module 'util';\n"
                         "[string \"util\"]:1: unexpected symbol near '+'"),
              1},
  PayloadCase{"main_syntax_error_after_the_others_ran",
              module_record("main", "x = = 1") +
                  module_record("util", "io.write('util ran')"),
              nullptr, "util ran",
              error_line("Error while loading module 'main';\n"
                         "[string \"main\"]:1: unexpected symbol near '='"),
              1},
  PayloadCase{"bytecode_of_other_version",
              module_record("main",
                            std::string("\x1bLua\x52\x00\x19\x93\r\n\x1a\n", 12)),
              nullptr, "",
              error_line("Error while loading module 'main';\n"
                         "main: version mismatch in precompiled chunk"),
              1},
  PayloadCase{"bytecode_with_other_sizes",
              module_record("main",
                            std::string("\x1bLua\x53\x00\x19\x93\r\n\x1a\n"
                                        "\x02\x08\x04\x08\x08", 17)),
              nullptr, "",
              error_line("Error while loading module 'main';\n"
                         "main: int size mismatch in precompiled chunk"),
              1},
  PayloadCase{"bytecode_truncated", module_record("main", "\x1bLua"),
              nullptr, "",
              error_line("Error while loading module 'main';\n"
                         "main: truncated precompiled chunk"),
              1},

  // The main module's errors are written without the prefix.
  PayloadCase{"main_raises", module_record("main", "error('boom')"), nullptr,
              "", "[string \"main\"]:1: boom\n", 1},
  PayloadCase{"main_raises_after_output",
              module_record("main", "io.write('a') error('b', 0)"), nullptr,
              "a", "b\n", 1},
  PayloadCase{"main_raises_number", module_record("main", "error(42)"),
              nullptr, "", "42\n", 1},
  PayloadCase{"main_raises_table", module_record("main", "error({})"),
              nullptr, "", "An error has occurred.\n", 1},
  PayloadCase{"main_raises_nil", module_record("main", "error()"), nullptr,
              "", "An error has occurred.\n", 1},

  // A module behind the main module that fails while it runs.
  PayloadCase{"later_raises",
              module_record("main", M) + module_record("util", "error('bad')"),
              nullptr, "",
              error_line("Error while running module 'util';\n"
                         "[string \"util\"]:1: bad"),
              1},
  PayloadCase{"later_raises_number",
              module_record("main", M) + module_record("util", "error(7)"),
              nullptr, "", error_line("Error while running module 'util';\n7"),
              1},
  PayloadCase{"later_raises_table",
              module_record("main", M) + module_record("util", "error({})"),
              nullptr, "",
              error_line("An error has occurred while running module 'util'."),
              1},
  PayloadCase{"later_calls_nil",
              module_record("main", M) + module_record("util", "nothing()"),
              nullptr, "",
              error_line("Error while running module 'util';\n"
                         "[string \"util\"]:1: attempt to call a nil value "
                         "(global 'nothing')"),
              1},
  PayloadCase{"later_error_ends_the_walk",
              module_record("main", M) + module_record("a", "io.write('a ')") +
                  module_record("b", "error('b', 0)") +
                  module_record("c", "io.write('c')"),
              nullptr, "a ", error_line("Error while running module 'b';\nb"),
              1}),
  case_name);

// What the rig skips at the start of a body: shared_rules_test.cpp, with the
// builder.

// The main module's result as exit status.
INSTANTIATE_TEST_SUITE_P(ExitValue, Payload, testing::Values(
  PayloadCase{"integer", module_record("main", "return 3"), nullptr, "", "", 3},
  PayloadCase{"numeric_string", module_record("main", "return '7'"), nullptr,
              "", "", 7},
  PayloadCase{"hexadecimal_string", module_record("main", "return ' 0x10 '"),
              nullptr, "", "", 16},
  PayloadCase{"other_string", module_record("main", "return '7x'"), nullptr,
              "", "", 0},
  PayloadCase{"float", module_record("main", "return 2.9"), nullptr, "", "",
              2},
  PayloadCase{"negative_float", module_record("main", "return -2.9"), nullptr,
              "", "", -2},
  PayloadCase{"largest", module_record("main", "return 2147483647.9"),
              nullptr, "", "", 2147483647},
  PayloadCase{"low_byte_0", module_record("main", "return 256"), nullptr, "",
              "", 256},
  PayloadCase{"nothing", module_record("main", "local x = 1"), nullptr, "",
              "", 0},
  PayloadCase{"nil", module_record("main", "return nil"), nullptr, "", "", 0},
  PayloadCase{"true", module_record("main", "return true"), nullptr, "", "",
              0},
  PayloadCase{"table", module_record("main", "return {}"), nullptr, "", "",
              0},
  PayloadCase{"first_of_two", module_record("main", "return 3, 4"), nullptr,
              "", "", 3},
  PayloadCase{"too_large", module_record("main", "return 1e10"), nullptr, "",
              "", INT32_LOWEST},
  PayloadCase{"too_small", module_record("main", "return -1e10"), nullptr,
              "", "", INT32_LOWEST},
  PayloadCase{"just_too_large", module_record("main", "return 2147483648"),
              nullptr, "", "", INT32_LOWEST},
  PayloadCase{"not_a_number", module_record("main", "return 0/0"), nullptr,
              "", "", INT32_LOWEST},
  PayloadCase{"infinite", module_record("main", "return math.huge"), nullptr,
              "", "", INT32_LOWEST},
  PayloadCase{"os_exit", module_record("main", "io.write('x') os.exit(5)"),
              nullptr, "x", "", 5},
  PayloadCase{"os_exit_false", module_record("main", "os.exit(false)"),
              nullptr, "", "", 1}),
  case_name);

// --- Bytecode bodies -------------------------------------------------------

TEST(Bytecode, Bodies) {
  // Writes first and then raises, so that one run shows both that the body was executed and what
  // position the error text gives.
  const std::string source = "io.write('b') error('x')";
  const std::string code = t().bytecode(source);
  // Without debug information there is no line to name: error then adds no position, and the
  // expected text is the bare "x".
  const std::string stripped = t().bytecode(source, true);
  // Had the compiling failed, an empty main module would be refused with the text for a bad
  // header, which would hide the real cause. The test therefore ends here.
  ASSERT_FALSE(code.empty());
  ASSERT_FALSE(stripped.empty());
  // Needs no check of its own: an empty module would be marked loaded with true, and the case
  // later_module would then print "true" instead of "u".
  const std::string u = t().bytecode("return 'u'", true);
  // Has no field for the status, since the main module raises 'x' in each of these cases and the
  // program ends with 1.
  struct Case {
    const char *name;
    std::string payload;
    std::string out, err;
  } cases[] = {
      {"bytecode", module_record("main", code), "b",
       "[string \"main\"]:1: x\n"},
      {"stripped", module_record("main", stripped), "b", "x\n"},
      {"after_hash_line", module_record("main", "#!/bin/prog\n" + code), "b",
       "[string \"main\"]:1: x\n"},
      {"after_byte_order_mark", module_record("main", "\xEF\xBB\xBF" + code),
       "b", "[string \"main\"]:1: x\n"},
      {"later_module",
       module_record("main", SHOW_UTIL + " error('x')") +
           module_record("util", u),
       "u", "[string \"main\"]:1: x\n"},
  };
  // The payloads depend on bytecode made at run time, so the cases are a loop in one test;
  // SCOPED_TRACE adds the case's name to a failure.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    t().make_program(box.program, c.payload);
    expect_run(t().run(box.program, {}), c.out, c.err, 1);
  }
}

// --- arg and the program's own file --------------------------------------

const std::string SHOW_ARG =
    "local parts = {}\n"
    "for i = 0, #arg do parts[#parts + 1] = '[' .. arg[i] .. ']' end\n"
    "io.write(table.concat(parts), ' ', #arg, ' ', tostring(arg[-1]), ' ',\n"
    "         select('#', ...))\n";

// The main module gets the parameters as '...', as a script run by the
// standalone interpreter does; a module behind it gets its name and nil,
// as from require.
TEST(Arg, CommandLine) {
  // The two modules cover both views of the parameters: util, which runs first, reports the global
  // arg and its own '...', then main lists arg from index 0 on.
  Sandbox box;
  t().make_program(box.program,
                   module_record("main", SHOW_ARG) +
                       module_record("util", "io.write(type(arg), ' ', #arg, "
                                             "' ', select('#', ...), ' ')"));
  // util writes "table 4 2 ": arg is complete before any module runs, and util itself gets two
  // values. main then shows the program's name and the four parameters. The empty one keeps its
  // place and counts, and "-e" is passed on like any other, not taken as an option of an
  // interpreter.
  expect_run(t().run(box.program, {"x", "a b", "", "-e"}),
             "table 4 2 [" + t().argv0(box.program) + "][x][a b][][-e] 4 nil 4",
             "", 0);
}

TEST(OwnFile, StartedFromAnotherDirectory) {
  Sandbox box;
  // The current directory of the start, apart from the one that holds the program, so that a file
  // looked up or written in the wrong one of the two is noticed.
  TempDir elsewhere;
  t().make_program(box.program, module_record("main", SHOW_ARG));
  RunOptions options;
  options.directory = elsewhere.path();
  // arg[0] is the name that the program was started by, even though it was started from elsewhere.
  expect_run(t().run(box.program, {"x"}, options),
             "[" + t().argv0(box.program) + "][x] 1 nil 1", "", 0);
  // The library goes to the current directory.
  expect_library(t().library_file(elsewhere.path()));
  // The program's own directory must hold nothing but the program: no library and no temporary
  // file.
  EXPECT_EQ(harness::list_directory(box.dir.path()),
            std::vector<std::string>{box.name});
}

// The name alone leads to no file from the current directory, as the program lies in a directory
// of PATH. The start must still find its own payload.
TEST(OwnFile, StartedByBareNameThroughPath) {
  Sandbox box;
  TempDir elsewhere;
  t().make_program(box.program, module_record("main", SHOW_ARG));
  RunOptions options;
  options.directory = elsewhere.path();
  // arg[0] stays the bare name and is not replaced by the path at which the program was found.
  expect_run(t().run_by_name("prog", box.dir.path(), {"x"}, options),
             "[prog][x] 1 nil 1", "", 0);
  expect_library(t().library_file(elsewhere.path()));
}

// A test may carry more than one of these lines. Each names one condition and the reason for it,
// and this test needs both.
RUNS_ONLY("OwnFile.NotFoundThroughArgv0", on_linux,
          "Wine always passes the program's full path as argv[0]");
RUNS_ONLY("OwnFile.NotFoundThroughArgv0", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
// Starts the file box.program under an argv[0] that names no file, so that the name is of no use
// for finding the payload.
TEST(OwnFile, NotFoundThroughArgv0) {
  Sandbox box;
  t().make_program(box.program, module_record("main", SHOW_ARG));
  RunOptions options;
  options.directory = box.dir.path();
  // The first element is what the program sees as argv[0], the last argument is the file that is
  // really executed. The invented name still has to appear as arg[0].
  expect_run(harness::run({"no-such-program", "x"}, options, box.program),
             "[no-such-program][x] 1 nil 1", "", 0);
}

// A Linux start opens its own file by the name it was started by where
// that file holds the same rig, else through /proc/self/exe. A name that
// holds something else by the time the start opens its file (another
// program renamed over it, a FIFO, nothing) never makes the program run
// another rig's payload, nor blocks it.

// The Linux rig that the target's programs are not made of.
std::string other_rig_image() {
  // Has to be the image that differs from the target's own; with the same image, the case
  // program_of_the_other_rig would describe a program of the same rig and expect the wrong
  // payload.
  return t().build_dir + (t().is_static() ? "/rig/rig" : "/rig/rig_static");
}

// One way of changing what the program's name stands for between the start of the process and the
// moment when the rig opens its file.
struct RenamedCase {
  const char *name;
  // Makes the file that the fixture renames over the program; nullptr:
  // the program's name is removed instead.
  void (*make)(const std::string &path);
  // "other" where the start may take the payload found under the name, "started" where it must
  // stay with the file that was executed.
  const char *out;  // what the program then writes
};

// A valid program of the target's rig that differs from the started one in its payload alone, so
// the output tells which of the two files was read.
void same_rig_program(const std::string &path) {
  t().make_program(path, module_record("main", "io.write('other')"));
}

// Put together by hand, since make_program builds on the target's own rig. The marker has to state
// the size of this other image, where its payload begins. The program is valid in itself, so
// nothing but the difference of the rigs can keep it from being used.
void other_rig_program(const std::string &path) {
  std::string rig = read_file(other_rig_image());
  write_file(path,
             rig + module_record("main", "io.write('other')") +
                 payload_end((uint32_t)rig.size()),
             0755);
}

// Starts with the same 512 bytes as a real program of the rig but lacks the rest, so a comparison
// of the first bytes alone would not tell it from one. The mode is given again to keep the file
// executable.
void cut_program(const std::string &path) {
  same_rig_program(path);
  write_file(path, read_file(path).substr(0, 512), 0755);
}

// Opening a FIFO for reading blocks until a writer opens it, and here no one does. A start that
// opens the name without care for its type would hang. The ASSERT ends just this helper; the
// calling test goes on.
void fifo(const std::string &path) {
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}

// A fixture of its own because these cases consist of an action on the file system and not of a
// payload.
class Renamed : public ::testing::TestWithParam<RenamedCase> {};

// A program of the same rig is as good as the one started: the start then
// runs its payload, as it would have had it started a moment later. Any
// other file leaves the program to the file that was started.
RUNS_ONLY("*/Renamed.*", on_linux, "the Linux start's way to its own file");
RUNS_ONLY("*/Renamed.*", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
// The preloaded library does the renaming inside the started process, which makes the order
// certain: the kernel has already executed the original file, and the rig has not yet opened it by
// name.
TEST_P(Renamed, RunsTheStartedRigsOwnPayload) {
  const RenamedCase &c = GetParam();
  Sandbox box;
  t().make_program(box.program, module_record("main", "io.write('started')"));
  RunOptions options;
  // Without WRAPNIK_RENAME_FROM, which is added below for the cases that have a replacement, the
  // name in WRAPNIK_RENAME_TO is removed.
  options.set = {{"LD_PRELOAD",
                  t().fixture("rename_at_start.so")},
                 {"WRAPNIK_RENAME_TO", box.program}};
  if (c.make != nullptr) {
    // In the same directory as the program, since a rename cannot cross from one file system to
    // another.
    std::string replacement = box.dir / "replacement";
    c.make(replacement);
    options.set.push_back({"WRAPNIK_RENAME_FROM", replacement});
  }
  // Turns a start that hangs on the FIFO into a failure after 20 seconds.
  options.timeout_seconds = 20;
  // No error text is expected in any case: the fallback to the started file is silent.
  expect_run(t().run(box.program, {}, options), c.out, "", 0);
}

// The first case is the one where the file under the name is used; the other four end at the file
// that was executed.
INSTANTIATE_TEST_SUITE_P(
    OwnFile, Renamed,
    ::testing::Values(
        RenamedCase{"program_of_the_same_rig", same_rig_program, "other"},
        RenamedCase{"program_of_the_other_rig", other_rig_program, "started"},
        RenamedCase{"program_cut_short", cut_program, "started"},
        RenamedCase{"fifo", fifo, "started"},
        RenamedCase{"removed", nullptr, "started"}),
    [](const ::testing::TestParamInfo<RenamedCase> &info) {
      return std::string(info.param.name);
    });

// --- package.loaded --------------------------------------------------------
// The modules behind the main module are run as require runs them; the
// cases that concern require itself are in require_test.cpp.

TEST(Preload, OrderAndResults) {
  // The output is one line to which the modules add in the order in which they run, so it proves
  // the order and the results together.
  Sandbox box;
  t().make_program(
      box.program,
      module_record("main",
                    "io.write('main ', require('a'), ' ', require('b'), ' ',\n"
                    "         tostring(package.loaded.main), ' ',\n"
                    "         select('#', ...))") +
          module_record("a", "io.write('a ', select('#', ...), ' ')\n"
                             "return 'A'") +
          module_record("b", "io.write('b ', package.loaded.a, ' ')\n"
                             "return require('a') .. 'B'"));
  // "a 2 " comes first: a gets two values. b then finds the result of a in package.loaded and
  // writes "b A ". The main module runs last, gets 'A' and 'AB' from require without a second run
  // of either, has no entry of its own in package.loaded, and gets no parameters.
  expect_run(t().run(box.program, {}), "a 2 b A main A AB nil 0", "", 0);
}

// A module that returns nothing is marked loaded with true, and one that
// entered itself into package.loaded keeps its own entry; neither is
// searched for on disk.
TEST(Preload, NoResultMarksLoaded) {
  // The two files written here are decoys with the names of the carried modules. If either name
  // were searched for on disk, "from file" would appear in the output.
  Sandbox box;
  harness::write_file(box.dir / "c.lua", "return 'c from file'");
  harness::write_file(box.dir / "empty.lua", "return 'empty from file'");
  t().make_program(
      box.program,
      module_record("main",
                    "io.write(tostring(package.loaded.c), ' ',\n"
                    "         tostring(package.loaded.empty), ' ',\n"
                    "         require('c'), ' ', tostring(require('empty')))") +
          module_record("c", "package.loaded.c = 'own entry' "
                             "io.write('c ')") +
          module_record("empty", ""));
  // The first "c " is written by the module while it runs, once. Then follow the two entries of
  // package.loaded and the two results of require, which must agree with them: 'own entry' and
  // true.
  expect_run(t().run(box.program, {}), "c own entry true own entry true", "",
             0);
}

// A module that requires one recorded behind it gets the carried one, which
// runs then, once, and not again when its turn comes.
TEST(Preload, LaterRecordFoundInPreload) {
  // A decoy again: b has not run when a asks for it, which is the moment at which a search on disk
  // could find this file instead.
  Sandbox box;
  harness::write_file(box.dir / "b.lua", "return 'b from file'");
  t().make_program(
      box.program,
      module_record("main", "io.write(require('b'))") +
          module_record("a", "io.write(tostring(package.loaded.b), ' ',\n"
                             "         require('b'), ' ')") +
          module_record("b", "io.write('b ran ') return 'B'"));
  // Lua evaluates all arguments before the call: package.loaded.b is read as nil, then require
  // runs b, which writes "b ran ", and only then does the io.write in a print "nil B ". The last B
  // is the main module's; a second run of b would show as another "b ran ".
  expect_run(t().run(box.program, {}), "b ran nil B B", "", 0);
}

// Two records of one name (the builder never writes them): the later one
// is the module, and runs once.
TEST(Preload, RepeatedNameLaterWins) {
  // The numbers 1 and 2 that the bodies write tell which of them ran, apart from the value that
  // require returns.
  Sandbox box;
  t().make_program(box.program,
                   module_record("main", "io.write(require('m'))") +
                       module_record("m", "io.write('1 ') return 'first'") +
                       module_record("m", "io.write('2 ') return 'second'"));
  // No "1 " may appear: the first record's body is replaced before it gets to run.
  expect_run(t().run(box.program, {}), "2 second", "", 0);
}

// --- The library file --------------------------------------------------------

struct LibraryCase {
  // Describes what lies at the library's place before a start, and whether that start has a
  // payload it can run.
  const char *name;
  // Gets the bytes of the right library, so that a case can derive a file from them that is nearly
  // right.
  std::string (*before)(const std::string &library);  // nullptr: no file
  // false gives the program a payload without a header. The library is expected to be whole then
  // too, so its writing does not depend on a valid payload.
  bool payload_valid;
};

// Shows the case by its name in GoogleTest's messages, as for PayloadCase.
void PrintTo(const LibraryCase &c, std::ostream *os) { *os << c.name; }

class LibraryWritten : public testing::TestWithParam<LibraryCase> {};

RUNS_ONLY("*/LibraryWritten.WholeAndAlone/*", writes_library,
          "what a start writes over a file there");
// Puts the case's file in place, starts the program once, and checks the result through the
// library's bytes and through the list of the directory.
TEST_P(LibraryWritten, WholeAndAlone) {
  const LibraryCase &c = GetParam();
  Sandbox box;
  std::string library = harness::read_file(t().library());
  // Placed under the name that the start itself writes to, so that it meets this file and has to
  // replace it.
  if (c.before != nullptr)
    harness::write_file(t().library_file(box.dir.path()), c.before(library));
  if (c.payload_valid) {
    t().make_program(box.program, module_record("main", M));
    expect_run(t().run(box.program, {}), RAN, "", 0);
  } else {
    // Two bytes that cannot begin a header; the marker behind them is valid, so the refusal is
    // that of the main header.
    t().make_program(box.program, "xx");
    expect_run(t().run(box.program, {}), "", NO_START, 1);
  }
  // The same check for both kinds of payload. Whatever was there before, the file must now equal
  // the library byte for byte.
  expect_library(t().library_file(box.dir.path()));
  // No temporary file is left behind.
  EXPECT_EQ(harness::list_directory(box.dir.path()),
            with_library({box.name}));
}

// The cases differ in what a careless start would get wrong: taking any existing file as good,
// comparing sizes alone, or writing over a longer file without cutting off its end.
INSTANTIATE_TEST_SUITE_P(Library, LibraryWritten, testing::Values(
  LibraryCase{"none_before", nullptr, true},
  LibraryCase{"same_before", +[](const std::string &l) { return l; }, true},
  LibraryCase{"different_before",
              +[](const std::string &l) {
                // Starts from the right bytes, so that the file keeps the right size and nothing
                // but its content gives it away.
                std::string other = l;
                // Flips the lowest bit of bytes 0, 4096, 8192 and so on: one byte differs in each
                // block of 4096, the first byte of the file included.
                for (size_t i = 0; i < other.size(); i += 4096) other[i] ^= 1;
                return other;
              },
              true},
  LibraryCase{"longer_before",
              +[](const std::string &l) { return l + l.substr(0, 5000); },
              true},
  LibraryCase{"shorter_before",
              +[](const std::string &l) { return l.substr(0, l.size() / 2); },
              true},
  LibraryCase{"garbage_before",
              +[](const std::string &) { return std::string("not a library"); },
              true},
  LibraryCase{"none_before_refused_payload", nullptr, false},
  LibraryCase{"garbage_before_refused_payload",
              +[](const std::string &) { return std::string("not a library"); },
              false}),
  [](const testing::TestParamInfo<LibraryCase> &info) {
    return std::string(info.param.name);
  });

// A read-only Lua53.dll is left as it is, for every user; the program then
// runs on what can be loaded: here a file that is no library, so the rig's
// own copy. The directory is writable for every user, so only the file's
// mode can keep it.
void expect_read_only_library_left_alone(bool as_nobody) {
  Sandbox box;
  // Set with chmod, as a mode given on creation would be reduced by the umask.
  chmod(box.dir.path().c_str(), 0777);
  harness::write_file(box.dir / "Lua53.dll", "not a library", 0444);
  t().make_program(box.program, module_record("main", M));
  // Both runs have to give the same result. They differ in the user, and so in whether the system
  // itself would refuse to write the file.
  Result result = as_nobody ? t().run_unprivileged(box.program, {}, {})
                            : t().run(box.program, {});
  // The program's normal output: a file that cannot be loaded as a library must neither stop the
  // start nor cause an error text.
  expect_run(result, RAN, "", 0);
  EXPECT_EQ(harness::read_file(box.dir / "Lua53.dll"), "not a library");
  struct stat status;
  ASSERT_EQ(stat((box.dir / "Lua53.dll").c_str(), &status), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions with the set-id and
  // sticky bits. Equal content alone would miss a file that was replaced by an identical one with
  // another mode.
  EXPECT_EQ(status.st_mode & 07777, 0444u);
  // Also excludes a temporary file that was written before the start found that it may not replace
  // the library.
  EXPECT_EQ(harness::list_directory(box.dir.path()),
            with_library({box.name}));
}

RUNS_ONLY("Library.ReadOnlyLeftAlone", on_linux_writing_library,
          "under Wine, root replaces a read-only file; the Windows checks run "
          "this case as nobody with a prefix of its own; a program on the "
          "static rig writes no library file");
TEST(Library, ReadOnlyLeftAlone) {
  // The system does not hold root to a file's mode, so for root the file stays unchanged only if
  // the rig itself respects the mode.
  expect_read_only_library_left_alone(false);  // also, and above all, as root
}

RUNS_ONLY("Library.ReadOnlyLeftAloneForOtherUsers", on_linux_writing_library,
          "the Windows checks run this case as nobody; a program on the "
          "static rig writes no library file");
TEST(Library, ReadOnlyLeftAloneForOtherUsers) {
  // Changing to an unprivileged user takes root's rights, so without them the case cannot be set
  // up.
  SKIP_UNLESS_ROOT();
  expect_read_only_library_left_alone(true);
}

// Where the library cannot be written, the program still runs, on the
// rig's own copy; C modules find the interpreter there too.
const std::string USE_CMOD =
    "package.cpath = arg[1]\n"
    "local m = require('cmod')\n"
    "io.write(m.name, ' ', m.add(2, 3))";

// Shown by a C module that is loaded and called, which needs the interpreter's functions to be
// found without a library file.
RUNS_ONLY("Library.UnwritableDirectory", on_linux,
          "on Windows the library is loaded from a file only; the Windows "
          "checks test a start where none can be loaded");
TEST(Library, UnwritableDirectory) {
  SKIP_UNLESS_ROOT();
  Sandbox box;  // writable for root only
  // A copy within the sandbox, so that the path "./?.so" finds it from the current directory. The
  // mode lets the other user read it.
  harness::write_file(box.dir / "cmod.so", harness::read_file(t().c_module()),
                      0755);
  t().make_program(box.program, module_record("main", USE_CMOD));
  // "cmod 5" is the module's name and the result of add(2, 3), so the module was not just loaded
  // but also called.
  expect_run(t().run_unprivileged(box.program, {"./?.so"}, {}), "cmod 5", "",
             0);
  // Written out without with_library: here the library must be absent, and so must any remains of
  // an attempt to write it.
  EXPECT_EQ(harness::list_directory(box.dir.path()),
            (std::vector<std::string>{"cmod.so", box.name}));
}

RUNS_ONLY("Library.StartInProc", on_linux,
          "on Windows the library is loaded from a file only; the Windows "
          "checks test a start where none can be loaded");
// Unlike in the case before, the directory refuses new files to root as well, so this one needs no
// change of user.
TEST(Library, StartInProc) {
  Sandbox box;
  t().make_program(box.program, module_record("main", USE_CMOD));
  RunOptions options;
  options.directory = "/proc";  // no one can create files there, not root
  std::string c_modules = t().c_module();
  // The module's own directory with a "?" in place of the file's name, which require fills with
  // 'cmod'. The path must not depend on the current directory, which is /proc here.
  c_modules = c_modules.substr(0, c_modules.rfind('/')) + "/?.so";
  expect_run(t().run(box.program, {c_modules}, options), "cmod 5", "", 0);
  EXPECT_FALSE(harness::file_exists("/proc/Lua53.dll"));
}

// Many programs start in an empty directory at once and all find the library missing or half done
// by another. Each must run, and one whole library must remain.
TEST(Library, ConcurrentStarts) {
  Sandbox box;
  // Each program writes its parameter and returns its length, so every start has an output and a
  // status of its own, and a mix-up would be noticed.
  t().make_program(box.program, module_record("main", "io.write(arg[1]) "
                                                      "return #arg[1]"));
  // All 16 are started before the first is waited for; waiting inside the first loop would run
  // them one after the other.
  std::vector<harness::Process> processes;
  for (int i = 0; i < 16; i++)
    processes.push_back(t().start(box.program, {std::string(i + 1, 'x')}));
  // Start number i has i + 1 letters: the first is expected to write "x" and end with 1, the last
  // to write 16 letters and end with 16.
  for (int i = 0; i < 16; i++) {
    SCOPED_TRACE("start " + std::to_string(i));
    expect_run(harness::finish(processes[i]), std::string(i + 1, 'x'), "",
               i + 1);
  }
  expect_library(t().library_file(box.dir.path()));
  // 16 starts may each have had a temporary file of their own; none may be left.
  EXPECT_EQ(harness::list_directory(box.dir.path()),
            with_library({box.name}));
}

// Starts in a directory whose Lua53.dll a running program has loaded must
// not disturb that program.
TEST(Library, InUseByRunningProgram) {
  Sandbox box;
  // A second program of the same rig in the same directory, so that both use the same library
  // file.
  std::string waiting = box.dir / ("waiting" + t().suffix());
  // Tells through the file 'started' that it runs, then loops until 'go' appears, calling library
  // functions all the while. After that it uses parts of the interpreter not needed before, such
  // as the sort and a full collection, which would fail if the loaded library had been changed
  // beneath it. The deadline of 60 seconds ends it if 'go' is not written.
  t().make_program(
      waiting,
      module_record("main",
                    "io.open('started', 'w'):close()\n"
                    "local deadline = os.time() + 60\n"
                    "local n = 0\n"
                    "while not io.open('go') do\n"
                    "  n = n + #string.format('%d', n) % 2\n"
                    "  if os.time() > deadline then error('no go') end\n"
                    "end\n"
                    "local t = {}\n"
                    "for i = 1, 1000 do t[i] = ('%04d'):format(i) end\n"
                    "table.sort(t, function(a, b) return a > b end)\n"
                    "collectgarbage()\n"
                    "io.write(t[1], ' ', #t)\n"));
  t().make_program(box.program, module_record("main", M));
  harness::Process running = t().start(waiting, {});
  // Waits up to 6000 times 10 milliseconds, one minute. The file appears when the main module
  // runs, and by then the library is loaded.
  for (int i = 0; i < 6000 && !harness::file_exists(box.dir / "started"); i++)
    usleep(10000);
  // Ends the test if the program never came up. One that is merely late ends by its own deadline,
  // as 'go' is then not written.
  ASSERT_TRUE(harness::file_exists(box.dir / "started"));
  // Repeated because each start meets the existing library anew and has to leave it usable for the
  // waiting program.
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE("start " + std::to_string(i));
    expect_run(t().run(box.program, {}), RAN, "", 0);
  }
  // Written after the ten starts have ended, so that the second half of the waiting script runs
  // when all of them have dealt with the library.
  harness::write_file(box.dir / "go", "");
  // The strings run from '0001' to '1000' and are sorted in descending order, so t[1] is "1000"
  // and the count is 1000.
  expect_run(harness::finish(running), "1000 1000", "", 0);
  expect_library(t().library_file(box.dir.path()));
}

// A start that cannot write the library whole (here: past a file size
// limit, as on a full disk) leaves the file that was there as it was, for
// itself and for a program that runs on it.
RUNS_ONLY("Library.FailedWriteLeavesTheFileWhole", on_linux,
          "limits the file size through setrlimit");
// Two starts share one library: the first writes it without a limit and keeps running, the second
// runs under the limit. The file, the second program and the first one are then checked in turn.
TEST(Library, FailedWriteLeavesTheFileWhole) {
  Sandbox box;
  std::string waiting = box.dir / "waiting";
  // Waits as in the test above, but sleeps in no way and calls utf8.char at the end, one more part
  // of the library that it has not used before.
  t().make_program(
      waiting,
      module_record("main",
                    "io.open('started', 'w'):close()\n"
                    "local deadline = os.time() + 60\n"
                    "while not io.open('go') do\n"
                    "  if os.time() > deadline then error('no go') end\n"
                    "end\n"
                    "local t = {}\n"
                    "for i = 1, 1000 do t[i] = ('%04d'):format(i) end\n"
                    "table.sort(t, function(a, b) return a > b end)\n"
                    "io.write(t[1], ' ', #t, ' ', utf8.char(72, 228))\n"));
  t().make_program(box.program, module_record("main", M));
  harness::Process running = t().start(waiting, {});
  for (int i = 0; i < 6000 && !harness::file_exists(box.dir / "started"); i++)
    usleep(10000);
  ASSERT_TRUE(harness::file_exists(box.dir / "started"));
  RunOptions options;
  // 64 KiB, and it applies to the second start alone: the waiting program was started without it
  // and has put the whole library in place.
  options.file_size_limit = 65536;
  // The limit must not show: the program's output is the usual one, with no error text and status
  // 0.
  expect_run(t().run(box.program, {}, options), RAN, "", 0);
  expect_library(t().library_file(box.dir.path()));
  harness::write_file(box.dir / "go", "");
  // utf8.char(72, 228) gives "H" and the two bytes C3 A4. The waiting program reaches this call
  // after the limited start has ended.
  expect_run(harness::finish(running), "1000 1000 H\xC3\xA4", "", 0);
  // Apart from the library these are the files of the two programs and their signals to each
  // other; a partly written temporary file would be one too many.
  EXPECT_EQ(harness::list_directory(box.dir.path()),
            with_library({"go", box.name, "started", "waiting"}));
}

// The rig ignores SIGXFSZ only while it writes its own files: a module
// that writes past the file size limit meets the disposition that the
// program was started with, as under lua5.3: the signal ends it, or, where
// it is ignored, the write fails with the system's text.
RUNS_ONLY("Library.FileSizeLimitSignalAsFound", on_linux,
          "limits the file size through setrlimit");
RUNS_ONLY("Library.FileSizeLimitSignalAsFound", natively,
          "under qemu-user the kernel does not run the file as a program: it "
          "can be written while it runs (no ETXTBSY), and a file size limit "
          "or a signal reaches qemu's own process");
// Runs the same program twice under the same limit, first with the signal's default action and
// then with the signal ignored.
TEST(Library, FileSizeLimitSignalAsFound) {
  Sandbox box;
  t().make_program(
      box.program,
      module_record("main",
                    "local f = assert(io.open('big', 'wb'))\n"
                    "local ok, message = f:write(('x'):rep(400000))\n"
                    "f:close()\n"
                    "io.write(tostring(ok), ' ', tostring(message))\n"));
  RunOptions options;
  // Has to lie between two sizes: above that of the library, which must still be written whole,
  // and below the 400000 bytes that the module writes.
  options.file_size_limit = 300000;
  options.directory = box.dir.path();
  Result killed = t().run(box.program, {}, options);
  // The default action of SIGXFSZ ends the process, so there is no exit status to compare. Had the
  // rig left the signal ignored, the write would fail instead and the program would end normally.
  EXPECT_EQ(killed.signal, SIGXFSZ);
  expect_library(t().library_file(box.dir.path()));
  // The empty trap makes the shell ignore the signal, and an ignored signal stays ignored across
  // exec. "$0" is the argument behind the script, the program's path; exec puts the program in the
  // shell's place, so the result is its own.
  Result ignored = harness::run(
      {"sh", "-c", "trap '' XFSZ; exec \"$0\"", box.program}, options);
  // write returns nil and the system's text for EFBIG, which the module prints; the program itself
  // then ends normally.
  expect_run(ignored, "nil File too large", "", 0);
}

// --- The interpreter -------------------------------------------------------

TEST(Interpreter, VersionAndLibraries) {
  // The script prints one line for each property, so a failure shows by name which function or
  // setting of the interpreter differs.
  Sandbox box;
  t().make_program(
      box.program,
      module_record(
          "main",
          "local function show(name, value)\n"
          "  io.write(name, '=', tostring(value), '\\n')\n"
          "end\n"
          "show('_VERSION', _VERSION)\n"
          "for _, name in ipairs{'bit32', 'unpack', 'loadstring', 'module',\n"
          "                      'setfenv'} do\n"
          "  show(name, _G[name])\n"
          "end\n"
          "for _, name in ipairs{'pow', 'cosh', 'sinh', 'tanh', 'frexp',\n"
          "                      'ldexp', 'log10'} do\n"
          "  show('math.' .. name, math[name])\n"
          "end\n"
          "show('table.maxn', table.maxn)\n"
          "show('package.loaders', package.loaders)\n"
          "show('package.seeall', package.seeall)\n"
          "local libraries = {}\n"
          "for _, name in ipairs{'coroutine', 'table', 'io', 'os', 'string',\n"
          "                      'math', 'utf8', 'debug', 'package'} do\n"
          "  libraries[#libraries + 1] = name .. ':' .. type(_G[name])\n"
          "end\n"
          "show('libraries', table.concat(libraries, ' '))\n"
          "show('table.unpack', type(table.unpack))\n"
          "show('load', type(load))\n"
          "show('maxinteger', math.maxinteger)\n"
          "show('wraps', math.maxinteger + 1 == math.mininteger)\n"
          "show('type', math.type(1 << 62))\n"
          "show('float', string.format('%.17g', 0.1))\n"
          "show('__ipairs', pcall(function()\n"
          "  local t = setmetatable({}, {__ipairs = function() error() end})\n"
          "  for _ in ipairs(t) do end\n"
          "end))\n"
          "local header = string.dump(function() end)\n"
          "show('sizes', table.concat({header:byte(13, 17)}, ' '))\n"));
  // The one expected value that depends on the target: a 32-bit and a 64-bit rig differ in the
  // width of size_t.
  std::string size_t_size = std::to_string(t().size_t_width());
  // The functions listed as nil are those that Lua 5.3 has just with its compatibility options.
  // The same holds for __ipairs: were it honoured, the metamethod would raise and pcall would give
  // false. The last line shows bytes 13 to 17 of a dumped function, the sizes of int, size_t, an
  // instruction, an integer and a float, which decide whether bytecode made elsewhere can be
  // loaded.
  expect_run(t().run(box.program, {}),
             "_VERSION=Lua 5.3\n"
             "bit32=nil\n"
             "unpack=nil\n"
             "loadstring=nil\n"
             "module=nil\n"
             "setfenv=nil\n"
             "math.pow=nil\n"
             "math.cosh=nil\n"
             "math.sinh=nil\n"
             "math.tanh=nil\n"
             "math.frexp=nil\n"
             "math.ldexp=nil\n"
             "math.log10=nil\n"
             "table.maxn=nil\n"
             "package.loaders=nil\n"
             "package.seeall=nil\n"
             "libraries=coroutine:table table:table io:table os:table "
             "string:table math:table utf8:table debug:table package:table\n"
             "table.unpack=function\n"
             "load=function\n"
             "maxinteger=9223372036854775807\n"
             "wraps=true\n"
             "type=integer\n"
             "float=0.10000000000000001\n"
             "__ipairs=true\n"
             "sizes=4 " + size_t_size + " 4 8 8\n",
             "", 0);
}

// --- Module search paths -----------------------------------------------------

const std::string SHOW_PATHS =
    "io.write(package.path, '\\n', package.cpath, '\\n')";

// The value of package.path that a program in 'directory' should show when no variable is set. The
// directory matters on Windows alone, where the entries are relative to the program's file.
std::string default_path(const std::string &directory) {
  // On Linux: Lua's own, with the distributions' directories as Debian's
  // Lua orders them.
  if (!t().is_windows())
    return "/usr/local/share/lua/5.3/?.lua;/usr/local/share/lua/5.3/?/init.lua;"
           "/usr/local/lib/lua/5.3/?.lua;/usr/local/lib/lua/5.3/?/init.lua;"
           "/usr/share/lua/5.3/?.lua;/usr/share/lua/5.3/?/init.lua;"
           "./?.lua;./?/init.lua";
  // The program reports paths in the form of its own system, so the test's path is translated
  // before it is put in.
  std::string d = t().native_path(directory);
  // Lua's own default for Windows, in its order, with the program's directory where Lua's template
  // has its "!" mark.
  return d + "\\lua\\?.lua;" + d + "\\lua\\?\\init.lua;" + d + "\\?.lua;" + d +
         "\\?\\init.lua;" + d + "\\..\\share\\lua\\5.3\\?.lua;" + d +
         "\\..\\share\\lua\\5.3\\?\\init.lua;.\\?.lua;.\\?\\init.lua";
}

// The counterpart for package.cpath, with the same meaning of 'directory'.
std::string default_cpath(const std::string &directory) {
  if (!t().is_windows()) {
    std::string multiarch = t().multiarch();
    // Where the target has no multiarch name the string stays empty and adds no entry. With
    // x86_64-linux-gnu, for instance, it becomes "/usr/lib/x86_64-linux-gnu/lua/5.3/?.so;", with
    // the semicolon that separates it from the next entry.
    if (!multiarch.empty())
      multiarch = "/usr/lib/" + multiarch + "/lua/5.3/?.so;";
    return "/usr/local/lib/lua/5.3/?.so;" + multiarch +
           "/usr/lib/lua/5.3/?.so;/usr/lib64/lua/5.3/?.so;"
           "/usr/local/lib/lua/5.3/loadall.so;./?.so";
  }
  std::string d = t().native_path(directory);
  // The ".." steps from the program's directory to a lib directory beside it, as the share entries
  // of default_path do.
  return d + "\\?.dll;" + d + "\\..\\lib\\lua\\5.3\\?.dll;" + d +
         "\\loadall.dll;.\\?.dll";
}

TEST(SearchPath, Defaults) {
  Sandbox box;
  t().make_program(box.program, module_record("main", SHOW_PATHS));
  expect_run(t().run(box.program, {}),
             default_path(box.dir.path()) + "\n" +
                 default_cpath(box.dir.path()) + "\n",
             "", 0);
}

// Variables for one start and the two paths that the program should then show.
struct PathCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> variables;
  // An empty string is not the same as nullptr: it says that the path itself must be empty, as in
  // empty_path_5_3.
  const char *path;   // nullptr: the default
  const char *cpath;  // nullptr: the default
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class SearchPathVariables : public testing::TestWithParam<PathCase> {};

// Compares both paths in each case, so that a variable meant for the one is also shown to leave
// the other at its default.
TEST_P(SearchPathVariables, Applied) {
  const PathCase &c = GetParam();
  Sandbox box;
  t().make_program(box.program, module_record("main", SHOW_PATHS));
  RunOptions options;
  options.set = c.variables;
  // The defaults are computed here and not in the table because they may depend on the sandbox's
  // directory, which exists once the test runs.
  std::string path = c.path != nullptr ? c.path : default_path(box.dir.path());
  std::string cpath =
      c.cpath != nullptr ? c.cpath : default_cpath(box.dir.path());
  // ";;" stands for the default.
  std::string::size_type at = path.find(";;");
  // "a/?.lua;;" becomes "a/?.lua;", the default path and a last ";", which Lua 5.3 leaves in place
  // when it inserts the default at the end. Only the first ";;" of package.path is treated, as no
  // case has more or uses it for package.cpath.
  if (at != std::string::npos)
    path.replace(at, 2, ";" + default_path(box.dir.path()) + ";");
  expect_run(t().run(box.program, {}, options), path + "\n" + cpath + "\n",
             "", 0);
}

// The variable with the version in its name wins over the plain one, and it does so even when it
// is set to an empty string: the plain variable is then not used.
INSTANTIATE_TEST_SUITE_P(SearchPath, SearchPathVariables, testing::Values(
  PathCase{"path_5_3_over_path",
           {{"LUA_PATH", "b/?.lua"}, {"LUA_PATH_5_3", "a/?.lua"}}, "a/?.lua",
           nullptr},
  PathCase{"path_alone", {{"LUA_PATH", "b/?.lua"}}, "b/?.lua", nullptr},
  PathCase{"empty_path_5_3", {{"LUA_PATH", "b/?.lua"}, {"LUA_PATH_5_3", ""}},
           "", nullptr},
  PathCase{"default_inserted", {{"LUA_PATH_5_3", "a/?.lua;;"}}, "a/?.lua;;",
           nullptr},
  PathCase{"cpath_5_3_over_cpath",
           {{"LUA_CPATH", "b/?.so"}, {"LUA_CPATH_5_3", "a/?.so"}}, nullptr,
           "a/?.so"},
  PathCase{"cpath_alone", {{"LUA_CPATH", "b/?.so"}}, nullptr, "b/?.so"}),
  [](const testing::TestParamInfo<PathCase> &info) {
    return std::string(info.param.name);
  });

// Goes one step beyond the shown paths: the same module name exists in both directories, and the
// text that require returns tells which path was really searched.
TEST(SearchPath, RequireFollowsPath53) {
  Sandbox box;
  harness::make_directory(box.dir / "a");
  harness::make_directory(box.dir / "b");
  harness::write_file(box.dir / "a/m.lua", "return 'm from a'");
  harness::write_file(box.dir / "b/m.lua", "return 'm from b'");
  t().make_program(box.program, module_record("main", "io.write(require('m'))"));
  RunOptions options;
  // Full paths, so that the result does not depend on the current directory, and in the form that
  // the target's system understands.
  options.set = {{"LUA_PATH", t().native_path(box.dir / "a/?.lua")},
                 {"LUA_PATH_5_3", t().native_path(box.dir / "b/?.lua")}};
  expect_run(t().run(box.program, {}, options), "m from b", "", 0);
}

TEST(CModule, LoadedThroughCpath) {
  Sandbox box;
  // The C module is used where it was built; cutting the path at its last slash gives the
  // directory to search.
  std::string directory = t().c_module();
  directory = directory.substr(0, directory.rfind('/'));
  t().make_program(box.program,
                   module_record("main",
                                 "package.cpath = arg[1]\n"
                                 "local m = require('cmod')\n"
                                 "io.write(m.name, ' ', m.add(40, 2), ' ',\n"
                                 "         tostring(package.loaded.cmod == m))"));
  // The path is passed as a parameter and not written into the Lua source, where the backslashes
  // of a Windows path would need escaping. add(40, 2) gives 42, and the last value shows that
  // require entered the module it returned into package.loaded.
  expect_run(
      t().run(box.program, {t().native_path(directory + "/?" + t().c_suffix())}),
      "cmod 42 true", "", 0);
}

// --- 32-bit limits -----------------------------------------------------------

// Writes a program whose file is 'size' bytes long: the rig, 'payload', a
// hole, and the marker at the very end. The hole takes no disk space.
void make_large_program(const std::string &path, const std::string &payload,
                        uint64_t size) {
  // An empty tail leaves the file at rig and payload, without a marker; the marker follows below
  // at the far end.
  t().make_program_raw(path, payload, "");
  // States the size of the rig as usual: the payload's place is unchanged, and just the distance
  // to the end of the file grows.
  std::string marker = harness::payload_end((uint32_t)t().rig_bytes().size());
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Writing beyond the end makes the file longer, and the gap reads as zeros. The marker is 23
  // bytes, so starting at size - 23 it ends exactly at 'size'. The caller has to ask for a size
  // that leaves room for the marker behind the payload, or it would overwrite it.
  ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), (off_t)(size - 23)),
            (ssize_t)marker.size());
  close(fd);
}

// Every file of 2 GiB or more is refused, with the system's text for a
// position past 2 GiB; one byte less is read (and here refused for what
// follows the main module, a hole of zeros).
TEST(Limits, FileSizes) {
  // 2 GiB, one more than the largest signed 32-bit value. It is 64 bits wide so that twice the
  // value does not wrap to 0.
  const uint64_t GiB2 = 0x80000000ULL;
  const std::string too_large = error_line("File too large");
  // The sizes lie where a position kept in 32 bits would go wrong. The marker begins at size - 23:
  // with 2 GiB + 22 that is 7FFFFFFF, still a valid position, and with 2 GiB + 23 it is 80000000.
  // Around 4 GiB the cut-off position would be -1, 0 and 1, of which the last two look like places
  // near the start of the file.
  struct Case {
    uint64_t size;
    std::string err;
  } cases[] = {
      {GiB2 - 1, error_line("No valid start of module '' found.")},
      {GiB2, too_large},
      {GiB2 + 1, too_large},
      {GiB2 + 22, too_large},
      {GiB2 + 23, too_large},
      {GiB2 + 24, too_large},
      {2 * GiB2 + 22, too_large},
      {2 * GiB2 + 23, too_large},
      {2 * GiB2 + 24, too_large},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("a file of " + std::to_string(c.size) + " bytes");
    if (t().is_windows() && c.size >= 2 * GiB2) {
      // Windows does not start an executable file of 4 GiB or more.
      continue;
    }
    Sandbox box;
    // Behind the main module the walk meets zeros, which are neither white space nor a header.
    // That is the refusal expected for the one size that is still read.
    make_large_program(box.program, module_record("main", M), c.size);
    // Nothing is written to the output in any of the cases, so the main module did not run, not
    // even where the file was accepted.
    expect_run(t().run(box.program, {}), "", c.err, 1);
  }
}

// A body that the file holds but that memory cannot.
RUNS_ONLY("Limits.BufferCannotBeAllocated", on_linux,
          "limits the address space through setrlimit");
TEST(Limits, BufferCannotBeAllocated) {
  // 1.75 GiB: above the address space of 1 GiB allowed below, yet small enough for the file with
  // the rig to stay under the 2 GiB at which it would be refused for its size.
  const uint32_t size = 0x70000000;
  struct Case {
    const char *name;
    std::string payload;
    std::string err;
  } cases[] = {
      {"main", module_header("main", size) + M,
       error_line("Not enough memory for module 'main'.")},
      {"later", module_record("main", M) + module_header("util", size) + U,
       error_line("Not enough memory for module 'util'.")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // The file is made long enough to hold the whole body that the header announces, with the
    // marker behind it. Otherwise the start would end with "Cannot read the entire ..." before it
    // asked for the memory.
    make_large_program(box.program, c.payload,
                       t().rig_bytes().size() + c.payload.size() + size + 23);
    RunOptions options;
    // 1 GiB, which leaves room for the rig and the interpreter themselves but not for the body's
    // buffer.
    options.address_space_limit = 1ULL << 30;
    // No output is expected for the case "later" either, although its main module is complete: the
    // failure comes before main would run.
    expect_run(t().run(box.program, {}, options), "", c.err, 1);
  }
}

}  // namespace
