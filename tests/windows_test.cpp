// Checks that only the Windows build has: what the rig image holds and
// how it is linked (resources, manifest, delay-bound interpreter calls,
// header fields, layout), the exports of Lua53.dll, the interpreter's
// Windows settings, and how the library file behaves under Wine.
//
// The images are read by the small PE reader of pe_image.h; the programs
// run under Wine through the harness.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "pe_image.h"

namespace {

using namespace harness;
using namespace pe;

std::string lower(std::string text) {
  for (char &c : text) c = (char)tolower((unsigned char)c);
  return text;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The interpreter functions that the rig calls.
const std::vector<std::string> rig_functions = {
    "luaL_newstate",    "lua_close",        "lua_pushcclosure",
    "lua_pushlightuserdata", "lua_touserdata", "lua_pcallk",
    "lua_error",        "lua_type",         "luaL_openlibs",    "lua_gc",
    "luaL_loadbufferx", "lua_isnumber",     "lua_tonumberx",
    "lua_tolstring",    "lua_pushstring",   "lua_pushvfstring",
    "lua_pushvalue",    "lua_checkstack",   "lua_getglobal",
    "lua_getfield",     "lua_rawgeti",      "lua_createtable",
    "lua_setglobal",    "lua_setfield",     "lua_rawseti",
    // The loader of lazy modules'.
    "lua_pushinteger",  "lua_tointegerx",   "lua_gettop",       "lua_callk",
    // The loader of C modules'.
    "lua_pushlstring",  "lua_settop",       "lua_rotate",       "luaL_gsub",
    "lua_rawlen",       "lua_getuservalue", "lua_setuservalue",
    // The rig library's (rig_library in platform_windows.cpp).
    "lua_pushboolean",  "lua_newuserdata",  "lua_setmetatable",
    "luaL_setfuncs",    "luaL_newmetatable", "luaL_setmetatable",
    "luaL_checkudata",  "luaL_checklstring", "luaL_fileresult",
    // The message handler of programs made with --traceback.
    "lua_getstack",     "lua_getinfo",      "lua_tocfunction",  "lua_pushnil",
    "lua_next",         "lua_rawequal",     "lua_concat",       "lua_copy",
    "lua_typename",     "luaL_callmeta"};

// Lua 5.3.6's API: every lua_ and luaL_ function, and the library openers.
const std::vector<std::string> lua_api = {
    "luaL_addlstring", "luaL_addstring", "luaL_addvalue", "luaL_argerror",
    "luaL_buffinit", "luaL_buffinitsize", "luaL_callmeta", "luaL_checkany",
    "luaL_checkinteger", "luaL_checklstring", "luaL_checknumber",
    "luaL_checkoption", "luaL_checkstack", "luaL_checktype",
    "luaL_checkudata", "luaL_checkversion_", "luaL_error", "luaL_execresult",
    "luaL_fileresult", "luaL_getmetafield", "luaL_getsubtable", "luaL_gsub",
    "luaL_len", "luaL_loadbufferx", "luaL_loadfilex", "luaL_loadstring",
    "luaL_newmetatable", "luaL_newstate", "luaL_openlibs", "luaL_optinteger",
    "luaL_optlstring", "luaL_optnumber", "luaL_prepbuffsize",
    "luaL_pushresult", "luaL_pushresultsize", "luaL_ref", "luaL_requiref",
    "luaL_setfuncs", "luaL_setmetatable", "luaL_testudata", "luaL_tolstring",
    "luaL_traceback", "luaL_unref", "luaL_where", "lua_absindex", "lua_arith",
    "lua_atpanic", "lua_callk", "lua_checkstack", "lua_close", "lua_compare",
    "lua_concat", "lua_copy", "lua_createtable", "lua_dump", "lua_error",
    "lua_gc", "lua_getallocf", "lua_getfield", "lua_getglobal", "lua_gethook",
    "lua_gethookcount", "lua_gethookmask", "lua_geti", "lua_getinfo",
    "lua_getlocal", "lua_getmetatable", "lua_getstack", "lua_gettable",
    "lua_gettop", "lua_getupvalue", "lua_getuservalue", "lua_iscfunction",
    "lua_isinteger", "lua_isnumber", "lua_isstring", "lua_isuserdata",
    "lua_isyieldable", "lua_len", "lua_load", "lua_newstate", "lua_newthread",
    "lua_newuserdata", "lua_next", "lua_pcallk", "lua_pushboolean",
    "lua_pushcclosure", "lua_pushfstring", "lua_pushinteger",
    "lua_pushlightuserdata", "lua_pushlstring", "lua_pushnil",
    "lua_pushnumber", "lua_pushstring", "lua_pushthread", "lua_pushvalue",
    "lua_pushvfstring", "lua_rawequal", "lua_rawget", "lua_rawgeti",
    "lua_rawgetp", "lua_rawlen", "lua_rawset", "lua_rawseti", "lua_rawsetp",
    "lua_resume", "lua_rotate", "lua_setallocf", "lua_setfield",
    "lua_setglobal", "lua_sethook", "lua_seti", "lua_setlocal",
    "lua_setmetatable", "lua_settable", "lua_settop", "lua_setupvalue",
    "lua_setuservalue", "lua_status", "lua_stringtonumber", "lua_toboolean",
    "lua_tocfunction", "lua_tointegerx", "lua_tolstring", "lua_tonumberx",
    "lua_topointer", "lua_tothread", "lua_touserdata", "lua_type",
    "lua_typename", "lua_upvalueid", "lua_upvaluejoin", "lua_version",
    "lua_xmove", "lua_yieldk", "luaopen_base", "luaopen_bit32",
    "luaopen_coroutine", "luaopen_debug", "luaopen_io", "luaopen_math",
    "luaopen_os", "luaopen_package", "luaopen_string", "luaopen_table",
    "luaopen_utf8"};

// --- The images ----------------------------------------------------------

RUNS_ONLY("Win32Image.*", on_windows,
          "the Windows image");
TEST(Win32Image, IsAConsoleProgramWithoutChecksumOrCertificate) {
  PeImage rig(target().rig_bytes());
  EXPECT_EQ(rig.machine(), target().row->machine);  // i386, x86-64
  EXPECT_EQ(rig.magic(), target().row->word == 64 ? 0x20B : 0x10B);
  EXPECT_EQ(rig.subsystem(), 3);    // console
  EXPECT_EQ(rig.checksum(), 0u);
  EXPECT_EQ(rig.directory_rva(certificate_directory), 0u);
  EXPECT_EQ(rig.directory_size(certificate_directory), 0u);
}

// Whatever is appended to the rig image begins where its last section
// ends: the image has no symbol table or other bytes behind its sections.
TEST(Win32Image, AppendedBytesBeginWhereTheLastSectionEnds) {
  const std::string &rig_bytes = target().rig_bytes();
  PeImage rig(rig_bytes);
  EXPECT_EQ(rig.end_of_sections(), rig_bytes.size());
  EXPECT_EQ(rig_bytes.size() % 512, 0u);

  std::string tool = harness::read_file(target().tool());
  ASSERT_GT(tool.size(), rig_bytes.size());
  EXPECT_EQ(tool.compare(0, rig_bytes.size(), rig_bytes), 0);
  EXPECT_EQ(tool.substr(rig_bytes.size(), 10), "\r\n-- tarp ");
  EXPECT_EQ(tool.substr(tool.size() - 23),
            harness::payload_end((uint32_t)rig_bytes.size()));
}

TEST(Win32Image, ResourcesAreTheLibraryAndTheManifest) {
  std::vector<Resource> resources = PeImage(target().rig_bytes()).resources();
  ASSERT_EQ(resources.size(), 2u);

  const Resource &library = resources[0];  // sorted by type: 10 before 24
  EXPECT_EQ(library.type, 10u);            // RT_RCDATA
  EXPECT_EQ(library.id, 101u);
  EXPECT_EQ(library.language, 1043u);
  EXPECT_TRUE(library.bytes == harness::read_file(target().library()))
      << "resource 101 differs from " << target().library();

  const Resource &manifest = resources[1];
  EXPECT_EQ(manifest.type, 24u);  // RT_MANIFEST
  EXPECT_EQ(manifest.id, 1u);
  EXPECT_EQ(manifest.language, 1033u);
  EXPECT_EQ(manifest.bytes,
            harness::read_file(target().source_dir + "/rig/rig.manifest"));
  EXPECT_NE(manifest.bytes.find("manifestVersion=\"1.0\""), std::string::npos);
  EXPECT_NE(manifest.bytes.find("<requestedExecutionLevel level=\"asInvoker\" "
                                "uiAccess=\"false\"/>"),
            std::string::npos);
  EXPECT_EQ(manifest.bytes.find("dependency"), std::string::npos);
}

// Lua53.dll is bound only through the delay-load mechanism, for exactly the
// functions that the rig calls, each by name; no ordinary import of it
// would let the program start before the file is written.
TEST(Win32Image, LibraryIsBoundByDelayLoadOnly) {
  PeImage rig(target().rig_bytes());
  for (const std::string &dll : rig.imported_dlls())
    EXPECT_NE(lower(dll), "lua53.dll") << "ordinary import of " << dll;

  std::vector<PeImage::DelayImport> delayed = rig.delay_imports();
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed[0].dll, "Lua53.dll");
  EXPECT_EQ(sorted(delayed[0].names), sorted(rig_functions));
  EXPECT_EQ(delayed[0].address_slots, rig_functions.size());
  // GNU ld does not fill in directory 13; a linker that does must point it
  // at the same table.
  if (rig.directory_size(delay_import_directory) != 0) {
    size_t table = rig.offset(rig.directory_rva(delay_import_directory));
    EXPECT_EQ(rig.string_at(rig.u32(table + 4)), "Lua53.dll");
  }
}

// The rig and the library use one C runtime, so that they share the
// standard streams, the heap and the environment.
TEST(Win32Image, RigAndLibraryShareOneRuntime) {
  std::vector<std::string> rig_dlls, library_dlls;
  for (const std::string &dll : PeImage(target().rig_bytes()).imported_dlls())
    rig_dlls.push_back(lower(dll));
  for (const std::string &dll :
       PeImage(harness::read_file(target().library())).imported_dlls())
    library_dlls.push_back(lower(dll));
  EXPECT_EQ(sorted(rig_dlls),
            (std::vector<std::string>{"kernel32.dll", "msvcrt.dll"}));
  EXPECT_EQ(sorted(library_dlls),
            (std::vector<std::string>{"kernel32.dll", "msvcrt.dll"}));
}

TEST(Win32Image, LibraryExportsExactlyTheApi) {
  PeImage library(harness::read_file(target().library()));
  EXPECT_EQ(library.export_name(), "Lua53.dll");
  EXPECT_EQ(lua_api.size(), 146u);
  EXPECT_EQ(sorted(library.exported_names()), sorted(lua_api));
  EXPECT_EQ(library.exported_function_count(), 146u);  // none by ordinal only
}

// --- The interpreter and the library file under Wine ---------------------

// Writes a program of the main module 'source' to 'path'.
void make_main(const std::string &path, const std::string &source) {
  target().make_program(path, harness::module_record("main", source));
}

RUNS_ONLY("Win32Runtime.*", on_windows,
          "Windows programs");
TEST(Win32Runtime, BytecodeHeaderHasTheTargetsSizes) {
  std::string code = target().bytecode("return 1");
  ASSERT_GE(code.size(), 17u);
  EXPECT_EQ(code.substr(0, 4), "\x1bLua");
  EXPECT_EQ(code[4], '\x53');                       // version 5.3
  EXPECT_EQ(code[5], '\0');                         // official format
  EXPECT_EQ(code.substr(6, 6), "\x19\x93\r\n\x1a\n");
  EXPECT_EQ(code[12], 4) << "int";
  EXPECT_EQ(code[13], target().size_t_width()) << "size_t";
  EXPECT_EQ(code[14], 4) << "Instruction";
  EXPECT_EQ(code[15], 8) << "lua_Integer";
  EXPECT_EQ(code[16], 8) << "lua_Number";
}

// The interpreter's Windows defaults, with every '!' replaced by the
// directory of the program's file (not the current directory), also in a
// value taken from the environment.
TEST(Win32Runtime, SearchPathsUseTheProgramDirectory) {
  TempDir directory;
  harness::make_directory(directory / "bin");
  std::string program = directory / "bin/paths.exe";
  make_main(program, "print(package.path) print(package.cpath)");
  std::string d = target().native_path(directory / "bin");
  std::string path = d + "\\lua\\?.lua;" + d + "\\lua\\?\\init.lua;" + d +
                     "\\?.lua;" + d + "\\?\\init.lua;" + d +
                     "\\..\\share\\lua\\5.3\\?.lua;" + d +
                     "\\..\\share\\lua\\5.3\\?\\init.lua;.\\?.lua;.\\?\\init.lua";
  std::string cpath = d + "\\?.dll;" + d + "\\..\\lib\\lua\\5.3\\?.dll;" + d +
                      "\\loadall.dll;.\\?.dll";

  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> set;
    std::string path, cpath;
  } cases[] = {
      {"defaults", {}, path, cpath},
      {"environment with ;;",
       {{"LUA_PATH_5_3", "!\\x\\?.lua;;"}, {"LUA_CPATH", ";;!\\y\\?.dll"}},
       d + "\\x\\?.lua;" + path + ";",
       ";" + cpath + ";" + d + "\\y\\?.dll"},
  };
  for (const Case &c : cases) {
    RunOptions options;
    options.directory = directory.path();
    options.set = c.set;
    Result result = target().run(program, {}, options);
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_EQ(result.out, target().text(c.path + "\n" + c.cpath + "\n"))
        << c.what;
  }
}

// A C module DLL, built against Lua53.dll, found through package.cpath in
// the current directory and in the program's directory. It binds to the
// library that the program has loaded already.
TEST(Win32Runtime, CModuleDllIsLoadedAtRunTime) {
  const char *source =
      "local cmod = require 'cmod'\n"
      "print(cmod.name, cmod.add(2, 3), package.loaded.cmod == cmod)\n"
      "return cmod.add(40, 2)\n";
  for (bool in_program_directory : {false, true}) {
    TempDir directory;
    harness::make_directory(directory / "bin");
    std::string place = in_program_directory ? "bin" : ".";
    harness::write_file(directory / (place + "/cmod.dll"),
                        harness::read_file(target().c_module()));
    std::string program = directory / "bin/app.exe";
    make_main(program, source);
    RunOptions options;
    options.directory = directory.path();
    Result result = target().run(program, {}, options);
    EXPECT_EQ(result.err, "") << place;
    EXPECT_EQ(result.out, target().text("cmod\t5\ttrue\n")) << place;
    EXPECT_EQ(result.status, 42) << place;
  }
}

// A C module built as LuaRocks' and LuaBinaries' builds are, whose import
// names the library lua53.dll in lower case, binds to the library that the
// program has loaded: found on package.cpath, and carried (-C).
TEST(Win32Runtime, CModuleImportingLowerCaseLibraryBindsToTheProgramsOwn) {
  const std::string module = target().fixture("lower/cmod.dll");
  std::vector<std::string> imported = PeImage(read_file(module)).imported_dlls();
  EXPECT_NE(std::find(imported.begin(), imported.end(), "lua53.dll"),
            imported.end());
  TempDir directory;
  harness::make_directory(directory / "bin");
  harness::make_directory(directory / "carried");
  harness::write_file(directory / "bin/cmod.dll", read_file(module));
  const char *source =
      "local cmod = require 'cmod'\n"
      "print(cmod.name, cmod.add(2, 3), string.packsize('T'))\n";
  make_main(directory / "bin/app.exe", source);
  const std::string expected =
      "cmod\t5\t" + std::to_string(target().size_t_width()) + "\n";
  RunOptions options;
  options.directory = directory.path();
  expect_run(target().run(directory / "bin/app.exe", {}, options), expected,
             "", 0);
  // Carried: the module's copy binds to the program's library too.
  harness::write_file(directory / "carried/main.lua", source);
  RunOptions in_carried;
  in_carried.directory = directory / "carried";
  in_carried.set = {{"LUA_CPATH", target().native_path(directory / "bin") +
                                      "\\?.dll"}};
  Result made = target().run(target().tool(), {"-C", "app.exe", "main", "cmod"},
                             in_carried);
  ASSERT_EQ(made.status, 0) << made.err;
  harness::remove_tree(directory / "bin");
  expect_run(target().run(directory / "carried/app.exe", {}, options),
             expected, "", 0);
}

// 32- and 64-bit programs started together in one directory, in random
// order, each with a C module of its own: every one runs on its own
// interpreter (a 64-bit one never on the 32-bit Lua53.dll that the other
// writes there, nor the other way round).
bool runs_both_windows(const Target &t) {
  return t.is_windows() && t.row->word == 64 && built("win32");
}
RUNS_ONLY("WindowsSideBySide.*", runs_both_windows,
          "a 32-bit Wine prefix runs no 64-bit program; needs both Windows "
          "targets");
TEST(WindowsSideBySide, ThirtyTwoAndSixtyFourBitProgramsInOneDirectory) {
  const Target targets[] = {target().as("win32"), target()};
  TempDir directory;
  const char *source =
      "local cmod = require 'cmod'\n"
      "io.write(string.packsize('T'), ' ', cmod.add(40, 2))\n";
  std::string programs[2];
  for (int i = 0; i < 2; i++) {
    const std::string bin = directory / ("bin" + std::to_string(i));
    harness::make_directory(bin);
    harness::write_file(bin + "/cmod.dll",
                        read_file(targets[i].fixture("lower/cmod.dll")));
    programs[i] = bin + "/app.exe";
    targets[i].make_program(programs[i], harness::module_record("main", source));
  }
  // The 64-bit target's prefix runs both (WoW64).
  RunOptions options;
  options.directory = directory.path();
  unsigned seed = 20260104;
  int started[2] = {0, 0};
  const int rounds = 25, together = 8;
  for (int round = 0; round < rounds; round++) {
    std::vector<std::pair<int, harness::Process>> running;
    for (int n = 0; n < together; n++) {
      seed = seed * 1103515245u + 12345u;
      int which = (seed >> 16) & 1;
      started[which]++;
      running.push_back({which, target().start(programs[which], {}, options)});
    }
    for (auto &process : running) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " +
                   targets[process.first].name());
      Result result = harness::finish(process.second);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, process.first == 0 ? "4 42" : "8 42");
      EXPECT_EQ(result.status, 0);
    }
  }
  EXPECT_EQ(started[0] + started[1], 200);
  EXPECT_GT(started[0], 50);
  EXPECT_GT(started[1], 50);
  // The 32-bit program's library is the current directory's, the 64-bit
  // program's its own.
  EXPECT_TRUE(read_file(directory / "Lua53.dll") ==
              read_file(targets[0].library()));
  EXPECT_TRUE(read_file(target().library_file(directory.path())) ==
              read_file(target().library()));
}

struct FileState {
  ino_t inode;
  struct timespec modified;
  std::string bytes;
};

FileState file_state(const std::string &path) {
  struct stat status;
  FileState state{};
  if (stat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "cannot stat " << path;
    return state;
  }
  state.inode = status.st_ino;
  state.modified = status.st_mtim;
  state.bytes = harness::read_file(path);
  return state;
}

void expect_unchanged(const FileState &before, const FileState &after) {
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
  EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
  EXPECT_TRUE(after.bytes == before.bytes) << "the file's bytes changed";
}

const char cannot_load[] =
    "Wrapnik error: Cannot load the interpreter library 'Lua53.dll'.\n";

// While a running program has loaded the Lua53.dll of a directory, a
// program started there cannot replace it, says nothing and runs with that
// library.
RUNS_ONLY("Win32Library.*", on_windows,
          "the Windows start and its Lua53.dll");
TEST(Win32Library, LibraryInUseIsNotReplaced) {
  TempDir directory;
  std::string holder = directory / "holder.exe";
  make_main(holder,
            "io.open('ready', 'w'):close()\n"
            "repeat local f = io.open('release') until f\n"
            "return 5\n");
  std::string program = directory / "app.exe";
  make_main(program, "print(_VERSION) return 7");

  harness::Process running = target().start(holder, {});
  for (int i = 0; i < 3000 && !harness::file_exists(directory / "ready"); i++)
    usleep(10000);
  ASSERT_TRUE(harness::file_exists(directory / "ready"));
  const std::string library = target().library_file(directory.path());
  FileState before = file_state(library);

  Result result = target().run(program, {});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, target().text("Lua 5.3\n"));
  EXPECT_EQ(result.status, 7);
  expect_unchanged(before, file_state(library));

  harness::write_file(directory / "release", "");
  Result held = harness::finish(running);
  EXPECT_EQ(held.err, "");
  EXPECT_EQ(held.status, 5);
}

// A read-only Lua53.dll is left as it is and the program runs with it.
// Wine started by root replaces a read-only file, as root may write it, so
// this runs as an unprivileged user with a Wine prefix of that user's own.
TEST(Win32Library, ReadOnlyLibraryIsLeftUnchanged) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run Wine as the user nobody";
  TempDir directory;
  std::string home = directory / "home";
  std::string work = directory / "work";
  harness::make_directory(home);
  harness::make_directory(work);
  // The library with bytes of its own appended: still loadable, and
  // different from what the program would write.
  std::string library = harness::read_file(target().library()) + "left alone";
  std::string program = work + "/app.exe";
  make_main(program, "print(_VERSION) return 3");
  for (const std::string &path : {directory.path(), home, work, program})
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << path;  // nobody

  std::vector<std::string> as_nobody = {
      "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env",
      "HOME=" + home, "TMPDIR=" + home, "WINEPREFIX=" + home + "/prefix",
      "WINEARCH=" + std::string(target().row->wine_arch), "WINEDEBUG=-all",
      "WINEDLLOVERRIDES=mscoree,mshtml="};
  RunOptions options;
  options.directory = work;
  options.unset = {"LUA_PATH", "LUA_PATH_5_3", "LUA_CPATH", "LUA_CPATH_5_3"};
  std::vector<std::string> argv = as_nobody;
  argv.insert(argv.end(), {"wineboot", "-i"});  // makes the prefix
  ASSERT_EQ(harness::run(argv, options).status, 0);
  const std::string file =
      target().library_file(work, home + "/prefix", "nobody");
  harness::write_file(file, library, 0444);
  const std::string place = file.substr(0, file.rfind('/'));
  for (const std::string &path : {place, file})
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << path;
  FileState before = file_state(file);
  argv = as_nobody;
  argv.insert(argv.end(), {"wine", program});
  Result result = harness::run(argv, options);
  argv = as_nobody;
  argv.insert(argv.end(), {"wineserver", "-k"});
  harness::run(argv, options);

  if (target().writes_library_here())
    expect_run(result, "Lua 5.3\n", "", 3);
  else  // A 64-bit program loads none but its own.
    expect_run(result, "", cannot_load, 1);
  expect_unchanged(before, file_state(file));
}

// --- Lua53.dll as a link ------------------------------------------------

// Runs a Windows command (one of cmd's or a fixture) under Wine in
// 'directory'.
Result run_windows(const std::string &program,
                   const std::vector<std::string> &args,
                   const std::string &directory) {
  RunOptions options;
  options.directory = directory;
  return target().run(program, args, options);
}

// What Wine reports of 'name' in 'directory', opened as the rig opens
// Lua53.dll: "attributes XXXXXXXX links N".
std::string reported(const std::string &directory, const std::string &name) {
  Result result = run_windows(
      target().fixture("file_links.exe"), {name},
      directory);
  EXPECT_EQ(result.err, "") << name;
  return result.out;
}

// A directory 'work' with a program, and a library 'other/other.dll' to
// link to: loadable, and not what the program writes.
struct LinkBox {
  TempDir dir;
  std::string work = dir / "work";
  std::string other = dir / "other/other.dll";
  std::string library = target().library_file(work);
  std::string program = work + "/app.exe";
  // The library as Windows programs name it.
  std::string native = target().native_path(library);

  LinkBox() {
    harness::remove_tree(library);
    harness::make_directory(work);
    harness::make_directory(dir / "other");
    harness::write_file(other, harness::read_file(target().library()) +
                                   "left alone");
    make_main(program, "print(_VERSION) return 3");
  }
  // Where the library is shared by the prefix's programs, the next start
  // writes it anew.
  ~LinkBox() {
    if (!target().writes_library_here()) harness::remove_tree(library);
  }
  // Runs the program in 'work', which then loads the Lua53.dll there
  // (found by the search order); a 64-bit program loads none but its own.
  void expect_runs() const {
    Result result = target().run(program, {});
    if (!target().writes_library_here()) {
      expect_run(result, "", cannot_load, 1);
      return;
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, target().text("Lua 5.3\n"));
    EXPECT_EQ(result.status, 3);
  }
};

// A Lua53.dll with several names is left as it is: writing through one of
// them would change the file under all of them, which may be anyone's.
// The same holds for the file attributes that make creating the file fail
// on Windows (read-only also for root, whom Wine would let write it).
TEST(Win32Library, HardLinkedOrProtectedLibraryIsLeftUnchanged) {
  struct Case {
    const char *name;
    void (*make)(const LinkBox &box);
    const char *reported;
  } cases[] = {
      {"hard link",
       [](const LinkBox &box) {
         ASSERT_EQ(link(box.other.c_str(), box.library.c_str()), 0);
       },
       "attributes 00000020 links 2\n"},
      {"read-only",
       [](const LinkBox &box) {
         harness::write_file(box.library, harness::read_file(box.other),
                             0444);
       },
       "attributes 00000021 links 1\n"},
      {"hidden",
       [](const LinkBox &box) {
         harness::write_file(box.library, harness::read_file(box.other));
         run_windows("cmd", {"/c", "attrib", "+h", box.native}, box.work);
       },
       "attributes 00000022 links 1\n"},
      {"system",
       [](const LinkBox &box) {
         harness::write_file(box.library, harness::read_file(box.other));
         run_windows("cmd", {"/c", "attrib", "+s", box.native}, box.work);
       },
       "attributes 00000024 links 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LinkBox box;
    c.make(box);
    EXPECT_EQ(reported(box.work, box.native), target().text(c.reported));
    FileState library = file_state(box.library);
    FileState other = file_state(box.other);
    box.expect_runs();
    box.expect_runs();
    expect_unchanged(library, file_state(box.library));
    expect_unchanged(other, file_state(box.other));
  }
}

// A Lua53.dll that is a symbolic link is left as it is, link and target,
// where Wine shows it as one (a reparse point); where it does not, no
// Windows program can tell it from the file it names.
void expect_symbolic_link_left_unchanged(const LinkBox &box) {
  struct stat status;
  ASSERT_EQ(lstat(box.library.c_str(), &status), 0);
  ASSERT_TRUE(S_ISLNK(status.st_mode));
  std::string shown = reported(box.work, box.native);
  unsigned attributes = 0;
  ASSERT_EQ(sscanf(shown.c_str(), "attributes %x", &attributes), 1) << shown;
  if ((attributes & 0x400) == 0)  // FILE_ATTRIBUTE_REPARSE_POINT
    GTEST_SKIP() << "this Wine shows a symbolic link as the file it names ("
                 << shown.substr(0, shown.find_first_of("\r\n"))
                 << "), so no Windows program can tell it from that file";
  FileState before = file_state(box.other);
  box.expect_runs();
  ASSERT_EQ(lstat(box.library.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  expect_unchanged(before, file_state(box.other));
}

TEST(Win32Library, SymbolicLinkIsLeftUnchanged) {
  LinkBox box;
  ASSERT_EQ(symlink(box.other.c_str(), box.library.c_str()), 0);
  expect_symbolic_link_left_unchanged(box);
}

TEST(Win32Library, SymbolicLinkMadeByWindowsIsLeftUnchanged) {
  LinkBox box;
  run_windows("cmd",
              {"/c", "mklink", box.native, target().native_path(box.other)},
              box.work);
  if (!harness::file_exists(box.library))
    GTEST_SKIP() << "this Wine makes no symbolic links: mklink (through "
                    "CreateSymbolicLinkW) reports success and creates nothing";
  expect_symbolic_link_left_unchanged(box);
}

// A program in 'proj' with a Lua53.dll beside it that is not its own,
// started from another directory 'work'. The program is made by the Linux
// tool with -r, as a folder of Windows programs made on Linux is.
struct ElsewhereBox {
  TempDir dir;
  std::string proj = dir / "proj";
  std::string work = dir / "work";
  std::string program = proj + "/app.exe";
  std::string beside = proj + "/Lua53.dll";

  explicit ElsewhereBox(const std::string &beside_bytes) {
    harness::make_directory(proj);
    harness::make_directory(work);
    harness::write_file(proj + "/main.lua",
                        "local cmod = require 'cmod'\n"
                        "print(_VERSION, cmod.add(2, 3), ...)\n"
                        "return 6\n");
    harness::write_file(proj + "/cmod.dll",
                        harness::read_file(target().c_module()));
    RunOptions options;
    options.directory = proj;
    Result made = harness::run({target().build_dir + "/wrapnik", "-r",
                                target().tool(), "app.exe", "main"},
                               options);
    EXPECT_EQ(made.status, 0) << made.err;
    harness::write_file(beside, beside_bytes);
  }
  Result run() const {
    RunOptions options;
    options.directory = work;
    return target().run(program, {"x"}, options);
  }
  // Nothing loaded the file beside the program, or changed it.
  void expect_beside_unused(const FileState &before) const {
    expect_unchanged(before, file_state(beside));
    for (const std::string &place : {work, proj})
      EXPECT_FALSE(harness::file_exists(place + "/planted-ran")) << place;
  }
};

std::string planted_dll() {
  return harness::read_file(target().fixture("planted.dll"));
}

// Started from another directory, a program runs on the library that it
// writes there, loaded by its full path, not on the Lua53.dll beside it,
// which the standard search order finds first: the ELF file that the
// Linux tool writes, or a foreign DLL whose start-up code would leave a
// file. C modules bind to the loaded library too.
TEST(Win32Library, ProgramStartedElsewhereRunsOnItsOwnLibrary) {
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"the Linux tool's Lua53.dll",
       harness::read_file(target().build_dir + "/rig/Lua53.dll")},
      {"a foreign DLL", planted_dll()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ElsewhereBox box(c.bytes);
    FileState before = file_state(box.beside);
    for (int i = 0; i < 2; i++) {  // a new file, then over the old one
      expect_run(box.run(), "Lua 5.3\t5\tx\n", "", 6);
      EXPECT_TRUE(harness::read_file(target().library_file(box.work)) ==
                  harness::read_file(target().library()));
    }
    box.expect_beside_unused(before);
  }
}

// A Lua53.dll of the current directory that the program cannot write but
// that holds exactly its library (one that another running start holds,
// or a hidden or system file) is loaded by its full path too; one that
// holds other bytes leaves the library to the standard search order, which
// takes the program's directory first.
TEST(Win32Library, UnwritableLibraryIsLoadedWhereItIsTheProgramsOwn) {
  std::string library = harness::read_file(target().library());
  std::string foreign = planted_dll();
  std::string no_function = "Wrapnik error: The interpreter library "
                            "'Lua53.dll' has no function 'luaL_newstate'.\n";
  struct Case {
    const char *what;
    std::string bytes;  // of work/Lua53.dll
    const char *attribute;
    bool own;  // the program runs on it
  } cases[] = {
      {"hidden", library, "+h", true},
      {"system", library, "+s", true},
      {"hidden, other bytes", library + "left alone", "+h", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ElsewhereBox box(foreign);
    const std::string file = target().library_file(box.work);
    harness::write_file(file, c.bytes);
    run_windows("cmd", {"/c", "attrib", c.attribute, target().native_path(file)},
                box.work);
    FileState beside = file_state(box.beside);
    FileState kept = file_state(file);
    Result result = box.run();
    expect_unchanged(kept, file_state(file));
    if (c.own) {
      expect_run(result, "Lua 5.3\t5\tx\n", "", 6);
      box.expect_beside_unused(beside);
    } else if (target().writes_library_here()) {
      // The search order loads the foreign DLL, whose start-up code runs.
      expect_run(result, "", "planted library ran\n" + no_function, 1);
      EXPECT_TRUE(harness::file_exists(box.work + "/planted-ran"));
    } else {
      // A 64-bit program never leaves its library to the search order.
      expect_run(result, "", cannot_load, 1);
      box.expect_beside_unused(beside);
    }
    // A library file that the prefix's programs share is written anew.
    if (!target().writes_library_here()) harness::remove_tree(file);
  }

  // Held by a running start in its own directory.
  ElsewhereBox box(foreign);
  std::string holder = box.work + "/holder.exe";
  make_main(holder,
            "io.open('ready', 'w'):close()\n"
            "repeat local f = io.open('release') until f\n"
            "return 5\n");
  harness::Process running = target().start(holder, {});
  for (int i = 0; i < 3000 && !harness::file_exists(box.work + "/ready"); i++)
    usleep(10000);
  ASSERT_TRUE(harness::file_exists(box.work + "/ready"));
  FileState beside = file_state(box.beside);
  FileState held = file_state(target().library_file(box.work));
  expect_run(box.run(), "Lua 5.3\t5\tx\n", "", 6);
  expect_unchanged(held, file_state(target().library_file(box.work)));
  box.expect_beside_unused(beside);
  harness::write_file(box.work + "/release", "");
  Result result = harness::finish(running);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 5);
}

// The delay-load failures end with a message and status 1, not with an
// unhandled exception.
TEST(Win32Library, UnloadableLibraryIsReported) {
  TempDir directory;
  harness::make_directory(directory / "bin");
  harness::make_directory(directory / "work");
  std::string program = directory / "bin/app.exe";
  make_main(program, "return 0");
  RunOptions options;
  options.directory = directory / "work";

  // No Lua53.dll can be written or found: a directory holds the name.
  const std::string file = target().library_file(directory / "work");
  harness::remove_tree(file);
  harness::make_directory(file);
  Result result = target().run(program, {}, options);
  if (!target().writes_library_here()) harness::remove_tree(file);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            target().text("Wrapnik error: Cannot load the interpreter library "
                          "'Lua53.dll'.\n"));
  EXPECT_EQ(result.status, 1);
  // A 64-bit program loads no other library than its own.
  if (!target().writes_library_here()) return;

  // The program's directory, searched first, holds a Lua53.dll that has
  // only the first function that the rig calls.
  harness::write_file(
      directory / "bin/Lua53.dll",
      harness::read_file(target().fixture("partial/Lua53.dll")));
  result = target().run(program, {}, options);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            target().text("Wrapnik error: The interpreter library 'Lua53.dll' "
                          "has no function 'lua_pushcclosure'.\n"));
  EXPECT_EQ(result.status, 1);
}

}  // namespace
