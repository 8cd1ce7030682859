// Tests of wrapnik as users install it: "cmake --install" into a fresh
// prefix (with --strip, which must leave the tools whole), the manual page,
// and the Debian package that CPack makes, unpacked into an empty root.
//
// The installed tool is started by bare name through the search path from a
// directory of modules, and the program it writes is run from another one.
// On a Windows target that tool is the installed share/wrapnik/wrapnik.exe
// (wrapnik64.exe) under Wine, which finds the other Windows tool beside it.

#include <gtest/gtest.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// Runs a build-machine command in 'directory'; a failure to exit with 0
// fails the test with what the command said.
Result must_run(const std::vector<std::string> &argv,
                const std::string &directory = "") {
  RunOptions options;
  options.directory = directory;
  Result result = harness::run(argv, options);
  std::string command;
  for (const std::string &word : argv) command += word + " ";
  EXPECT_EQ(result.status, 0) << command << "\n" << result.out << result.err;
  return result;
}

// The help text of the Linux tool, as it prints it.
std::string help_output() {
  Result result = harness::run({target().build_dir + "/wrapnik", "-h"}, {});
  EXPECT_EQ(result.status, 0);
  return result.out;
}

// "1.0.2" from the help text's first line, "wrapnik v1.0.2".
std::string version() {
  std::string first = help_output();
  first = first.substr(0, first.find('\n'));
  EXPECT_EQ(first.rfind("wrapnik v", 0), 0u) << first;
  return first.substr(9);
}

// The regular files under 'root', as paths relative to it.
std::set<std::string> files_under(const std::string &root) {
  static std::set<std::string> *found;
  static size_t prefix;
  std::set<std::string> files;
  found = &files;
  prefix = root.size() + 1;
  nftw(root.c_str(),
       [](const char *path, const struct stat *, int type, struct FTW *) {
         if (type == FTW_F) found->insert(std::string(path).substr(prefix));
         return 0;
       },
       16, FTW_PHYS);
  return files;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The tools under 'root' (a prefix) are byte for byte the built ones, so
// nothing stripped them, and the Linux tools are executable.
void expect_whole_tools(const std::string &root) {
  for (const Target &built : built_targets()) {
    const std::string tool = root + "/" + built.row->installed;
    SCOPED_TRACE(tool);
    EXPECT_TRUE(read_file(tool) == read_file(built.tool()));
    if (built.is_windows()) continue;
    struct stat status;
    ASSERT_EQ(stat(tool.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
  }
}

// The installed files of the targets' tools below a prefix.
std::set<std::string> installed_tools() {
  std::set<std::string> tools;
  for (const Target &built : built_targets())
    tools.insert(built.row->installed);
  return tools;
}

// The installed tool of the target under test below 'root', by --target,
// gives every target's programs: the files that the built tool of each
// writes with -r (on Windows the tools found beside it).
void expect_targets_found(const std::string &root, const std::string &work) {
  std::string names;
  for (const Target &built : built_targets()) {
    if (target().is_windows() && !built.is_windows()) continue;
    names += (names.empty() ? "" : ", ") + std::string(built.row->target);
    SCOPED_TRACE(built.row->target);
    RunOptions options;
    options.directory = work;
    Result by_target = target().run(
        root + "/" + target().row->installed,
        {"--target", built.row->target, "-m", "lib/?.lua", "by-target", "main",
         "util"},
        options);
    EXPECT_EQ(by_target.err, "");
    ASSERT_EQ(by_target.status, 0);
    Result by_rig = harness::run(
        {target().build_dir + "/wrapnik", "-r", built.tool(), "-m", "lib/?.lua",
         "by-rig", "main", "util"},
        options);
    ASSERT_EQ(by_rig.status, 0) << by_rig.err;
    EXPECT_TRUE(read_file(work + "/by-target") == read_file(work + "/by-rig"));
  }
  size_t last = names.rfind(", ");
  if (last != std::string::npos) names.replace(last, 2, " and ");
  RunOptions options;
  options.directory = work;
  Result unknown = target().run(root + "/" + target().row->installed,
                                {"--target", "vax", "app", "main"}, options);
  EXPECT_EQ(unknown.err,
            error_text("Unknown target 'vax': the targets of this "
                       "installation are " + names + "."));
  EXPECT_EQ(unknown.status, 1);
}

// Starts the target's tool installed under 'root' by its bare name through
// the search path in a directory of modules (one of them under lib/, found
// through -m), then runs the program from another directory.
void expect_installed_tool_works(const std::string &root) {
  TempDir work;
  harness::make_directory(work / "lib");
  write_file(work / "main.lua",
             "local util = require(\"util\")\n"
             "print(util.greeting(arg[1]))\n"
             "return #arg + 40\n");
  write_file(work / "lib/util.lua",
             "return { greeting = function(name)\n"
             "  return \"Hello, \" .. name .. \"!\" end }\n");
  std::string installed = target().row->installed;
  std::string bin = root + "/" + installed.substr(0, installed.rfind('/'));
  std::string name = installed.substr(installed.rfind('/') + 1);
  if (target().is_windows()) name = name.substr(0, name.size() - 4);
  std::string app = "app" + target().suffix();
  RunOptions options;
  options.directory = work.path();
  Result built = target().run_by_name(
      name, bin, {"-c", "-m", "lib/?.lua", app, "main", "util"}, options);
  EXPECT_EQ(built.err, "");
  ASSERT_EQ(built.status, 0);

  TempDir elsewhere;
  RunOptions there;
  there.directory = elsewhere.path();
  Result result = target().run(work / app, {"Ann"}, there);
  EXPECT_EQ(result.out, target().text("Hello, Ann!\n"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 41);

  expect_targets_found(root, work.path());

  // --static finds the installed static rig, and its program writes no
  // file where it runs.
  if (target().is_windows()) return;
  built = target().run_by_name(
      "wrapnik", bin, {"--static", "-m", "lib/?.lua", "static", "main", "util"},
      options);
  EXPECT_EQ(built.err, "");
  ASSERT_EQ(built.status, 0);
  TempDir empty;
  there.directory = empty.path();
  result = target().run(work / "static", {"Bo"}, there);
  EXPECT_EQ(result.out, "Hello, Bo!\n");
  EXPECT_EQ(result.status, 41);
  EXPECT_EQ(harness::list_directory(empty.path()), std::vector<std::string>{});
}

// The module wrapnik.files installed under 'root' (a prefix) is the
// source's, and lua5.3, finding it where Lua's path looks under that
// prefix, reads the files beside a main script run from another directory.
void expect_installed_module_works(const std::string &root) {
  const std::string module = root + "/share/lua/5.3/wrapnik/files.lua";
  EXPECT_EQ(read_file(module),
            read_file(target().source_dir + "/modules/wrapnik/files.lua"));
  if (target().is_windows() || !harness::file_exists("/usr/bin/lua5.3")) return;
  TempDir work;
  harness::make_directory(work / "templates");
  write_file(work / "templates/page.html", "<p>%s</p>\n");
  write_file(work / "main.lua",
             "local files = require(\"wrapnik.files\")\n"
             "print(table.concat(files.list(\"templates\"), \" \"))\n"
             "io.write(files.read(\"templates/page.html\"))\n"
             "print(package.searchpath(\"wrapnik.files\", package.path))\n");
  TempDir elsewhere;
  RunOptions options;
  options.directory = elsewhere.path();
  options.set = {{"LUA_PATH", root + "/share/lua/5.3/?.lua"}};
  options.unset = {"LUA_INIT", "LUA_INIT_5_3", "LUA_PATH_5_3"};
  Result result = harness::run({"lua5.3", work / "main.lua"}, options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "page.html\n<p>%s</p>\n" + module + "\n");
  EXPECT_EQ(result.status, 0);
}

// --- cmake --install ------------------------------------------------------

RUNS_ONLY("Install.PrefixHoldsWholeToolsThatRunFromAnywhere", on_default_rig,
          "the installation is the same for every kind of program");
RUNS_ONLY("Install.PrefixHoldsWholeToolsThatRunFromAnywhere", natively,
          "on x86-64 the aarch64 tools are installed as data, whose rigs the "
          "x86-64 tool gives (--target)");
TEST(Install, PrefixHoldsWholeToolsThatRunFromAnywhere) {
  TempDir tmp;
  std::string prefix = tmp / "a prefix";
  must_run({WRAPNIK_CMAKE, "--install", target().build_dir, "--prefix", prefix,
            "--strip"});

  std::set<std::string> expected = installed_tools();
  expected.insert({"share/man/man1/wrapnik.1", "share/doc/wrapnik/README.md",
                   "share/doc/wrapnik/LICENSE",
                   "share/doc/wrapnik/LICENSE.Lua",
                   "share/lua/5.3/wrapnik/files.lua"});
  if (built("win32") || built("win64"))
    expected.insert("share/doc/wrapnik/LICENSE.mingw-w64");
  EXPECT_EQ(files_under(prefix), expected);
  expect_whole_tools(prefix);

  std::string doc = prefix + "/share/doc/wrapnik/";
  EXPECT_TRUE(contains(read_file(doc + "LICENSE"),
                       "Copyright (c) 2026 the wrapnik authors"));
  EXPECT_TRUE(contains(read_file(doc + "LICENSE.Lua"),
                       "\nCopyright (C) 1994-2020 Lua.org, PUC-Rio.\n\n"
                       "Permission is hereby granted"));
  if (built("win32") || built("win64")) {
    EXPECT_TRUE(contains(read_file(doc + "LICENSE.mingw-w64"),
                         "Upstream-Name: mingw-w64"));
  }

  expect_installed_tool_works(prefix);
  expect_installed_module_works(prefix);
}

// --- The manual page ------------------------------------------------------

// 'text' without the overstrikes (c BS c, _ BS c) of a rendered page.
std::string plain(const std::string &text) {
  std::string result;
  for (size_t i = 0; i < text.size(); i++) {
    if (i + 1 < text.size() && text[i + 1] == '\b') {
      i++;
      continue;
    }
    result += text[i];
  }
  return result;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string &line) {
  size_t start = line.find_first_not_of(' ');
  return start == std::string::npos ? "" : line.substr(start);
}

// The option words of each option line of the help text, such as
// {"-c", "--compile"}: the words before the description's column.
std::vector<std::vector<std::string>> help_options(const std::string &help) {
  std::vector<std::vector<std::string>> options;
  for (const std::string &line : lines_of(help)) {
    if (line.empty() || line[0] != '-') continue;
    std::vector<std::string> words;
    std::istringstream stream(line.substr(0, line.find("  ")));
    for (std::string word; std::getline(stream, word, ' ');) {
      if (!word.empty() && word.back() == ',') word.pop_back();
      if (!word.empty() && word[0] == '-') words.push_back(word);
    }
    options.push_back(words);
  }
  return options;
}

// One page for the tools of every target, whose help texts are the same.
bool once(const Target &t) { return on_linux(t) && on_default_rig(t); }
RUNS_ONLY("ManualPage.LintCleanWithEveryOptionOfTheHelpText", once,
          "one page for every tool, whose help texts are the same");
TEST(ManualPage, LintCleanWithEveryOptionOfTheHelpText) {
  std::string page = target().build_dir + "/doc/wrapnik.1";
  Result lint = must_run({"mandoc", "-T", "lint", page});
  EXPECT_EQ(lint.out + lint.err, "");

  // Every option of the help text has an entry under OPTIONS: a line that
  // begins with its first word and holds all of them ("-c, --compile").
  std::vector<std::string> rendered =
      lines_of(plain(must_run({"mandoc", "-T", "ascii", page}).out));
  auto options = std::find(rendered.begin(), rendered.end(), "OPTIONS");
  ASSERT_NE(options, rendered.end());
  auto end = std::find_if(options + 1, rendered.end(), [](const std::string &l) {
    return !l.empty() && l[0] != ' ';
  });
  std::vector<std::vector<std::string>> help = help_options(help_output());
  ASSERT_GE(help.size(), 5u);
  for (const std::vector<std::string> &words : help) {
    bool found = std::any_of(options, end, [&](const std::string &line) {
      std::string entry = trimmed(line);
      if (entry.rfind(words[0] + ",", 0) != 0 &&
          entry.rfind(words[0] + " ", 0) != 0 && entry != words[0])
        return false;
      return std::all_of(words.begin(), words.end(),
                         [&](const std::string &w) { return contains(entry, w); });
    });
    EXPECT_TRUE(found) << "no entry for " << words[0] << " under OPTIONS";
  }

  // The page carries the version of the help text.
  EXPECT_TRUE(contains(rendered.back(), "wrapnik " + version()))
      << rendered.back();
}

// --- The Debian package ---------------------------------------------------

std::string gunzip(const std::string &path) {
  return must_run({"gzip", "-dc", path}).out;
}

RUNS_ONLY("Package.DebInstallsAWorkingToolAndPassesLintian", on_default_rig,
          "the installation is the same for every kind of program");
RUNS_ONLY("Package.DebInstallsAWorkingToolAndPassesLintian", natively,
          "on x86-64 the aarch64 tools are installed as data, whose rigs the "
          "x86-64 tool gives (--target)");
TEST(Package, DebInstallsAWorkingToolAndPassesLintian) {
  TempDir tmp;
  must_run({WRAPNIK_CPACK, "--config", target().build_dir + "/CPackConfig.cmake",
            "-B", tmp / "out"},
           tmp.path());
  std::string architecture =
      must_run({"dpkg", "--print-architecture"}).out;
  architecture.erase(architecture.find_last_not_of('\n') + 1);
  std::string deb =
      tmp / ("out/wrapnik_" + version() + "_" + architecture + ".deb");
  ASSERT_TRUE(harness::file_exists(deb)) << deb;

  std::string fields =
      must_run({"dpkg-deb", "-f", deb, "Package", "Version", "Depends"}).out;
  EXPECT_TRUE(contains(fields, "Package: wrapnik\nVersion: " + version() +
                                   "\nDepends: libc6 (>= "))
      << fields;
  // The glibc baseline: the tool needs nothing of a glibc after 2.17.
  std::smatch depends;
  ASSERT_TRUE(std::regex_search(
      fields, depends, std::regex("\nDepends: libc6 \\(>= 2\\.([0-9]+)\\)\n")))
      << fields;
  EXPECT_LE(std::stoi(depends[1]), 17) << fields;

  std::string root = tmp / "root";
  must_run({"dpkg-deb", "-x", deb, root});
  std::string usr = root + "/usr";
  std::set<std::string> expected = installed_tools();
  expected.insert({"share/man/man1/wrapnik.1.gz", "share/doc/wrapnik/README.md",
                   "share/doc/wrapnik/changelog.gz",
                   "share/doc/wrapnik/copyright",
                   "share/lua/5.3/wrapnik/files.lua"});
  // The aarch64 tools are data of the package, which says so to lintian.
  if (built("aarch64")) {
    expected.insert("share/lintian/overrides/wrapnik");
    std::string overrides = read_file(usr + "/share/lintian/overrides/wrapnik");
    for (const char *tool : {"wrapnik-aarch64", "wrapnik-aarch64-static"})
      EXPECT_TRUE(contains(overrides,
                           std::string("wrapnik: binary-from-other-"
                                       "architecture [usr/lib/wrapnik/") +
                               tool + "]\n"))
          << overrides;
  }
  EXPECT_EQ(files_under(usr), expected);
  expect_whole_tools(usr);

  // The copyright file holds every notice; the page is the built one.
  std::string copyright = read_file(usr + "/share/doc/wrapnik/copyright");
  EXPECT_TRUE(contains(copyright, "Copyright (c) 2026 the wrapnik authors"));
  EXPECT_TRUE(contains(copyright, "Copyright (C) 1994-2020 Lua.org, PUC-Rio."));
  EXPECT_EQ(contains(copyright, "Upstream-Name: mingw-w64"),
            built("win32") || built("win64"));
  EXPECT_EQ(gunzip(usr + "/share/man/man1/wrapnik.1.gz"),
            read_file(target().build_dir + "/doc/wrapnik.1"));
  EXPECT_TRUE(contains(gunzip(usr + "/share/doc/wrapnik/changelog.gz"),
                       "wrapnik (" + version() + ") "));

  expect_installed_tool_works(usr);
  expect_installed_module_works(usr);

  if (!target().is_windows()) {
    // Errors and warnings only; lintian says when it runs as root.
    Result lintian = must_run({"lintian", "--no-tag-display-limit", deb});
    std::string reported;
    for (const std::string &line : lines_of(lintian.out + lintian.err))
      if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0)
        reported += line + "\n";
    EXPECT_EQ(reported, "");
  }
}

}  // namespace
