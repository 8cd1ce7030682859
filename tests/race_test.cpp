// Attacks of another user on a build or a start, raced as they happen: the
// user nobody (through setpriv) runs the swapper fixture, which watches a
// directory that it may write and swaps the names that a build or a start
// makes there at once. And what a start leaves when it is killed, or when
// another start has its process id (in another pid namespace).
//
// Linux only, as root (to be the victim and make the attacker), bounded in
// time: every attacker ends after a fixed time.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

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

// Starts the swapper as nobody on 'dir' and waits until it watches.
Process start_attacker(const std::string &dir, const std::string &prefix,
                       const std::string &action, const std::string &source,
                       int seconds = 30) {
  std::vector<std::string> argv = as_nobody;
  argv.insert(argv.end(), {fixture("swapper"), dir, prefix, action, source,
                           std::to_string(seconds)});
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
// container's entry point is: the names of its files cannot be those of
// another start with the same pid, whose file stays untouched; and many
// such starts at once, of two users in one directory, all run.
TEST(Race, SameProcessIdInSeparateNamespaces) {
  SKIP_UNLESS_ROOT();
  TempDir work;
  chmod(work.path().c_str(), 0777);
  std::string program = work / "prog";
  t().make_program(program, module_record("main", "io.write('ran')"));
  // What a start with pid 1 would have named its new file.
  write_file(work / ".Lua53.dll.1", "another start's file", 0644);
  ASSERT_EQ(chown((work / ".Lua53.dll.1").c_str(), 65534, 65534), 0);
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
}

// A start killed while it writes its library leaves nothing behind: the
// file has no name until it is whole.
RUNS_ONLY("Race.KilledWhileWritingTheLibrary", on_linux_writing_library,
          "a matter of Linux files; a start that writes its library");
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

}  // namespace
