// Tests of where a Linux program's interpreter comes from: only from the
// bytes its rig carries, never from a Lua53.dll that someone else left, and
// with or without /proc.

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

const std::string RAN = "main ran";

std::string planted_library() {
  return harness::read_file(t().fixture("planted.so"));
}

std::string our_library() { return harness::read_file(t().library()); }

// The program writes which file its interpreter is mapped from, as
// /proc/self/maps has it: "INODE PATH" of the mapping that holds the code
// of 'print', a C function of the library, whose address tostring shows.
const std::string SHOW_LIBRARY =
    "local address = tonumber(tostring(print):match('0x(%x+)'), 16)\n"
    "for line in io.lines('/proc/self/maps') do\n"
    "  local from, to, inode, path =\n"
    "    line:match('^(%x+)%-(%x+) %S+ %S+ %S+ (%d+) +(.*)$')\n"
    "  if from and tonumber(from, 16) <= address and\n"
    "     address < tonumber(to, 16) then io.write(inode, ' ', path) end\n"
    "end\n";

// Where the interpreter came from.
enum class Source {
  written_file,    // the file the start wrote, now named Lua53.dll
  unlinked_file,   // the file the start wrote, which could not be renamed
  memory,          // the copy in memory
  private_copy,    // a copy in a directory of its own under TMPDIR
};

// Checks what SHOW_LIBRARY wrote in 'dir'; 'tmpdir' is the program's
// TMPDIR, by default the case's own.
void expect_source(const Result &result, const std::string &dir,
                   Source source,
                   const std::string &tmpdir = case_directory()) {
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const std::string &out = result.out;
  std::string path = out.substr(out.find(' ') + 1);
  switch (source) {
    case Source::written_file: {
      // Its name in the mapping is the one that it was loaded by, or none
      // at all for a file made without a name: its inode tells.
      struct stat status;
      ASSERT_EQ(stat((dir + "/Lua53.dll").c_str(), &status), 0);
      EXPECT_EQ(out.substr(0, out.find(' ')), std::to_string(status.st_ino))
          << out;
      EXPECT_EQ(path.rfind(dir + "/", 0), 0u) << out;
      break;
    }
    case Source::unlinked_file:
      EXPECT_EQ(path.rfind(dir + "/.Lua53.dll.", 0), 0u) << out;
      EXPECT_EQ(path.substr(path.size() - 10), " (deleted)") << out;
      break;
    case Source::memory:
      EXPECT_EQ(path, "/memfd:Lua53.dll (deleted)") << out;
      break;
    case Source::private_copy:
      EXPECT_EQ(path.rfind(tmpdir + "/wrapnik-", 0), 0u) << out;
      EXPECT_EQ(path.substr(path.size() - 22), "/library.so (deleted)")
          << out;
      break;
  }
}

// How a start loaded its interpreter: the path of its first dlopen, as the
// record_dlopen fixture logged it in 'log'.
enum class Way { by_name, by_descriptor, private_copy, none };

Way first_load(const std::string &log) {
  std::string lines = harness::file_exists(log) ? harness::read_file(log) : "";
  std::string first = lines.substr(0, lines.find('\n'));
  if (first.rfind("./.Lua53.dll.", 0) == 0) return Way::by_name;
  if (first.rfind("/proc/self/fd/", 0) == 0) return Way::by_descriptor;
  if (first.find("/wrapnik-") != std::string::npos) return Way::private_copy;
  return Way::none;
}

// Options that preload the fixture, logging into 'log', after the fixture
// 'also' when it is given. The fixtures are preloaded from copies beside
// 'log', which another user can reach wherever the build tree lies.
void record_loads(RunOptions &options, const std::string &log,
                  const char *also = nullptr) {
  std::string directory = log.substr(0, log.rfind('/') + 1);
  std::string preload;
  for (const char *name : {also, "record_dlopen.so"}) {
    if (name == nullptr) continue;
    harness::write_file(directory + name,
                        harness::read_file(t().fixture(name)),
                        0755);
    preload += (preload.empty() ? "" : ":") + directory + name;
  }
  options.set.push_back({"LD_PRELOAD", preload});
  options.set.push_back({"WRAPNIK_DLOPEN_LOG", log});
  harness::write_file(log, "", 0666);
}

// --- Whatever lies there as Lua53.dll --------------------------------------

struct FoundCase {
  const char *name;
  // Puts what the start finds into the directory; nullptr: nothing.
  void (*plant)(const std::string &dir);
  unsigned directory_mode;
  bool as_nobody;
  Source source;
  Way way;
  // The kernel refuses to link an open file by its descriptor (the
  // refuse_flink fixture): the new file gets its name through /proc.
  bool refuse_flink = false;
};

void PrintTo(const FoundCase &c, std::ostream *os) { *os << c.name; }

void plant_read_only_library(const std::string &dir) {
  harness::write_file(dir + "/Lua53.dll", planted_library(), 0444);
}

void plant_writable_library(const std::string &dir) {
  harness::write_file(dir + "/Lua53.dll", planted_library(), 0644);
}

class FoundLibrary : public testing::TestWithParam<FoundCase> {};

// The program runs on its own interpreter; a planted library's constructor
// never runs; a read-only file or another user's file stays as it was; no
// temporary file is left.
RUNS_ONLY("*/FoundLibrary.NeverLoaded/*", on_linux_writing_library,
          "where its interpreter comes from: a Windows program loads the "
          "Lua53.dll of the standard search order, a program on the static "
          "rig none");
RUNS_ONLY("*/FoundLibrary.NeverLoaded/*as_nobody", natively,
          "a second user: qemu-user as the user nobody finds no file of the "
          "case's directory through its guest root");
TEST_P(FoundLibrary, NeverLoaded) {
  const FoundCase &c = GetParam();
  if (c.as_nobody) SKIP_UNLESS_ROOT();
  TempDir dir;
  std::string program = dir / "prog";
  t().make_program(program, module_record("main", SHOW_LIBRARY));
  if (c.plant != nullptr) c.plant(dir.path());
  chmod(dir.path().c_str(), c.directory_mode);
  struct stat before;
  bool found = lstat((dir / "Lua53.dll").c_str(), &before) == 0;
  std::string found_bytes;
  if (found && S_ISREG(before.st_mode))
    found_bytes = harness::read_file(dir / "Lua53.dll");

  TempDir logs;
  RunOptions options;
  options.timeout_seconds = 30;
  record_loads(options, logs / "dlopen",
               c.refuse_flink ? "refuse_flink.so" : nullptr);
  Result result = c.as_nobody ? t().run_unprivileged(program, {}, options)
                              : t().run(program, {}, options);
  EXPECT_FALSE(result.timed_out) << "the program hung";
  EXPECT_EQ(result.signal, 0) << "the program was ended by a signal";
  expect_source(result, dir.path(), c.source);
  EXPECT_EQ(first_load(logs / "dlopen"), c.way)
      << harness::read_file(logs / "dlopen");
  EXPECT_FALSE(harness::file_exists(dir / "planted-ran"));

  struct stat after;
  ASSERT_EQ(lstat((dir / "Lua53.dll").c_str(), &after), 0);
  if (c.source == Source::written_file) {
    EXPECT_EQ(harness::read_file(dir / "Lua53.dll"), our_library());
  } else {
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(before.st_mode)) {
      EXPECT_TRUE(harness::read_file(dir / "Lua53.dll") == found_bytes);
    }
  }
  EXPECT_EQ(harness::list_directory(dir.path()),
            (std::vector<std::string>{"Lua53.dll", "prog"}));
}

INSTANTIATE_TEST_SUITE_P(Library, FoundLibrary, testing::Values(
  FoundCase{"nothing", nullptr, 0755, false, Source::written_file,
            Way::by_name},
  // Others could rename files here: the new file is loaded through its
  // descriptor rather than by its name.
  FoundCase{"nothing_in_shared_directory_as_nobody", nullptr, 0777, true,
            Source::written_file, Way::by_descriptor},
  FoundCase{"nothing_in_group_writable_directory", nullptr, 0775, false,
            Source::written_file, Way::by_descriptor},
  FoundCase{"nothing_linked_through_proc", nullptr, 0755, false,
            Source::written_file, Way::by_name, true},
  FoundCase{"nothing_in_shared_directory_linked_through_proc_as_nobody",
            nullptr, 0777, true, Source::written_file, Way::by_descriptor,
            true},
  FoundCase{"planted_read_only", plant_read_only_library, 0777, false,
            Source::memory, Way::by_descriptor},
  FoundCase{"planted_read_only_as_nobody", plant_read_only_library, 0777,
            true, Source::memory, Way::by_descriptor},
  // Another user's file in a sticky directory cannot be replaced; no one
  // else can rename this user's files there.
  FoundCase{"planted_in_sticky_directory_as_nobody", plant_writable_library,
            01777, true, Source::unlinked_file, Way::by_name},
  FoundCase{"own_library_read_only",
            +[](const std::string &dir) {
              harness::write_file(dir + "/Lua53.dll", our_library(), 0444);
            },
            0755, false, Source::memory, Way::by_descriptor},
  FoundCase{"truncated_read_only",
            +[](const std::string &dir) {
              std::string library = our_library();
              harness::write_file(dir + "/Lua53.dll",
                                  library.substr(0, library.size() / 2), 0444);
            },
            0755, false, Source::memory, Way::by_descriptor},
  FoundCase{"fifo_read_only",
            +[](const std::string &dir) {
              ASSERT_EQ(mkfifo((dir + "/Lua53.dll").c_str(), 0444), 0);
            },
            0755, false, Source::memory, Way::by_descriptor}),
  [](const testing::TestParamInfo<FoundCase> &info) {
    return std::string(info.param.name);
  });

// --- A new file that fails to close ----------------------------------------

// Some file systems report a failed write only when the file is closed
// (NFS, a quota). A start whose new library file fails to close (the
// fail_close fixture: EIO) runs on what it loaded, but neither puts that
// file in the place of Lua53.dll nor leaves it: what was there stays.
struct CloseCase {
  const char *name;
  unsigned directory_mode;
  // In a directory that others can change, the file is loaded through its
  // descriptor, which stays open: a duplicate of it is closed to learn.
  bool as_nobody;
  const char *before;  // the bytes of a Lua53.dll there, or nullptr
};

void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class FailedClose : public testing::TestWithParam<CloseCase> {};

RUNS_ONLY("*/FailedClose.*", on_linux_writing_library,
          "the library file that a Linux start writes");
RUNS_ONLY("*/FailedClose.LeavesWhatWasThere/*as_nobody", natively,
          "a second user: qemu-user as the user nobody finds no file of the "
          "case's directory through its guest root");
TEST_P(FailedClose, LeavesWhatWasThere) {
  const CloseCase &c = GetParam();
  if (c.as_nobody) SKIP_UNLESS_ROOT();
  TempDir dir, fixtures;
  std::string program = dir / "prog";
  t().make_program(program, module_record("main", "io.write('" + RAN + "')"));
  if (c.before != nullptr) harness::write_file(dir / "Lua53.dll", c.before);
  chmod(dir.path().c_str(), c.directory_mode);
  // Preloaded from a copy that another user can reach.
  harness::write_file(fixtures / "fail_close.so",
                      harness::read_file(t().fixture("fail_close.so")), 0755);
  RunOptions options;
  options.set = {{"LD_PRELOAD", fixtures / "fail_close.so"}};
  Result result = c.as_nobody ? t().run_unprivileged(program, {}, options)
                              : t().run(program, {}, options);
  expect_run(result, RAN, "", 0);
  if (c.before == nullptr) {
    EXPECT_EQ(harness::list_directory(dir.path()),
              std::vector<std::string>{"prog"});
  } else {
    EXPECT_EQ(harness::list_directory(dir.path()),
              (std::vector<std::string>{"Lua53.dll", "prog"}));
    EXPECT_EQ(harness::read_file(dir / "Lua53.dll"), c.before);
  }
}

INSTANTIATE_TEST_SUITE_P(Library, FailedClose, testing::Values(
  CloseCase{"nothing_before", 0755, false, nullptr},
  CloseCase{"other_bytes_before", 0755, false, "not a library"},
  CloseCase{"other_bytes_before_in_shared_directory_as_nobody", 0777, true,
            "not a library"}),
  [](const testing::TestParamInfo<CloseCase> &info) {
    return std::string(info.param.name);
  });

// --- Where no file can be written ------------------------------------------

// Under a file size limit smaller than the library, a start can write
// neither Lua53.dll nor a copy in memory: it runs on the Lua53.dll there
// only if that holds exactly its library and no one but the user and root
// can change it.
struct LimitCase {
  const char *name;
  void (*plant)(const std::string &dir);  // nullptr: nothing
  bool runs;
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class FileSizeLimit : public testing::TestWithParam<LimitCase> {};

void plant_own_library(const std::string &dir, unsigned mode) {
  harness::write_file(dir + "/Lua53.dll", our_library(), mode);
}

RUNS_ONLY("*/FileSizeLimit.OnlyTheSameLibrary/*", on_linux_writing_library,
          "where its interpreter comes from: a Windows program loads the "
          "Lua53.dll of the standard search order, a program on the static "
          "rig none");
TEST_P(FileSizeLimit, OnlyTheSameLibrary) {
  const LimitCase &c = GetParam();
  TempDir dir;
  std::string program = dir / "prog";
  t().make_program(program, module_record("main", SHOW_LIBRARY));
  if (c.plant != nullptr) c.plant(dir.path());
  RunOptions options;
  options.file_size_limit = 65536;
  options.timeout_seconds = 30;
  Result result = t().run(program, {}, options);
  if (c.runs) {
    expect_source(result, dir.path(), Source::written_file);
  } else {
    expect_run(result, "",
               "Wrapnik error: Cannot load the interpreter library "
               "'Lua53.dll'.\n",
               1);
  }
  EXPECT_FALSE(harness::file_exists(dir / "planted-ran"));
}

INSTANTIATE_TEST_SUITE_P(Library, FileSizeLimit, testing::Values(
  LimitCase{"nothing", nullptr, false},
  LimitCase{"same_library",
            +[](const std::string &dir) { plant_own_library(dir, 0755); },
            true},
  LimitCase{"same_library_read_only",
            +[](const std::string &dir) { plant_own_library(dir, 0444); },
            true},
  LimitCase{"same_library_others_can_write",
            +[](const std::string &dir) { plant_own_library(dir, 0775); },
            false},
  LimitCase{"same_library_of_another_user",
            +[](const std::string &dir) {
              plant_own_library(dir, 0755);
              ASSERT_EQ(chown((dir + "/Lua53.dll").c_str(), 65534, 65534), 0);
            },
            false},
  LimitCase{"one_byte_different",
            +[](const std::string &dir) {
              std::string library = our_library();
              library[library.size() / 2] ^= 1;
              harness::write_file(dir + "/Lua53.dll", library, 0755);
            },
            false},
  LimitCase{"longer",
            +[](const std::string &dir) {
              harness::write_file(dir + "/Lua53.dll", our_library() + "x",
                                  0755);
            },
            false},
  LimitCase{"planted", plant_writable_library, false},
  LimitCase{"fifo",
            +[](const std::string &dir) {
              ASSERT_EQ(mkfifo((dir + "/Lua53.dll").c_str(), 0644), 0);
            },
            false},
  LimitCase{"link_to_the_same_library",
            +[](const std::string &dir) {
              plant_own_library(dir, 0755);
              ASSERT_EQ(rename((dir + "/Lua53.dll").c_str(),
                               (dir + "/real.dll").c_str()), 0);
              ASSERT_EQ(symlink("real.dll", (dir + "/Lua53.dll").c_str()), 0);
            },
            false}),
  [](const testing::TestParamInfo<LimitCase> &info) {
    return std::string(info.param.name);
  });

// --- The mode of the file written --------------------------------------------

// With a umask that leaves the owner only reading, the file written is
// read-only: the start runs on it, the next start leaves it and runs on
// the copy in memory.
RUNS_ONLY("Library.UmaskLeavesTheFileReadOnly", on_linux_writing_library,
          "where its interpreter comes from: a Windows program loads the "
          "Lua53.dll of the standard search order, a program on the static "
          "rig none");
RUNS_ONLY("Library.UmaskLeavesTheFileReadOnly", natively,
          "starts the file directly (a shell, env or exec), which without "
          "binfmt_misc starts no aarch64 file");
TEST(Library, UmaskLeavesTheFileReadOnly) {
  TempDir dir;
  std::string program = dir / "prog";
  t().make_program(program, module_record("main", SHOW_LIBRARY));
  RunOptions options;
  options.directory = dir.path();
  std::vector<std::string> command = {"sh", "-c", "umask 0377; exec \"$0\"",
                                      program};
  expect_source(harness::run(command, options), dir.path(),
                Source::written_file);
  struct stat status;
  ASSERT_EQ(stat((dir / "Lua53.dll").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0400u);
  expect_source(harness::run(command, options), dir.path(), Source::memory);
  EXPECT_EQ(harness::read_file(dir / "Lua53.dll"), our_library());
}

// A umask without the owner's read bit: the file is written, but its owner
// cannot open it to load it.
RUNS_ONLY("Library.UmaskWithoutOwnerRead", on_linux_writing_library,
          "where its interpreter comes from: a Windows program loads the "
          "Lua53.dll of the standard search order, a program on the static "
          "rig none");
RUNS_ONLY("Library.UmaskWithoutOwnerRead", natively,
          "starts the file directly (a shell, env or exec), which without "
          "binfmt_misc starts no aarch64 file");
TEST(Library, UmaskWithoutOwnerRead) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  std::string program = dir / "prog";
  t().make_program(program, module_record("main", SHOW_LIBRARY));
  chmod(dir.path().c_str(), 0777);
  RunOptions options;
  options.directory = dir.path();
  Result result = t().run_unprivileged(
      "/bin/sh", {"-c", "umask 0477; exec \"$0\"", program}, options);
  expect_source(result, dir.path(), Source::memory);
  struct stat status;
  ASSERT_EQ(stat((dir / "Lua53.dll").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0300u);
  EXPECT_EQ(harness::read_file(dir / "Lua53.dll"), our_library());
}

// --- File systems mounted for the case ---------------------------------------

struct MountCase {
  const char *name;
  // Mounts a file system on $1 and fills it; $3 is the library.
  const char *mount;
  size_t length;  // of Lua53.dll after the start; 0: the library's
};

void PrintTo(const MountCase &c, std::ostream *os) { *os << c.name; }

class MountedDirectory : public testing::TestWithParam<MountCase> {};

RUNS_ONLY("*/MountedDirectory.RunsFromMemory/*", on_linux_writing_library,
          "where its interpreter comes from: a Windows program loads the "
          "Lua53.dll of the standard search order, a program on the static "
          "rig none");
RUNS_ONLY("*/MountedDirectory.RunsFromMemory/*", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
TEST_P(MountedDirectory, RunsFromMemory) {
  SKIP_UNLESS_MOUNT_NAMESPACE();
  const MountCase &c = GetParam();
  TempDir place, dir;
  std::string program = place / "prog";
  t().make_program(program, module_record("main", SHOW_LIBRARY));
  // The program runs in the directory; then its Lua53.dll's length.
  Result result = t().run_in_mount_namespace(
      std::string(c.mount) + "cd \"$1\"\n\"$2\"\nstat -c ' %s' Lua53.dll\n",
      {dir.path(), program, t().library()}, RunOptions());
  size_t length = c.length != 0 ? c.length : our_library().size();
  std::string::size_type end = result.out.rfind(' ');
  EXPECT_EQ(result.out.substr(end), " " + std::to_string(length) + "\n");
  result.out.erase(end);
  expect_source(result, dir.path(), Source::memory);
}

INSTANTIATE_TEST_SUITE_P(Library, MountedDirectory, testing::Values(
  // The file is written, but cannot be mapped for execution.
  MountCase{"noexec", "mount -t tmpfs -o noexec tmpfs \"$1\"\n", 0},
  // A full disk: the old file, cut short when it was written, stays.
  MountCase{"full_disk_with_a_truncated_file",
            "mount -t tmpfs -o size=64k tmpfs \"$1\"\n"
            "head -c 32768 \"$3\" > \"$1/Lua53.dll\"\n",
            32768}),
  [](const testing::TestParamInfo<MountCase> &info) {
    return std::string(info.param.name);
  });

// --- Without /proc -------------------------------------------------------

// Without /proc, where no one else can rename files, the written file is
// loaded by its temporary name before it gets the name Lua53.dll.
// Elsewhere (a directory that others may write), and where nothing could
// be written (a read-only Lua53.dll), a copy in a directory of the
// program's own under TMPDIR is loaded, which is gone when the program
// runs; Lua53.dll is written all the same. Where that directory cannot be
// had, the start ends with an error.
struct WithoutProcCase {
  const char *name;
  unsigned directory_mode;
  bool as_nobody;
  bool read_only_library;  // a planted read-only Lua53.dll
  const char *tmpdir_mount;  // mounted on TMPDIR first; nullptr: nothing
  Way way;                 // Way::none: the start fails
};

void PrintTo(const WithoutProcCase &c, std::ostream *os) { *os << c.name; }

class WithoutProc : public testing::TestWithParam<WithoutProcCase> {};

RUNS_ONLY("*/WithoutProc.LoadsOnlyItsOwnBytes/*", on_linux_writing_library,
          "where its interpreter comes from: a Windows program loads the "
          "Lua53.dll of the standard search order, a program on the static "
          "rig none");
RUNS_ONLY("*/WithoutProc.LoadsOnlyItsOwnBytes/*", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
TEST_P(WithoutProc, LoadsOnlyItsOwnBytes) {
  SKIP_UNLESS_MOUNT_NAMESPACE();
  const WithoutProcCase &c = GetParam();
  if (c.as_nobody) SKIP_UNLESS_ROOT();
  TempDir dir, tmp, logs;
  std::string program = dir / "prog";
  t().make_program(program, module_record("main", "io.write('" + RAN + "')"));
  if (c.read_only_library) plant_read_only_library(dir.path());
  chmod(dir.path().c_str(), c.directory_mode);
  chmod(tmp.path().c_str(), 01777);
  RunOptions options;
  options.directory = dir.path();
  options.set.push_back({"TMPDIR", tmp.path()});
  record_loads(options, logs / "dlopen");
  std::string run = c.as_nobody
                        ? "exec setpriv --reuid=nobody --regid=nogroup "
                          "--clear-groups \"$1\"\n"
                        : "exec \"$1\"\n";
  std::string script = std::string(c.tmpdir_mount ? c.tmpdir_mount : "") +
                       "umount -l /proc\n" + run;
  Result result = t().run_in_mount_namespace(script, {program, tmp.path()},
                                             options);
  EXPECT_FALSE(harness::file_exists(dir / "planted-ran"));
  if (c.way == Way::none) {
    expect_run(result, "",
               "Wrapnik error: Cannot load the interpreter library "
               "'Lua53.dll'.\n",
               1);
    return;
  }
  expect_run(result, RAN, "", 0);
  EXPECT_EQ(first_load(logs / "dlopen"), c.way)
      << harness::read_file(logs / "dlopen");
  EXPECT_EQ(harness::list_directory(tmp.path()), std::vector<std::string>{});
  if (c.read_only_library) {
    EXPECT_TRUE(harness::read_file(dir / "Lua53.dll") == planted_library());
  } else {
    EXPECT_EQ(harness::read_file(dir / "Lua53.dll"), our_library());
  }
  EXPECT_EQ(harness::list_directory(dir.path()),
            (std::vector<std::string>{"Lua53.dll", "prog"}));
}

INSTANTIATE_TEST_SUITE_P(Library, WithoutProc, testing::Values(
  WithoutProcCase{"own_directory", 0755, false, false, nullptr,
                  Way::by_name},
  WithoutProcCase{"shared_directory_as_nobody", 0777, true, false, nullptr,
                  Way::private_copy},
  WithoutProcCase{"group_writable_directory", 0775, false, false, nullptr,
                  Way::private_copy},
  WithoutProcCase{"read_only_library", 0755, false, true, nullptr,
                  Way::private_copy},
  WithoutProcCase{"noexec_tmpdir_in_shared_directory", 0777, false, false,
                  "mount -t tmpfs -o noexec tmpfs \"$2\"\n", Way::none},
  // A TMPDIR where others could rename the private directory.
  WithoutProcCase{"shared_tmpdir_in_shared_directory", 0777, false, false,
                  "chmod 0777 \"$2\"\n", Way::none}),
  [](const testing::TestParamInfo<WithoutProcCase> &info) {
    return std::string(info.param.name);
  });

// A program started by a bare name reads the file that the shell found in
// PATH, not a file of that name in the current directory.
RUNS_ONLY("OwnFileWithoutProc.BareNameIsTheFileFoundInPath",
          on_linux_writing_library,
          "where its interpreter comes from: a Windows program loads the "
          "Lua53.dll of the standard search order, a program on the static "
          "rig none");
RUNS_ONLY("OwnFileWithoutProc.BareNameIsTheFileFoundInPath", natively,
          "qemu-user has a /proc of its own, and a mount namespace's script "
          "starts the file directly, which without binfmt_misc starts no "
          "aarch64 file");
TEST(OwnFileWithoutProc, BareNameIsTheFileFoundInPath) {
  SKIP_UNLESS_MOUNT_NAMESPACE();
  TempDir bin, here;
  t().make_program(bin / "prog",
                   module_record("main", "io.write('from PATH ', arg[0])"));
  t().make_program(here / "prog",
                   module_record("main", "io.write('from here')"));
  RunOptions options;
  options.directory = here.path();
  expect_run(t().run_in_mount_namespace(
                 "umount -l /proc\nPATH=\"$1:$PATH\"\nexec prog\n",
                 {bin.path()}, options),
             "from PATH prog", "", 0);
}

// --- The math library ------------------------------------------------------

// libm is loaded at the first math call (which may be the compiler's, as
// it folds constants): a program that does none never loads it.
RUNS_ONLY("MathLibrary.LoadedAtTheFirstCall", on_linux,
          "the Windows library takes its math functions from msvcrt.dll, "
          "which it loads with itself");
TEST(MathLibrary, LoadedAtTheFirstCall) {
  TempDir dir;
  std::string program = dir / "prog";
  t().make_program(
      program,
      module_record(
          "main",
          "local function libm()\n"
          "  local maps = assert(io.open('/proc/self/maps')):read('a')\n"
          "  return maps:find('/libm%.so') ~= nil\n"
          "end\n"
          "local before = libm()\n"
          "local x, y, half = 7.5, -2, 0.5  -- not folded at compile time\n"
          "local values = {}\n"
          "for _, v in ipairs{math.sin(0.5), math.cos(0.5), math.tan(0.5),\n"
          "                   math.asin(0.5), math.acos(0.5), math.atan(1, 2),\n"
          "                   math.exp(1), math.log(10), math.log(8, 2),\n"
          "                   math.log(1000, 10), math.log(9, 3),\n"
          "                   math.fmod(7.5, 2), x % y, 2 ^ half,\n"
          "                   math.sqrt(2)} do\n"
          "  values[#values + 1] = string.format('%.6f', v)\n"
          "end\n"
          "io.write(tostring(before), ' ', table.concat(values, ' '), ' ',\n"
          "         tostring(math.sqrt(-1) ~= math.sqrt(-1)), ' ',\n"
          "         tostring(libm()))\n"));
  expect_run(t().run(program, {}),
             "false 0.479426 0.877583 0.546302 0.523599 1.047198 0.463648 "
             "2.718282 2.302585 3.000000 3.000000 2.000000 1.500000 "
             "-0.500000 1.414214 1.414214 true true",
             "", 0);
}

// C modules that call math functions without linking libm find them, also
// when nothing has done math before.
TEST(MathLibrary, CModuleWithoutLibm) {
  TempDir dir;
  std::string program = dir / ("prog" + t().suffix());
  std::string modules = t().c_module();
  modules = modules.substr(0, modules.rfind('/') + 1) + "?" + t().c_suffix();
  t().make_program(program,
                   module_record("main",
                                 "package.cpath = arg[1]\n"
                                 "io.write(require('nolibm').fmod(7.5, 2))"));
  Result result = t().run(program, {t().native_path(modules)});
  EXPECT_EQ(result.out, "1.5");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

RUNS_ONLY("MathLibrary.DebianModuleWithoutLibm", on_linux,
          "the Windows library takes its math functions from msvcrt.dll, "
          "which it loads with itself");
RUNS_ONLY("MathLibrary.DebianModuleWithoutLibm", natively,
          "Debian's Lua packages of this machine are its own architecture's, "
          "x86-64");
TEST(MathLibrary, DebianModuleWithoutLibm) {
  const std::string directory = "/usr/lib/" WRAPNIK_MULTIARCH "/lua/5.3";
  if (!harness::file_exists(directory + "/_openssl.so"))
    GTEST_SKIP() << "needs Debian's lua-luaossl (./dev setup)";
  TempDir dir;
  std::string program = dir / "prog";
  t().make_program(program,
                   module_record("main",
                                 "package.cpath = arg[1]\n"
                                 "local openssl = require('_openssl')\n"
                                 "io.write(type(openssl.version))"));
  expect_run(t().run(program, {directory + "/?.so"}), "function", "", 0);
}

}  // namespace
