// Rules that both halves code, each in its own language: what the
// interpreter's file loader skips at the start of a file (the rig's
// skipped_prefix, the builder's compile of a module file), and where the
// payload of a signed Windows program ends (the rig's signed_payload_end,
// the builder's payload.end_position for -r). One table of cases for each
// rule runs against both, with what each half makes of a case.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "pe_image.h"

namespace {

using namespace harness;
using pe::certificate_entry_at;
using pe::checksum_at;
using pe::fake_table;
using pe::get_u32;
using pe::put_u32;
using pe::signed_by_hand;

const Target &t() { return target(); }

// --- What a file loader skips at the start of a file -------------------------

// A body, and how it ends where it runs: what it writes, and the line of
// the error that it raises ("line N"), or the line of its syntax error
// with the interpreter's text; or, for bytecode behind a skipped prefix,
// that only the rig runs it (the builder compiles module files as text).
// BYTECODE in a body stands for a chunk that writes "b", as bytecode.
struct PrefixCase {
  const char *name;
  std::string body;
  std::string out;
  int error_line;            // 0: none; raised as error('line N')
  const char *syntax_error;  // with error_line, or nullptr
  bool bytecode;             // the builder refuses it as no text
};

const char BYTECODE[] = "<bytecode>";

std::string body_of(const PrefixCase &c) {
  std::string body = c.body;
  size_t at = body.find(BYTECODE);
  if (at != std::string::npos)
    body.replace(at, sizeof BYTECODE - 1, t().bytecode("io.write('b')"));
  return body;
}

const std::vector<PrefixCase> &prefix_cases() {
  static const std::vector<PrefixCase> cases = {
      {"byte_order_mark", "\xEF\xBB\xBFio.write('a')\nlocal b\nerror('line 3')",
       "a", 3, nullptr, false},
      {"byte_order_mark_only", "\xEF\xBB\xBF", "", 0, nullptr, false},
      {"hash_line", "#!/usr/bin/env prog\nio.write('a')\nerror('line 3')", "a",
       3, nullptr, false},
      {"byte_order_mark_and_hash_line",
       "\xEF\xBB\xBF#!x\nio.write('a')\nerror('line 3')", "a", 3, nullptr,
       false},
      {"hash_line_ending_in_crlf", "#!x\r\nio.write('a')\r\nerror('line 3')",
       "a", 3, nullptr, false},
      {"hash_line_only", "#!x", "", 0, nullptr, false},
      {"hash_line_then_syntax_error", "# c\n\nx = = 1", "", 3,
       "unexpected symbol near '='", false},
      {"hash_on_second_line", "x = 1\n#x", "", 2, "unexpected symbol near '#'",
       false},
      {"hash_line_then_bytecode", std::string("#!x\n") + BYTECODE, "b", 0,
       nullptr, true},
      {"byte_order_mark_then_bytecode", std::string("\xEF\xBB\xBF") + BYTECODE,
       "b", 0, nullptr, true},
  };
  return cases;
}

class SkippedPrefix : public testing::TestWithParam<size_t> {};

// The rig runs the body as a record of a program.
TEST_P(SkippedPrefix, Rig) {
  const PrefixCase &c = prefix_cases()[GetParam()];
  Sandbox box;
  const std::string body = body_of(c);
  t().make_program(box.program, module_record("main", body));
  Result result = t().run(box.program, {});
  if (c.syntax_error != nullptr) {
    expect_run(result, "",
               error_line("Error while loading module 'main';\n[string "
                          "\"main\"]:" + std::to_string(c.error_line) + ": " +
                          c.syntax_error),
               1);
  } else if (c.error_line != 0) {
    std::string line = std::to_string(c.error_line);
    expect_run(result, c.out,
               "[string \"main\"]:" + line + ": line " + line + "\n", 1);
  } else {
    expect_run(result, c.out, "", 0);
  }
  // Behind the main module as well.
  t().make_program(box.program,
                   module_record("main", "io.write('m')") +
                       module_record("util", body));
  result = t().run(box.program, {});
  if (c.syntax_error == nullptr && c.error_line == 0)
    expect_run(result, c.out + "m", "", 0);
  else
    EXPECT_EQ(result.status, t().status(1));
}

// The builder compiles the module file as loadfile does, and writes its
// bytecode (-c).
TEST_P(SkippedPrefix, Builder) {
  const PrefixCase &c = prefix_cases()[GetParam()];
  TempDir work, elsewhere;
  write_file(work / "main.lua", body_of(c));
  const std::string app = work / ("app" + t().suffix());
  RunOptions options;
  options.directory = work.path();
  Result built = t().run(t().tool(), {"-c", t().native_path(app), "main"},
                         options);
  // The name by which the builder found the file, as its chunk name.
  std::string found = t().is_windows() ? ".\\main.lua" : "./main.lua";
  if (c.bytecode) {
    EXPECT_EQ(built.err,
              error_text("Error while loading module.\nattempt to load a "
                         "binary chunk (mode is 't')"));
    EXPECT_EQ(built.status, 1);
    return;
  }
  if (c.syntax_error != nullptr) {
    EXPECT_EQ(built.err, error_text("Error while loading module.\n" + found +
                                    ":" + std::to_string(c.error_line) + ": " +
                                    c.syntax_error));
    EXPECT_EQ(built.status, 1);
    return;
  }
  ASSERT_EQ(built.status, 0) << built.err;
  options.directory = elsewhere.path();
  Result result = t().run(app, {}, options);
  if (c.error_line != 0) {
    std::string line = std::to_string(c.error_line);
    expect_run(result, c.out, found + ":" + line + ": line " + line + "\n", 1);
  } else {
    expect_run(result, c.out, "", 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FirstLine, SkippedPrefix,
    testing::Range<size_t>(0, prefix_cases().size()),
    [](const testing::TestParamInfo<size_t> &info) {
      return std::string(prefix_cases()[info.param].name);
    });

// --- Where the payload of a signed Windows program ends ----------------------


const char main_source[] = "print('main ' .. #arg)\nreturn 3\n";

// A signed program: the rig finds its marker before the certificate table
// and runs ('runs'), or fails with 'rig_error'; the builder, given it as
// PROGRAM, finds the same end and copies its rig part with the fields of
// signing cleared ('rig_part', as the build writes it), or refuses it.
struct SignedCase {
  std::string what;
  std::string file;
  std::string rig_error;  // empty: the program runs
  std::string rig_part;   // empty: the builder refuses it
  std::string marker;     // the 23 bytes before the end the builder found
};

std::vector<SignedCase> signed_cases(const std::string &program,
                                     const std::string &unsigned_rig) {
  std::vector<SignedCase> cases;
  const std::string marker = program.substr(program.size() - 23);
  for (size_t padding = 0; padding <= 7; padding++)
    cases.push_back({"padding " + std::to_string(padding),
                     signed_by_hand(program, padding, fake_table), "",
                     unsigned_rig, marker});
  // Anything else leaves the marker at the end of the file, as unsigned.
  cases.push_back({"bytes behind the table",
                   signed_by_hand(program, 0, fake_table) + "x",
                   "No valid payload end marker found.", "", ""});
  std::string empty_entry = signed_by_hand(program, 0, fake_table);
  put_u32(empty_entry, certificate_entry_at(program) + 4, 0);
  cases.push_back({"entry without size", empty_entry,
                   "No valid payload end marker found.", "", ""});
  std::string elsewhere = program;
  put_u32(elsewhere, certificate_entry_at(program), 0x400);
  put_u32(elsewhere, certificate_entry_at(program) + 4, 16);
  cases.push_back({"entry for bytes inside the file", elsewhere, "",
                   elsewhere.substr(0, unsigned_rig.size()), marker});
  // At most 7 zero bytes are padding: with 8, both look for the marker one
  // byte too far on. The rig skips its leading CR as white space and reads
  // the marker itself as a module header; the builder's search for the
  // marker is not anchored, and finds it in those 23 bytes, which it
  // copies as they are.
  cases.push_back({"8 zero bytes", signed_by_hand(program, 8, fake_table),
                   "Cannot read the entire module 'wrapnik'.", unsigned_rig,
                   marker.substr(1) + std::string(1, '\0')});
  return cases;
}

TEST(SignedProgramEnd, RigAndBuilder) {
  SKIP_UNLESS_WINDOWS_BUILT();
  const std::string windows_rig = read_file(windows_target().rig_image());
  const std::string payload = module_record("main", main_source);
  const std::string program =
      windows_rig + payload + payload_end((uint32_t)windows_rig.size());
  TempDir work;
  write_file(work / "main.lua", "return 0\n");
  const std::string app = work / "app.exe";
  for (const SignedCase &c : signed_cases(program, windows_rig)) {
    SCOPED_TRACE(c.what);
    const std::string signed_path = work / "signed.exe";
    write_file(signed_path, c.file, 0755);
    if (t().is_windows()) {
      Result result = t().run(signed_path, {});
      if (c.rig_error.empty())
        expect_run(result, "main 0\n", "", 3);
      else
        expect_run(result, "", error_line(c.rig_error), 1);
    }
    RunOptions options;
    options.directory = work.path();
    std::remove(app.c_str());
    Result built = t().run(t().tool(), {"-r", "signed.exe", "app.exe", "main"},
                           options);
    if (c.rig_part.empty()) {
      EXPECT_EQ(built.err, error_text("No valid end-of-payload marker found "
                                      "in 'signed.exe'."));
      EXPECT_EQ(built.status, 1);
      continue;
    }
    EXPECT_EQ(built.err, "");
    ASSERT_EQ(built.status, 0);
    EXPECT_TRUE(read_file(app) ==
                c.rig_part + module_record("main", "return 0\n") + c.marker);
  }
}

}  // namespace
