// --list PROGRAM: what a program made by wrapnik carries, one line per
// record (name, kind, when it runs, size) and then its rig and what its C
// modules need, printed by the tool of every target for the programs of
// every target; anything else is refused with the messages of -r.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

// The lines of a listing for what objdump -p reads of the C library
// 'library' of a program of 'side': the oldest glibc (the newest GLIBC_
// version it needs, 2.17 at the least) and the libraries it needs but for
// the interpreter library, in byte order of their lower-case spelling.
std::string needs_line(const Target &side, const std::string &library) {
  Result dump = harness::run({"objdump", "-p", library}, RunOptions());
  EXPECT_EQ(dump.status, 0) << dump.err;
  std::vector<std::string> names;
  std::smatch m;
  std::string text = dump.out;
  std::regex needed("(?:NEEDED +|DLL Name: )(\\S+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), needed);
       it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower != "lua53.dll") names.push_back(name);
  }
  std::sort(names.begin(), names.end(),
            [](std::string a, std::string b) {
              std::transform(a.begin(), a.end(), a.begin(), ::tolower);
              std::transform(b.begin(), b.end(), b.begin(), ::tolower);
              return a < b;
            });
  std::string line = "the program ";
  if (!side.is_windows()) {
    int major = 2, minor = 17;
    std::regex version("GLIBC_(\\d+)\\.(\\d+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), version);
         it != std::sregex_iterator(); ++it) {
      int a = std::stoi((*it)[1]), b = std::stoi((*it)[2]);
      if (a > major || (a == major && b > minor)) major = a, minor = b;
    }
    line += "needs glibc " + std::to_string(major) + "." +
            std::to_string(minor) + " or newer and ";
  }
  if (names.empty()) return line + "takes no library from the system.\n";
  line += "takes from the system: ";
  for (size_t i = 0; i < names.size(); i++)
    line += (i ? ", " : "") + names[i];
  return line + ".\n";
}

// The record lines of 'program' for the kinds 'kinds' and 'whens' given
// by record, and the rig's line for the platform of 'side'.
std::string listing(const Target &side, const std::string &program,
                    const std::vector<std::string> &kinds,
                    const std::vector<std::string> &whens) {
  std::vector<Record> records = records_of(program);
  EXPECT_EQ(records.size(), kinds.size());
  std::string text;
  for (size_t i = 0; i < records.size() && i < kinds.size(); i++)
    text += records[i].name + "\t" + kinds[i] + "\t" + whens[i] + "\t" +
            std::to_string(records[i].body.size()) + "\n";
  return text + "\nrig: " + side.row->platform + ", " +
         (side.is_static() ? "static rig" : "default rig") + ", " +
         std::to_string(marker_number(program)) + " bytes\n";
}

class List : public testing::Test {
 protected:
  Result wrapnik(const Target &side, const std::vector<std::string> &args) {
    RunOptions options;
    options.directory = work.path();
    return side.run(side.tool(), args, options);
  }
  TempDir work;
};

// The tool lists its own record and rig, as every tool does of itself.
TEST_F(List, TheTool) {
  Result listed = wrapnik(t(), {"--list", t().native_path(t().tool())});
  EXPECT_EQ(listed.out,
            t().text(listing(t(), read_file(t().tool()), {"Lua source"},
                             {"at start"})));
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(records_of(read_file(t().tool()))[0].body,
            read_file(t().builder_module()));
}

// Every kind of record, at start and when required, and the statement of
// what a carried C module needs.
TEST_F(List, EveryKindOfRecord) {
  write_file(work / "main.lua", "#!/usr/bin/env lua\nprint(1)\n");
  write_file(work / "util.lua", "return 2\n");
  write_file(work / ("cmod" + t().c_suffix()), read_file(t().c_module()));
  write_file(work / ("multi" + t().c_suffix()),
             read_file(t().fixture("multi" + t().c_suffix())));
  const std::string app = "app" + t().suffix();
  const std::string cpath =
      t().native_path(work.path() + "/?" + t().c_suffix());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kinds, whens;
    bool c_modules;
  };
  const std::string source = "Lua source", code = "bytecode",
                    stripped = "bytecode without debug information",
                    directive = "directive", start = "at start",
                    required = "when required";
  const std::vector<Case> cases = {
      {{app, "main", "util"}, {source, source}, {start, start}, false},
      {{"-c", app, "main", "util"}, {code, code}, {start, start}, false},
      {{"-c", "-s", "-l", app, "main", "util"},
       {stripped, directive, stripped},
       {start, "-", required},
       false},
      {{"--traceback", "-l", app, "main", "util"},
       {source, directive, directive, source},
       {start, "-", "-", required},
       false},
      {{"-l", "-C", app, "main", "util", "cmod", "multi.b", "multi.a"},
       {source, directive, source, "directive", "C library (cmod)",
        "C library (multi.b, multi.a)", "C module (in multi.b)"},
       {start, "-", required, "-", required, required, required},
       true},
  };
  for (const Case &c : cases) {
    std::string line = "wrapnik";
    for (const std::string &arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    RunOptions options;
    options.directory = work.path();
    options.set = {{"LUA_CPATH", cpath}};
    Result built = t().run(t().tool(), c.args, options);
    ASSERT_EQ(built.status, 0) << built.err;
    Result listed = wrapnik(t(), {"--list", app});
    std::string wanted = listing(t(), read_file(work / app), c.kinds, c.whens);
    if (c.c_modules) {
      // The statement covers both libraries; the fixtures need the same.
      EXPECT_EQ(needs_line(t(), t().c_module()),
                needs_line(t(), t().fixture("multi" + t().c_suffix())));
      wanted += needs_line(t(), t().c_module());
    }
    EXPECT_EQ(listed.out, t().text(wanted));
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.status, 0);
  }
}

// The records of embedded files, and behind the data a line for each
// entry of the index, in its order.
TEST_F(List, EmbeddedFiles) {
  write_file(work / "main.lua", "print(1)\n");
  make_directory(work / "templates");
  make_directory(work / "templates/sub");
  write_file(work / "templates/a.txt", "a");
  write_file(work / "templates/sub/b", "bb");
  const std::string app = "app" + t().suffix();
  Result built = wrapnik(t(), {"--embed", "templates", "--embed",
                               "main.lua=.main", app, "main"});
  ASSERT_EQ(built.status, 0) << built.err;
  Result listed = wrapnik(t(), {"--list", app});
  std::string wanted = listing(
      t(), read_file(work / app),
      {"Lua source", "directive", "Lua source", "directive",
       "index of the embedded files", "embedded files"},
      {"at start", "-", "when required", "-", "-", "when read"});
  const std::string entries =
      ".main\tembedded file\twhen read\t9\n"
      "templates/\tembedded directory\t-\t0\n"
      "templates/a.txt\tembedded file\twhen read\t1\n"
      "templates/sub/\tembedded directory\t-\t0\n"
      "templates/sub/b\tembedded file\twhen read\t2\n";
  wanted.insert(wanted.find("\n\nrig: ") + 1, entries);
  EXPECT_EQ(listed.out, t().text(wanted));
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.status, 0);
}

// The programs of both targets, made by the Linux tool and by wrapnik.exe
// (with -r for the other's), are listed alike by both tools.
RUNS_ONLY("List.ProgramsOfBothTargets", on_windows,
          "runs wrapnik.exe: part of the Windows run");
TEST_F(List, ProgramsOfBothTargets) {
  write_file(work / "main.lua", "print(1)\n");
  write_file(work / "util.lua", "return 2\n");
  const Target linux = t().as("linux");
  const std::vector<const Target *> tools = {&linux, &t()};
  for (const Target *maker : tools) {
    for (const Target *platform : tools) {
      SCOPED_TRACE(std::string(maker->name()) + " makes a program for " +
                   platform->name());
      std::vector<std::string> args = {"-c", "-l"};
      if (maker != platform)
        args.insert(args.end(), {"-r", maker->native_path(platform->tool())});
      args.insert(args.end(), {"app", "main", "util"});
      Result built = wrapnik(*maker, args);
      ASSERT_EQ(built.status, 0) << built.err;
      const std::string wanted =
          listing(*platform, read_file(work / "app"),
                  {"bytecode", "directive", "bytecode"},
                  {"at start", "-", "when required"});
      for (const Target *lister : tools) {
        SCOPED_TRACE(std::string("listed by ") + lister->name());
        Result listed = wrapnik(*lister, {"--list", "app"});
        EXPECT_EQ(listed.out, lister->text(wanted));
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.status, 0);
      }
    }
  }
}

// What is not a program made by wrapnik is refused as -r refuses it: the
// same message, status 1, nothing on standard output.
TEST_F(List, RefusesWhatRigRefuses) {
  const std::string program = read_file(t().tool());
  const uint32_t rig = marker_number(program);
  write_file(work / "main.lua", "print(1)\n");
  make_directory(work / "directory");
  write_file(work / "text", "just text\n");
  write_file(work / "script", "print(1)\n" + payload_end(0));
  write_file(work / "short", program.substr(0, program.size() - 5));
  // Records that do not reach the marker, or run past it.
  write_file(work / "gap", program.substr(0, program.size() - 23) + "x" +
                               marker_of(program));
  write_file(work / "past", rig_part(program) + module_header("main", 9) +
                                "print(1)" + marker_of(program));
  write_file(work / "no_main",
             rig_part(program) + module_header("main", 0) + marker_of(program));
  struct Case {
    std::string file;
    std::string message;
  };
  auto not_a_program = [](const std::string &file) {
    return "No valid payload of a wrapnik program found in '" + file + "'.";
  };
  const std::vector<Case> cases = {
      {"nothing", "Cannot read program 'nothing'."},
      {"directory", "Cannot read program 'directory'."},
      {"text", "No valid end-of-payload marker found in 'text'."},
      {"script", not_a_program("script")},
      {"short", "No valid end-of-payload marker found in 'short'."},
      {"gap", not_a_program("gap")},
      {"past", not_a_program("past")},
      {"no_main", not_a_program("no_main")},
  };
  ASSERT_GT(rig, 0u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    Result listed = wrapnik(t(), {"--list", c.file});
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err, error_text(c.message));
    EXPECT_EQ(listed.status, 1);
    if (c.file == "gap" || c.file == "past") continue;  // -r reads no records
    Result refused = wrapnik(t(), {"-r", c.file, "out", "main"});
    EXPECT_EQ(refused.err, listed.err);
  }
}

// --list with the other parameters: its PROGRAM is needed; given with the
// help, both are shown; given with OUT and modules, the build follows;
// given twice, both are listed.
TEST_F(List, WithOtherParameters) {
  write_file(work / "main.lua", "print(1)\n");
  const std::string tool = t().native_path(t().tool());
  const std::string own = listing(t(), read_file(t().tool()), {"Lua source"},
                                  {"at start"});
  Result missing = wrapnik(t(), {"--list"});
  EXPECT_EQ(missing.err, error_text("Option '--list' needs a PROGRAM."));
  EXPECT_EQ(missing.status, 1);

  Result twice = wrapnik(t(), {"--list", tool, "--list", tool});
  EXPECT_EQ(twice.out, t().text(own + own));
  EXPECT_EQ(twice.status, 0);

  Result helped = wrapnik(t(), {"-h", "--list", tool});
  EXPECT_EQ(helped.out.substr(helped.out.size() - t().text(own).size()),
            t().text(own));
  EXPECT_EQ(helped.out.find(t().text("wrapnik v")), 0u);
  EXPECT_EQ(helped.status, 0);

  Result built = wrapnik(t(), {"--list", tool, "app", "main"});
  EXPECT_EQ(built.out, t().text(own));
  EXPECT_EQ(built.err, "");
  EXPECT_EQ(built.status, 0);
  EXPECT_EQ(record_names(read_file(work / "app")),
            std::vector<std::string>{"main"});
}

// A listing that cannot be written is an error, not a success.
RUNS_ONLY("List.OutputThatCannotBeWritten", on_linux,
          "/dev/full is Linux's");
RUNS_ONLY("List.OutputThatCannotBeWritten", natively,
          "starts the file directly (a shell), which without binfmt_misc "
          "starts no aarch64 file");
TEST_F(List, OutputThatCannotBeWritten) {
  RunOptions options;
  options.directory = work.path();
  Result listed = harness::run(
      {"sh", "-c", "exec \"$0\" --list \"$0\" > /dev/full", t().tool()},
      options);
  EXPECT_EQ(listed.err, error_text("Cannot write standard output: No space "
                                   "left on device."));
  EXPECT_EQ(listed.status, 1);
}

}  // namespace
