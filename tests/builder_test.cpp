// Tests of the builder module tarp, run as the real tool: its command line,
// how it finds modules, the programs it writes (byte for byte), its
// failures and what they leave behind, its self-builds, and the tool's own
// decisions (start through PATH, output mode, hostile output names, write
// failures, an output that is a module file, C-module-only and empty
// modules).
//
// Every case runs the tool in a temporary directory that holds a few small
// modules. Programs that it writes are run from another, empty directory,
// so that their modules can only come from the payload.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// The help text, exactly as the tool must print it (without print's line
// feed).
const char help_text[] =
    R"help(wrapnik v1.0.2

A tool  for creating self running Lua programs.

Usage: wrapnik [OPTIONS] OUT MODULE...

Creates a program at location OUT that runs its embedded Lua MODULEs.
The first MODULE from the list is the entry point of the program while
the optional extra modules are accessable by require. The modules are
provided without the '.lua' extention.
C modules cannot be embedded in the resulting program but the program can
load C modules when they are placed in one of the package.cpath search paths.

The following OPTIONS are available;
-c, --compile                   Compile the modules and embed them as bytecode.
-s, --strip-debug-information   Strips the debug information from the bytecode.
-h, --help                      Show this help.
-m                              Adds the given path to package.loaded to search
                                  for modules that are provided as parameter.
-v, --lua-version               Show the Lua language version of the
                                  interpreter used by the resulting program.
-l, --lazy                      Run the modules after the first one only when
                                  they are required.
-a, --add-required              Add the Lua modules that the modules require
                                  by name, to run only when they are required.
-r, --rig PROGRAM               Take the rig from PROGRAM, a program made by
                                  wrapnik, so that the resulting program runs
                                  where PROGRAM runs.
--static                        Make a Linux program on the static rig, which
                                  holds the interpreter: it writes no file.
-C, --c-modules                 Carry the C modules that are named or found
                                  in the program, loaded when required.
--icon FILE                     Give a Windows program the icon of FILE, an
                                  .ico file.
--version-info KEY=VALUE        Give a Windows program version information:
                                  the text VALUE for KEY (FileVersion,
                                  ProductName, ...); repeatable.
--windowed                      Make a Windows program that opens no console
                                  window.
--manifest-utf8                 Give a Windows program the code page UTF-8.
--manifest-long-paths           Let a Windows program use paths longer than
                                  260 characters.
--list PROGRAM                  Show what PROGRAM, a program made by
                                  wrapnik, carries: its records and rig.
--traceback                     Make a program that reports an uncaught
                                  error of its main module as lua5.3 does.
--c-libraries                   With -C, carry also the shared libraries that
                                  the C modules need, but the system's own.
--target NAME                   Take the rig from the installed tool of the
                                  target NAME (linux-x86_64, windows-x86_64,
                                  ...), as -r does.
--embed PATH[=NAME]             Carry the file or directory PATH in the
                                  program, as NAME, to be read with require
                                  "wrapnik.files"; repeatable.)help";

const char usage_message[] =
    "Use '-h' or '--help' as parameters for information about the usage of "
    "wrapnik.";

// The modules of every workspace. main needs util; run as "app x y" it
// prints "main util 2" and exits with 3, and "app fail" raises an error
// on line 2.
const char main_source[] =
    "local util = require(\"util\")\n"
    "if arg[1] == \"fail\" then error(\"boom\") end\n"
    "print(\"main \" .. util.word .. \" \" .. #arg)\n"
    "return 3\n";
const char util_source[] = "return { word = \"util\" }\n";
const char deep_source[] = "return \"deep in lib\"\n";

// --- The tool's file ------------------------------------------------------

const std::string &tool_bytes() {
  static std::string bytes;
  static std::string read_from;
  if (read_from != target().tool()) {
    bytes = read_file(target().tool());
    read_from = target().tool();
  }
  return bytes;
}

// The tool with its marker replaced by 'marker' (23 bytes).
std::string tool_with_marker(const std::string &marker) {
  const std::string &tool = tool_bytes();
  return tool.substr(0, tool.size() - 23) + marker;
}

std::string hex(uint32_t value, const char *format = "%08X") {
  char digits[16];
  snprintf(digits, sizeof digits, format, (unsigned)value);
  return digits;
}

// --- Paths ----------------------------------------------------------------

// The name package.searchpath gives for 'relative' through the current
// directory's default template ("./?.lua", or ".\?.lua" on Windows).
std::string found(const std::string &relative) {
  if (!target().is_windows()) return "./" + relative;
  std::string path = ".\\" + relative;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// A C module fixture of the target's build, by its module name.
std::string c_fixture(const std::string &name) {
  std::string cmod = target().c_module();
  return cmod.substr(0, cmod.find_last_of('/') + 1) + name +
         target().c_suffix();
}

unsigned file_mode(const std::string &path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Names in 'directory' apart from the interpreter library that every run
// writes there.
std::vector<std::string> listing(const std::string &directory) {
  std::vector<std::string> names = harness::list_directory(directory);
  names.erase(std::remove(names.begin(), names.end(), "Lua53.dll"),
              names.end());
  return names;
}

// The search path variables are never inherited from the test run.
void clear_search_paths(RunOptions &options) {
  for (const char *name : {"LUA_PATH", "LUA_PATH_5_3", "LUA_CPATH",
                           "LUA_CPATH_5_3", "LUA_INIT", "LUA_INIT_5_3"})
    options.unset.push_back(name);
}

// Sets the process's umask for the life of the object; the tools that the
// tests start inherit it.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

// --- The workspace --------------------------------------------------------

// A case of an OUT that is refused as a module's file.
struct RefusedOutput {
  std::vector<std::string> args;
  std::string out;     // as the message shows it
  std::string module;  // whose file it is
};

// A directory with main.lua, util.lua and lib/deep.lua, where the tool
// runs, and an empty one where the programs run.
class Workspace : public testing::Test {
 protected:
  void SetUp() override {
    write("main.lua", main_source);
    write("util.lua", util_source);
    harness::make_directory(work / "lib");
    write("lib/deep.lua", deep_source);
  }

  void write(const std::string &name, const std::string &bytes) {
    write_file(work / name, bytes);
  }
  std::string read(const std::string &name) { return read_file(work / name); }
  bool exists(const std::string &name) {
    return harness::file_exists(work / name);
  }

  Result wrapnik(const std::vector<std::string> &args,
                 RunOptions options = RunOptions()) {
    return run_tool(target().tool(), args, options);
  }
  Result run_tool(const std::string &tool, const std::vector<std::string> &args,
                  RunOptions options = RunOptions()) {
    options.directory = work.path();
    return target().run(tool, args, options);
  }

  // Runs the tool's file with 'argv0' as the name it sees as arg[0] (the
  // name through which the builder reads its own file). Linux only.
  Result wrapnik_as(const std::string &argv0,
                    const std::vector<std::string> &args) {
    RunOptions options;
    options.directory = work.path();
    clear_search_paths(options);
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, options, target().tool());
  }

  // Runs the program 'name' of 'work' in the empty directory.
  Result run_program(const std::string &name,
                     const std::vector<std::string> &args) {
    RunOptions options;
    options.directory = elsewhere.path();
    return target().run(work / name, args, options);
  }

  // Checks that the program 'name' is the main/util program.
  void expect_main_program(const std::string &name) {
    Result result = run_program(name, {"x", "y"});
    EXPECT_EQ(result.out, target().text("main util 2\n")) << name;
    EXPECT_EQ(result.err, "") << name;
    EXPECT_EQ(result.status, 3) << name;
  }

  // string.dump of the file 'path' as loadfile compiles it in 'work', made
  // by a program of the target's rig, so the source name is 'path'.
  std::string dump(const std::string &path, bool strip) {
    static const char dumper[] =
        "local chunk = assert(loadfile(arg[1], \"t\"))\n"
        "local output = assert(io.open(arg[2], \"wb\"))\n"
        "output:write(string.dump(chunk, arg[3] == \"strip\"))\n"
        "output:close()\n";
    TempDir directory;
    std::string program = directory / ("dump" + target().suffix());
    target().make_program(program, module_record("dump", dumper));
    RunOptions options;
    options.directory = work.path();
    Result result = target().run(
        program,
        {path, target().native_path(directory / "code"), strip ? "strip" : ""},
        options);
    EXPECT_EQ(result.status, 0) << result.err;
    return read_file(directory / "code");
  }

  // Runs each case through 'run' and checks that OUT is refused as the
  // file of its module, with every file as it was.
  void expect_refused(
      const std::vector<RefusedOutput> &cases,
      const std::function<Result(const std::vector<std::string> &)> &run) {
    for (const RefusedOutput &c : cases) {
      std::string line = "wrapnik";
      for (const std::string &arg : c.args) line += " [" + arg + "]";
      SCOPED_TRACE(line);
      const std::vector<std::string> before = listing(work.path());
      std::map<std::string, std::string> contents;
      for (const std::string &name : before)
        if (name.size() > 4 && name.substr(name.size() - 4) == ".lua")
          contents[name] = read(name);
      Result result = run(c.args);
      EXPECT_EQ(result.err,
                error_text("Output file '" + c.out +
                           "' is the file of module '" + c.module + "'."));
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(listing(work.path()), before);
      for (const auto &file : contents)
        EXPECT_EQ(read(file.first), file.second) << file.first;
      EXPECT_EQ(read("lib/deep.lua"), deep_source);
    }
  }

  const std::string app = "app" + target().suffix();
  TempDir work;
  TempDir elsewhere;
};

// --- The parse stage ------------------------------------------------------

using CommandLine = Workspace;

struct ParseCase {
  std::vector<std::string> args;
  std::string out;    // standard output, with LF line ends
  std::string error;  // the message after "Wrapnik error: ", or none
  bool builds;        // writes 'app' from main (and more)
};

TEST_F(CommandLine, OptionsAndParameters) {
  const std::string h = std::string(help_text) + "\n";
  const std::string v = "Lua 5.3\n";
  const std::string quoted_app = "\"ap\"p" + target().suffix();
  const std::vector<ParseCase> cases = {
      {{}, "", usage_message, false},
      {{"-h"}, h, "", false},
      {{"--help"}, h, "", false},
      {{"-v"}, v, "", false},
      {{"--lua-version"}, v, "", false},
      {{"-v", "-h"}, v + h, "", false},
      {{"-h", "-v"}, h + v, "", false},
      {{"-h", "--help"}, h + h, "", false},
      {{"-v", "-v"}, v + v, "", false},
      // Help and version do not end a run that names OUT.
      {{"-h", app}, h, "No modules provided.", false},
      {{"-v", app, "main", "util"}, v, "", true},
      {{app, "main", "util", "-h"}, h, "", true},
      {{"-c"}, "", "No output file provided.", false},
      {{"-s"}, "", "No output file provided.", false},
      {{"-m"}, "", "No output file provided.", false},
      {{"--compile", "--strip-debug-information"},
       "",
       "No output file provided.",
       false},
      {{"-m", "lib/?.lua"}, "", "No output file provided.", false},
      {{app}, "", "No modules provided.", false},
      {{"-m", "lib", app}, "", "No modules provided.", false},
      // -m takes the next parameter, whatever it says.
      {{"-m", "-h", app, "main", "util"}, "", "", true},
      {{"-m", "-m", app, "main", "util"}, "", "", true},
      {{"-m", "app", "-v"}, v, "", false},
      {{app, "main", "util", "-m"}, "", "", true},  // a trailing -m is dropped
      // Option words are never OUT or modules; other words are.
      {{app, "-v"}, v, "No modules provided.", false},
      {{app, "-c", "-s", "--compile", "-m", "x"},
       "",
       "No modules provided.",
       false},
      {{app, "-x"}, "", "Cannot find module '-x'.", false},
      {{app, "-C"}, "", "No modules provided.", false},
      {{app, "-S"}, "", "Cannot find module '-S'.", false},
      {{app, "-cs"}, "", "Cannot find module '-cs'.", false},
      {{app, "-mlib"}, "", "Cannot find module '-mlib'.", false},
      {{app, "--Help"}, "", "Cannot find module '--Help'.", false},
      {{"-c", "-c", app, "main", "util"}, "", "", true},
      {{"-l", "--lazy", "-a", "--add-required"},
       "",
       "No output file provided.",
       false},
      {{app, "-l", "-a"}, "", "No modules provided.", false},
      {{"-a", "-l", app, "main", "util", "--add-required"}, "", "", true},
      // Double quotes go from OUT and -m values, not from module names.
      {{quoted_app, "main", "util"}, "", "", true},
      {{app, "\"main\""}, "", "Cannot find module '\"main\"'.", false},
      {{"-m", "\"lib/?.lua\"", app, "main", "deep", "util"}, "", "", true},
      {{"", "main"}, "", "Cannot create output file ''.", false},
      {{"\"\"", "main"}, "", "Cannot create output file ''.", false},
  };
  const std::vector<std::string> before = listing(work.path());
  for (const ParseCase &c : cases) {
    std::string line = "wrapnik";
    for (const std::string &arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE(line);
    Result result = wrapnik(c.args);
    EXPECT_EQ(result.out, target().text(c.out));
    EXPECT_EQ(result.err, c.error.empty() ? "" : error_text(c.error));
    EXPECT_EQ(result.status, c.error.empty() ? 0 : 1);
    if (c.builds) {
      std::vector<std::string> expected = before;
      expected.push_back(app);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(listing(work.path()), expected);
      expect_main_program(app);
      std::remove((work / app).c_str());
    } else {
      EXPECT_EQ(listing(work.path()), before);
    }
  }
}

TEST_F(CommandLine, HelpTextIsExact) {
  // The copy above: 21 lines, the 4 of -l and -a, the 3 of -r, the 2 of
  // --static, the 2 of -C, the 10 of the Windows options, the 2 of --list,
  // the 2 of --traceback, the 2 of --c-libraries, the 3 of --target and the
  // 3 of --embed, no line feed after the last.
  ASSERT_EQ(std::count(help_text, help_text + sizeof help_text - 1, '\n'), 53);
  Result result = wrapnik({"-h"});
  EXPECT_EQ(result.out, target().text(std::string(help_text) + "\n"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST_F(CommandLine, RepeatedCompileActsOnce) {
  ASSERT_EQ(wrapnik({"-c", "app1", "main", "util"}).status, 0);
  ASSERT_EQ(wrapnik({"-c", "-c", "--compile", "app2", "main", "util"}).status,
            0);
  EXPECT_EQ(read("app1"), read("app2"));
  EXPECT_NE(read("app1"),
            program_of(tool_bytes(), module_record("main", main_source) +
                                         module_record("util", util_source)));
}

// --- Module resolution ----------------------------------------------------

using Resolution = Workspace;

TEST_F(Resolution, RepeatedNamesAreDroppedSilently) {
  Result result = wrapnik({app, "main", "util", "main", "util", "main"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read(app),
            program_of(tool_bytes(), module_record("main", main_source) +
                                         module_record("util", util_source)));
}

TEST_F(Resolution, DottedNamesAreFoundInDirectories) {
  const char dotted_main[] = "print(require(\"lib.deep\"))\n";
  write("dotted.lua", dotted_main);
  Result result = wrapnik({app, "dotted", "lib.deep"});
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(read(app), program_of(tool_bytes(),
                                  module_record("dotted", dotted_main) +
                                      module_record("lib.deep", deep_source)));
  Result run = run_program(app, {});
  EXPECT_EQ(run.out, target().text("deep in lib\n"));
  EXPECT_EQ(run.status, 0);

}

// A MODULE that no module answers and that reads as a path (it holds a
// directory separator or ends in ".lua") is the file it names, named by
// its base name without ".lua"; a main module whose name the program may
// need for another module gets one that no module has, and a note says
// which. A name that is neither stays an error, with a note for one that
// ends in ".lua".
TEST_F(Resolution, ScriptFiles) {
  harness::make_directory(work / "bin");
  harness::make_directory(work / "scripts");
  harness::make_directory(work / "runner");
  write("bin/tool", "#!/usr/bin/env lua\nprint('tool')\n");
  write("bin/main", "print('bin/main')\n");
  write("bin/runner", "require 'runner'\n");
  write("runner/init.lua", "return {}\n");
  write("scripts/util.lua", "print('scripts/util')\n");
  write("scripts/extra.lua", "return 'extra'\n");
  const std::string directive = "wrapnik:lazy";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> records;  // name, file
    std::string message;  // the note of a build, or the error
    std::string note;     // behind the error
  };
  auto renamed = [](const std::string &file, const std::string &name,
                    const std::string &base) {
    return "File '" + file + "' is the main module '" + name +
           "': the program may need the name '" + base + "' for a module.";
  };
  std::vector<Case> cases = {
      {{app, "main.lua"}, {{"main", "main.lua"}}, "", ""},
      {{app, "./main.lua"}, {{"main", "main.lua"}}, "", ""},
      {{app, target().native_path(work / "main.lua")},
       {{"main", "main.lua"}},
       "",
       ""},
      {{app, "bin/tool", "util"}, {{"tool", "bin/tool"}, {"util", "util.lua"}},
       "", ""},
      {{app, "main", "scripts/extra.lua"},
       {{"main", "main.lua"}, {"extra", "scripts/extra.lua"}},
       "",
       ""},
      {{app, "scripts/util.lua"},
       {{"util_main", "scripts/util.lua"}},
       renamed("scripts/util.lua", "util_main", "util"),
       ""},
      {{app, "bin/main", "main"},
       {{"main_main", "bin/main"}, {"main", "main.lua"}},
       renamed("bin/main", "main_main", "main"),
       ""},
      {{"-a", app, "bin/runner"},
       {{"runner_main", "bin/runner"},
        {directive, ""},
        {"runner", "runner/init.lua"}},
       renamed("bin/runner", "runner_main", "runner"),
       ""},
      {{app, "nosuch.lua"},
       {},
       "Cannot find module 'nosuch.lua'.",
       "A module is named without '.lua' ('nosuch'); a file is given by "
       "the path of an existing file."},
      {{app, "bin/nosuch"}, {}, "Cannot find module 'bin/nosuch'.", ""},
      {{app, "lib/"}, {}, "Cannot find module 'lib/'.", ""},
      {{app, "bin"}, {}, "Cannot find module 'bin'.", ""},
  };
  if (target().is_windows())
    cases.push_back({{app, "bin\\tool"}, {{"tool", "bin/tool"}}, "", ""});
  for (const Case &c : cases) {
    std::string line = "wrapnik";
    for (const std::string &arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE(line);
    std::remove((work / app).c_str());
    Result result = wrapnik(c.args);
    EXPECT_EQ(result.out, "");
    if (c.records.empty()) {
      EXPECT_EQ(result.err,
                error_text(c.message) +
                    (c.note.empty() ? "" : note_text(c.note)));
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(exists(app));
      continue;
    }
    EXPECT_EQ(result.err, c.message.empty() ? "" : note_text(c.message));
    EXPECT_EQ(result.status, 0);
    std::string payload;
    for (const auto &record : c.records)
      payload += record.first == directive
                     ? module_header(directive, 0)
                     : module_record(record.first, read(record.second));
    EXPECT_TRUE(read(app) == program_of(tool_bytes(), payload));
  }
  // The main module runs as the script would.
  ASSERT_EQ(wrapnik({app, "bin/tool"}).status, 0);
  Result run = run_program(app, {});
  EXPECT_EQ(run.out, target().text("tool\n"));
  EXPECT_EQ(run.status, 0);
}

// -m templates: after the default ones, in the order given, with and
// without '?'.
TEST_F(Resolution, SearchTemplatesOfM) {
  harness::make_directory(work / "a");
  harness::make_directory(work / "b");
  write("a/both.lua", "return 'a'\n");
  write("b/both.lua", "return 'b'\n");
  write("b/only.lua", "return 'only b'\n");
  write("lib/main.lua", "return 'not the main module'\n");
  write("fixed.lua", "return 'fixed'\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> records;  // name, file
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-m", "lib/?.lua", app, "main", "deep"},
       {{"main", "main.lua"}, {"deep", "lib/deep.lua"}},
       ""},
      {{"-m", "a/?.lua", "-m", "b/?.lua", app, "main", "both", "only"},
       {{"main", "main.lua"}, {"both", "a/both.lua"}, {"only", "b/only.lua"}},
       ""},
      {{"-m", "b/?.lua;a/?.lua", app, "main", "both"},
       {{"main", "main.lua"}, {"both", "b/both.lua"}},
       ""},
      // A template without '?' names one file for every name.
      {{"-m", "fixed.lua", app, "main", "nosuch", "other"},
       {{"main", "main.lua"}, {"nosuch", "fixed.lua"}, {"other", "fixed.lua"}},
       ""},
      {{app, "main", "deep"}, {}, "Cannot find module 'deep'."},
  };
  for (const Case &c : cases) {
    std::string line = "wrapnik";
    for (const std::string &arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE(line);
    std::remove((work / app).c_str());
    Result result = wrapnik(c.args);
    EXPECT_EQ(result.out, "");
    if (!c.error.empty()) {
      EXPECT_EQ(result.err, error_text(c.error));
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(exists(app));
      continue;
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    std::string payload;
    for (const auto &record : c.records)
      payload += module_record(record.first, read(record.second));
    EXPECT_EQ(read(app), program_of(tool_bytes(), payload));
  }

  // A template that names a directory finds nothing on Windows. On Linux a
  // directory opens for reading, so the template finds it, and compiling
  // it fails before OUT is opened.
  std::remove((work / app).c_str());
  Result result = wrapnik({"-m", "lib", app, "main", "nosuch"});
  EXPECT_EQ(result.status, 1);
  if (target().is_windows()) {
    EXPECT_EQ(result.err, error_text("Cannot find module 'nosuch'."));
  } else {
    EXPECT_EQ(result.err, error_text("Error while loading module.\n"
                                     "cannot read lib: Is a directory"));
  }
  EXPECT_FALSE(exists(app));
}

TEST_F(Resolution, CModuleIsWarnedAboutAndDropped) {
  const std::string cmod_file = "cmod" + target().c_suffix();
  write(cmod_file, read_file(target().c_module()));
  const char uses_cmod[] =
      "local cmod = require(\"cmod\")\n"
      "print(cmod.name, cmod.add(2, 3))\n";
  write("usecmod.lua", uses_cmod);
  // Named twice, and first: one warning, and the next name becomes the
  // main module.
  Result result = wrapnik({app, "cmod", "usecmod", "cmod"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            warning_text("Module 'cmod' is a C module found at location '" +
                         found(cmod_file) + "'."));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read(app),
            program_of(tool_bytes(), module_record("usecmod", uses_cmod)));

  // The program loads the C module at run time from its search path.
  write_file(elsewhere / cmod_file, read_file(target().c_module()));
  Result run = run_program(app, {});
  EXPECT_EQ(run.out, target().text("cmod\t5\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(Resolution, OnlyCModulesIsAnError) {
  const std::string cmod_file = "cmod" + target().c_suffix();
  write(cmod_file, read_file(target().c_module()));
  Result result = wrapnik({app, "cmod", "cmod"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            warning_text("Module 'cmod' is a C module found at location '" +
                         found(cmod_file) + "'.") +
                error_text("No modules provided."));
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists(app));
}

// A file on package.cpath that cannot be loaded ends the run with
// require's message, before any output exists.
TEST_F(Resolution, CModuleThatCannotBeLoaded) {
  const std::string suffix = target().c_suffix();
  harness::make_directory(work / "native");
  write("native/junk" + suffix, "not a library at all\n");
  // A real library without luaopen_other.
  write("native/other" + suffix, read_file(target().c_module()));
  RunOptions options;
  options.set.push_back({"LUA_CPATH", "native/?" + suffix});
  for (const std::string name : {"junk", "other"}) {
    SCOPED_TRACE(name);
    Result result = wrapnik({app, "main", name}, options);
    std::string first_line = "Wrapnik error: error loading module '" + name +
                             "' from file 'native/" + name + suffix + "':";
    EXPECT_EQ(result.err.substr(0, first_line.size()), first_line);
    // The system's reason follows on a line of its own.
    EXPECT_GT(result.err.size(), first_line.size() + 4);
    EXPECT_EQ(result.err.substr(first_line.size(), 1),
              target().is_windows() ? "\r" : "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(app));
  }
}

// An opening function that fails with a table, which has no text: the
// failure is reported as the tool's own all the same.
TEST_F(Resolution, CModuleFailingWithoutText) {
  write("errmod" + target().c_suffix(), read_file(c_fixture("errmod")));
  Result result = wrapnik({app, "main", "errmod"});
  EXPECT_EQ(result.err, error_text("An error has occurred while loading C "
                                   "module 'errmod'."));
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists(app));
}

// A Lua file wins: the C module of the same name (here not even a
// library) is never loaded, and no warning is written.
TEST_F(Resolution, LuaFileWinsOverCModule) {
  write("both.lua", "return 'the Lua one'\n");
  write("both" + target().c_suffix(), "not a library\n");
  Result result = wrapnik({app, "main", "both"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read(app), program_of(tool_bytes(),
                                  module_record("main", main_source) +
                                      module_record("both", read("both.lua"))));
}

// A module found elsewhere while the current directory holds another
// file of its name is warned about; one found here, one whose file here
// holds the same bytes, and one with no file here are not.
TEST_F(Resolution, ModuleTakenFromAnotherPlace) {
  const bool win = target().is_windows();
  auto native = [&](std::string path) {
    if (win) std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  };
  harness::make_directory(work / "other");
  harness::make_directory(work / "other/lib");
  harness::make_directory(work / "pkg");
  write("other/json.lua", "return 'system json'\n");
  write("json.lua", "return 'own json'\n");
  write("other/pkg.lua", "return 'system pkg'\n");
  write("pkg/init.lua", "return 'own pkg'\n");
  write("other/lib/deep.lua", "return 'system deep'\n");
  write("other/same.lua", "return 'same'\n");
  write("same.lua", "return 'same'\n");
  write("other/only.lua", "return 'only'\n");
  RunOptions options;
  options.set.push_back(
      {"LUA_PATH_5_3",
       native("other/?.lua;other/?/init.lua;./?.lua;./?/init.lua")});
  Result result = wrapnik(
      {app, "main", "json", "pkg", "lib.deep", "same", "only", "util"},
      options);
  auto taken = [&](const std::string &name, const std::string &from,
                   const std::string &instead) {
    return warning_text("Module '" + name + "' is taken from '" +
                        native(from) + "', not from '" + native(instead) +
                        "'.");
  };
  EXPECT_EQ(result.err, taken("json", "other/json.lua", "./json.lua") +
                            taken("pkg", "other/pkg.lua", "./pkg/init.lua") +
                            taken("lib.deep", "other/lib/deep.lua",
                                  "./lib/deep.lua"));
  EXPECT_EQ(result.status, 0);
  std::string payload = module_record("main", main_source);
  for (const char *name : {"json", "pkg", "lib/deep", "same", "only"})
    payload += module_record(std::string(name) == "lib/deep" ? "lib.deep" : name,
                             read("other/" + std::string(name) + ".lua"));
  payload += module_record("util", util_source);
  EXPECT_EQ(read(app), program_of(tool_bytes(), payload));

  // The same file through a template without "./" is no other place.
  options.set.back().second = "?.lua";
  result = wrapnik({app, "main", "json", "util"}, options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// On Windows the tool's own directory comes before the current one.
RUNS_ONLY("Resolution.ModuleTakenFromBesideTheTool", on_windows,
          "Windows only: '!' templates");
TEST_F(Resolution, ModuleTakenFromBesideTheTool) {
  TempDir bin;
  const std::string tool = bin / ("wrapnik" + target().suffix());
  write_file(tool, tool_bytes(), 0755);
  write_file(bin / "util.lua", "return { word = \"beside the tool\" }\n");
  Result result = run_tool(tool, {app, "main", "util"});
  EXPECT_EQ(result.err,
            warning_text("Module 'util' is taken from '" +
                         target().native_path(bin / "util.lua") +
                         "', not from '.\\util.lua'."));
  EXPECT_EQ(result.status, 0);
}

// --- Module names -------------------------------------------------------

using ModuleNames = Workspace;

// Names that a program cannot read back are refused before OUT is opened;
// 127 bytes is the longest name that is stored.
TEST_F(ModuleNames, NamesThatCannotBeStored) {
  write("fixed.lua", "return 'fixed'\n");
  write(app, "old");
  const std::vector<std::string> names = {
      "", std::string(128, 'n'), "a b", " ", "a\tb", "trail\t", "a\nb",
      "a\vb", "a\fb", "a\rb"};
  for (const std::string &name : names) {
    SCOPED_TRACE("module [" + name + "]");
    Result result = wrapnik({"-m", "fixed.lua", app, "main", "util", name});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, error_text("Module name '" + name +
                                     "' cannot be stored in a program: it "
                                     "must have 1 to 127 bytes and no white "
                                     "space."));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read(app), "old");
  }
  const std::string longest(127, 'n');
  Result result = wrapnik({"-m", "fixed.lua", app, "main", "util", longest});
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(read(app),
            program_of(tool_bytes(), module_record("main", main_source) +
                                         module_record("util", util_source) +
                                         module_record(longest,
                                                       "return 'fixed'\n")));
  expect_main_program(app);
}

// A module behind the main module with a standard library's name is
// carried, with a warning: the program's require gives the library. A
// main module of such a name runs as any other.
TEST_F(ModuleNames, StandardLibraryNames) {
  const std::vector<std::string> libraries = {
      "_G", "coroutine", "debug", "io", "math", "os", "package", "string",
      "table", "utf8"};
  std::vector<std::string> args = {app, "main", "util"};
  std::string warnings;
  std::string payload = module_record("main", main_source) +
                        module_record("util", util_source);
  for (const std::string &name : libraries) {
    const std::string body = "return '" + name + " of my own'\n";
    write(name + ".lua", body);
    args.push_back(name);
    warnings += warning_text("Module '" + name +
                             "' has the name of a standard library, so it "
                             "never runs: require gives the library.");
    payload += module_record(name, body);
  }
  Result result = wrapnik(args);
  EXPECT_EQ(result.err, warnings);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read(app), program_of(tool_bytes(), payload));

  // Near names are no libraries.
  write("strings.lua", "return 1\n");
  write("String.lua", "return 2\n");
  result = wrapnik({app, "string", "strings", "String", "main", "util"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// --- The program writer ---------------------------------------------------

using Writer = Workspace;

// Bodies are the files' bytes: CR LF line ends, bytes above 127, and text
// that looks like a header or a marker stay as they are.
TEST_F(Writer, SourceModeWritesTheFilesAsOnDisk) {
  std::string util =
      "-- \xE4\xF6\xFC \xC3\xA9\r\n"
      "local fake = \"\\r\\n-- wrapnik 00000000\\r\\n\"\r\n"
      "--[[\r\n-- util 00000010\r\n-- wrapnik 00000000\r\n]]\r\n"
      "return { word = \"util\", fake = fake }\r\n";
  util += "--" + std::string(0xABC - util.size() - 4, '-') + "\r\n";
  ASSERT_EQ(util.size(), 0xABCu);
  write("util.lua", util);

  Result result = wrapnik({app, "main", "util"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const std::string program = read(app);
  const std::string &tool = tool_bytes();
  EXPECT_EQ(marker_number(tool), target().rig_bytes().size());
  EXPECT_EQ(program.substr(0, marker_number(tool)), target().rig_bytes());
  EXPECT_EQ(program, rig_part(tool) + "\r\n-- main " +
                         hex((uint32_t)strlen(main_source)) + "\r\n" +
                         main_source + "\r\n-- util 00000ABC\r\n" + util +
                         marker_of(tool));
  expect_main_program(app);

  // -s without -c writes the same source.
  ASSERT_EQ(wrapnik({"-s", "stripped", "main", "util"}).status, 0);
  EXPECT_EQ(read("stripped"), program);
}

// -c bodies are string.dump of the module files as loadfile compiles them
// (with the found path as source name), -c -s the same without debug
// information; the programs run, and their errors show what was kept.
TEST_F(Writer, BytecodeBodiesLoadAndRun) {
  struct Case {
    std::vector<std::string> options;
    bool compiled;
    bool strip;
    std::string failure;  // "app fail" on standard error
  };
  const std::vector<Case> cases = {
      {{}, false, false, "[string \"main\"]:2: boom\n"},
      {{"-c"}, true, false, found("main.lua") + ":2: boom\n"},
      {{"--compile", "-s"}, true, true, "boom\n"},
      {{"-s", "-c"}, true, true, "boom\n"},
      {{"--strip-debug-information", "--compile"}, true, true, "boom\n"},
  };
  for (const Case &c : cases) {
    std::string line = "wrapnik";
    for (const std::string &arg : c.options) line += " " + arg;
    SCOPED_TRACE(line);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {app, "main", "util"});
    Result result = wrapnik(args);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);
    std::string main_body = main_source, util_body = util_source;
    if (c.compiled) {
      main_body = dump(found("main.lua"), c.strip);
      util_body = dump(found("util.lua"), c.strip);
      EXPECT_EQ(main_body.substr(0, 4), "\x1bLua");
    }
    EXPECT_EQ(read(app),
              program_of(tool_bytes(), module_record("main", main_body) +
                                           module_record("util", util_body)));
    expect_main_program(app);
    Result failed = run_program(app, {"fail"});
    EXPECT_EQ(failed.err, target().text(c.failure));
    EXPECT_EQ(failed.status, 1);
  }
}

// Modules are compiled from the bytes read as loadfile compiles their
// files: what it skips at the start (a byte-order mark, a "#" line) and CR
// LF line ends give the same bytecode, and the same source records.
TEST_F(Writer, BytecodeAsLoadfileCompiles) {
  const std::vector<std::string> sources = {
      "local s = [[\r\nline\r\n]]\r\nlocal t = 'a\\\r\nb'\r\n"
      "if arg[1] then error(s .. t) end\r\n",
      "#!/usr/bin/env lua\nif arg[1] then error('line 2') end\n",
      "\xEF\xBB\xBF#!lua\r\nif arg[1] then error('line 2') end\r\n",
      "\xEF\xBB\xBFif arg[1] then error('line 1') end\n",
      "#!lua",
  };
  for (const std::string &source : sources) {
    SCOPED_TRACE(source);
    write("odd.lua", source);
    for (bool strip : {false, true}) {
      std::vector<std::string> args = {"-c", app, "odd"};
      if (strip) args.insert(args.begin(), "-s");
      Result result = wrapnik(args);
      EXPECT_EQ(result.err, "");
      ASSERT_EQ(result.status, 0);
      EXPECT_EQ(read(app),
                program_of(tool_bytes(),
                           module_record("odd", dump(found("odd.lua"), strip))));
    }
  }
}

// The marker is copied from the tool, never formatted: a tool whose
// marker is spelled differently (lower case, other white space) passes
// exactly those bytes on.
TEST_F(Writer, CopiesTheToolsMarker) {
  const uint32_t r = marker_number(tool_bytes());
  const std::string marker = " \t-- wrapnik " + hex(r, "%08x") + "\n\v";
  ASSERT_EQ(marker.size(), 23u);
  const std::string tool = work / ("variant" + target().suffix());
  write_file(tool, tool_with_marker(marker), 0755);
  Result result = run_tool(tool, {app, "main", "util"});
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(read(app), target().rig_bytes() +
                           module_record("main", main_source) +
                           module_record("util", util_source) + marker);
  expect_main_program(app);
}

TEST_F(Writer, SameBuildSameBytes) {
  for (const std::vector<std::string> &options :
       std::vector<std::vector<std::string>>{{}, {"-c"}, {"-c", "-s"}}) {
    std::vector<std::string> first = options, second = options;
    first.insert(first.end(), {"one", "main", "util", "lib.deep"});
    second.insert(second.end(), {"two", "main", "util", "lib.deep"});
    ASSERT_EQ(wrapnik(first).status, 0);
    ASSERT_EQ(wrapnik(second).status, 0);
    EXPECT_EQ(read("one"), read("two"));
  }
}

// An empty module file that is not the main module is a record of size
// 0; an empty main module is refused in source mode, before OUT is
// opened, and compiled in bytecode mode.
TEST_F(Writer, EmptyModuleFiles) {
  write("empty.lua", "");
  Result result = wrapnik({app, "main", "empty", "util"});
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(read(app),
            program_of(tool_bytes(), module_record("main", main_source) +
                                         "\r\n-- empty 00000000\r\n" +
                                         module_record("util", util_source)));
  expect_main_program(app);

  const std::string built = read(app);
  result = wrapnik({app, "empty", "main"});
  EXPECT_EQ(result.err, error_text("Main module 'empty' is empty."));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read(app), built);

  result = wrapnik({"-c", app, "empty", "util"});
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(
      read(app),
      program_of(tool_bytes(),
                 module_record("empty", dump(found("empty.lua"), false)) +
                     module_record("util", dump(found("util.lua"), false))));
  Result run = run_program(app, {});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// --- The program writer's failures, and what OUT holds after them -----------

using WriterFailure = Workspace;

TEST_F(WriterFailure, OutputCannotBeCreated) {
  for (const std::string &out :
       {std::string("missing/app"), std::string("lib"), std::string("")}) {
    SCOPED_TRACE(out);
    const std::vector<std::string> before = listing(work.path());
    Result result = wrapnik({out, "main"});
    EXPECT_EQ(result.err,
              error_text("Cannot create output file '" + out + "'."));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(listing(work.path()), before);
  }
  EXPECT_EQ(harness::list_directory(work / "lib"),
            std::vector<std::string>{"deep.lua"});
}

// Naming the running tool's own file as OUT: the system refuses to open a
// running program for writing, and the tool stays as it was.
RUNS_ONLY("WriterFailure.OutputIsTheRunningTool", natively,
          "under qemu-user the kernel does not run the file as a program: it "
          "can be written while it runs (no ETXTBSY), and a file size limit "
          "or a signal reaches qemu's own process");
TEST_F(WriterFailure, OutputIsTheRunningTool) {
  const std::string tool = work / ("wrapnik" + target().suffix());
  write_file(tool, tool_bytes(), 0755);
  const std::string out = target().native_path(tool);
  Result result = run_tool(tool, {out, "main"});
  EXPECT_EQ(result.err, error_text("Cannot create output file '" + out + "'."));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(tool), tool_bytes());
}

// The builder's checks of its own marker. A tool whose marker the rig
// accepts but the builder does not: the rig runs it, and the build fails
// before OUT is opened.
TEST_F(WriterFailure, MarkerThatOnlyTheRigAccepts) {
  const uint32_t r = marker_number(tool_bytes());
  const std::string short_digits = hex(r, "%X");
  ASSERT_LT(short_digits.size(), 8u);
  const std::vector<std::string> markers = {
      // Fewer than 8 digits, filled up with blanks.
      "\r\n-- wrapnik " + short_digits +
          std::string(8 - short_digits.size(), ' ') + "\r\n",
      // Two spaces before the number.
      "\r\n-- wrapnik  " + hex(r, "%07X") + "\r\n",
  };
  for (const std::string &marker : markers) {
    SCOPED_TRACE(marker);
    ASSERT_EQ(marker.size(), 23u);
    const std::string tool = work / ("variant" + target().suffix());
    write_file(tool, tool_with_marker(marker), 0755);
    EXPECT_EQ(run_tool(tool, {"-v"}).out, target().text("Lua 5.3\n"));
    Result result = run_tool(tool, {app, "main"});
    EXPECT_EQ(result.err, error_text("Invalid end-of-payload marker found."));
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(app));
  }
}

// The builder reads its own file through arg[0] when that opens. Giving
// it other files there reaches the checks that the rig's own reading
// would otherwise stop first.
RUNS_ONLY("WriterFailure.OwnFileThroughArg0", on_linux,
          "arg[0] cannot name another file than the one started");
RUNS_ONLY("WriterFailure.OwnFileThroughArg0", natively,
          "starts the file directly (a shell, env or exec), which without "
          "binfmt_misc starts no aarch64 file");
TEST_F(WriterFailure, OwnFileThroughArg0) {
  const std::string body(100, 'x');
  write("short", std::string(10, 'x'));
  write("at_marker", body + harness::payload_end(100));
  write("past_marker", body + harness::payload_end(0xFFFFFFFF));
  write("lowercase", body + "\r\n-- wrapnik 0000006a\r\n");
  struct Case {
    std::string argv0;
    std::string message;
  };
  const std::vector<Case> cases = {
      {work / "short", "Cannot seek to end of the wrapnik executable."},
      {"/dev/null", "No end-of-payload marker found."},
      {work / "at_marker", "Invalid end-of-payload marker value."},
      {work / "past_marker", "Invalid end-of-payload marker value."},
      {work / "lowercase", "Invalid end-of-payload marker value."},
  };
  // An existing OUT stays as it was.
  write(app, "old program");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argv0);
    Result result = wrapnik_as(c.argv0, {app, "main"});
    EXPECT_EQ(result.err, error_text(c.message));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read(app), "old program");
  }

  // One byte less is a valid marker value: the first 99 bytes of that
  // file are the rig part.
  const std::string last_valid = body + harness::payload_end(99);
  write("last_valid", last_valid);
  Result result = wrapnik_as(work / "last_valid", {app, "main"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read(app), std::string(99, 'x') +
                           module_record("main", main_source) +
                           harness::payload_end(99));
}

// Started by bare name where there is no /proc, the builder does not
// know which file it runs from (a file of that name in the current
// directory may be another one), and it ends before OUT is opened.
RUNS_ONLY("WriterFailure.OwnFileCannotBeOpened", on_linux,
          "a matter of /proc");
RUNS_ONLY("WriterFailure.OwnFileCannotBeOpened", natively,
          "starts the file directly (a shell, env or exec), which without "
          "binfmt_misc starts no aarch64 file");
TEST_F(WriterFailure, OwnFileCannotBeOpened) {
  SKIP_UNLESS_MOUNT_NAMESPACE();
  TempDir bin;
  write_file(bin / "wrapnik", tool_bytes(), 0755);
  write_file(work / "wrapnik", tool_bytes(), 0755);
  write(app, "old program");
  RunOptions options;
  options.directory = work.path();
  options.set.push_back({"PATH", bin.path() + ":/usr/bin:/bin"});
  Result result = target().run_in_mount_namespace(
      "mount -t tmpfs none /proc\nexec \"$@\"\n", {"wrapnik", app, "main"},
      options);
  EXPECT_EQ(result.err, error_text("Cannot read own wrapnik executable."));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read(app), "old program");
}

// A module that does not compile as Lua text ends the build before OUT is
// opened: an existing OUT, here a working program, stays byte for byte,
// and keeps its mode (the shell that sets the mode is started early and
// must do nothing here).
TEST_F(WriterFailure, ModuleDoesNotCompile) {
  write("bad.lua", "local x = = 1\n");
  write("pre.lua", target().bytecode("return 1\n"));
  ASSERT_EQ(wrapnik({app, "main", "util"}).status, 0);
  const std::string program = read(app);
  const bool posix = !target().is_windows();
  if (posix) {
    ASSERT_EQ(chmod((work / app).c_str(), 0700), 0);
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{app, "main", "bad", "util"},
       found("bad.lua") + ":1: unexpected symbol near '='"},
      {{"-c", app, "main", "bad", "util"},
       found("bad.lua") + ":1: unexpected symbol near '='"},
      {{app, "main", "util", "bad"},
       found("bad.lua") + ":1: unexpected symbol near '='"},
      {{app, "main", "util", "pre"},
       "attempt to load a binary chunk (mode is 't')"},
      {{"-c", "-s", app, "pre"},
       "attempt to load a binary chunk (mode is 't')"},
  };
  for (const Case &c : cases) {
    std::string line = "wrapnik";
    for (const std::string &arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    Result result = wrapnik(c.args);
    EXPECT_EQ(result.err,
              error_text("Error while loading module.\n" + c.message));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read(app), program);
    if (posix) {
      EXPECT_EQ(file_mode(work / app), 0700u);
    }
  }
  expect_main_program(app);
}

// --- Self-builds of the tool ------------------------------------------------

using SelfBuild = Workspace;

// The example programs of the source tree, built as the README shows and
// run from another directory: they carry every module they need.
using Examples = Workspace;

TEST_F(Examples, BuildAndRun) {
  const std::string examples = target().source_dir + "/examples/";
  harness::make_directory(work / "text");
  for (const char *file : {"main.lua", "util.lua", "greet.lua",
                           "text/names.lua", "lib/style.lua"})
    write(file, read_file(examples + file));
  const std::string greet = "greet" + target().suffix();
  struct Case {
    std::vector<std::string> build;
    std::string program;
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{app, "main", "util"}, app, {"Ann"}, "Hello, Ann!\n", 1},
      {{"-m", "lib/?.lua", greet, "greet", "text.names", "style"}, greet,
       {"ann", "bob"}, "Hello, Ann and Bob!\n", 2},
      {{"-c", "-s", "-m", "lib/?.lua", greet, "greet", "text.names", "style"},
       greet, {"ann", "bob", "carl"}, "Hello, Ann, Bob and Carl!\n", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.build.back() + " " + c.out);
    Result built = wrapnik(c.build);
    EXPECT_EQ(built.err, "");
    ASSERT_EQ(built.status, 0);
    Result result = run_program(c.program, c.args);
    EXPECT_EQ(result.out, target().text(c.out));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
  }
}

// The README's Windows program, made on Linux with the Windows tool's rig,
// the example icon and version information; run under Wine.
RUNS_ONLY("Examples.WindowsProgramMadeOnLinux", on_windows,
          "runs a Windows program");
TEST_F(Examples, WindowsProgramMadeOnLinux) {
  const std::string examples = target().source_dir + "/examples/";
  harness::make_directory(work / "text");
  for (const char *file :
       {"greet.lua", "text/names.lua", "lib/style.lua", "greet.ico"})
    write(file, read_file(examples + file));
  RunOptions options;
  options.directory = work.path();
  Result built = target().as("linux").run(
      target().as("linux").tool(),
      {"-r", target().tool(), "--icon", "greet.ico", "--version-info",
       "FileVersion=1.2.3", "--version-info", "ProductName=Greet", "-m",
       "lib/?.lua", "greet.exe", "greet", "text.names", "style"},
      options);
  EXPECT_EQ(built.err, "");
  ASSERT_EQ(built.status, 0);
  expect_run(run_program("greet.exe", {"ann", "bob"}), "Hello, Ann and Bob!\n",
             "", 2);
}

TEST_F(SelfBuild, SourceSelfBuildIsIdentical) {
  write("tarp.lua", read_file(target().builder_module()));
  const std::string tool = "new" + target().suffix();
  Result result = wrapnik({tool, "tarp"});
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(read(tool), tool_bytes());
  EXPECT_EQ(tool_bytes(),
            target().rig_bytes() + module_record("tarp", read("tarp.lua")) +
                harness::payload_end((uint32_t)target().rig_bytes().size()));
}

// A tool that carries its builder as bytecode behaves as the original:
// the same help and version, the same programs.
TEST_F(SelfBuild, CompiledSelfBuildWorks) {
  write("tarp.lua", read_file(target().builder_module()));
  ASSERT_EQ(wrapnik({app, "main", "util"}).status, 0);
  for (bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "-c -s" : "-c");
    const std::string tool = work / ("compiled" + target().suffix());
    std::vector<std::string> args = {"-c"};
    if (strip) args.push_back("-s");
    args.insert(args.end(), {target().native_path(tool), "tarp"});
    Result result = wrapnik(args);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(
        read_file(tool),
        program_of(tool_bytes(),
                   module_record("tarp", dump(found("tarp.lua"), strip))));

    EXPECT_EQ(run_tool(tool, {"-h", "-v"}).out,
              target().text(std::string(help_text) + "\nLua 5.3\n"));
    Result usage = run_tool(tool, {});
    EXPECT_EQ(usage.err, error_text(usage_message));
    EXPECT_EQ(usage.status, 1);
    result = run_tool(tool, {"again", "main", "util"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read("again"), read(app));
  }
}

// The builder under another module name works the same.
TEST_F(SelfBuild, AnotherModuleName) {
  const std::string tarp = read_file(target().builder_module());
  write("builder.lua", tarp);
  write("errmod" + target().c_suffix(), read_file(c_fixture("errmod")));
  const std::string tool = work / ("renamed" + target().suffix());
  Result result = wrapnik({target().native_path(tool), "builder"});
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(read_file(tool),
            program_of(tool_bytes(), module_record("builder", tarp)));

  ASSERT_EQ(wrapnik({app, "main", "util"}).status, 0);
  result = run_tool(tool, {"again", "main", "util"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read("again"), read(app));

  // Its failures read as the original's.
  result = run_tool(tool, {"again", "errmod"});
  EXPECT_EQ(result.err, wrapnik({"again", "errmod"}).err);
  EXPECT_EQ(result.status, 1);
}

// A builder saved with CR LF line ends: a larger record, the same tool.
// The assembly program gives the same file for it.
TEST_F(SelfBuild, CrLfBuilder) {
  const std::string tarp = read_file(target().builder_module());
  std::string crlf;
  for (char c : tarp) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  ASSERT_GT(crlf.size(), tarp.size());
  write("tarp.lua", crlf);
  const std::string tool = work / ("crlf" + target().suffix());
  Result result = wrapnik({target().native_path(tool), "tarp"});
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(read_file(tool),
            program_of(tool_bytes(), module_record("tarp", crlf)));

  RunOptions options;
  options.directory = work.path();
  Result assembled =
      harness::run({target().assembler(), work / "assembled",
                    target().rig_image(), "tarp=" + (work / "tarp.lua")},
                   options);
  EXPECT_EQ(assembled.status, 0) << assembled.err;
  EXPECT_EQ(read("assembled"), read_file(tool));

  EXPECT_EQ(run_tool(tool, {"-h"}).out,
            target().text(std::string(help_text) + "\n"));
  ASSERT_EQ(wrapnik({app, "main", "util"}).status, 0);
  result = run_tool(tool, {"again", "main", "util"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read("again"), read(app));
}

// --- The tool's own decisions
// -------------------------------------------------

using Safeguards = Workspace;

// Started by bare name through the search path, the tool still finds its
// own file, also when the current directory holds a directory or a file of
// that name (without extension, which no command processor would start).
TEST_F(Safeguards, StartedByBareNameThroughPath) {
  TempDir bin;
  write_file(bin / ("wrapnik" + target().suffix()), tool_bytes(), 0755);
  for (bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "a directory named wrapnik" : "a file named wrapnik");
    std::remove((work / app).c_str());
    if (directory)
      harness::make_directory(work / "wrapnik");
    else
      write_file(work / "wrapnik", "not the tool", 0755);
    RunOptions options;
    options.directory = work.path();
    Result result = target().run_by_name("wrapnik", bin.path(),
                                         {app, "main", "util"}, options);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(read(app),
              program_of(tool_bytes(), module_record("main", main_source) +
                                           module_record("util", util_source)));
    expect_main_program(app);
    rmdir((work / "wrapnik").c_str());
  }
}

// OUT gets 0777 less the umask, whether new or there before.
RUNS_ONLY("Safeguards.OutputModeFollowsTheUmask", on_linux,
          "file modes are a POSIX matter");
TEST_F(Safeguards, OutputModeFollowsTheUmask) {
  // The last mask leaves a program that can run.
  for (mode_t mask : {0777, 0, 077, 027, 022}) {
    SCOPED_TRACE(hex(mask, "umask %03o"));
    Umask umask_for_the_tool(mask);
    std::remove((work / app).c_str());
    ASSERT_EQ(wrapnik({app, "main", "util"}).status, 0);
    EXPECT_EQ(file_mode(work / app), 0777 & ~mask);
    // Existing files, with fewer or more bits than the umask allows.
    for (unsigned mode : {0600u, 04755u, 0777u}) {
      // Made anew: the mode just set may forbid writing to the old one.
      std::remove((work / "existing").c_str());
      write_file(work / "existing", "old", mode);
      ASSERT_EQ(file_mode(work / "existing"), mode);
      Result result = wrapnik({"existing", "main", "util"});
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(file_mode(work / "existing"), 0777 & ~mask) << hex(mode, "%o");
    }
  }
  expect_main_program(app);
}

// An OUT that the user may write but not change the mode of (another
// owner's file): the program is written whole, and a warning, with no
// message of the system's commands, says that it is not executable.
RUNS_ONLY("Safeguards.OutputModeCannotBeSet", on_linux,
          "file modes are a POSIX matter");
TEST_F(Safeguards, OutputModeCannotBeSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as the user nobody";
  ASSERT_EQ(wrapnik({"reference", "main", "util"}).status, 0);
  write_file(work / "foreign", "old", 0666);
  RunOptions options;
  options.directory = work.path();
  Result result = target().run_unprivileged(
      target().tool(), {"foreign", "main", "util"}, options);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            warning_text("Cannot make output file 'foreign' executable."));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read("foreign"), read("reference"));
  EXPECT_EQ(file_mode(work / "foreign"), 0666u);
}

// Only regular files get a new mode: writing to a device builds, and
// leaves the device as it was. The device is one of the test's own (a
// node for the null device), so that a failure changes nothing else.
RUNS_ONLY("Safeguards.OutputThatIsNoRegularFile", on_linux,
          "file modes are a POSIX matter");
TEST_F(Safeguards, OutputThatIsNoRegularFile) {
  if (mknod((work / "null").c_str(), S_IFCHR | 0620, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
  chmod((work / "null").c_str(), 0620);
  Umask usual(022);
  Result result = wrapnik({"null", "main", "util"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(file_mode(work / "null"), 0620u);
}

// The build runs no shell: it works where /bin/sh cannot run, and OUT
// gets its mode all the same.
RUNS_ONLY("Safeguards.BuildsWithoutAShell", on_linux,
          "a matter of /bin/sh");
RUNS_ONLY("Safeguards.BuildsWithoutAShell", natively,
          "starts the file directly (a shell, env or exec), which without "
          "binfmt_misc starts no aarch64 file");
TEST_F(Safeguards, BuildsWithoutAShell) {
  SKIP_UNLESS_MOUNT_NAMESPACE();
  Umask usual(022);
  RunOptions options;
  options.directory = work.path();
  Result result = target().run_in_mount_namespace(
      "mount --bind /bin/false /bin/sh\nexec \"$@\"\n",
      {target().tool(), app, "main", "util"}, options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(file_mode(work / app), 0755u);
  expect_main_program(app);
}

// A module file too large for memory (here a sparse file of 1 GiB, under
// a limit of the address space) is reported as the tool's error, not as a
// failure inside the builder.
RUNS_ONLY("Safeguards.ModuleFileTooLargeForMemory", on_linux,
          "limits of Linux processes");
TEST_F(Safeguards, ModuleFileTooLargeForMemory) {
  write("large.lua", "");
  ASSERT_EQ(truncate((work / "large.lua").c_str(), 1L << 30), 0);
  RunOptions options;
  options.address_space_limit = 512u << 20;
  Result result = wrapnik({app, "main", "large"}, options);
  EXPECT_EQ(result.err,
            error_text("Cannot read file './large.lua': not enough memory for "
                       "buffer allocation."));
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists(app));
}

// A FIFO or a device where the search for a module would take its file
// (one that another user planted in a directory that others can write)
// ends the build with that file named: the search never waits on it,
// whether for a module named, one that -a finds by a literal name, a C
// module on package.cpath, or the file of the current directory that a
// module found elsewhere is compared with.
RUNS_ONLY("Safeguards.FifoOrDeviceNamedLikeAModule", on_linux,
          "FIFOs are a POSIX matter");
TEST_F(Safeguards, FifoOrDeviceNamedLikeAModule) {
  harness::make_directory(work / "shared", 0777);
  harness::make_directory(work / "shared/pl", 0777);
  ASSERT_EQ(mkfifo((work / "shared/pl/utils.lua").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((work / "helper.lua").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((work / "cfifo.so").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (work / "zero.lua").c_str()), 0);
  harness::make_directory(work / "elsewhere");
  write("elsewhere/util.lua", util_source);
  std::remove((work / "util.lua").c_str());
  ASSERT_EQ(mkfifo((work / "util.lua").c_str(), 0644), 0);
  write("uses.lua", "require('helper')\nreturn 0\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-m", "shared/?.lua", app, "main", "pl.utils"},
       "Cannot read module 'pl.utils': 'shared/pl/utils.lua' is no regular "
       "file."},
      {{"-a", app, "uses"},
       "Cannot read module 'helper': './helper.lua' is no regular file."},
      {{app, "main", "cfifo"},
       "Cannot read module 'cfifo': './cfifo.so' is no regular file."},
      {{app, "main", "zero"},
       "Cannot read module 'zero': './zero.lua' is no regular file."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    std::remove((work / app).c_str());
    RunOptions options;
    options.timeout_seconds = 20;
    options.set.push_back({"LUA_PATH_5_3", "./?.lua"});
    options.set.push_back({"LUA_CPATH_5_3", "./?.so"});
    Result result = wrapnik(c.args, options);
    EXPECT_FALSE(result.timed_out) << "the build blocked";
    EXPECT_EQ(result.err, error_text(c.err));
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(app));
  }
  // Found before the FIFO of its name in the current directory, which the
  // check of a file passed over does not wait on either.
  RunOptions options;
  options.timeout_seconds = 20;
  options.set.push_back({"LUA_PATH_5_3", "./elsewhere/?.lua;./?.lua"});
  Result result = wrapnik({app, "main", "util"}, options);
  EXPECT_FALSE(result.timed_out) << "the build blocked";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// No OUT name makes a command run: each creates exactly that file, which
// gets its mode and is the program.
RUNS_ONLY("Safeguards.HostileOutputNames", on_linux,
          "no command is run for OUT on Windows");
TEST_F(Safeguards, HostileOutputNames) {
  Umask usual(022);
  ASSERT_EQ(wrapnik({"reference", "main", "util"}).status, 0);
  const std::string program = read("reference");
  const std::vector<std::string> names = {
      "a b",
      "it's",
      "'",
      "\"'\"q",
      "$(touch pwned)",
      "`touch pwned`",
      "x;touch pwned",
      "x && touch pwned",
      "a|b",
      ">x",
      "<",
      "*",
      "~",
      "$HOME",
      "\\",
      "-rf",
      "--",
      "-",
      "-z",
      "-o",
      "-n",
      "-e",
      "!",
      "!=",
      "=",
      "(",
      ")",
      "]",
      "new\nline",
      " lead",
      "trail ",
      "%s%n",
  };
  std::vector<std::string> expected = listing(work.path());
  // A new OUT, then the same one existing (compared with the modules).
  for (const char *round : {"new", "existing"}) {
    for (const std::string &name : names) {
      SCOPED_TRACE(std::string(round) + " OUT [" + name + "]");
      Result result = wrapnik({name, "main", "util"});
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      std::string file = name;
      file.erase(std::remove(file.begin(), file.end(), '"'), file.end());
      expected.push_back(file);
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()),
                     expected.end());
      EXPECT_EQ(listing(work.path()), expected);
      EXPECT_EQ(read(file), program);
      EXPECT_EQ(file_mode(work / file), 0755u);
    }
  }

  // Module file names are no commands either, also where an existing OUT
  // of the same size is compared with the module file.
  const std::string hostile = "it's$(touch${IFS}pwned);`touch${IFS}pwned`";
  const std::string twin = "twin's $(touch pwned)";
  write(hostile + ".lua", "return 1\n");
  write(twin, "return 2\n");
  expected.insert(expected.end(), {hostile + ".lua", twin});
  std::sort(expected.begin(), expected.end());
  Result result = wrapnik({twin, "main", "util", hostile});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(listing(work.path()), expected);
  EXPECT_EQ(read(twin),
            program_of(tool_bytes(), module_record("main", main_source) +
                                         module_record("util", util_source) +
                                         module_record(hostile, "return 1\n")));
}

// A device that fails the writes: reported, and the device stays.
RUNS_ONLY("Safeguards.WriteFailureIsReported", on_linux,
          "needs /dev/full");
TEST_F(Safeguards, WriteFailureIsReported) {
  Result result = wrapnik({"/dev/full", "main", "util"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, error_text("Cannot write output file '/dev/full'."));
  EXPECT_EQ(result.status, 1);
  struct stat status;
  ASSERT_EQ(stat("/dev/full", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

// A build that fails while writing leaves no part of a program: a regular
// OUT, new or there before, is removed, whether a write or the close
// failed. Through a link, the link stays and its target is emptied.
TEST_F(Safeguards, WriteFailureLeavesNoProgram) {
  ASSERT_EQ(wrapnik({"reference", "main", "util"}).status, 0);
  const uint64_t size = read("reference").size();
  // Under Wine only a write near the file's start stops at the limit.
  std::vector<uint64_t> limits = {1000};
  if (!target().is_windows()) {
    limits.push_back(size - 1);
    symlink("target", (work / "linked").c_str());
  }
  for (uint64_t limit : limits) {
    for (const char *how : {"new", "existing", "link"}) {
      const bool link = std::string(how) == "link";
      if (link && target().is_windows()) continue;
      SCOPED_TRACE(std::string(how) + " OUT, file size limit " +
                   std::to_string(limit));
      const std::string out = link ? "linked" : app;
      std::remove((work / app).c_str());
      if (std::string(how) != "new") write(link ? "target" : app, "old");
      RunOptions options;
      options.file_size_limit = limit;
      Result result = wrapnik({out, "main", "util"}, options);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err,
                error_text("Cannot write output file '" + out + "'."));
      EXPECT_EQ(result.status, 1);
      if (link) {
        EXPECT_TRUE(exists("linked"));
        EXPECT_EQ(read("target"), "");
      } else {
        EXPECT_FALSE(exists(app));
      }
    }
  }
}

// A build that fails for want of a resource leaves no emptied or partial
// OUT: an OUT that was there stays as it was (or, once writing has begun,
// is removed), and none is left where there was none. For every limit of
// descriptors, of address space and of file size from one that lets
// nothing start to one that lets the build through (below 4 descriptors
// the dynamic loader cannot even load the C library).
RUNS_ONLY("Safeguards.ResourceLimitsLeaveNoEmptiedOutput", on_linux,
          "limits of Linux processes");
RUNS_ONLY("Safeguards.ResourceLimitsLeaveNoEmptiedOutput", natively,
          "starts the file directly (a shell, env or exec), which without "
          "binfmt_misc starts no aarch64 file");
TEST_F(Safeguards, ResourceLimitsLeaveNoEmptiedOutput) {
  ASSERT_EQ(wrapnik({"reference", "main", "util"}).status, 0);
  const std::string program = read("reference");
  struct Limit {
    const char *what;
    unsigned from, to, step;
  } limits[] = {{"descriptors", 4, 16, 1},
                {"address space, MiB", 4, 48, 1},
                {"file size, KiB", 1, 260, 8}};
  for (const Limit &limit : limits) {
    for (bool existing : {false, true}) {
      bool built = false;
      for (unsigned n = limit.from; n <= limit.to && !built; n += limit.step) {
        SCOPED_TRACE(std::string(limit.what) + " " + std::to_string(n) +
                     (existing ? ", OUT there before" : ", no OUT before"));
        std::remove((work / app).c_str());
        if (existing) write(app, "old program");
        RunOptions options;
        Result result;
        if (limit.what[0] == 'd') {
          options.directory = work.path();
          result = harness::run({"/bin/sh", "-c",
                                 "ulimit -n " + std::to_string(n) +
                                     "; exec \"$0\" \"$@\"",
                                 target().tool(), app, "main", "util"},
                                options);
        } else {
          if (limit.what[0] == 'a')
            options.address_space_limit = (uint64_t)n << 20;
          else
            options.file_size_limit = (uint64_t)n << 10;
          result = wrapnik({app, "main", "util"}, options);
        }
        EXPECT_EQ(result.signal, 0);
        built = result.status == 0;
        if (built) {
          EXPECT_TRUE(read(app) == program);
        } else {
          EXPECT_EQ(result.status, 1) << result.err;
          if (exists(app)) {
            EXPECT_TRUE(existing);
            EXPECT_EQ(read(app), "old program");
          }
        }
      }
      EXPECT_TRUE(built) << limit.what << ": no limit let the build through";
    }
  }
}

// An OUT that is one of the module files is refused before anything is
// opened, and the module file keeps its text: by its name, and, since one
// file has many names, by its bytes. A copy of a module file counts as
// the file.
TEST_F(Safeguards, OutputThatIsAModuleFile) {
  std::vector<RefusedOutput> cases = {
      {{"main.lua", "main", "util"}, "main.lua", "main"},
      {{"./util.lua", "main", "util"}, "./util.lua", "util"},
      {{".//main.lua", "main"}, ".//main.lua", "main"},
      {{"././util.lua", "main", "util"}, "././util.lua", "util"},
      {{"\"main.lua\"", "main"}, "main.lua", "main"},
      {{"lib//deep.lua", "main", "lib.deep"}, "lib//deep.lua", "lib.deep"},
      {{"-m", "lib/?.lua", "lib/./deep.lua", "main", "deep"},
       "lib/./deep.lua",
       "deep"},
      {{"-m", "fixed.lua", "fixed.lua", "main", "nosuch"},
       "fixed.lua",
       "nosuch"},
      {{"copy.lua", "main", "util"}, "copy.lua", "util"},
      // An empty module file is compared by its bytes too: an empty OUT
      // cannot be told from it.
      {{"lib/../empty.lua", "main", "empty"}, "lib/../empty.lua", "empty"},
      {{"also-empty", "main", "empty"}, "also-empty", "empty"},
  };
  const std::string work_name =
      work.path().substr(work.path().find_last_of('/') + 1);
  if (!target().is_windows()) {
    // The same file by other names: a full path, "..", links.
    symlink("main.lua", (work / "alias").c_str());
    link((work / "util.lua").c_str(), (work / "hard").c_str());
    const std::string full = work / "main.lua";
    const std::string up = "../" + work_name + "/util.lua";
    cases.push_back({{full, "main"}, full, "main"});
    cases.push_back({{"lib/../main.lua", "main"}, "lib/../main.lua", "main"});
    cases.push_back({{up, "main", "util"}, up, "util"});
    cases.push_back({{"alias", "main", "util"}, "alias", "main"});
    cases.push_back({{"hard", "main", "util"}, "hard", "util"});
  } else {
    // Names there ignore letter case, take either separator, and lose
    // trailing dots and blanks.
    const std::string full = target().native_path(work / "util.lua");
    const std::string up = "..\\" + work_name + "\\util.lua";
    for (const std::string &name :
         {std::string("MAIN.LUA"), std::string(".\\main.lua"),
          std::string("lib\\..\\main.lua")})
      cases.push_back({{name, "main", "util"}, name, "main"});
    for (const std::string &name :
         {full, up, std::string("util.lua."), std::string("util.lua "),
          std::string("Util.Lua. .")})
      cases.push_back({{name, "main", "util"}, name, "util"});
    cases.push_back(
        {{"lib\\Deep.lua", "main", "lib.deep"}, "lib\\Deep.lua", "lib.deep"});
  }
  write("fixed.lua", "return 'fixed'\n");
  write("copy.lua", util_source);
  write("empty.lua", "");
  write("also-empty", "");
  expect_refused(cases, [&](const std::vector<std::string> &args) {
    return wrapnik(args);
  });
}

// The comparison runs no shell, so it holds where the shell fails too.
RUNS_ONLY("Safeguards.OutputThatIsAModuleFileWithoutAShell", on_linux,
          "a matter of /bin/sh");
RUNS_ONLY("Safeguards.OutputThatIsAModuleFileWithoutAShell", natively,
          "starts the file directly (a shell, env or exec), which without "
          "binfmt_misc starts no aarch64 file");
TEST_F(Safeguards, OutputThatIsAModuleFileWithoutAShell) {
  SKIP_UNLESS_MOUNT_NAMESPACE();
  symlink("main.lua", (work / "alias").c_str());
  link((work / "util.lua").c_str(), (work / "hard").c_str());
  const std::string full = work / "main.lua";
  const std::vector<RefusedOutput> cases = {
      {{full, "main"}, full, "main"},
      {{"lib/../util.lua", "main", "util"}, "lib/../util.lua", "util"},
      {{"alias", "main", "util"}, "alias", "main"},
      {{"hard", "main", "util"}, "hard", "util"},
  };
  expect_refused(cases, [&](const std::vector<std::string> &args) {
    RunOptions options;
    options.directory = work.path();
    std::vector<std::string> argv = {target().tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return target().run_in_mount_namespace(
        "mount --bind /bin/false /bin/sh\nexec \"$@\"\n", argv, options);
  });
}

// On Windows the tool's own directory comes first on the search path: a
// module found there under its full name is the same file as a plain
// name of the current directory, when the tool runs from there.
RUNS_ONLY("Safeguards.OutputThatIsAModuleFileBesideTheTool", on_windows,
          "Windows only: '!' templates");
TEST_F(Safeguards, OutputThatIsAModuleFileBesideTheTool) {
  const std::string tool = work / ("wrapnik" + target().suffix());
  write_file(tool, tool_bytes(), 0755);
  expect_refused({{{"util.lua", "main", "util"}, "util.lua", "util"},
                  {{"Main.lua", "main"}, "Main.lua", "main"}},
                 [&](const std::vector<std::string> &args) {
                   return run_tool(tool, args);
                 });
}

// OUT naming the interpreter library that the tool runs on, in any
// spelling, is refused like a module file, and the library stays whole.
RUNS_ONLY("Safeguards.OutputThatIsTheInterpreterLibrary", writes_library,
          "the static tool runs on no library file");
TEST_F(Safeguards, OutputThatIsTheInterpreterLibrary) {
  if (!target().writes_library_here()) {
    // A 64-bit Windows tool's library, wherever a start of it is.
    const std::string library = target().library_file(work.path());
    const std::string native = target().native_path(library);
    std::string lower = native;
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    for (const std::string &name : {native, lower}) {
      SCOPED_TRACE("OUT [" + name + "]");
      Result result = wrapnik({name, "main", "util"});
      EXPECT_EQ(result.err, error_text("Output file '" + name +
                                       "' is the interpreter library that "
                                       "wrapnik runs on."));
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(read_file(library) == read_file(target().library()));
    }
    return;
  }
  std::vector<std::string> names = {"Lua53.dll", "./Lua53.dll",
                                    target().native_path(work / "Lua53.dll")};
  if (!target().is_windows()) {
    symlink("Lua53.dll", (work / "alias.dll").c_str());
    names.insert(names.end(), {"lib/../Lua53.dll", "alias.dll"});
  } else {
    names.insert(names.end(), {".\\Lua53.dll", "lua53.dll", "LUA53.DLL.",
                               "Lua53.dll ", "lib\\..\\lua53.DLL"});
  }
  for (const std::string &name : names) {
    SCOPED_TRACE("OUT [" + name + "]");
    Result result = wrapnik({name, "main", "util"});
    EXPECT_EQ(result.err,
              error_text("Output file '" + name +
                         "' is the interpreter library that wrapnik runs on."));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read("Lua53.dll"), read_file(target().library()));
  }
  if (target().is_windows()) {
    // Beside the tool, where the system loads it from first.
    TempDir bin;
    const std::string tool = bin / ("wrapnik" + target().suffix());
    write_file(tool, tool_bytes(), 0755);
    write_file(bin / "Lua53.dll", read_file(target().library()));
    const std::string name = target().native_path(bin / "Lua53.dll");
    Result result = run_tool(tool, {name, "main", "util"});
    EXPECT_EQ(result.err,
              error_text("Output file '" + name +
                         "' is the interpreter library that wrapnik runs on."));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(bin / "Lua53.dll"), read_file(target().library()));
  }
}

// An OUT that is a FIFO is written as a stream: the build neither reads
// it nor hangs, its reader gets the program, and its mode stays.
RUNS_ONLY("Safeguards.OutputThatIsAFifo", on_linux,
          "FIFOs are a POSIX matter");
TEST_F(Safeguards, OutputThatIsAFifo) {
  ASSERT_EQ(wrapnik({"reference", "main", "util"}).status, 0);
  ASSERT_EQ(mkfifo((work / "pipe").c_str(), 0640), 0);
  RunOptions options;
  options.directory = work.path();
  options.timeout_seconds = 20;
  harness::Process reader = harness::start({"sh", "-c", "cat pipe > copy"},
                                           options);
  Result result = wrapnik({"pipe", "main", "util"}, options);
  Result copied = harness::finish(reader);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(copied.timed_out);
  EXPECT_EQ(read("copy"), read("reference"));
  EXPECT_EQ(file_mode(work / "pipe"), 0640u);
}

// A FIFO whose reader leaves before the program is written whole: the
// build fails as a write fails, neither blocks nor dies of SIGPIPE, and
// leaves the FIFO as it was.
RUNS_ONLY("Safeguards.OutputFifoWhoseReaderLeaves", on_linux,
          "FIFOs are a POSIX matter");
TEST_F(Safeguards, OutputFifoWhoseReaderLeaves) {
  ASSERT_EQ(mkfifo((work / "pipe").c_str(), 0640), 0);
  RunOptions options;
  options.directory = work.path();
  options.timeout_seconds = 20;
  harness::Process reader =
      harness::start({"sh", "-c", "head -c 100 pipe > part"}, options);
  Result result = wrapnik({"pipe", "main", "util"}, options);
  Result read_part = harness::finish(reader);
  EXPECT_FALSE(result.timed_out) << "the build blocked";
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.err, "Wrapnik error: Cannot write output file 'pipe'.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(read_part.timed_out);
  EXPECT_EQ(read("part").size(), 100u);
  EXPECT_EQ(file_mode(work / "pipe"), 0640u);
}

// On Linux a name differing in letter case is another file.
RUNS_ONLY("Safeguards.OutputDifferingInCaseFromAModuleFile", on_linux,
          "file names there ignore letter case");
TEST_F(Safeguards, OutputDifferingInCaseFromAModuleFile) {
  Result result = wrapnik({"MAIN.LUA", "main", "util"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read("main.lua"), main_source);
  expect_main_program("MAIN.LUA");
}

}  // namespace
