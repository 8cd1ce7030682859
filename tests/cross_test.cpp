// Programs for the other platform: the tool with -r PROGRAM writes the rig
// part and the marker of PROGRAM, and with -c bytecode in the format of
// PROGRAM's interpreter.
//
// The tool under test is the target's; the other platform's build gives
// the PROGRAMs. Cases that must run a Windows program on the Linux side
// (the Windows tool, or a program made for Windows) run only as win32.*,
// where Wine is set up: there they take both directions, the Linux tool
// natively and the Windows tool under Wine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

const char main_source[] =
    "local util = require(\"util\")\n"
    "local long = string.rep(\"x\", 300)\n"
    "print(\"main \" .. util.word .. \" \" .. #arg .. \" \" .. #long)\n"
    "return 3\n";
const char util_source[] =
    "local function word() return \"util\" end\n"
    "return { word = word() }\n";

// --- The two platforms ------------------------------------------------------

harness::Target linux_side() { return target().as("linux"); }
harness::Target windows_side() { return windows_target(); }

// The platform that the target under test is not.
harness::Target other_side() {
  return target().is_windows() ? linux_side() : windows_side();
}

// --- Programs ---------------------------------------------------------------

std::string joined(const std::vector<Record> &records) {
  std::string payload;
  for (const Record &r : records) payload += module_record(r.name, r.body);
  return payload;
}

// A tool run in 'directory' on its platform; -r values name files as that
// platform sees them.
Result run_tool(const harness::Target &side, const std::string &directory,
                const std::vector<std::string> &args) {
  RunOptions options;
  options.directory = directory;
  return side.run(side.tool(), args, options);
}

// --- The workspace ----------------------------------------------------------

class Cross : public testing::Test {
 protected:
  void SetUp() override {
    write_file(work / "main.lua", main_source);
    write_file(work / "util.lua", util_source);
  }
  std::string read(const std::string &name) { return read_file(work / name); }
  bool exists(const std::string &name) {
    return harness::file_exists(work / name);
  }
  // The tool under test in 'work'.
  Result wrapnik(const std::vector<std::string> &args) {
    return run_tool(target(), work.path(), args);
  }
  // 'path' (in the Linux file system) as the tool under test names it.
  std::string as_given(const std::string &path) {
    return target().native_path(path);
  }

  TempDir work;
  TempDir elsewhere;
};

// --- Rig parts
// ----------------------------------------------------------------

TEST_F(Cross, RigPartAndMarkerComeFromProgram) {
  SKIP_UNLESS_WINDOWS_BUILT();
  const std::string other_tool = read_file(other_side().tool());
  const std::string own_tool = read_file(target().tool());
  const std::string payload =
      module_record("main", main_source) + module_record("util", util_source);
  // A program made for the other platform serves as well as its tool.
  write_file(work / "other-program", rig_part(other_tool) +
                                         module_record("x", "return 1\n") +
                                         marker_of(other_tool));
  struct Case {
    std::vector<std::string> args;
    std::string tool;  // whose rig part and marker the program gets
  };
  const std::vector<Case> cases = {
      {{"-r", as_given(other_side().tool())}, other_tool},
      {{"--rig", as_given(other_side().tool())}, other_tool},
      {{"-r", "other-program"}, other_tool},
      {{"-r", as_given(target().tool())}, own_tool},
      {{"-r", "\"other-program\""}, other_tool},  // quotes go, as from OUT
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"app", "main", "util"});
    Result result = wrapnik(args);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);
    EXPECT_TRUE(read("app") == rig_part(c.tool) + payload + marker_of(c.tool));
  }
  // The own rig with -r is the rig without it, also for bytecode.
  ASSERT_EQ(wrapnik({"-c", "plain", "main", "util"}).status, 0);
  ASSERT_EQ(
      wrapnik({"-c", "-r", as_given(target().tool()), "own", "main", "util"})
          .status,
      0);
  EXPECT_TRUE(read("own") == read("plain"));
}

// The width of size_t comes from PROGRAM's executable header: a program of
// the other class gets the other width, whatever its platform.
TEST_F(Cross, BytecodeWidthFollowsTheExecutableClass) {
  SKIP_UNLESS_WINDOWS_BUILT();
  std::string elf = read_file(linux_side().tool());
  std::string pe = read_file(target().as("win32").tool());
  ASSERT_EQ(elf.substr(0, 5),
            "\x7F"
            "ELF\x02");
  // An ELF32 header in place of the ELF64 one: no program headers, one
  // section header, the rig part's last 40 bytes, so that its image still
  // ends at the marker's number.
  std::string elf32 = elf;
  const uint32_t rig_size = marker_number(elf);
  const uint32_t elf32_fields[] = {0, rig_size - 40, 0};  // phoff, shoff, flags
  const uint16_t elf32_sizes[] = {52, 32, 0, 40, 1, 0};
  elf32[4] = '\x01';
  memcpy(&elf32[0x1C], elf32_fields, sizeof elf32_fields);
  memcpy(&elf32[0x28], elf32_sizes, sizeof elf32_sizes);
  std::string pe32plus = pe;
  size_t optional = 0;
  memcpy(&optional, pe.data() + 0x3C, 4);
  optional += 24;
  ASSERT_EQ(pe.substr(optional, 2), "\x0B\x01");
  pe32plus[optional + 1] = '\x02';
  write_file(work / "elf64", elf);
  write_file(work / "elf32", elf32);
  write_file(work / "pe32", pe);
  write_file(work / "pe32plus", pe32plus);
  // Each pair has one width; the first of each is the real one.
  for (const char *strip : {"", "-s"}) {
    std::vector<std::string> payloads;
    for (const char *program : {"elf64", "pe32plus", "pe32", "elf32"}) {
      SCOPED_TRACE(std::string(program) + " " + strip);
      std::vector<std::string> args = {"-c",  "-r",   program,
                                       "app", "main", "util"};
      if (*strip) args.push_back(strip);
      Result result = wrapnik(args);
      EXPECT_EQ(result.err, "");
      ASSERT_EQ(result.status, 0);
      std::vector<Record> records = records_of(read("app"));
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].body[13],
                strcmp(program, "pe32") == 0 || strcmp(program, "elf32") == 0
                    ? 4
                    : 8);
      payloads.push_back(joined(records));
    }
    EXPECT_EQ(payloads[0], payloads[1]);
    EXPECT_EQ(payloads[2], payloads[3]);
    EXPECT_NE(payloads[0], payloads[2]);
  }
}

// What the tool refuses of PROGRAM: each time one line naming it, status
// 1, and no OUT.
TEST_F(Cross, ProgramErrors) {
  SKIP_UNLESS_WINDOWS_BUILT();
  const std::string other_tool = read_file(other_side().tool());
  const std::string marker = marker_of(other_tool);
  harness::make_directory(work / "directory");
  write_file(work / "short", "\r\n-- wrapnik 0000\r\n");
  write_file(work / "rig-image", other_side().rig_bytes());
  write_file(work / "too-large",
             std::string(100, 'x') + harness::payload_end(100));
  write_file(work / "tool.exe", other_tool);
  // Files with a marker that are no program made by wrapnik: in no
  // executable format (a shell script), with a marker of 0, with an image
  // that does not end at the marker's number, with no main record there.
  const std::string rig = rig_part(other_tool);
  const std::string record = module_record("x", "return 1\n");
  write_file(work / "no-format",
             std::string(64, 'r') + record + harness::payload_end(64));
  const std::string script = "#!/bin/sh\necho run\nexit 0\n";
  write_file(work / "script", script + record +
                                  harness::payload_end((uint32_t)script.size()));
  write_file(work / "marker-0", rig + record + harness::payload_end(0));
  write_file(work / "inside-image",
             rig + record + harness::payload_end((uint32_t)rig.size() - 16));
  write_file(work / "past-image",
             rig + "xx" + record + harness::payload_end((uint32_t)rig.size() + 2));
  write_file(work / "no-record", rig + "junk" + std::string(30, ' ') +
                                     harness::payload_end((uint32_t)rig.size()));
  write_file(work / "empty-main", rig + harness::module_header("x", 0) +
                                      record +
                                      harness::payload_end((uint32_t)rig.size()));
  // A marker whose first byte is not white space, which the rig refuses:
  // one byte of a body in its place, the marker one byte shorter.
  write_file(work / "short-marker",
             rig + record + "x" +
                 harness::payload_end((uint32_t)rig.size()).substr(1));
  // One dash, or none, where the rig reads two.
  std::string marker_end = harness::payload_end((uint32_t)rig.size());
  write_file(work / "one-dash",
             rig + record + "\n\r\n" + marker_end.substr(3));
  write_file(work / "no-dash",
             rig + record + "\n\r\n\n " + marker_end.substr(5));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-r", "missing", "app", "main"}, "Cannot read program 'missing'."},
      {{"-r", "", "app", "main"}, "Cannot read program ''."},
      {{"-r", "directory", "app", "main"}, "Cannot read program 'directory'."},
      // As given: no extension added, no search.
      {{"-r", "tool", "app", "main"}, "Cannot read program 'tool'."},
      {{"-r", "main.lua", "app", "main"},
       "No valid end-of-payload marker found in 'main.lua'."},
      {{"-r", "short", "app", "main"},
       "No valid end-of-payload marker found in 'short'."},
      {{"-r", "rig-image", "app", "main"},
       "No valid end-of-payload marker found in 'rig-image'."},
      {{"-r", "too-large", "app", "main"},
       "No valid end-of-payload marker found in 'too-large'."},
      {{"-c", "-r", "no-format", "app", "main"},
       "No valid payload of a wrapnik program found in 'no-format'."},
      {{"-r", "no-format", "app", "main"},
       "No valid payload of a wrapnik program found in 'no-format'."},
      {{"-r", "script", "app", "main"},
       "No valid payload of a wrapnik program found in 'script'."},
      {{"-r", "marker-0", "app", "main"},
       "No valid payload of a wrapnik program found in 'marker-0'."},
      {{"-r", "inside-image", "app", "main"},
       "No valid payload of a wrapnik program found in 'inside-image'."},
      {{"-r", "past-image", "app", "main"},
       "No valid payload of a wrapnik program found in 'past-image'."},
      {{"-r", "no-record", "app", "main"},
       "No valid payload of a wrapnik program found in 'no-record'."},
      {{"-r", "empty-main", "app", "main"},
       "No valid payload of a wrapnik program found in 'empty-main'."},
      {{"-r", "short-marker", "app", "main"},
       "No valid end-of-payload marker found in 'short-marker'."},
      {{"-r", "one-dash", "app", "main"},
       "No valid end-of-payload marker found in 'one-dash'."},
      {{"-r", "no-dash", "app", "main"},
       "No valid end-of-payload marker found in 'no-dash'."},
      {{"app", "main", "-r"}, "Option '-r' needs a PROGRAM."},
      {{"app", "main", "--rig"}, "Option '--rig' needs a PROGRAM."},
      {{"-r"}, "Option '-r' needs a PROGRAM."},
      {{"-r", "-c", "app", "main"}, "Cannot read program '-c'."},
  };
  for (const Case &c : cases) {
    std::string line = "wrapnik";
    for (const std::string &arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE(line);
    Result result = wrapnik(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, error_text(c.message));
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists("app"));
  }
  // -r after -m is the value of -m.
  Result result = wrapnik({"-m", "-r", "app", "main", "util"});
  EXPECT_EQ(result.status, 0) << result.err;
}

// A FIFO as PROGRAM is refused at once: opening it for reading would wait
// for a writer forever.
RUNS_ONLY("Cross.ProgramThatIsAFifo", on_linux,
          "FIFOs are a POSIX matter");
TEST_F(Cross, ProgramThatIsAFifo) {
  ASSERT_EQ(mkfifo((work / "pipe").c_str(), 0644), 0);
  RunOptions options;
  options.directory = work.path();
  options.timeout_seconds = 20;
  Result result = target().run(target().tool(), {"-r", "pipe", "app", "main"},
                               options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.err, error_text("Cannot read program 'pipe'."));
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists("app"));
}

RUNS_ONLY("Cross.UnreadableProgram", on_linux,
          "needs a user without root's rights, which Wine refuses a prefix");
TEST_F(Cross, UnreadableProgram) {
  SKIP_UNLESS_WINDOWS_BUILT();
  write_file(work / "locked", read_file(other_side().tool()), 0600);
  RunOptions options;
  options.directory = work.path();
  Result result = target().run_unprivileged(
      target().tool(), {"-r", "locked", "app", "main"}, options);
  if (result.err.find("Cannot create") != std::string::npos)
    GTEST_SKIP() << "the work directory cannot be written by nobody";
  EXPECT_EQ(result.err, error_text("Cannot read program 'locked'."));
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists("app"));
}

// OUT naming PROGRAM is refused, as an OUT that names a module file, and
// PROGRAM stays as it was.
TEST_F(Cross, OutputThatIsTheProgram) {
  SKIP_UNLESS_WINDOWS_BUILT();
  const std::string program = read_file(other_side().tool());
  write_file(work / "rig.exe", program);
  // The same file under another name is found by its bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rig.exe", "rig.exe"},
      {"./rig.exe", "rig.exe"},
      {"rig.exe", as_given(work / "rig.exe")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first + " as " + c.second);
    Result result = wrapnik({"-r", c.second, c.first, "main"});
    EXPECT_EQ(result.err,
              error_text("Output file '" + c.first + "' is the rig program '" +
                         c.second + "'."));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read("rig.exe") == program);
  }
}

// --- Both directions, run on the other platform ----------------------------

struct Direction {
  harness::Target maker;  // whose tool writes the program
  harness::Target rig;    // whose tool serves as PROGRAM
};

// Between Linux and the Windows target under test; in the 64-bit Windows
// run also between the two Windows targets; in the aarch64 run between the
// two Linux targets.
std::vector<Direction> directions() {
  std::vector<Direction> all = {{linux_side(), windows_side()},
                                {windows_side(), linux_side()}};
  if (target().emulated()) {
    // The aarch64 run: between x86-64 and aarch64 Linux.
    return {{linux_side(), target()}, {target(), linux_side()}};
  }
  if (windows_side().row->word == 64 && built("win32")) {
    const harness::Target win32 = target().as("win32");
    all.push_back({win32, windows_side()});
    all.push_back({windows_side(), win32});
  }
  return all;
}

std::string name_of(const Direction &d) {
  return std::string(d.maker.name()) + " tool, " + d.rig.name() + " rig";
}

// Bytecode that differs only where a source file name has '/' on one side
// and '\\' on the other, as the two platforms' search paths write them.
bool differs_in_separators_only(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i] &&
        !((a[i] == '/' && b[i] == '\\') || (a[i] == '\\' && b[i] == '/')))
      return false;
  return true;
}

// On Linux, programs for Windows made with -r wrapnik.exe are the ones that
// wrapnik.exe makes, and the other way round; they run alike.
// The runs that have the other platform's programs: the Windows ones
// under Wine, the aarch64 ones under qemu-user.
bool with_other_platform(const harness::Target &t) {
  return on_windows(t) || t.emulated();
}
RUNS_ONLY("Cross.ProgramsForTheOtherPlatform", with_other_platform,
          "runs the other platform's programs: part of the Windows and the "
          "aarch64 runs");
TEST_F(Cross, ProgramsForTheOtherPlatform) {
  const std::vector<std::vector<std::string>> modes = {
      {}, {"-c"}, {"-c", "-s"}};
  for (const Direction &d : directions()) {
    for (const std::vector<std::string> &mode : modes) {
      std::string what = name_of(d);
      for (const std::string &m : mode) what += " " + m;
      SCOPED_TRACE(what);
      std::vector<std::string> made_args = mode, own_args = mode;
      made_args.insert(
          made_args.end(),
          {"-r", d.maker.native_path(d.rig.tool()), "made", "main", "util"});
      own_args.insert(own_args.end(), {"own", "main", "util"});
      Result made = run_tool(d.maker, work.path(), made_args);
      EXPECT_EQ(made.err, "");
      ASSERT_EQ(made.status, 0);
      Result own = run_tool(d.rig, work.path(), own_args);
      ASSERT_EQ(own.status, 0) << own.err;
      if (mode.size() == 1)  // unstripped: the recorded file names differ
        EXPECT_TRUE(differs_in_separators_only(read("made"), read("own")));
      else
        EXPECT_TRUE(read("made") == read("own"));
      RunOptions options;
      options.directory = elsewhere.path();
      Result made_run = d.rig.run(work / "made", {"x", "y"}, options);
      Result own_run = d.rig.run(work / "own", {"x", "y"}, options);
      EXPECT_EQ(made_run.out, d.rig.text("main util 2 300\n"));
      EXPECT_EQ(made_run.err, "");
      EXPECT_EQ(made_run.status, 3);
      EXPECT_EQ(made_run.out, own_run.out);
      EXPECT_EQ(made_run.status, own_run.status);
    }
  }
}

// Converted bytecode equals the dump that the other interpreter makes of
// the same source, but for float constants that the compiler folds with
// the C library of the platform that compiles (pow, for one): these may
// differ in the last bit. 'folded' lists such constants.
bool same_but_folded_floats(const std::string &converted,
                            const std::string &dump,
                            std::vector<std::string> &folded) {
  if (converted.size() != dump.size()) return false;
  size_t i = 0;
  while (i < converted.size()) {
    if (converted[i] == dump[i]) {
      i++;
      continue;
    }
    // A float constant: its type byte 3, then 8 bytes that hold byte i.
    bool found = false;
    for (size_t at = i >= 7 ? i - 7 : 1; at <= i && !found; at++) {
      if (at + 8 > converted.size() || converted[at - 1] != 3 ||
          dump[at - 1] != 3)
        continue;
      uint64_t a, b;
      memcpy(&a, converted.data() + at, 8);
      memcpy(&b, dump.data() + at, 8);
      if (a - b != 1 && b - a != 1) continue;
      double x, y;
      memcpy(&x, &a, 8);
      memcpy(&y, &b, 8);
      char text[80];
      snprintf(text, sizeof text, "%a converted, %a dumped", x, y);
      folded.push_back(text);
      i = at + 8;
      found = true;
    }
    if (!found) return false;
  }
  return true;
}

// Every module of a real library (Debian's lua-penlight, installed by
// ./dev setup), in both directions, with and without debug information.
RUNS_ONLY("Cross.CorpusBytecodeIsTheOtherInterpretersOwn",
          with_other_platform,
          "runs the other platform's programs: part of the Windows and the "
          "aarch64 runs");
TEST_F(Cross, CorpusBytecodeIsTheOtherInterpretersOwn) {
  const std::string corpus = "/usr/share/lua/5.3/pl";
  std::vector<std::string> names;
  if (harness::file_exists(corpus))
    for (const std::string &file : harness::list_directory(corpus))
      if (file.size() > 4 && file.compare(file.size() - 4, 4, ".lua") == 0)
        names.push_back(file.substr(0, file.size() - 4));
  if (names.empty())
    GTEST_SKIP() << "no corpus: lua-penlight is not installed (./dev setup)";
  // Flat, found by one template on both sides, so that the source file
  // names that the dumps record are the same.
  for (const std::string &name : names)
    write_file(work / (name + ".lua"), read_file(corpus + "/" + name + ".lua"));
  // And what the library may lack: strings on both sides of the length
  // where the dump's size_t appears, every kind of constant, nesting, and
  // folded floats (the power of the first is one ulp apart between glibc
  // and Wine's msvcrt).
  std::string edges = "local a, b, c, d, e = \"" + std::string(253, 'a') +
                      "\", \"" + std::string(254, 'b') + "\", \"" +
                      std::string(255, 'c') + "\", [[" +
                      std::string(70000, 'd') + "]], \"\"\n";
  edges +=
      "local f = { 1.5108746942132712e-06 ^ 2.3976947665214539, 2 ^ 0.5,\n"
      "  0.1 + 0.2, 1 / 3, -0.0, 1e308 * 10, 7 // 2, 2^53 + 1, true, false,\n"
      "  nil, math.maxinteger, -9223372036854775807 - 1 }\n"
      "local function outer(...)\n"
      "  local n = select('#', ...)\n"
      "  return function(x) return function() return x .. a .. n end end\n"
      "end\n"
      "return outer, b, c, d, e, f\n";
  write_file(work / "edges.lua", edges);
  names.push_back("edges");
  size_t folded_count = 0;
  for (const Direction &d : directions()) {
    for (bool strip : {false, true}) {
      SCOPED_TRACE(name_of(d) + (strip ? ", stripped" : ""));
      std::vector<std::string> args = {"-c"};
      if (strip) args.push_back("-s");
      std::vector<std::string> made_args = args, own_args = args;
      made_args.insert(made_args.end(),
                       {"-r", d.maker.native_path(d.rig.tool()), "made"});
      own_args.push_back("own");
      made_args.insert(made_args.end(), names.begin(), names.end());
      own_args.insert(own_args.end(), names.begin(), names.end());
      RunOptions options;
      options.directory = work.path();
      options.set.push_back({"LUA_PATH", "./?.lua"});
      Result made = d.maker.run(d.maker.tool(), made_args, options);
      ASSERT_EQ(made.status, 0) << made.err;
      Result own = d.rig.run(d.rig.tool(), own_args, options);
      ASSERT_EQ(own.status, 0) << own.err;
      std::vector<Record> converted = records_of(read("made"));
      std::vector<Record> dumped = records_of(read("own"));
      ASSERT_EQ(converted.size(), names.size());
      ASSERT_EQ(dumped.size(), names.size());
      for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(converted[i].name, names[i]);
        std::vector<std::string> folded;
        EXPECT_TRUE(
            same_but_folded_floats(converted[i].body, dumped[i].body, folded))
            << names[i];
        for (const std::string &f : folded)
          printf("folded float constant in %s (%s): %s\n", names[i].c_str(),
                 name_of(d).c_str(), f.c_str());
        folded_count += folded.size();
      }
    }
  }
  printf("%zu modules, %zu folded float constants that differ\n", names.size(),
         folded_count);
}

}  // namespace
