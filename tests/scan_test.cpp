// Tests of -a (modules added from the require calls of the carried ones)
// and -l (modules written behind the lazy directive): which records the
// tool writes, in which order, and what it says, for a table of sources.
// The programs' run-time behaviour is in lazy_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace harness;

const char directive[] = "wrapnik:lazy";

// The warning of -a without -l when modules are named after the main one.
const std::string named_run_at_start =
    "The modules named after the main module run at every start, even if "
    "the program never requires them; add -l to run them only when "
    "required.";

// The file for a record "name=path" (a path of the case's directory, or an
// absolute one), or "name" found as name.lua with dots as directories.
std::pair<std::string, std::string> record_file(const std::string &record) {
  size_t equals = record.find('=');
  if (equals != std::string::npos)
    return {record.substr(0, equals), record.substr(equals + 1)};
  std::string path = record;
  std::replace(path.begin(), path.end(), '.', '/');
  return {record, path + ".lua"};
}

struct ScanCase {
  std::string title;
  std::map<std::string, std::string> files;
  std::vector<std::string> args;     // after OUT
  std::vector<std::string> records;  // "name" or "name=path"
  std::vector<std::string> warnings;
  std::vector<std::string> notes = {};  // behind the warnings
};

class Scan : public testing::Test {
 protected:
  // Each case works in a directory of its own under 'work'.
  std::string path(const std::string &name) { return dir + "/" + name; }
  void write(const std::string &name, const std::string &bytes) {
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1))
      if (!harness::file_exists(path(name.substr(0, slash))))
        harness::make_directory(path(name.substr(0, slash)));
    write_file(path(name), bytes);
  }
  std::string read(const std::string &name) { return read_file(path(name)); }

  Result wrapnik(const std::vector<std::string> &args) {
    RunOptions options;
    options.directory = dir;
    return target().run(target().tool(), args, options);
  }

  // The program that the tool writes for these records, a directive
  // record among them.
  std::string program(const std::vector<std::string> &records) {
    std::string payload;
    for (const std::string &record : records) {
      if (record == directive) {
        payload += harness::module_header(directive, 0);
        continue;
      }
      auto file = record_file(record);
      payload += module_record(file.first, file.second[0] == '/'
                                               ? read_file(file.second)
                                               : read(file.second));
    }
    return program_of(read_file(target().tool()), payload);
  }

  // Builds each case in a directory of its own under 'work' and compares
  // the records that the tool writes, and its warnings.
  void check(const std::vector<ScanCase> &cases) {
    for (const ScanCase &c : cases) {
      SCOPED_TRACE(c.title);
      dir = work / std::to_string(&c - &cases[0]);
      harness::make_directory(dir);
      for (const auto &file : c.files) write(file.first, file.second);
      std::vector<std::string> args = {app};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Result result = wrapnik(args);
      std::string warnings;
      for (const std::string &warning : c.warnings)
        warnings += warning_line(warning);
      for (const std::string &note : c.notes) warnings += note_line(note);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, target().text(warnings));
      EXPECT_EQ(result.status, 0);
      const std::string written = read(app);
      std::vector<std::string> names;
      for (const std::string &record : c.records)
        names.push_back(record_file(record).first);
      EXPECT_EQ(record_names(written), names);
      EXPECT_EQ(written, program(c.records));
    }
  }

  const std::string app = "app" + target().suffix();
  TempDir work;
  std::string dir = work.path();
};

TEST_F(Scan, RecordsAndWarnings) {
  const std::string cmod = "cmod" + target().c_suffix();
  const std::string errmod = "errmod" + target().c_suffix();
  const std::string here = target().is_windows() ? ".\\" : "./";
  const std::vector<ScanCase> cases = {
      {"every literal form",
       {{"main.lua",
         "local a = require \"a\"\n"
         "local b = require 'b'\n"
         "local c = require(\"c\")\n"
         "local d = require [[d]]\n"
         "local e = require [==[e]==]\n"
         "local ok, f = pcall(require, \"f\")\n"
         "local g = require ( 'g' ) .. require\"h\"..require'i'\n"
         "local j = require\n[[\nj]]\n"
         "local k = _G.require 'k' .. _G.pcall(_G.require, 'l')\n"
         "return {a, b, c, d, e, f, g, j, k, ok}\n"},
        {"a.lua", "return 1\n"}, {"b.lua", "return 2\n"},
        {"c.lua", "return 3\n"}, {"d.lua", "return 4\n"},
        {"e.lua", "return 5\n"}, {"f.lua", "return 6\n"},
        {"g.lua", "return 'g'\n"}, {"h.lua", "return 'h'\n"},
        {"i.lua", "return 'i'\n"}, {"j.lua", "return 'j'\n"},
        {"k.lua", "return 'k'\n"}, {"l.lua", "return 'l'\n"}},
       {"-a", "main"},
       {"main", directive, "a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
        "k", "l"},
       {}},
      {"comments, strings and what is no call",
       {{"main.lua",
         "-- require \"n1\"\n"
         "--[[ require \"n2\" ]] local x = 1\n"
         "--[==[ ]] require \"n3\" ]=] require 'n3' ]==] local y = 2\n"
         "local s1 = \"require 'n4' \\\" require 'n4'\"\n"
         "local s2 = 'it\\'s require \"n5\"'\n"
         "local s3 = [[ require \"n6\" ]]\n"
         "local s4 = [=[ ]] require \"n7\" ]=]\n"
         "local s5 = \"a\\z\n   require 'n8' \" .. 'b\\\nrequire \"n8\"'\n"
         "local t = {} t.require = print\n"
         "t.require \"n9\" t:require \"n9\" myrequire \"n9\"\n"
         "local name = 'n10' require(name) require('n' .. 10)\n"
         "require(\"n11\" .. name) require \"\\110\\49\\50\"\n"
         "local r = require r 'n13'\n"
         "xpcall(require, \"n14\") t.pcall(require, 'n14')\n"
         "x._G.require 'n15' t._G.pcall(require, 'n15')\n"
         "local z = x - -1 - y --[[ ]] require \"z\"\n"
         "return 0\n"},
        {"z.lua", "return 'z'\n"}},
       {"-a", "main"},
       {"main", directive, "z"},
       {}},
      {"what Lua skips at the start of a file",
       {{"main.lua", "#!/usr/bin/env lua -e \"\nrequire 'a'\n"},
        {"a.lua", "\xEF\xBB\xBF#!lua '\nrequire 'b'\n"},
        {"b.lua", "return 'b'\n"}},
       {"-a", "main"},
       {"main", directive, "a", "b"},
       {}},
      {"depth first, each once",
       {{"main.lua", "require 'a' require 'd' require 'a'\n"},
        {"a.lua", "require 'b'\n"},
        {"b.lua", "require 'c' require 'a'\n"},
        {"c.lua", ""},  // an empty module is an empty record
        {"d.lua", "require 'b' require 'e'\n"},
        {"e.lua", "require 'main'\n"}},
       {"-a", "main"},
       {"main", directive, "a", "b", "c", "d", "e"},
       {}},
      {"named modules keep their place and run at start",
       {{"main.lua", "require 'a' require 'util'\n"},
        {"a.lua", "require 'util' require 'b'\n"},
        {"util.lua", "require 'c'\n"},
        {"b.lua", "return 'b'\n"},
        {"c.lua", "return 'c'\n"}},
       {"-a", "main", "util"},
       {"main", "util", directive, "a", "b", "c"},
       {named_run_at_start}},
      {"-l with -a: every module after the main one is lazy",
       {{"main.lua", "require 'a'\n"}, {"a.lua", "return 'a'\n"},
        {"util.lua", "return 'u'\n"}},
       {"-l", "--add-required", "main", "util"},
       {"main", directive, "util", "a"},
       {}},
      {"-l alone",
       {{"main.lua", "require 'a'\n"}, {"a.lua", "return 'a'\n"},
        {"util.lua", "return 'u'\n"}},
       {"--lazy", "main", "util"},
       {"main", directive, "util"},
       {}},
      {"a main module alone has no directive",
       {{"main.lua", "require 'string' require 'io'\n"},
        {"string.lua", "return 'not the string library'\n"}},
       {"-l", "-a", "main"},
       {"main"},
       {}},
      {"-m templates and dotted names",
       {{"main.lua", "require 'x' require 'lib.deep'\n"},
        {"lib/x.lua", "require 'y'\n"},
        {"lib/y.lua", "return 'y'\n"},
        {"lib/deep.lua", "return 'deep'\n"}},
       {"-a", "-m", "lib/?.lua", "main"},
       {"main", directive, "x=lib/x.lua", "y=lib/y.lua", "lib.deep"},
       {}},
      {"missing, C and standard modules",
       {{"main.lua",
         "require 'a' pcall(require, 'optional') require 'cmod'\n"
         "require 'errmod' require 'debug' require 'utf8'\n"},
        {"a.lua", "require 'optional' require 'other' require 'cmod'\n"},
        {cmod, read_file(target().c_module())},
        {errmod, read_file(target().c_module().substr(
                               0, target().c_module().rfind('/') + 1) +
                           errmod)}},
       {"-a", "main"},
       {"main", directive, "a"},
       {"Module 'optional' required by 'a' was not found.",
        "Module 'other' required by 'a' was not found.",
        "Module 'cmod' is a C module found at location '" + here + cmod +
            "'.",
        "Module 'errmod' is a C module found at location '" + here + errmod +
            "'."}},
  };
  check(cases);
}

// Names that the modules compute: each pattern adds the modules that the
// search paths find, in byte order, behind the module's literal ones; what
// is not found is not reported, nor is a module that is only tried.
TEST_F(Scan, ComputedAndTriedNames) {
  // A file name of any bytes but white space and dots is a module name; it
  // is only ever a file name, never a command. On Linux it may hold what
  // Windows forbids, and bytes that are no text (Windows takes names in its
  // ANSI code page, which differs from machine to machine).
  const std::string odd = "$(touch${IFS}pwned)`x`;&'q'!";
  std::map<std::string, std::string> odd_files = {
      {"main.lua", "require('odd.' .. arg[1])\n"},
      {"odd/" + odd + ".lua", "return 1\n"},
      {"odd/with space.lua", "return 2\n"}};
  std::vector<std::string> odd_records = {
      "main", directive, "odd." + odd + "=odd/" + odd + ".lua"};
  if (!target().is_windows()) {
    const std::string odder = "back\\slash|<\"*?>:\xC3\xA4\xFF";
    odd_files["odd/" + odder + ".lua"] = "return 3\n";
    odd_files["odd/new\nline.lua"] = "return 4\n";
    odd_records.push_back("odd." + odder + "=odd/" + odder + ".lua");
  }
  const std::vector<ScanCase> cases = {
      {"a literal prefix: every file and directory that a template finds",
       {{"main.lua", "local h = require('out.' .. arg[1])\nrequire 'a'\n"},
        {"a.lua", "return 'a'\n"},
        {"out/base.lua", "return 1\n"}, {"out/TAP.lua", "return 2\n"},
        {"out/b.lua", "return 3\n"}, {"out/sub/init.lua", "return 4\n"},
        {"out/notes.txt", "no module\n"}, {"out/two.dots.lua", "return 5\n"},
        {"out/empty/README", "no module\n"}},
       {"-a", "main"},
       {"main", directive, "a", "out.TAP", "out.b", "out.base",
        "out.sub=out/sub/init.lua"},
       {}},
      {"tried, through a local that holds the prefix, on a -m template",
       {{"main.lua",
         "local prefix = 'plug.'\n"
         "for _, n in ipairs(arg) do pcall(require, prefix .. n) end\n"},
        {"lib/plug/x.lua", "return 'x'\n"},
        {"lib/plug/y.lua", "return 'y'\n"}},
       {"-a", "-m", "lib/?.lua", "main"},
       {"main", directive, "plug.x=lib/plug/x.lua", "plug.y=lib/plug/y.lua"},
       {}},
      {"format templates, with what follows the name",
       {{"main.lua",
         "for _, p in ipairs{'fs.%s', 'fs.%s.tools'} do\n"
         "  pcall(require, p:format(arg[1]))\n"
         "end\n"},
        {"fs/unix.lua", "return 1\n"}, {"fs/unix/tools.lua", "return 2\n"},
        {"fs/win32.lua", "return 3\n"}, {"fs/win32/tools.lua", "return 4\n"},
        {"fs/lua/other.lua", "return 5\n"}},
       {"-a", "main"},
       {"main", directive, "fs.unix", "fs.unix.tools", "fs.win32",
        "fs.win32.tools"},
       {}},
      {"module names kept as data, also for a module that computes",
       {{"main.lua",
         "require('other')\n"
         "require('cmd').run{list = 'cmds.list', show = 'cmds.show',\n"
         "                   none = 'cmds.none', text = 'not a module'}\n"},
        {"cmd.lua",
         "return {run = function(t)\n"
         "  for _, m in pairs(t) do require(m) end\n"
         "end}\n"},
        {"other.lua", "return {'cmds.hidden'}\n"},
        {"cmds/list.lua", "return 1\n"}, {"cmds/show.lua", "return 2\n"},
        {"cmds/hidden.lua", "return 3\n"}},
       {"-a", "main"},
       {"main", directive, "other", "cmd", "cmds.list", "cmds.show"},
       {}},
      {"tried modules: missing, nothing is said until one is required",
       {{"main.lua",
         "pcall(require, 'gone1')\n"
         "pcall(function() return require 'gone2' end)\n"
         "require 'a'\n"
         "pcall(require, 'here')\n"},
        {"a.lua", "pcall(require, 'gone3') require 'gone3' require 'gone1'\n"
                  "require 'gone2'\n"},
        {"here.lua", "return 'here'\n"}},
       {"-a", "main"},
       {"main", directive, "a", "here"},
       {"Module 'gone3' required by 'a' was not found.",
        "Module 'gone1' required by 'a' was not found.",
        "Module 'gone2' required by 'a' was not found."}},
      {"a computed name whose file does not compile is no module",
       {{"main.lua", "require('doc.' .. arg[1])\n"},
        {"doc/good.lua", "return 1\n"},
        {"doc/stub.lua", "function string.rep(s, n [, sep]) end\n"}},
       {"-a", "main"},
       {"main", directive, "doc.good"},
       {}},
      {"a module that is named or found already stays where it is",
       {{"main.lua", "require 'p.b' require('p.' .. arg[1])\n"},
        {"p/a.lua", "return 1\n"}, {"p/b.lua", "require('p.' .. x)\n"},
        {"p/c.lua", "return 3\n"}},
       {"-a", "-l", "main", "p.c"},
       {"main", directive, "p.c", "p.b", "p.a"},
       {}},
      {"file names of any bytes", odd_files, {"-a", "main"}, odd_records,
       {}},
  };
  check(cases);
  EXPECT_FALSE(harness::file_exists(work / "7/pwned"));
}

// Requires relative to the module's own name, which each module gets as
// '...': the name it is carried under ("pkg" for pkg/init.lua), never the
// main module, which gets the program's parameters. A name so made is
// required as a literal one is: reported where it is missing.
TEST_F(Scan, RelativeRequires) {
  const std::string relative =
      "local path = (...):gsub('%.init$', '')\n"
      "local here = (...):match('(.-)[^%.]+$')\n"
      "require(path .. '.util') pcall(require, here .. 'tried')\n";
  const std::vector<ScanCase> cases = {
      {"a package's init.lua, by either name",
       {{"main.lua", "require 'pkg' require 'pkg.init'\n"},
        {"pkg/init.lua", relative}, {"pkg/util.lua", "return 1\n"},
        {"tried.lua", "return 2\n"}},
       {"-a", "main"},
       {"main", directive, "pkg=pkg/init.lua", "pkg.util", "tried",
        "pkg.init=pkg/init.lua"},
       {}},
      {"a module and its siblings, one missing",
       {{"main.lua", "require 'kit.core'\n"},
        {"kit/core.lua", "local here = (...):match('(.-)[^%.]+$')\n"
                         "require(here .. 'util') require(here .. 'gone')\n"},
        {"kit/util.lua", "return 1\n"}},
       {"-a", "main"},
       {"main", directive, "kit.core", "kit.util"},
       {"Module 'kit.gone' required by 'kit.core' was not found."}},
      {"a module named after the main one, and a prefix",
       {{"main.lua", "local name = ... require(name .. '.none')\n"},
        {"lib.lua", "local name = ... require(name .. '.core')\n"
                    "require(name .. '.drivers.' .. arg[1])\n"},
        {"lib/core.lua", "return 1\n"}, {"lib/drivers/a.lua", "return 2\n"},
        {"lib/drivers/b.lua", "return 3\n"}},
       {"-a", "-l", "main", "lib"},
       {"main", directive, "lib", "lib.core", "lib.drivers.a",
        "lib.drivers.b"},
       {}},
  };
  check(cases);
  // With -c the source is scanned, and the records are bytecode.
  write("main.lua", "require 'pkg'\n");
  write("pkg/init.lua", relative);
  write("pkg/util.lua", "return 1\n");
  ASSERT_EQ(wrapnik({"-a", "-c", app, "main"}).status, 0);
  EXPECT_EQ(record_names(read(app)),
            (std::vector<std::string>{"main", directive, "pkg", "pkg.util"}));
}

// The bit32 that the tool supplies: carried where a module of the program
// requires it (found by -a or named) and the search paths hold none,
// behind the lazy directive, as modules/bit32.lua byte for byte, with a
// note; never for the global alone, a name in a comment or a module of
// the search paths.
TEST_F(Scan, SuppliedBit32) {
  const std::string bit32 = target().source_dir + "/modules/bit32.lua";
  auto note = [](const std::string &by) {
    return "Module 'bit32' required by '" + by + "' was not found; the "
           "program carries wrapnik's own, the bit32 library of Lua 5.3 "
           "built with its 5.2 compatibility.";
  };
  const std::vector<ScanCase> cases = {
      {"found by -a, for the first module that requires it",
       {{"main.lua", "require 'lib'\n"},
        {"lib.lua", "local bit = require 'bit32'\nrequire 'lib2'\n"},
        {"lib2.lua", "return require('bit32')\n"}},
       {"-a", "main"},
       {"main", directive, "lib", "lib2", "bit32=" + bit32},
       {},
       {note("lib")}},
      {"only tried, as lua5.3 would find it",
       {{"main.lua", "local ok, bit = pcall(require, 'bit32')\n"}},
       {"-a", "main"},
       {"main", directive, "bit32=" + bit32},
       {},
       {note("main")}},
      {"a module of the search paths instead",
       {{"main.lua", "require 'lib'\n"}, {"lib.lua", "require 'bit32'\n"},
        {"bit32.lua", "return {}\n"}},
       {"-a", "main"},
       {"main", directive, "lib", "bit32"},
       {}},
      {"named modules, without -a: behind the lazy directive",
       {{"main.lua", "print(1)\n"}, {"util.lua", "require 'bit32'\n"}},
       {"main", "util"},
       {"main", "util", directive, "bit32=" + bit32},
       {},
       {note("util")}},
      {"named modules with -l",
       {{"main.lua", "local bit32 = require 'bit32'\n"},
        {"util.lua", "return 1\n"}},
       {"-l", "main", "util"},
       {"main", directive, "util", "bit32=" + bit32},
       {},
       {note("main")}},
      {"the global, a comment and a string name no module",
       {{"main.lua", "-- require 'bit32'\nprint(bit32, 'bit32')\n"}},
       {"-a", "main"},
       {"main"},
       {}},
      {"a longer name is another module",
       {{"main.lua", "pcall(require, 'bit32.extra')\n"}},
       {"main"},
       {"main"},
       {}},
  };
  check(cases);
}

// Lmod's i18n, which requires its parts relative to its own name, made
// into a program with nothing named but the main module, from a copy of
// Lmod's tree that is gone when the program runs; it prints what lua5.3
// running the source prints.
TEST_F(Scan, LmodI18nByRelativeRequires) {
  const std::string lmod = "/usr/share/lmod/lmod/tools/i18n";
  if (!harness::file_exists(lmod + "/init.lua") ||
      !harness::file_exists("/usr/bin/lua5.3"))
    GTEST_SKIP() << "needs Debian's lmod and lua5.3 (./dev setup)";
  const std::string source =
      "local i18n = require('i18n')\n"
      "i18n.load({en = {hello = 'Hello, %{name}!',\n"
      "                 files = {one = 'one file',\n"
      "                          other = '%{count} files'}},\n"
      "           fr = {files = {one = 'un fichier',\n"
      "                          other = '%{count} fichiers'}}})\n"
      "print(i18n('hello', {name = 'Ada'}), i18n('files', {count = 1}),\n"
      "      i18n('files', {count = 3}))\n"
      "i18n.setLocale('fr-CA')\n"
      "print(i18n('files', {count = 0}), i18n('files', {count = 2}),\n"
      "      i18n('hello', {name = 'Zoé'}), i18n._VERSION)\n";
  const std::vector<std::string> parts = {"init", "plural", "interpolate",
                                          "variants", "version"};
  write("rel.lua", source);
  RunOptions lua;
  lua.directory = dir;
  lua.unset = {"LUA_INIT", "LUA_INIT_5_3", "LUA_PATH_5_3"};
  lua.set = {{"LUA_PATH", "/usr/share/lmod/lmod/tools/?/init.lua;"
                          "/usr/share/lmod/lmod/tools/?.lua"}};
  Result expected = harness::run({"lua5.3", "rel.lua"}, lua);
  ASSERT_EQ(expected.err, "");
  ASSERT_EQ(expected.status, 0);
  for (const std::vector<std::string> &mode :
       std::vector<std::vector<std::string>>{{}, {"-c"}}) {
    SCOPED_TRACE(mode.empty() ? "source" : "-c");
    for (const std::string &part : parts)
      write("tree/i18n/" + part + ".lua",
            read_file(lmod + "/" + part + ".lua"));
    std::vector<std::string> args = mode;
    args.insert(args.end(),
                {"-a", "-l", "-m",
                 target().native_path(dir + "/tree/?.lua") + ";" +
                     target().native_path(dir + "/tree/?/init.lua"),
                 app, "rel"});
    Result built = wrapnik(args);
    EXPECT_EQ(built.err, "");
    ASSERT_EQ(built.status, 0);
    EXPECT_EQ(record_names(read(app)),
              (std::vector<std::string>{"rel", directive, "i18n",
                                        "i18n.plural", "i18n.interpolate",
                                        "i18n.variants", "i18n.version"}));
    for (const std::string &part : parts)
      ASSERT_EQ(unlink(path("tree/i18n/" + part + ".lua").c_str()), 0);
    Result got = target().run(path(app), {});
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, target().text(expected.out));
    EXPECT_EQ(got.status, 0);
  }
}

// A computed name is taken only for a regular file: a directory or a FIFO
// (on Linux) that a template matches is left out, and the build never waits
// for a writer of the FIFO.
TEST_F(Scan, ComputedNamesTakeOnlyRegularFiles) {
  write("main.lua", "require('p.' .. arg[1])\n");
  write("p/good.lua", "return 1\n");
  write("p/directory.lua/init.lua", "return 2\n");
  if (!target().is_windows()) {
    ASSERT_EQ(mkfifo(path("p/fifo.lua").c_str(), 0644), 0);
  }
  RunOptions options;
  options.directory = dir;
  options.timeout_seconds = 30;
  Result result = target().run(target().tool(), {"-a", app, "main"}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(record_names(read(app)),
            (std::vector<std::string>{"main", directive, "p.good"}));
}

// Without a directive to write, -l and -a change no byte; -c bodies are
// scanned as source and written as bytecode.
TEST_F(Scan, SameBytesWithoutDirective) {
  write("main.lua", "print(require('string').rep('x', 3))\nreturn 0\n");
  write("util.lua", "return 'util'\n");
  for (const std::vector<std::string> &options :
       std::vector<std::vector<std::string>>{{}, {"-c"}, {"-c", "-s"}}) {
    std::vector<std::string> plain = options, extended = options;
    plain.insert(plain.end(), {"plain", "main", "util"});
    extended.insert(extended.end(), {"-a", "extended", "main", "util"});
    ASSERT_EQ(wrapnik(plain).status, 0);
    Result result = wrapnik(extended);
    EXPECT_EQ(result.err, warning_text(named_run_at_start));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(read("extended"), read("plain"));
  }
  ASSERT_EQ(wrapnik({"plain", "main"}).status, 0);
  ASSERT_EQ(wrapnik({"-l", "-a", "extended", "main"}).status, 0);
  EXPECT_EQ(read("extended"), read("plain"));

  write("main.lua", "return require('util')\n");
  ASSERT_EQ(wrapnik({"-c", "-s", "-a", app, "main"}).status, 0);
  EXPECT_EQ(record_names(read(app)),
            (std::vector<std::string>{"main", directive, "util"}));
  EXPECT_EQ(read(app).find("return require"), std::string::npos);
}

// The directives' names are refused as module names, also when a file is
// found for them.
TEST_F(Scan, DirectiveNameIsReserved) {
  write("fixed.lua", "return 'fixed'\n");
  for (const std::string name : {directive, "wrapnik:traceback"}) {
    for (bool named : {true, false}) {
      SCOPED_TRACE(name + (named ? " named" : " required"));
      write("main.lua", named ? "return 0\n" : "require '" + name + "'\n");
      std::vector<std::string> args = {"-m", "fixed.lua", "-a", app, "main"};
      if (named) args.push_back(name);
      Result result = wrapnik(args);
      EXPECT_EQ(result.err,
                (named ? warning_text(named_run_at_start) : "") +
                    error_text("Module name '" + name + "' is reserved."));
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(harness::file_exists(path(app)));
    }
  }
}

// A template that names a directory: on Linux a directory opens for
// reading but cannot be read, and the build ends where the module is
// compiled, as without -a; on Windows it is not found.
TEST_F(Scan, RequiredModuleThatIsADirectory) {
  write("main.lua", "require 'nosuch'\n");
  harness::make_directory(path("lib"));
  Result result = wrapnik({"-a", "-m", "lib", app, "main"});
  if (target().is_windows()) {
    EXPECT_EQ(result.err,
              warning_text("Module 'nosuch' required by 'main' was not found."));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(record_names(read(app)), std::vector<std::string>{"main"});
  } else {
    EXPECT_EQ(result.err, error_line("Error while loading module.\n"
                                     "cannot read lib: Is a directory"));
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(harness::file_exists(path(app)));
  }
}

// The scan compiles each module as it reads it, but a module that does not
// compile is reported where the build compiles, after the checks of the
// module entries, as without -a.
TEST_F(Scan, CompileFailureComesAfterTheEntryChecks) {
  write("main.lua", "require 'bad'\nreturn 0\n");
  write("bad.lua", "local x = = 1\n");
  write("my mod.lua", "return 1\n");
  Result result = wrapnik({"-a", app, "main", "my mod"});
  EXPECT_EQ(result.err,
            warning_text(named_run_at_start) +
                error_text("Module name 'my mod' cannot be stored in a "
                           "program: it must have 1 to 127 bytes and no "
                           "white space."));
  EXPECT_EQ(result.status, 1);
  result = wrapnik({"-a", app, "main"});
  const std::string bad = target().is_windows() ? ".\\bad.lua" : "./bad.lua";
  EXPECT_EQ(result.err, error_text("Error while loading module.\n" + bad +
                                   ":1: unexpected symbol near '='"));
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(harness::file_exists(path(app)));
}

}  // namespace
