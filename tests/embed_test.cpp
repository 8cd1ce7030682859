// Programs that carry files (--embed): the records the tool writes, the
// trees it walks and what it refuses, and the program reading its files
// with require "wrapnik.files" as lua5.3 reads them from sources with the
// installed module: on every target, from any directory, with the files
// themselves gone; the same program from the tools of both systems; a
// program whose file changes while it runs; what a start reads and makes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

// The tool 'tool' of 'target' run in 'directory'.
Result wrapnik(const Target &target, const std::string &tool,
               const std::vector<std::string> &args,
               const std::string &directory) {
  RunOptions options;
  options.directory = directory;
  return target.run(tool, args, options);
}
Result wrapnik(const std::vector<std::string> &args,
               const std::string &directory) {
  return wrapnik(t(), t().tool(), args, directory);
}

// 'bytes' readable in a failure: escaped, at most 2,000 of them.
std::string expect_shown(const std::string &bytes) {
  std::string shown;
  for (unsigned char c : bytes.substr(0, 2000)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += (char)c;
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    }
  }
  return shown;
}

// The index of entries {name, size} (a directory's name ends in "/"), as
// doc/file-format.md defines it: a table of where each name and each
// file's bytes begin, 4 bytes each, least significant first, then the
// names, each followed by a NUL byte.
std::string index_of(
    const std::vector<std::pair<std::string, uint32_t>> &entries) {
  std::string table, names;
  uint32_t data_at = 0;
  auto number = [&](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      table += (char)(value >> shift & 0xFF);
  };
  for (const auto &entry : entries) {
    number((uint32_t)(8 * entries.size() + names.size()));
    number(data_at);
    names += entry.first;
    names += '\0';
    data_at += entry.second;
  }
  return table + names;
}

// --- The records ------------------------------------------------------------

// A tree with nested and empty directories, a dot file, an empty file, NUL
// bytes, a name with spaces and non-ASCII bytes, a link to a file and one
// to a directory: written behind every other record, the directive, the
// index (in the byte order of the names, directories ending in "/", links
// stored as what they lead to) and the data, back to back; the module as a
// lazy record. (No file is named "nul", which names a device on Windows.)
TEST(Embed, RecordsOfATree) {
  TempDir work;
  make_directory(work / "t");
  make_directory(work / "t/sub");
  make_directory(work / "t/sub/deep");
  make_directory(work / "t/empty");
  write_file(work / "t/.dot", "dot");
  write_file(work / "t/empty.txt", "");
  write_file(work / "t/sub/deep/zeros", std::string("a\0b", 3));
  write_file(work / "t/with space \xC3\xA9", "\xC3\xA9\r\n");
  ASSERT_EQ(symlink("sub/deep/zeros", (work / "t/link").c_str()), 0);
  ASSERT_EQ(symlink("sub", (work / "t/dirlink").c_str()), 0);
  write_file(work / "main.lua", "return 0\n");
  const std::string app = "app" + t().suffix();
  Result built = wrapnik({"--embed", "t", app, "main"}, work.path());
  ASSERT_EQ(built.err, "");
  ASSERT_EQ(built.status, 0);
  const std::string program = read_file(work / app);
  const std::string zeros("a\0b", 3);
  const std::string index = index_of({{"t/", 0},
                                      {"t/.dot", 3},
                                      {"t/dirlink/", 0},
                                      {"t/dirlink/deep/", 0},
                                      {"t/dirlink/deep/zeros", 3},
                                      {"t/empty.txt", 0},
                                      {"t/empty/", 0},
                                      {"t/link", 3},
                                      {"t/sub/", 0},
                                      {"t/sub/deep/", 0},
                                      {"t/sub/deep/zeros", 3},
                                      {"t/with space \xC3\xA9", 4}});
  const std::string tail = module_record("wrapnik:files", "") +
                           module_record("index", index) +
                           module_record("data", "dot" + zeros + zeros + zeros +
                                                     "\xC3\xA9\r\n") +
                           marker_of(program);
  ASSERT_GT(program.size(), tail.size());
  EXPECT_EQ(expect_shown(program.substr(program.size() - tail.size())),
            expect_shown(tail));
  const std::string payload = program.substr(marker_number(program));
  const std::string head = module_record("main", "return 0\n") +
                           module_record("wrapnik:lazy", "") +
                           "\r\n-- wrapnik.files ";
  EXPECT_EQ(payload.substr(0, head.size()), head);
}

// --- Reading them in the program -------------------------------------------

// A file given as data/defaults.conf=defaults.conf reads back byte for
// byte under its NAME, which is all the program holds.
TEST(Embed, FileUnderItsName) {
  TempDir work, run;
  make_directory(work / "data");
  const std::string bytes = std::string("key = value\r\n\0\xFF", 15);
  write_file(work / "data/defaults.conf", bytes);
  write_file(work / "main.lua",
             "local files = require('wrapnik.files')\n"
             "io.write(table.concat(files.list(''), ','), '\\n')\n"
             "local stat = files.stat('defaults.conf')\n"
             "io.write(stat.type, ' ', stat.size, '\\n')\n"
             "io.write(files.read('defaults.conf'))\n"
             "io.write('\\n', (select(2, files.read('data/defaults.conf'))))\n");
  const std::string app = "app" + t().suffix();
  Result built = wrapnik({"--embed", "data/defaults.conf=defaults.conf", app,
                          "main"}, work.path());
  ASSERT_EQ(built.err, "");
  ASSERT_EQ(built.status, 0);
  write_file(run / app, read_file(work / app), 0755);
  Result result = t().run(run / app, {});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // Standard output of a Windows program is text: its LF become CR LF.
  EXPECT_EQ(result.out,
            t().text("defaults.conf\nfile 15\n" + bytes +
                     "\ndata/defaults.conf: No such file or directory"));
}

// With lazy modules, C modules and compiled modules too: every record in
// its place, each read when required.
TEST(Embed, WithLazyAndCModules) {
  TempDir work, run;
  write_file(work / "main.lua",
             "local files = require('wrapnik.files')\n"
             "print(files.read('f.txt'), require('util'), "
             "require('cmod').add(40, 2))\n");
  write_file(work / "util.lua", "return 'util'\n");
  write_file(work / "f.txt", "text");
  const std::string app = "app" + t().suffix();
  RunOptions options;
  options.directory = work.path();
  std::string fixtures = t().fixture("");
  fixtures.pop_back();
  options.set = {{"LUA_CPATH_5_3",
                  t().native_path(fixtures + "/?" + t().c_suffix())}};
  for (bool compiled : {false, true}) {
    SCOPED_TRACE(compiled ? "compiled" : "source");
    std::vector<std::string> args = {"-l", "-C", "--embed", "f.txt"};
    if (compiled) args.push_back("-c");
    args.insert(args.end(), {app, "main", "util", "cmod"});
    Result built = t().run(t().tool(), args, options);
    ASSERT_EQ(built.err, fixtures_statement());
    ASSERT_EQ(built.status, 0);
    write_file(run / app, read_file(work / app), 0755);
    expect_run(t().run(run / app, {}), "text\tutil\t42\n", "", 0);
  }
}

// With the libraries of the C modules too (--c-libraries): the records of
// the files behind the carried libraries, the last ones.
TEST(Embed, WithCarriedLibraries) {
  TempDir work, run;
  write_file(work / "main.lua",
             "print(require('wrapnik.files').read('f.txt'), "
             "require('chain'))\n");
  write_file(work / "f.txt", "text");
  std::string fixtures = t().fixture("");
  fixtures.pop_back();
  RunOptions options;
  options.directory = work.path();
  options.set = {{"LUA_CPATH_5_3",
                  t().native_path(fixtures + "/?" + t().c_suffix())}};
  const std::string app = "app" + t().suffix();
  Result built = t().run(t().tool(), {"-C", "--c-libraries", "--embed",
                                      "f.txt", app, "main", "chain"},
                         options);
  ASSERT_EQ(built.status, 0) << built.err;
  std::vector<std::string> names = record_names(read_file(work / app));
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"wrapnik:files", "index", "data"}));
  EXPECT_NE(std::find(names.begin(), names.end(), "wrapnik:libraries"),
            names.end());
  write_file(run / app, read_file(work / app), 0755);
  RunOptions in_run;
  in_run.directory = run.path();
  expect_run(t().run(run / app, {}, in_run), "text\t42\n", "", 0);
}

// The module as -a finds it: never the installed one, which only --embed
// gives the program, as the tool's own copy.
TEST(Embed, AddRequiredNeverCarriesTheInstalledModule) {
  TempDir work, run;
  write_file(work / "main.lua",
             "local ok, files = pcall(require, 'wrapnik.files')\n"
             "print(ok and table.concat(files.list(''), ',') or 'none')\n");
  write_file(work / "f.txt", "text");
  const std::string app = "app" + t().suffix();
  const std::string modules =
      t().native_path(t().source_dir + "/modules/?.lua");
  Result plain = wrapnik({"-a", "-m", modules, app, "main"}, work.path());
  EXPECT_EQ(plain.err, warning_text("Module 'wrapnik.files' is carried only "
                                    "with --embed."));
  EXPECT_EQ(plain.status, 0);
  const std::string program = read_file(work / app);
  EXPECT_EQ(program.find("wrapnik.files "), std::string::npos);
  Result embedded = wrapnik({"-a", "-m", modules, "--embed", "f.txt", app,
                             "main"}, work.path());
  EXPECT_EQ(embedded.err, "");
  EXPECT_EQ(embedded.status, 0);
  write_file(run / app, read_file(work / app), 0755);
  expect_run(t().run(run / app, {}), "f.txt\n", "", 0);
}

// --- The tools of both systems ----------------------------------------------

// A tree with every kind of name and file that both systems spell alike
// (UTF-8 names): the Windows tool under Wine and the Linux tool write the
// same Windows program, and the same Linux program, byte for byte, with and
// without -c.
RUNS_ONLY("Embed.BothToolsWriteTheSameProgram", on_windows,
          "the tools of both systems, the Windows one under Wine");
TEST(Embed, BothToolsWriteTheSameProgram) {
  TempDir work;
  make_directory(work / "templates");
  make_directory(work / "templates/mail");
  make_directory(work / "templates/mail/en");
  make_directory(work / "templates/empty");
  write_file(work / "templates/.keep", "");
  write_file(work / "templates/page.html", "<p>%s</p>\n");
  write_file(work / "templates/mail/en/welcome.txt", "Welcome, %s!\r\n");
  write_file(work / "templates/blob", std::string("\0\1\2\0", 4));
  write_file(work / "templates/caf\xC3\xA9 menu.txt", "Men\xC3\xBC");
  ASSERT_EQ(symlink("mail/en", (work / "templates/english").c_str()), 0);
  write_file(work / "defaults.conf", "a = 1\n");
  write_file(work / "main.lua", "print(require('wrapnik.files').read("
                                "'templates/page.html'))\n");
  const Target linux = t().as("linux");
  // Each program with its -r for the Windows tool and for the Linux tool:
  // a Windows program on the Windows tool's own rig, a Linux program on
  // the Linux tool's.
  struct Made {
    const char *name;
    std::string windows_rig, linux_rig;
  } programs[] = {
      {"Windows", "", t().tool()},
      {"Linux", t().native_path(linux.tool()), ""},
  };
  for (const Made &made : programs) {
    for (bool compiled : {false, true}) {
      SCOPED_TRACE(std::string(made.name) + (compiled ? ", -c -s" : ""));
      std::vector<std::string> args = {"--embed", "templates", "--embed",
                                       "defaults.conf=etc/defaults.conf"};
      // Stripped: the debug information names the module files as each
      // system spells their paths.
      if (compiled) args.insert(args.end(), {"-c", "-s"});
      std::vector<std::string> by_windows = args, by_linux = args;
      if (!made.windows_rig.empty())
        by_windows.insert(by_windows.begin(), {"-r", made.windows_rig});
      if (!made.linux_rig.empty())
        by_linux.insert(by_linux.begin(), {"-r", made.linux_rig});
      by_windows.insert(by_windows.end(), {"by-windows", "main"});
      by_linux.insert(by_linux.end(), {"by-linux", "main"});
      Result a = wrapnik(t(), t().tool(), by_windows, work.path());
      ASSERT_EQ(a.err, "");
      ASSERT_EQ(a.status, 0);
      Result b = wrapnik(linux, linux.tool(), by_linux, work.path());
      ASSERT_EQ(b.err, "");
      ASSERT_EQ(b.status, 0);
      const std::string program = read_file(work / "by-windows");
      EXPECT_TRUE(program == read_file(work / "by-linux"));
      std::string names;
      for (const char *name :
           {"etc/defaults.conf", "templates/", "templates/.keep",
            "templates/blob", "templates/caf\xC3\xA9 menu.txt",
            "templates/empty/", "templates/english/",
            "templates/english/welcome.txt", "templates/mail/"})
        names += std::string(name) + '\0';
      EXPECT_NE(program.find(names), std::string::npos);
      TempDir run;
      const Target &runs_on = made.windows_rig.empty() ? t() : linux;
      const std::string app = run / ("app" + runs_on.suffix());
      write_file(app, program, 0755);
      Result result = runs_on.run(app, {});
      EXPECT_EQ(result.out, runs_on.text("<p>%s</p>\n\n"));
      EXPECT_EQ(result.status, 0);
    }
  }
}

// --- What the tool refuses ------------------------------------------------------

// Each bad input ends the build with its message and status 1 before OUT is
// touched: an OUT that exists keeps its bytes, none is made where there was
// none.
struct Refusal {
  const char *title;
  std::vector<std::string> args;  // before OUT and the main module
  std::string message;
  bool linux_only;
};

std::string shown_path(const std::string &path) {
  std::string shown = path;
  if (t().is_windows()) std::replace(shown.begin(), shown.end(), '/', '\\');
  return shown;
}

TEST(Embed, BadInputsLeaveOutUntouched) {
  TempDir work;
  write_file(work / "main.lua", "return 0\n");
  write_file(work / "a.txt", "a");
  write_file(work / "b.txt", "b");
  make_directory(work / "loop");
  make_directory(work / "loop/in");
  ASSERT_EQ(symlink("..", (work / "loop/in/up").c_str()), 0);
  make_directory(work / "self");
  ASSERT_EQ(symlink(".", (work / "self/me").c_str()), 0);
  make_directory(work / "holds");
  ASSERT_EQ(mkfifo((work / "holds/pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0644), 0);
  make_directory(work / "dangling");
  ASSERT_EQ(symlink("nothing", (work / "dangling/gone").c_str()), 0);
  make_directory(work / "d");
  write_file(work / "d/x", "x");
  const std::string absolute = t().native_path(work / "a.txt");
  const std::string app = "app" + t().suffix();
  // An older rig, which does not know the directive of the files.
  const std::string rig = without_directive(t().rig_bytes(), "wrapnik:files");
  ASSERT_NE(rig, "");
  write_file(work / ("old" + t().suffix()),
             rig + module_record("x", "return 1\n") +
                 payload_end((uint32_t)rig.size()), 0755);
  const std::string old = "old" + t().suffix();

  const std::vector<Refusal> refusals = {
      {"a PATH that is not there", {"--embed", "nothing"},
       "Cannot embed 'nothing': No such file or directory.", false},
      {"a FIFO", {"--embed", "fifo"},
       "Cannot embed 'fifo': it is neither a file nor a directory.", false},
      {"a FIFO in a directory", {"--embed", "holds"},
       "Cannot embed '" + shown_path("holds/pipe") +
           "': it is neither a file nor a directory.", false},
      {"a device", {"--embed", "/dev/null=null"},
       "Cannot embed '/dev/null': it is neither a file nor a directory.",
       true},
      // Wine leaves a link to nothing out of its directory's listing.
      {"a link to nothing", {"--embed", "dangling"},
       "Cannot embed '" + shown_path("dangling/gone") +
           "': No such file or directory.", true},
      {"two files under one name",
       {"--embed", "a.txt=x", "--embed", "b.txt=x"},
       "Cannot embed 'b.txt' as 'x': that name is the file 'a.txt'.", false},
      {"a file and a directory under one name",
       {"--embed", "a.txt=d", "--embed", "d"},
       "Cannot embed 'd' as 'd': that name is the file 'a.txt'.", false},
      {"a file where a directory must be",
       {"--embed", "a.txt=d", "--embed", "b.txt=d/b"},
       "Cannot embed 'b.txt' as 'd/b': 'd' is the file 'a.txt'.", false},
      {"an absolute PATH without a NAME", {"--embed", absolute},
       "Cannot embed '" + absolute + "' without a name: give it one, as '" +
           absolute + "=NAME'.", false},
      {"a PATH with '..' without a NAME", {"--embed", "d/../a.txt"},
       "Cannot embed 'd/../a.txt' without a name: give it one, as "
       "'d/../a.txt=NAME'.", false},
      {"a NAME with '..'", {"--embed", "a.txt=x/../../y"},
       "Cannot embed 'a.txt' as 'x/../../y': a name neither begins with a "
       "separator nor has a part '..'.", false},
      {"a file as the top", {"--embed", "a.txt=."},
       "Cannot embed the file 'a.txt' as the top directory: give it a name, "
       "as 'a.txt=NAME'.", false},
      {"a loop", {"--embed", "loop"},
       "Cannot embed '" + shown_path("loop/in/up") + "': it leads to 'loop', "
       "a directory above it.", false},
      {"a link to its own directory", {"--embed", "self"},
       "Cannot embed '" + shown_path("self/me") + "': it leads to 'self', a "
       "directory above it.", false},
      {"no PATH", {"--embed"}, "Option '--embed' needs a PATH.", false},
      {"a rig that does not know the files", {"-r", old, "--embed", "a.txt"},
       "The rig of '" + old + "' does not know embedded files (--embed).",
       false},
  };
  for (const Refusal &refusal : refusals) {
    if (refusal.linux_only && t().is_windows()) continue;
    SCOPED_TRACE(refusal.title);
    for (bool out_exists : {true, false}) {
      if (!out_exists) {
        unlink((work / app).c_str());
      } else {
        write_file(work / app, "the old bytes");
      }
      std::vector<std::string> args = refusal.args;
      if (args.back() != "--embed") args.insert(args.end(), {app, "main"});
      Result result = wrapnik(args, work.path());
      EXPECT_EQ(result.err, error_text(refusal.message));
      EXPECT_EQ(result.status, 1);
      if (out_exists)
        EXPECT_TRUE(read_file(work / app) == "the old bytes");
      else
        EXPECT_FALSE(file_exists(work / app));
    }
  }
}

// OUT among the files, which the build would empty before it reads it.
TEST(Embed, OutAmongTheFiles) {
  TempDir work;
  make_directory(work / "d");
  write_file(work / "main.lua", "return 0\n");
  write_file(work / "d/a", "a");
  const std::string app = "app" + t().suffix();
  write_file(work / ("d/" + app), "the old bytes");
  Result result = wrapnik({"--embed", "d", shown_path("d/" + app), "main"},
                          work.path());
  EXPECT_EQ(result.err, error_text("Output file '" + shown_path("d/" + app) +
                                   "' is the embedded file '" +
                                   shown_path("d/" + app) + "'."));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(work / ("d/" + app)), "the old bytes");
}

// A module of the reserved name, named with --embed.
TEST(Embed, ModuleOfTheReservedName) {
  TempDir work;
  make_directory(work / "wrapnik");
  write_file(work / "wrapnik/files.lua", "return {}\n");
  write_file(work / "main.lua", "return 0\n");
  write_file(work / "a.txt", "a");
  const std::string app = "app" + t().suffix();
  Result result = wrapnik({"--embed", "a.txt", app, "main", "wrapnik.files"},
                          work.path());
  EXPECT_EQ(result.err, error_text("Module name 'wrapnik.files' is reserved "
                                   "for the files of --embed."));
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(file_exists(work / app));
}

// A module named as the directive of the files.
RUNS_ONLY("Embed.ModuleNamedAsTheDirective", on_linux,
          "a file name with ':', which Windows does not allow");
TEST(Embed, ModuleNamedAsTheDirective) {
  TempDir work;
  write_file(work / "main.lua", "return 0\n");
  write_file(work / "wrapnik:files.lua", "");
  Result result = wrapnik({"app", "main", "wrapnik:files"}, work.path());
  EXPECT_EQ(result.err,
            error_text("Module name 'wrapnik:files' is reserved."));
  EXPECT_EQ(result.status, 1);
}

// --- What the rig refuses -------------------------------------------------------

// Payloads whose records of the files are not as the builder writes them:
// the start refuses them; an index that breaks its rules is refused at the
// first require, which the program can catch.
TEST(Embed, DamagedRecords) {
  const std::string module =
      read_file(t().source_dir + "/modules/wrapnik/files.lua");
  const std::string main =
      "print(pcall(require, 'wrapnik.files'))\n";
  const std::string head = module_record("main", main) +
                           module_record("wrapnik:lazy", "") +
                           module_record("wrapnik.files", module) +
                           module_record("wrapnik:files", "");
  const std::string index = index_of({{"a", 2}});
  struct Case {
    const char *title;
    std::string records;
    std::string out, err;
  } cases[] = {
      {"as the builder writes them",
       module_record("index", index) + module_record("data", "ab"),
       "true\ttable: ", ""},
      {"no index", module_record("data", "ab"), "",
       "No valid index of the embedded files found."},
      {"an index past the marker", module_header("index", 1000) + "x", "",
       "No valid index of the embedded files found."},
      {"no data", module_record("index", index), "",
       "No valid data of the embedded files found."},
      {"data behind the data",
       module_record("index", index) + module_record("data", "ab") +
           module_record("more", ""),
       "", "No valid data of the embedded files found."},
      {"an index cut short",
       module_record("index", index.substr(0, 4)) +
           module_record("data", "ab"),
       "false\twrapnik.files: the program's index of files is damaged "
       "(its table)\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    Sandbox box;
    t().make_program(box.program, head + c.records);
    Result result = t().run(box.program, {});
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out.substr(0, t().text(c.out).size()), t().text(c.out));
    } else {
      EXPECT_EQ(result.err, error_text(c.err));
      EXPECT_EQ(result.status, 1);
    }
  }
}

// --- A program file that changes while the program runs -------------------

// The program that the rewrite cases run: it requires wrapnik.files and
// reads the start of its file 'f.txt' (of two pieces of a handle), says
// that it started, waits for 'go', then reads on, and once more from the
// start. Its file's bytes are 'word' repeated.
std::string reading_program_main() {
  return "local files = require('wrapnik.files')\n"
         "local f = assert(files.open('f.txt'))\n"
         "print(f:read(5))\n"
         "io.open('started', 'w'):close()\n"
         "local t = os.clock()\n"
         "while not io.open('go') and os.clock() - t < 30 do end\n"
         "print(f:read(20000))\n"
         "print(files.read('f.txt'))\n";
}

// Where the system lets the file of a running program be written (under
// Wine by a Unix process; on Linux the lower layer of an overlay, as in
// LazyProgramFile.RewrittenBehindTheSystemsBack), a program whose file is
// rewritten with the same size but other bytes of its files reads none of
// them: every read fails, rather than give new bytes or a mix of old and
// new ones.
RUNS_ONLY("Embed.FileRewrittenUnderARunningProgram", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
TEST(Embed, FileRewrittenUnderARunningProgram) {
  if (!t().is_windows()) SKIP_UNLESS_MOUNT_NAMESPACE();
  TempDir work;
  write_file(work / "main.lua", reading_program_main());
  std::string old_bytes, new_bytes;
  for (int i = 0; i < 5000; i++) {
    old_bytes += "OLD.";
    new_bytes += "NEW.";
  }
  for (const auto &made : {std::make_pair("old", old_bytes),
                           std::make_pair("next", new_bytes)}) {
    write_file(work / "f.txt", made.second);
    Result built = wrapnik({"--embed", "f.txt", made.first, "main"},
                           work.path());
    ASSERT_EQ(built.status, 0) << built.err;
  }
  ASSERT_EQ(read_file(work / "old").size(), read_file(work / "next").size());
  const std::string changed =
      "The program's file has changed since the program started\t5\n";
  const std::string expected =
      "OLD.O\nnil\t" + changed + "nil\tf.txt: " + changed;
  Result result = t().run_rewritten(work / "old", work / "next", work.path());
  EXPECT_TRUE(result.out == t().text(expected)) << expect_shown(result.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// --- What a start reads and makes -----------------------------------------------

// What a start of 'program' in the empty directory 'directory' does, as
// strace shows it: the system calls that make a file or a directory and
// succeed, and the reads of the program's own file (those that it opens as
// its own: arg[0]), each {count, position}.
struct Traced {
  std::vector<std::string> made;
  std::vector<std::pair<long long, long long>> own_reads;
};

Traced traced_start(const std::string &program, const std::string &directory) {
  TempDir traced;
  const std::string log = traced / "log";
  RunOptions options;
  options.directory = directory;
  Result result = harness::run(
      {"strace", "-f", "-qq", "-o", log, "-e",
       "trace=creat,open,openat,mkdir,mkdirat,link,linkat,rename,renameat,"
       "renameat2,symlink,symlinkat,mknod,mknodat,pread64",
       program},
      options);
  EXPECT_EQ(result.status, 0) << result.err;
  // "PID call(arguments) = result", the PID padded with blanks.
  const std::regex opened_own("^\\d+ +openat\\(AT_FDCWD, \"" + program +
                              "\", .*\\) = (\\d+)$");
  const std::regex pread(
      "^\\d+ +pread64\\((\\d+), .*, (\\d+), (\\d+)\\) = \\d+$");
  const std::regex makes("^\\d+ +(creat|mkdir|link|rename|symlink|mknod).*");
  const std::regex creating_open("^\\d+ +open.*(O_CREAT|O_TMPFILE).*");
  const std::regex pid("^\\d+ +");
  Traced seen;
  std::string own_fd;
  std::istringstream lines(read_file(log));
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, opened_own)) {
      own_fd = match[1];
    } else if (std::regex_match(line, match, pread)) {
      if (match[1] == own_fd)
        seen.own_reads.push_back({std::stoll(match[2]), std::stoll(match[3])});
    } else if (line.find(" = -1 ") == std::string::npos &&
               (std::regex_match(line, makes) ||
                std::regex_match(line, creating_open))) {
      seen.made.push_back(std::regex_replace(line, pid, ""));
    }
  }
  return seen;
}

// A start of a program that carries 100 files of 200 KB reads none of
// them, nor their index: its reads of its own file are those of the same
// program without them (whose whole payload is in the window of 4 KiB that
// the start reads first), and the windows at the main header and at the
// directive of the files, and the main body. It makes no file that the
// same program without them does not make: the interpreter library of the
// default rig, nothing at all on the static rig.
RUNS_ONLY("Embed.StartReadsAndMakesNothingOfTheFiles", on_linux,
          "strace of Linux programs; a Windows start is Wine's");
RUNS_ONLY("Embed.StartReadsAndMakesNothingOfTheFiles", natively,
          "under qemu-user strace traces the emulator, whose reads and files "
          "are its own");
TEST(Embed, StartReadsAndMakesNothingOfTheFiles) {
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "needs strace (./dev setup)";
  TempDir work;
  make_directory(work / "data");
  for (int i = 0; i < 100; i++)
    write_file(work / ("data/file" + std::to_string(i)),
               std::string(200000, (char)('a' + i % 26)));
  write_file(work / "main.lua", "print('main')\n");
  ASSERT_EQ(wrapnik({"app", "main"}, work.path()).status, 0);
  ASSERT_EQ(wrapnik({"--embed", "data", "embedded", "main"}, work.path())
                .status, 0);
  std::map<std::string, Traced> starts;
  for (const char *name : {"app", "embedded"}) {
    TempDir run;
    write_file(run / name, read_file(work / name), 0755);
    starts[name] = traced_start(run / name, run.path());
    EXPECT_EQ(list_directory(run.path()), with_library({name}));
    // The made files' names, without the directory of the start.
    for (std::string &call : starts[name].made) {
      std::string::size_type at;
      while ((at = call.find(run.path())) != std::string::npos)
        call.replace(at, run.path().size(), "RUN");
    }
  }
  const Traced &plain = starts["app"], &embedded = starts["embedded"];
  EXPECT_EQ(embedded.made, plain.made);
  EXPECT_EQ(plain.made.empty(), t().is_static());
  ASSERT_FALSE(plain.own_reads.empty());
  EXPECT_LE(embedded.own_reads.size(), plain.own_reads.size() + 3);
  long long plain_bytes = 0, embedded_bytes = 0;
  for (const auto &read : plain.own_reads) plain_bytes += read.first;
  for (const auto &read : embedded.own_reads) embedded_bytes += read.first;
  EXPECT_LE(embedded_bytes, plain_bytes + 2 * 4096 + 14);
}

}  // namespace
