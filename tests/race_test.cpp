// Attacks of another user on a build or a start, raced as they happen: the
// user nobody (through setpriv) runs the swapper fixture, which watches a
// directory that it may write and swaps the names that a build or a start
// makes there at once. And what a start leaves when it is killed, or when
// another start has its process id (in another pid namespace).
//
// Linux only, as root (to be the victim and make the attacker), bounded in
// time: every attacker ends after a fixed time.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

RUNS_ONLY("Race.OutputReplacedByALink", on_linux,
          "races of another user on Linux files");
RUNS_ONLY("Race.LibraryPlantedOverTheNewFileWithoutProc",
          on_linux_writing_library, "a race for the Linux library file");
RUNS_ONLY("Race.SameProcessIdInSeparateNamespaces", on_linux_writing_library,
          "the names of the Linux library's new files");

const std::vector<std::string> as_nobody = {
    "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

std::string fixture(const std::string &name) {
  return t().build_dir + "/tests/fixtures/" + name;
}

// Starts the swapper as nobody on 'dir' and waits until it watches; with
// 'link', it also turns that link between 'dir' and 'other'.
Process start_attacker(const std::string &dir, const std::string &prefix,
                       const std::string &action, const std::string &source,
                       int seconds = 30, const std::string &link = "",
                       const std::string &other = "") {
  std::vector<std::string> argv = as_nobody;
  argv.insert(argv.end(), {fixture("swapper"), dir, prefix, action, source,
                           std::to_string(seconds)});
  if (!link.empty()) argv.insert(argv.end(), {link, other});
  RunOptions options;
  options.timeout_seconds = seconds + 10;
  Process attacker = harness::start(argv, options);
  std::string said;
  for (int i = 0; i < 100 && said.find("ready\n") == std::string::npos; i++) {
    struct pollfd ready = {attacker.out_fd, POLLIN, 0};
    if (poll(&ready, 1, 100) > 0) {
      char buffer[64];
      ssize_t count = read(attacker.out_fd, buffer, sizeof buffer);
      if (count > 0) said.append(buffer, (size_t)count);
    }
  }
  EXPECT_NE(said.find("ready\n"), std::string::npos) << "no attacker";
  return attacker;
}

// Ends the attacker; returns how many swaps it made.
int stop_attacker(Process &attacker) {
  kill(attacker.pid, SIGTERM);
  Result result = finish(attacker);
  return result.status >= 0 ? result.status : 0;
}

unsigned mode_of(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A build as root in a directory that nobody may write: the moment OUT is
// made, nobody puts a symbolic link to root's file in its place. The
// build's mode, and after a failed write its removal, must reach the file
// that the build made, never the link's target.
RUNS_ONLY("Race.OutputReplacedByALink", natively,
          "starts the file directly (a shell, env or exec), which without "
          "binfmt_misc starts no aarch64 file");
TEST(Race, OutputReplacedByALink) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char *name;
    uint64_t file_size_limit;  // 0: the build succeeds
  };
  // The limit lets the tool write its library, not the program.
  const uint64_t limit = t().is_static() ? 100000 : 200000;
  for (const Case &c : {Case{"build", 0}, Case{"failed write", limit}}) {
    SCOPED_TRACE(c.name);
    int swapped = 0;
    for (int round = 0; round < 10; round++) {
      TempDir work, safe;
      chmod(work.path().c_str(), 0777);
      write_file(work / "main.lua", "print('main')\n");
      write_file(safe / "secret", "root's secret\n", 0600);
      Process attacker =
          start_attacker(work.path(), "app", "link", safe / "secret");
      RunOptions options;
      options.directory = work.path();
      options.file_size_limit = c.file_size_limit;
      Result result = t().run(t().tool(), {"app", "main"}, options);
      swapped += stop_attacker(attacker);
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.status, c.file_size_limit ? 1 : 0) << result.err;
      EXPECT_EQ(mode_of(safe / "secret"), 0600u);
      EXPECT_EQ(read_file(safe / "secret"), "root's secret\n");
    }
    EXPECT_GT(swapped, 0) << "the attacker never got its swap in";
  }
}

// Without /proc, in a directory that others may write, nobody renames a
// library of its own over every new file that a start makes there: no
// start of root's loads it.
RUNS_ONLY("Race.LibraryPlantedOverTheNewFileWithoutProc", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
TEST(Race, LibraryPlantedOverTheNewFileWithoutProc) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_MOUNT_NAMESPACE();
  TempDir work, attacker_files;
  chmod(work.path().c_str(), 0777);
  std::string planted = attacker_files / "planted.so";
  write_file(planted, read_file(fixture("planted.so")), 0755);
  std::string program = work / "prog";
  t().make_program(program, module_record("main", "io.write('ran ')"));
  Process attacker = start_attacker(work.path(), ".Lua53.dll.", "plant",
                                    planted);
  RunOptions options;
  options.directory = work.path();
  Result result = t().run_in_mount_namespace(
      "umount -l /proc\n"
      "i=0; while [ $i -lt 100 ]; do \"$1\"; i=$((i + 1)); done\n",
      {program}, options);
  int swapped = stop_attacker(attacker);
  std::string expected;
  for (int i = 0; i < 100; i++) expected += "ran ";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(file_exists(work / "planted-ran"));
  EXPECT_GT(swapped, 0) << "the attacker never got its swap in";
}

// A program started as pid 1 of a pid namespace of its own, as a
// container's entry point is: a file that another start holds under one of
// the names that a start gives its new file stays untouched, whatever that
// start's pid; and many such starts at once, of two users in one
// directory, all run.
RUNS_ONLY("Race.SameProcessIdInSeparateNamespaces", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
TEST(Race, SameProcessIdInSeparateNamespaces) {
  SKIP_UNLESS_ROOT();
  TempDir work;
  chmod(work.path().c_str(), 0777);
  std::string program = work / "prog";
  t().make_program(program, module_record("main", "io.write('ran')"));
  // Another start's new file, of the user nobody, which it holds.
  write_file(work / ".Lua53.dll.1", "another start's file", 0644);
  ASSERT_EQ(chown((work / ".Lua53.dll.1").c_str(), 65534, 65534), 0);
  int held = open((work / ".Lua53.dll.1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  RunOptions options;
  options.directory = work.path();
  const std::vector<std::string> in_namespace = {"unshare", "--pid", "--fork",
                                                 "--mount-proc"};
  std::vector<std::string> as_root = in_namespace;
  as_root.push_back(program);
  std::vector<std::string> as_other = in_namespace;
  as_other.insert(as_other.end(), as_nobody.begin(), as_nobody.end());
  as_other.push_back(program);
  expect_run(harness::run(as_root, options), "ran", "", 0);
  EXPECT_EQ(read_file(work / ".Lua53.dll.1"), "another start's file");

  for (int round = 0; round < 100; round++) {
    Process first = harness::start(as_root, options);
    Process second = harness::start(as_other, options);
    Result one = finish(first), other = finish(second);
    SCOPED_TRACE("round " + std::to_string(round));
    expect_run(one, "ran", "", 0);
    expect_run(other, "ran", "", 0);
    if (HasFailure()) break;
  }
  EXPECT_EQ(list_directory(work.path()),
            (std::vector<std::string>{".Lua53.dll.1", "Lua53.dll", "prog"}));
  close(held);
}

// A start killed while it writes its library leaves nothing behind: the
// file has no name until it is whole.
RUNS_ONLY("Race.KilledWhileWritingTheLibrary", on_linux_writing_library,
          "a matter of Linux files; a start that writes its library");
RUNS_ONLY("Race.KilledWhileWritingTheLibrary", natively,
          "under qemu-user the kernel does not run the file as a program: it "
          "can be written while it runs (no ETXTBSY), and a file size limit "
          "or a signal reaches qemu's own process");
TEST(Race, KilledWhileWritingTheLibrary) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing Lua53.dll" : "no Lua53.dll");
    TempDir work;
    std::string program = work / "prog";
    t().make_program(program, module_record("main", "io.write('ran')"));
    std::vector<std::string> expected = {"prog"};
    if (existing) {
      write_file(work / "Lua53.dll", read_file(t().library()), 0755);
      expected.insert(expected.begin(), "Lua53.dll");
    }
    RunOptions options;
    options.set.push_back({"LD_PRELOAD", fixture("kill_at_write.so")});
    options.set.push_back({"WRAPNIK_KILL_AT_WRITE", "100000"});
    Result result = t().run(program, {}, options);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(list_directory(work.path()), expected);
  }
}


// A program that carries the C module cmod (the fixture) and prints
// "loaded" when it requires it, or the error.
std::string carrying_cmod() {
  return module_record("main",
                       "local ok, e = pcall(require, 'cmod')\n"
                       "io.write(ok and 'loaded' or e)\n") +
         module_record("wrapnik:c", "") +
         module_record("cmod", read_file(t().c_module()));
}

// The lines of 'text'.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Without /proc, TMPDIR is a symbolic link that nobody turns all the time
// between a directory of root's and one of its own, where it puts a
// directory of its own in the place of each new one and its library over
// every file written there. No start of root's, in a directory that others
// can write, loads that library, for its interpreter or for a carried C
// module: a start runs, or fails to load the module (or its interpreter)
// with the rig's message. The attack goes on until the library was loaded
// once, or for 200 rounds of 20 starts of each (at most a minute).
RUNS_ONLY("Race.TemporaryDirectoryTurnedWithoutProc", on_linux,
          "races of another user on Linux files");
RUNS_ONLY("Race.TemporaryDirectoryTurnedWithoutProc", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
TEST(Race, TemporaryDirectoryTurnedWithoutProc) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_MOUNT_NAMESPACE();
  TempDir work, links, good, evil, attacker_files;
  chmod(work.path().c_str(), 0777);
  chmod(links.path().c_str(), 0777);
  ASSERT_EQ(chown(evil.path().c_str(), 65534, 65534), 0);
  std::string planted = attacker_files / "planted.so";
  write_file(planted, read_file(fixture("planted.so")), 0755);
  const std::string tmpdir = links / "tmp";
  ASSERT_EQ(symlink(good.path().c_str(), tmpdir.c_str()), 0);
  t().make_program(work / "prog", module_record("main", "io.write('ran')"));
  t().make_program(work / "cprog", carrying_cmod());
  const std::string refused =
      "Cannot load C module 'cmod': the temporary directory is one where "
      "others can rename files";
  Process attacker =
      start_attacker(evil.path(), "wrapnik-", "directory=library.so", planted,
                     120, tmpdir, good.path());
  RunOptions options;
  options.directory = work.path();
  options.set.push_back({"TMPDIR", tmpdir});
  int refusals = 0;
  const time_t deadline = time(nullptr) + 60;
  for (int round = 0; round < 200 && time(nullptr) < deadline &&
                      !file_exists(work / "planted-ran");
       round++) {
    Result result = t().run_in_mount_namespace(
        "umount -l /proc\n"
        "i=0; while [ $i -lt 20 ]; do \"$1\" || :; echo; \"$2\" || :; "
        "echo; i=$((i + 1)); done\n",
        {work / "prog", work / "cprog"}, options);
    std::vector<std::string> lines = lines_of(result.out);
    EXPECT_EQ(lines.size(), 40u) << result.out << result.err;
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string &line = lines[i];
      // A start may fail to load its interpreter when neither of its
      // copies could be had: then it writes nothing.
      if (i % 2 == 0) {
        EXPECT_TRUE(line == "ran" || line.empty()) << line;
      } else {
        EXPECT_TRUE(line == "loaded" || line == refused || line.empty())
            << line;
      }
      if (line == refused) refusals++;
    }
    std::string stray = result.err;
    for (const std::string &message :
         {error_line("Cannot load the interpreter library 'Lua53.dll'.")})
      for (size_t at; (at = stray.find(message)) != std::string::npos;)
        stray.erase(at, message.size());
    EXPECT_EQ(stray, "");
  }
  stop_attacker(attacker);
  EXPECT_FALSE(file_exists(work / "planted-ran"))
      << "a start ran the attacker's library";
  EXPECT_GT(refusals, 0) << "the link never pointed at nobody's directory";
}

// Starts killed at random moments, in rounds of 50 killed starts in the
// first 4 ms followed by one that is not killed: after each round, in the
// directory and in TMPDIR, there is nothing but what a start leaves there
// (Lua53.dll), of starts that load their interpreter and of starts that
// load a carried C module, with and without /proc, in a directory of the
// user's own and in one that others can write. Until a round leaves
// something, or for 10 rounds.
RUNS_ONLY("Race.KilledStartsLeaveNothingBehind", on_linux,
          "a matter of Linux files");
RUNS_ONLY("Race.KilledStartsLeaveNothingBehind", natively,
          "starts the file directly (a shell, env or exec), which without "
          "binfmt_misc starts no aarch64 file");
TEST(Race, KilledStartsLeaveNothingBehind) {
  struct Case {
    const char *name;
    bool proc;
    unsigned mode;
    bool c_module;
  } cases[] = {
      {"own directory", true, 0755, false},
      {"shared directory", true, 0777, false},
      {"own directory, C module", true, 0755, true},
      {"own directory without /proc", false, 0755, false},
      {"shared directory without /proc", false, 0777, false},
      {"own directory without /proc, C module", false, 0755, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.proc && !mount_namespace_unavailable().empty()) continue;
    TempDir work, tmp;
    chmod(work.path().c_str(), c.mode);
    chmod(tmp.path().c_str(), 01777);
    t().make_program(work / "prog",
                     c.c_module ? carrying_cmod()
                                : module_record("main", "io.write('ran')"));
    RunOptions options;
    options.directory = work.path();
    options.set.push_back({"TMPDIR", tmp.path()});
    const std::string script =
        std::string(c.proc ? "" : "umount -l /proc\n") +
        "\"$1\" 50 4000 \"$3\" \"$2\" && exec \"$2\"\n";
    for (int round = 0; round < 10; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::vector<std::string> args = {
          fixture("kill_after"), work / "prog", std::to_string(round + 1)};
      Result result;
      if (c.proc) {
        std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        result = harness::run(argv, options);
      } else {
        result = t().run_in_mount_namespace(script, args, options);
      }
      expect_run(result, c.c_module ? "loaded" : "ran", "", 0);
      EXPECT_EQ(list_directory(work.path()), with_library({"prog"}));
      EXPECT_EQ(list_directory(tmp.path()), std::vector<std::string>{});
      if (HasFailure()) break;
    }
  }
}


// --- Windows programs under Wine --------------------------------------------

// The races of another user on the files of a Windows program: Wine maps
// a Unix directory for %TEMP%, which another user may be able to write.
RUNS_ONLY("Race.Windows*", on_windows, "Windows programs only");

// Runs 'program' through the command processor, which sets %TEMP% (and
// %TMP%) to 'temp', and %LOCALAPPDATA% to 'local' when it is given: Wine
// takes these from its prefix otherwise.
Result run_with_temp(const std::string &program, const std::string &temp,
                     const std::string &local, RunOptions options) {
  std::string command = "set TMP=" + t().native_path(temp) +
                        "&& set TEMP=" + t().native_path(temp) + "&& ";
  if (!local.empty())
    command += "set LOCALAPPDATA=" + t().native_path(local) + "&& ";
  return t().run("cmd", {"/c", command + t().native_path(program)}, options);
}

// %TEMP% is a directory that another user may write (mode 0777, or 0770
// with that user in its group): it puts a directory of its own in the
// place of every new one there, and its library over every file written
// in it. No start of root's that loads a carried C module runs that
// library. Until the library ran once, or for 40 starts (at most a
// minute) each.
TEST(Race, WindowsTemporaryDirectoryOthersCanWrite) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char *name;
    unsigned mode;
  } cases[] = {{"mode 0777", 0777}, {"mode 0770, the attacker in its group",
                                     0770}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work, temp, attacker_files;
    ASSERT_EQ(chown(temp.path().c_str(), 0, 65534), 0);
    chmod(temp.path().c_str(), c.mode);
    std::string planted = attacker_files / "planted.dll";
    write_file(planted, read_file(t().fixture("planted.dll")), 0755);
    t().make_program(work / "cprog.exe", carrying_cmod());
    Process attacker =
        start_attacker(temp.path(), "wrapnik-", "directory", planted, 120);
    RunOptions options;
    options.directory = work.path();
    const time_t deadline = time(nullptr) + 60;
    for (int i = 0; i < 40 && time(nullptr) < deadline &&
                    !file_exists(work / "planted-ran");
         i++) {
      Result result = run_with_temp(work / "cprog.exe", temp.path(), "",
                                    options);
      EXPECT_EQ(result.out, "loaded");
      EXPECT_EQ(result.err, "");
    }
    stop_attacker(attacker);
    EXPECT_FALSE(file_exists(work / "planted-ran"))
        << "a start ran the attacker's library";
    for (const std::string &name : list_directory(temp.path()))
      EXPECT_NE(name.rfind("wrapnik-", 0), 0u) << name;
  }
}

// Another user's directories in a %TEMP% that it may write: wrapnik-a with
// 3,000 .dll files, and more named wrapnik-*. At the first file that a
// start removes from wrapnik-a, it puts a link to a directory of root's in
// the place of the others. That directory keeps its library: no start
// removes what is not its own, through a link least of all. Five rounds,
// or until the library was removed.
TEST(Race, WindowsLeftoverRemovalFollowsNoLink) {
  SKIP_UNLESS_ROOT();
  TempDir work, safe;
  chmod(safe.path().c_str(), 0700);
  t().make_program(work / "cprog.exe", carrying_cmod());
  RunOptions options;
  options.directory = work.path();
  write_file(safe / "precious.dll", "root's library", 0600);
  for (int round = 0; round < 5 && file_exists(safe / "precious.dll");
       round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir temp;
    chmod(temp.path().c_str(), 0777);
    make_directory(temp / "wrapnik-a", 0777);
    for (int i = 0; i < 3000; i++)
      write_file(temp / ("wrapnik-a/x" + std::to_string(i) + ".dll"), "x");
    for (const char *name : {"wrapnik-b", "wrapnik-c", "wrapnik-d"})
      make_directory(temp / name, 0777);
    std::string command = "chown -R nobody " + temp.path() + "/wrapnik-*";
    ASSERT_EQ(system(command.c_str()), 0);
    Process attacker = start_attacker(temp.path(), "wrapnik-",
                                      "unlinked=wrapnik-a", safe.path(), 60);
    Result result = run_with_temp(work / "cprog.exe", temp.path(), "",
                                  options);
    stop_attacker(attacker);
    EXPECT_EQ(result.out, "loaded");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(file_exists(safe / "precious.dll"))
      << "a start removed root's library through another user's link";
}

// One user's starts of a program that loads carried C modules, 40 at the
// same moment in rounds: each loads its modules, whatever the others make
// and remove meanwhile. Until a start failed, or for 40 seconds.
TEST(Race, WindowsConcurrentStartsWithCModules) {
  TempDir work, temp, local;
  t().make_program(work / "cprog.exe", carrying_cmod());
  RunOptions options;
  options.directory = work.path();
  std::string command = "set TMP=" + t().native_path(temp.path()) +
                        "&& set TEMP=" + t().native_path(temp.path()) +
                        "&& set LOCALAPPDATA=" +
                        t().native_path(local.path()) + "&& " +
                        t().native_path(work / "cprog.exe");
  int starts = 0;
  const time_t deadline = time(nullptr) + 40;
  while (time(nullptr) < deadline && !HasFailure()) {
    std::vector<Process> processes;
    for (int i = 0; i < 40; i++)
      processes.push_back(t().start("cmd", {"/c", command}, options));
    for (Process &process : processes) {
      Result result = finish(process);
      EXPECT_EQ(result.out, "loaded");
      EXPECT_EQ(result.err, "");
      starts++;
    }
  }
  EXPECT_GT(starts, 0);
  EXPECT_EQ(list_directory(temp.path()), std::vector<std::string>{});
}

}  // namespace
