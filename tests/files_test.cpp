// The wrapnik.files module (modules/wrapnik/files.lua): the cases of
// tests/modules/files_cases.lua, run from a main script at the top of a
// tree that they make there, by lua5.3 with the module from sources
// (through LuaFileSystem, and through GNU find with LuaFileSystem hidden)
// and over an index of the same tree held in memory, as a program's rig
// gives it, also in a program of each target; and in a program made with
// --embed of the tree, as its rig gives it the files. Each run checks the answers
// the cases state and compares every handle with io.open's; the
// transcripts of all the calls must be the same bytes in every run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

const char lua[] = "/usr/bin/lua5.3";

// The options of a lua5.3 run that finds the module from sources and the
// cases: nothing of the caller's Lua settings, LuaFileSystem where Debian
// installs it.
RunOptions lua_options(const std::string &directory) {
  RunOptions options;
  options.directory = directory;
  options.set = {{"LUA_PATH", t().source_dir + "/modules/?.lua;" +
                                  t().source_dir + "/tests/modules/?.lua;" +
                                  t().source_dir + "/tests/builder/?.lua;" +
                                  t().source_dir + "/builder/?.lua;;"}};
  options.unset = {"LUA_INIT", "LUA_INIT_5_3", "LUA_PATH_5_3", "LUA_CPATH",
                   "LUA_CPATH_5_3"};
  return options;
}

// The cases' tree: their main script, the entries that it makes, a link to
// nothing and a FIFO (which no program can carry: from sources neither
// counts).
struct Tree {
  TempDir work;
  std::string root = work / "tree";
  std::string main = root + "/main.lua";

  Tree() {
    make_directory(root);
    write_file(main, "os.exit(require(\"files_cases\").main(...))\n");
    Result made = harness::run({lua, main, "make"}, lua_options(work.path()));
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  }

  // The transcript of a mode, checked to have passed.
  std::string transcript(const std::vector<std::string> &argv,
                         const std::string &directory,
                         RunOptions options = RunOptions()) const {
    RunOptions lua_run = lua_options(directory);
    lua_run.set.insert(lua_run.set.end(), options.set.begin(),
                       options.set.end());
    Result result = harness::run(argv, lua_run);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << result.out;
    return result.out;
  }
};

bool lua_with_lfs() {
  return access(lua, X_OK) == 0 &&
         access("/usr/lib/" WRAPNIK_MULTIARCH "/lua/5.3/lfs.so", R_OK) == 0;
}

#define SKIP_UNLESS_LUA_WITH_LFS()                                        \
  do {                                                                    \
    if (!lua_with_lfs())                                                  \
      GTEST_SKIP() << "needs lua5.3 and lua-filesystem (./dev setup)";    \
  } while (0)

// The same lua5.3 runs for every target: they run in the linux one.
RUNS_ONLY("FilesModule.Sources*", on_linux_writing_library,
          "lua5.3 runs the module from sources the same for every target");
RUNS_ONLY("FilesModule.FromSources*", on_linux_writing_library,
          "lua5.3 runs the module from sources the same for every target");

TEST(FilesModule, SourcesAndIndexGiveTheSameAnswers) {
  SKIP_UNLESS_LUA_WITH_LFS();
  Tree tree;
  TempDir elsewhere;
  const std::string with_lfs =
      tree.transcript({lua, tree.main, "lfs"}, elsewhere.path());
  ASSERT_NE(with_lfs.find("list \"\": true, {1=\".config\""),
            std::string::npos)
      << with_lfs;
  EXPECT_EQ(tree.transcript({lua, tree.main, "find"}, elsewhere.path()),
            with_lfs);
  EXPECT_EQ(tree.transcript({lua, tree.main, "index"}, elsewhere.path()),
            with_lfs);
  // The main script named from its own directory, and from the one above.
  EXPECT_EQ(tree.transcript({lua, "main.lua", "lfs"}, tree.root), with_lfs);
  EXPECT_EQ(tree.transcript({lua, "tree/main.lua", "find"}, tree.work.path()),
            with_lfs);
}

// Without LuaFileSystem and without find (no PATH to find it), the module
// says what it needs, at the caller's position.
TEST(FilesModule, FromSourcesWithoutLfsOrFind) {
  SKIP_UNLESS_LUA_WITH_LFS();
  Tree tree;
  TempDir empty;
  RunOptions options;
  options.set = {{"PATH", empty.path()}};
  EXPECT_EQ(tree.transcript({lua, tree.main, "refuse"}, tree.root, options),
            "false\twrapnik.files: the files beside the main script cannot "
            "be read without LuaFileSystem (lfs) or GNU find\n");
}

// From sources, what the system refuses another user is what io.open
// says of it, through lfs and through find alike: a file that may not be
// read, a directory that may not be listed or entered (but ".." after a
// directory goes back by name, as in a program, which knows no
// permissions). The module and the script are copied where that user
// reaches them.
TEST(FilesModule, FromSourcesTheSystemsRefusals) {
  SKIP_UNLESS_LUA_WITH_LFS();
  SKIP_UNLESS_ROOT();
  TempDir work;
  make_directory(work / "lib");
  make_directory(work / "lib/wrapnik");
  write_file(work / "lib/wrapnik/files.lua",
             read_file(t().source_dir + "/modules/wrapnik/files.lua"));
  make_directory(work / "tree");
  write_file(work / "tree/secret", "hidden", 0600);
  make_directory(work / "tree/private", 0700);
  write_file(work / "tree/private/x", "x");
  write_file(work / "tree/main.lua",
             "if arg[1] == 'find' then\n"
             "  package.preload.lfs = function() error('hidden') end\n"
             "end\n"
             "local files = require('wrapnik.files')\n"
             "local function show(...)\n"
             "  local parts = table.pack(...)\n"
             "  for i = 1, parts.n do\n"
             "    local v = parts[i]\n"
             "    parts[i] = type(v) == 'table' and\n"
             "        (v.type and v.type .. ' ' .. v.size or table.concat(v, ','))\n"
             "        or tostring(v)\n"
             "  end\n"
             "  print(table.concat(parts, ' | '))\n"
             "end\n"
             "show(files.stat('secret'))\n"
             "show(files.read('secret'))\n"
             "show(files.open('secret'))\n"
             "show(files.list(''))\n"
             "show(files.stat('private'))\n"
             "show(files.list('private'))\n"
             "show(files.stat('private/x'))\n"
             "show(files.read('private/x'))\n"
             "show(files.list('private/..'))\n");
  const std::string expected =
      "file 6\n"
      "nil | secret: Permission denied | 13\n"
      "nil | secret: Permission denied | 13\n"
      "main.lua,private,secret\n"
      "directory 0\n"
      "nil | private: Permission denied | 13\n"
      "nil | private/x: Permission denied | 13\n"
      "nil | private/x: Permission denied | 13\n"
      "main.lua,private,secret\n";
  for (const char *mode : {"lfs", "find"}) {
    SCOPED_TRACE(mode);
    RunOptions options;
    options.directory = work.path();
    options.set = {{"LUA_PATH", work / "lib/?.lua"}};
    options.unset = {"LUA_INIT", "LUA_INIT_5_3", "LUA_PATH_5_3", "LUA_CPATH",
                     "LUA_CPATH_5_3"};
    Result result = harness::run(
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", lua,
         work / "tree/main.lua", mode},
        options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 0);
  }
}

// The index mode in a program of the target, which carries the module and
// the cases, run in the tree: the same transcript as lua5.3's.
TEST(FilesModule, IndexInAProgram) {
  SKIP_UNLESS_LUA_WITH_LFS();
  Tree tree;
  TempDir elsewhere;
  const std::string expected =
      tree.transcript({lua, tree.main, "index"}, elsewhere.path());
  const std::string source = t().source_dir;
  const std::string program = tree.work / ("cases" + t().suffix());
  RunOptions options;
  options.directory = tree.work.path();
  Result built = t().run(
      t().tool(),
      {"-l", "-m",
       t().native_path(source + "/modules/?.lua") + ";" +
           t().native_path(source + "/tests/modules/?.lua") + ";" +
           t().native_path(source + "/tests/builder/?.lua") + ";" +
           t().native_path(source + "/builder/?.lua") + ";" +
           t().native_path(tree.root + "/?.lua"),
       t().native_path(program), "main", "files_cases", "expect", "embed",
       "wrapnik.files"},
      options);
  ASSERT_EQ(built.status, 0) << built.err;
  ASSERT_EQ(built.err, "");
  RunOptions in_tree;
  in_tree.directory = tree.root;
  Result result = t().run(program, {"index", "."}, in_tree);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.out, t().text(expected));
}

// From sources on Windows, in a Windows program that loads the module
// from its file: without LuaFileSystem it says what it needs; with it (here
// a stand-in over the rig's listing and io.open, which Windows programs
// have), it reads the files beside the main script (the program among
// them, and the Lua53.dll that a 32-bit program writes there) by Windows
// paths, where a part with "\\" or ":" names nothing.
RUNS_ONLY("FilesModule.WindowsFromSources", on_windows,
          "the Windows half of the module from sources");
TEST(FilesModule, WindowsFromSources) {
  TempDir work;
  make_directory(work / "templates");
  make_directory(work / "templates/mail");
  write_file(work / "templates/page.html", "<p>%s</p>\n");
  write_file(work / "templates/.keep", "");
  write_file(work / "main.lua",
             "package.path = arg[1]\n"
             "local rig = debug.getregistry()['wrapnik:rig']\n"
             "if arg[2] == 'lfs' then package.preload.lfs = function()\n"
             "  local lfs = {}\n"
             "  function lfs.attributes(path)\n"
             "    if rig.list_directory(path) then return {mode = 'directory'} end\n"
             "    local f, message, code = io.open(path, 'rb')\n"
             "    if not f then return nil, message, code end\n"
             "    local size = f:seek('end') f:close()\n"
             "    return {mode = 'file', size = size}\n"
             "  end\n"
             "  function lfs.dir(path)\n"
             "    local names, i = assert(rig.list_directory(path)), 0\n"
             "    return function() i = i + 1 return names[i] end\n"
             "  end\n"
             "  return lfs\n"
             "end end\n"
             "local files = require('wrapnik.files')\n"
             "local function show(...)\n"
             "  local parts = table.pack(...)\n"
             "  for i = 1, parts.n do\n"
             "    local v = parts[i]\n"
             "    parts[i] = type(v) == 'table' and (v.type and v.type .. ' ' ..\n"
             "        v.size or table.concat(v, ',')) or tostring(v)\n"
             "  end\n"
             "  print(table.concat(parts, ' | '))\n"
             "end\n"
             "show(pcall(files.list, ''))\n"
             "show(files.list('templates'))\n"
             "show(files.stat('templates/mail'))\n"
             "show(files.read('templates/page.html'))\n"
             "show(files.open('templates//page.html'):read('l'))\n"
             "show(files.read('templates\\\\page.html'))\n"
             "show(files.stat('c:x'))\n");
  const std::string app = work / ("app" + t().suffix());
  RunOptions options;
  options.directory = work.path();
  Result built = t().run(t().tool(), {t().native_path(app), "main"}, options);
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string modules =
      t().native_path(t().source_dir + "/modules/?.lua");
  TempDir elsewhere;
  RunOptions run;
  run.directory = elsewhere.path();
  Result without = t().run(app, {modules, "none"}, run);
  EXPECT_EQ(without.out,
            t().text("false | wrapnik.files: the files beside the main script "
                     "cannot be read without LuaFileSystem (lfs)\n"));
  EXPECT_EQ(without.status, 1);
  Result with = t().run(app, {modules, "lfs"}, run);
  EXPECT_EQ(with.err, "");
  EXPECT_EQ(with.status, 0);
  EXPECT_EQ(with.out,
            t().text(std::string("true | ") +
                     (t().writes_library_here() ? "Lua53.dll," : "") +
                     "app.exe,main.lua,templates\n"
                     ".keep,mail,page.html\n"
                     "directory 0\n"
                     "<p>%s</p>\n\n"
                     "<p>%s</p>\n"
                     "nil | templates\\page.html: No such file or directory | 2\n"
                     "nil | c:x: No such file or directory | 2\n"));
}

// The cases in a program made with --embed of their tree: the program's
// own module, as its rig gives it the files it carries. Its transcript is
// lua5.3's from the sources, where each handle is also compared call by call
// with io.open's of the same file; and the same from another directory once
// the tree is gone. What no program can carry (a FIFO, a link to nothing)
// is not in the tree, as from sources it is not there. On Windows the
// program comes from the Linux tool: the Windows tool stores the name of a
// file that is no UTF-8 (the tree has one) as Windows spells it
// (Embed.BothToolsWriteTheSameProgram).
TEST(FilesModule, ProgramMadeWithEmbed) {
  SKIP_UNLESS_LUA_WITH_LFS();
  Tree tree;
  TempDir elsewhere, other;
  const std::string expected =
      tree.transcript({lua, tree.main, "lfs"}, elsewhere.path());
  ASSERT_EQ(unlink((tree.root + "/fifo").c_str()), 0);
  ASSERT_EQ(unlink((tree.root + "/dangling").c_str()), 0);
  write_file(tree.work / "cases.lua",
             "return require(\"files_cases\").main(...)\n");
  const std::string app = "cases" + t().suffix();
  const Target maker = t().is_windows() ? t().as("linux") : t();
  const std::string source = maker.source_dir;
  std::vector<std::string> args = {
      "-m", source + "/tests/modules/?.lua;" + source + "/tests/builder/?.lua;" +
                source + "/builder/?.lua",
      "--embed", "tree=."};
  if (t().is_windows()) args.insert(args.begin(), {"-r", t().tool()});
  args.insert(args.end(), {app, "cases", "files_cases", "expect", "embed"});
  RunOptions options;
  options.directory = tree.work.path();
  Result built = maker.run(maker.tool(), args, options);
  ASSERT_EQ(built.err, "");
  ASSERT_EQ(built.status, 0);

  RunOptions in_tree;
  in_tree.directory = tree.root;
  Result with_tree = t().run(tree.work / app, {"program", "."}, in_tree);
  EXPECT_EQ(with_tree.err, "");
  EXPECT_EQ(with_tree.status, 0) << with_tree.out;
  EXPECT_EQ(with_tree.out, t().text(expected));

  write_file(elsewhere / app, read_file(tree.work / app), 0755);
  remove_tree(tree.work.path());
  RunOptions from_other;
  from_other.directory = other.path();
  Result gone = t().run(elsewhere / app, {"program", "-"}, from_other);
  EXPECT_EQ(gone.err, "");
  EXPECT_EQ(gone.status, 0) << gone.out;
  EXPECT_EQ(gone.out, t().text(expected));
}

}  // namespace
