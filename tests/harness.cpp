// Test harness: processes, temporary directories, files, payload texts and
// the target under test.

#include "harness.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <ftw.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

namespace harness {

// --- Processes ---------------------------------------------------------

// In the child, after fork: only reports and _exit on failure.
[[noreturn]] static void child_fail(const char *what, const char *name) {
  // The message goes to whatever descriptor 2 is at that moment: the test run's own stderr until
  // exec_child has redirected it, the error pipe afterwards, so that a failed chdir or exec shows
  // up in Result.err.
  fprintf(stderr, "harness: %s '%s': %s\n", what, name, strerror(errno));
  // _exit, not exit: the child is a copy of the test process and must run neither its exit
  // handlers nor its destructors, which would remove the parent's temporary directories.
  _exit(127);
}

// Makes every system call numbered above 'last' fail with ENOSYS.
static bool limit_system_calls(int last) {
#if defined(__x86_64__)
  // The jump counts skip instructions. A call from another architecture's entry falls to the first
  // ALLOW; an x86-64 one skips it and has its number loaded. A number above 'last' goes on to
  // ERRNO, any other skips one instruction to the last ALLOW. With last = 300, call 300 goes
  // through and call 301 answers ENOSYS.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, (unsigned)last, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length counts instructions, not bytes.
  struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof *filter),
                               filter};
  // The order matters: without CAP_SYS_ADMIN the kernel takes a filter only from a process that
  // has given up gaining privileges. The filter survives the exec and is inherited by the
  // program's children.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)last;
  // Set so that child_fail, which prints errno, gives a reason here too.
  errno = ENOSYS;
  return false;
#endif
}

// Runs in the child between fork and exec and does not return: each checked step that fails ends
// in child_fail. The order counts. The redirections come first, so that later failures are
// captured, and the system call filter comes last, so that the setup above it is not subject to
// it; the exec itself is.
[[noreturn]] static void exec_child(const std::vector<std::string> &argv,
                                    const RunOptions &options,
                                    const std::string &file, int out_fd,
                                    int err_fd) {
  setpgid(0, 0);  // its own group, so that a timeout ends its children too
  // A program that reads its input meets end of file at once instead of waiting for the terminal.
  int in_fd = open("/dev/null", O_RDONLY);
  if (in_fd < 0) child_fail("cannot open", "/dev/null");
  // dup2 leaves the copies without the close-on-exec flag that the pipes were made with, so 0, 1
  // and 2 stay open in the program while the originals go.
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // Nothing else of the test run's, such as a descriptor that the test
  // driver left open: a case under a descriptor limit counts on that.
  if (close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < 1024; fd++) close(fd);
  // Signals as the system sets them: a write past the file size limit, or
  // to a pipe without a reader, ends a process that does not see to it.
  signal(SIGPIPE, SIG_DFL);
  // An ignored signal stays ignored across an exec, so what the test process ignores would
  // otherwise reach the program. The file size limit below may set this one to ignored again.
  signal(SIGXFSZ, SIG_DFL);
  // Removal comes before setting, and 'set' is applied in order: a name in both lists ends up set,
  // and of two entries for one name the later wins. Target::add_environment builds on both rules.
  for (const std::string &name : options.unset) unsetenv(name.c_str());
  for (const auto &variable : options.set)
    setenv(variable.first.c_str(), variable.second.c_str(), 1);
  // Without a directory of its own, the case's.
  const std::string &directory =
      options.directory.empty() ? case_directory() : options.directory;
  // With neither a directory in the options nor a case directory, the child stays where the test
  // run is.
  if (!directory.empty() && chdir(directory.c_str()) != 0)
    child_fail("cannot change to", directory.c_str());
  // Zero means no limit. The hard limit goes down with the soft one, so an unprivileged program
  // cannot raise it again.
  if (options.address_space_limit != 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = options.address_space_limit;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
      child_fail("cannot limit the address space of", argv[0].c_str());
  }
  if (options.file_size_limit != 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = options.file_size_limit;
    // With the signal ignored, a write past the limit fails with EFBIG and the program can report
    // it; with the default action the program is killed. This has to come after the reset to
    // SIG_DFL above.
    if (options.ignore_file_size_signal) signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      child_fail("cannot limit the file size of", argv[0].c_str());
  }
  if (options.last_system_call != 0 &&
      !limit_system_calls(options.last_system_call))
    child_fail("cannot limit the system calls of", argv[0].c_str());
  // The pointers borrow the strings of argv, which stay alive until the exec replaces the process.
  // execvp wants a null pointer at the end.
  std::vector<char *> pointers;
  for (const std::string &argument : argv)
    pointers.push_back(const_cast<char *>(argument.c_str()));
  pointers.push_back(nullptr);
  // 'file' lets the program see an argv[0] that differs from the file started. A name without a
  // slash is searched in PATH, and that is the PATH set above, not the test run's: run_by_name
  // depends on it.
  const char *program = file.empty() ? argv[0].c_str() : file.c_str();
  execvp(program, pointers.data());
  child_fail("cannot execute", program);
}

// Starts the program and returns at once; the caller hands the Process to finish, which collects
// the output and reaps the child. In between, a case can act on the running program, as
// run_rewritten does.
Process start(const std::vector<std::string> &argv, const RunOptions &options,
              const std::string &file) {
  Process process;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile. A write end held open
  // elsewhere would put off the end of file that finish reads for.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return process;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return process;
  }
  if (pid == 0) exec_child(argv, options, file, out_pipe[1], err_pipe[1]);
  // The parent has to give up its write ends, or reading would not reach end of file even after
  // the program has closed its own.
  close(out_pipe[1]);
  close(err_pipe[1]);
  process.pid = pid;
  process.out_fd = out_pipe[0];
  process.err_fd = err_pipe[0];
  process.timeout_seconds = options.timeout_seconds;
  return process;
}

// The monotonic clock does not jump when the system's time is set, so a deadline computed from it
// holds.
static double now_seconds() {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return (double)time.tv_sec + (double)time.tv_nsec / 1e9;
}

// Reads what is available from fd into 'bytes'; closes it and sets it to
// -1 at end of file.
static void read_available(int &fd, std::string &bytes) {
  char buffer[65536];
  for (;;) {
    // Depends on the O_NONBLOCK that finish sets: on a blocking pipe the loop would hang here once
    // the pipe is drained but still open elsewhere.
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, (size_t)count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    // Nothing more for now, but a writer remains: the descriptor stays open for the next round.
    // End of file and any other error go on to the close below.
    if (count < 0 && errno == EAGAIN) return;
    close(fd);
    fd = -1;
    return;
  }
}

// An exit and a death by signal fill different fields, and the other one keeps its initial value.
// That is why expect_run checks both.
static void set_wait_status(Result &result, int wait_status) {
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
}

// Collects output until the process has exited. Output is read until both
// pipes are closed, or, once the process itself has ended, what is left in
// them: a helper process that it started (Wine starts some) may keep the
// pipes open long after.
Result finish(Process &process) {
  Result result;
  // What start returns after a failed pipe or fork; the failure is already recorded there.
  if (process.pid < 0) return result;
  // Both pipes are read in each round whether or not poll reported them, so neither read may
  // block.
  fcntl(process.out_fd, F_SETFL, O_NONBLOCK);
  fcntl(process.err_fd, F_SETFL, O_NONBLOCK);
  // The allowed time counts from this call, not from start: what a case does between the two is
  // not charged to the program.
  double deadline = now_seconds() + process.timeout_seconds;
  bool reaped = false;
  while (!reaped) {
    struct pollfd fds[2];
    int count = 0;
    if (process.out_fd >= 0) fds[count++] = {process.out_fd, POLLIN, 0};
    if (process.err_fd >= 0) fds[count++] = {process.err_fd, POLLIN, 0};
    // The 50 ms bound lets the loop look for the process's end and for the deadline even when
    // nothing is written. With both pipes closed there is nothing to poll, so it sleeps 10 ms
    // instead.
    if (count > 0) poll(fds, (nfds_t)count, 50);
    else usleep(10000);
    if (process.out_fd >= 0) read_available(process.out_fd, result.out);
    if (process.err_fd >= 0) read_available(process.err_fd, result.err);
    int wait_status = 0;
    // WNOHANG, because a program that fills a pipe would wait for a reader: waiting for its end
    // without reading on would block both sides.
    if (waitpid(process.pid, &wait_status, WNOHANG) == process.pid) {
      set_wait_status(result, wait_status);
      reaped = true;
    } else if (now_seconds() > deadline) {
      // The negative number names the process group that the child made for itself, so its
      // children end too. The second kill covers a child that has not reached its setpgid yet.
      kill(-process.pid, SIGKILL);
      kill(process.pid, SIGKILL);
      // Reaps the killed child, so that no zombie stays. Its status is dropped on purpose: the
      // result says timed_out, not signal 9.
      waitpid(process.pid, &wait_status, 0);
      result.timed_out = true;
      reaped = true;
    }
  }
  // The program may have written between the last read and its exit; that output is still in the
  // pipes.
  if (process.out_fd >= 0) read_available(process.out_fd, result.out);
  if (process.err_fd >= 0) read_available(process.err_fd, result.err);
  if (process.out_fd >= 0) close(process.out_fd);
  if (process.err_fd >= 0) close(process.err_fd);
  // Marks the Process as used up: a second finish returns an empty result instead of waiting for a
  // number that may belong to another process by then.
  process.out_fd = process.err_fd = process.pid = -1;
  return result;
}

Result run(const std::vector<std::string> &argv, const RunOptions &options,
           const std::string &file) {
  Process process = start(argv, options, file);
  return finish(process);
}

// --- Files -------------------------------------------------------------

static std::string temporary_base() {
  // An empty TMPDIR counts as unset. Once enter_case_directory has set the variable, the temporary
  // directories made without a base lie inside the case's own.
  const char *base = getenv("TMPDIR");
  return base != nullptr && *base != 0 ? base : "/tmp";
}

TempDir::TempDir() : TempDir(temporary_base()) {}

TempDir::TempDir(const std::string &base) {
  std::string pattern = base + "/wrapnik-test.XXXXXX";
  // mkdtemp writes the name it chose over the six X, so it needs a writable, zero-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = name.data();
  // Open to every user: some cases run programs as an unprivileged user.
  chmod(path_.c_str(), 0755);
}

static int remove_entry(const char *path, const struct stat *, int,
                        struct FTW *) {
  // The result is ignored and 0 returned because another value would stop the walk: one entry that
  // cannot be removed does not keep the rest.
  remove(path);
  return 0;
}

void remove_tree(const std::string &path) {
  // FTW_DEPTH visits a directory after its contents, when remove can succeed on it. FTW_PHYS does
  // not follow symbolic links, so a link is removed and what it points to, perhaps outside the
  // tree, is left alone. The walk holds at most 16 descriptors.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

// Each separator, colon and space becomes an underscore: the home "/tmp/a b" gives
// "/tmp/ldoc_tmp_a_b".
std::string ldoc_style_directory(const std::string &home) {
  std::string name = home;
  for (char &c : name)
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '_';
  return "/tmp/ldoc" + name;
}

static std::unique_ptr<TempDir> the_case_directory;

// The base is passed in because TMPDIR, after the first case, names that case's directory. The new
// directory is made before reset deletes the old one. The variables change in the test process
// itself, so the programs started later inherit them.
void enter_case_directory(const std::string &base) {
  the_case_directory.reset(new TempDir(base));
  setenv("HOME", the_case_directory->path().c_str(), 1);
  setenv("TMPDIR", the_case_directory->path().c_str(), 1);
}

void leave_case_directory() { the_case_directory.reset(); }

const std::string &case_directory() {
  // The function returns a reference, so the empty answer needs a string that outlives the call.
  static const std::string none;
  return the_case_directory ? the_case_directory->path() : none;
}

// A file that cannot be read records a failure and gives the empty string, as an empty file does.
// The failure is not fatal: the case goes on with that value.
std::string read_file(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << strerror(errno);
    return "";
  }
  std::string bytes;
  char buffer[65536];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.append(buffer, count);
  fclose(file);
  return bytes;
}

bool file_exists(const std::string &path) {
  struct stat status;
  // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
  // does not.
  return lstat(path.c_str(), &status) == 0;
}

void write_file(const std::string &path, const std::string &bytes,
                unsigned mode) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
    return;
  }
  bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the condition, so the file is closed also after a short write. It
  // flushes the last bytes, and a full disk may show only there.
  if (fclose(file) != 0 || !written)
    ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
  // Set after writing, so that a read-only mode such as 0444 is possible. fopen leaves an existing
  // file's mode alone and applies the umask to a new one; chmod gives exactly 'mode' in both
  // cases.
  chmod(path.c_str(), mode);
}

void make_directory(const std::string &path, unsigned mode) {
  if (mkdir(path.c_str(), mode) != 0)
    ADD_FAILURE() << "mkdir " << path << ": " << strerror(errno);
  // mkdir takes the umask's bits away from the mode; this puts them back.
  chmod(path.c_str(), mode);
}

std::vector<std::string> list_directory(const std::string &path) {
  std::vector<std::string> names;
  DIR *directory = opendir(path.c_str());
  if (directory == nullptr) {
    ADD_FAILURE() << "cannot list " << path << ": " << strerror(errno);
    return names;
  }
  while (struct dirent *entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  // readdir gives the entries in no particular order; sorted, the list can be compared with an
  // expected one.
  std::sort(names.begin(), names.end());
  return names;
}

// Turns the files a case expects into the list that list_directory gives on this target. The sort
// is by byte value, capitals first: {"app", "main.lua"} becomes {"Lua53.dll", "app", "main.lua"}
// where the library is written.
std::vector<std::string> with_library(std::vector<std::string> names) {
  if (target().writes_library_here()) names.push_back("Lua53.dll");
  std::sort(names.begin(), names.end());
  return names;
}

// --- Payload texts -----------------------------------------------------

static std::string hex8(uint32_t value) {
  char digits[16];
  // Fixed width, because readers find the number by its distance from the end or from a space:
  // 1234 becomes "000004D2".
  snprintf(digits, sizeof digits, "%08X", (unsigned)value);
  return digits;
}

// The size is the caller's, not checked against a body, so a case can announce a wrong one. The
// header is 16 bytes plus the name: ("main", 26) gives "\r\n-- main 0000001A\r\n", 20 bytes.
std::string module_header(const std::string &name, uint32_t size) {
  return "\r\n-- " + name + " " + hex8(size) + "\r\n";
}

// The body follows as it is, with no terminator: the next record starts right after the announced
// number of bytes.
std::string module_record(const std::string &name, const std::string &body) {
  return module_header(name, (uint32_t)body.size()) + body;
}

// The marker is 23 bytes long, 13 up to the digits, 8 digits and the line end, which marker_size
// below has to match. The number is the offset where the payload starts.
std::string payload_end(uint32_t rig_size) {
  return "\r\n-- wrapnik " + hex8(rig_size) + "\r\n";
}

// Overwrites the last character of each occurrence, so the length and every offset in the rig stay
// the same. An empty result means that the name was not there. The name must not be empty or end
// in 'X': the search resumes at the same place and goes on because that place no longer matches.
std::string without_directive(std::string rig, const std::string &name) {
  size_t at = rig.find(name);
  if (at == std::string::npos) return "";
  for (; at != std::string::npos; at = rig.find(name, at))
    rig[at + name.size() - 1] = 'X';
  return rig;
}

// --- Targets -----------------------------------------------------------

static const TargetRow rows[] = {
    {"linux", "linux-x86_64", System::Linux, "Linux x86-64", 64, 62, false, "wrapnik",
     "rig/rig", "rig/Lua53.dll", "tests/fixtures", "bin/wrapnik", "", ".so",
     nullptr, nullptr, nullptr},
    {"static", "linux-x86_64-static", System::Linux, "Linux x86-64", 64, 62, true,
     "lib/wrapnik/wrapnik-static", "rig/rig_static", "rig/Lua53.dll",
     "tests/fixtures", "lib/wrapnik/wrapnik-static", "", ".so", nullptr,
     nullptr, nullptr},
    {"aarch64", "linux-aarch64", System::Linux, "Linux AArch64", 64, 183,
     false, "aarch64/wrapnik", "aarch64/rig/rig", "aarch64/rig/Lua53.dll",
     "aarch64/tests/fixtures", "lib/wrapnik/wrapnik-aarch64", "", ".so",
     nullptr, "qemu-aarch64-static", nullptr},
    {"aarch64-static", "linux-aarch64-static", System::Linux, "Linux AArch64",
     64, 183, true, "aarch64/lib/wrapnik/wrapnik-static",
     "aarch64/rig/rig_static", "aarch64/rig/Lua53.dll",
     "aarch64/tests/fixtures", "lib/wrapnik/wrapnik-aarch64-static", "",
     ".so", nullptr, "qemu-aarch64-static", nullptr},
    {"win32", "windows-i386", System::Windows, "Windows i386", 32, 0x14C, false,
     "win32/wrapnik.exe", "win32/rig/rig.exe", "win32/rig/Lua53.dll",
     "win32/tests/fixtures", "share/wrapnik/wrapnik.exe", ".exe", ".dll",
     "win32", nullptr, nullptr},
    {"win64", "windows-x86_64", System::Windows, "Windows x86-64", 64, 0x8664,
     false,
     "win64/wrapnik.exe", "win64/rig/rig.exe", "win64/rig/Lua53.dll",
     "win64/tests/fixtures", "share/wrapnik/wrapnik64.exe", ".exe", ".dll",
     "win64", nullptr, "win64/rig/lua_dll_directory.h"},
};

// Null for an unknown name. The pointer is into the static table and stays valid for the whole
// run.
const TargetRow *target_row(const std::string &name) {
  for (const TargetRow &row : rows)
    if (name == row.name) return &row;
  return nullptr;
}

std::vector<const TargetRow *> target_rows() {
  std::vector<const TargetRow *> all;
  for (const TargetRow &row : rows) all.push_back(&row);
  return all;
}

// One object for the whole test program, built on first use and returned for changing. Its row has
// to be set before the methods that read it are called.
Target &target() {
  static Target the_target;
  return the_target;
}

// A copy that differs in the row alone: the build directory and the guest settings carry over.
// After an unknown name the row is null and the result must not be used further.
Target Target::as(const std::string &name) const {
  Target other = *this;
  other.row = target_row(name);
  if (other.row == nullptr) ADD_FAILURE() << "no target '" << name << "'";
  return other;
}

std::string Target::tool() const { return build_dir + "/" + row->tool; }

std::string Target::rig_image() const {
  return build_dir + "/" + row->rig_image;
}

std::string Target::library() const { return build_dir + "/" + row->library; }

std::string Target::assembler() const {
  return build_dir + "/assembly/assemble";
}

std::string Target::builder_module() const {
  return build_dir + "/builder/tarp.lua";
}

std::string Target::fixture(const std::string &file) const {
  return build_dir + "/" + row->fixtures + "/" + file;
}

// The row supplies directory and suffix: "tests/fixtures/cmod.so" on linux,
// "win64/tests/fixtures/cmod.dll" on win64, both below the build directory.
std::string Target::c_module() const { return fixture("cmod" + c_suffix()); }

std::string Target::suffix() const { return row->suffix; }

std::string Target::c_suffix() const { return row->c_suffix; }

std::string Target::wine_prefix() const {
  // The variable holds a name below the build's tests directory, not a full path. Without it each
  // target has its own prefix, which keeps the 32-bit and 64-bit ones apart.
  const char *own = getenv("WRAPNIK_WINE_PREFIX");
  if (own != nullptr && *own != 0) return build_dir + "/tests/" + own;
  return build_dir + "/tests/wineprefix-" + row->name;
}

std::string Target::library_file(const std::string &directory) const {
  // Wine names the profile directory after the user it runs as, hence the effective user.
  const struct passwd *user = getpwuid(geteuid());
  return library_file(directory, wine_prefix(),
                      user != nullptr ? user->pw_name : "root");
}

std::string Target::library_file(const std::string &directory,
                                 const std::string &prefix,
                                 const std::string &user) const {
  // Without such a header the library lies in the given directory and the prefix and user do not
  // matter. With one, the directory is ignored and the library lies in the user's profile inside
  // the prefix.
  if (row->library_directory_header == nullptr)
    return directory + "/Lua53.dll";
  // The header holds one line: #define LUA_DLL_DIRECTORY L"NAME".
  static std::string name;
  // Read once and kept for the whole run, whichever target asks. That holds while one row of the
  // table has a header; a second one would need a name of its own.
  if (name.empty()) {
    std::string header =
        read_file(build_dir + "/" + row->library_directory_header);
    // The 2 skips the L and the opening quote, and the name runs to the next quote: L"abc" gives
    // abc.
    size_t open = header.find("L\"") + 2;
    name = header.substr(open, header.find('"', open) - open);
  }
  const std::string place =
      prefix + "/drive_c/users/" + user + "/AppData/Local/" + name;
  // Made by the first start in the prefix; a case that puts a file there
  // first needs it.
  mkdir(place.c_str(), 0700);
  return place + "/Lua53.dll";
}

std::string Target::wine_tmpdir() const { return wine_prefix() + ".tmp"; }

// --- Which targets a case runs on ----------------------------------------

bool on_linux(const Target &t) { return t.row->system == System::Linux; }
bool on_windows(const Target &t) { return t.row->system == System::Windows; }
bool writes_library(const Target &t) { return !t.row->static_rig; }
// The same answer as writes_library, since both read static_rig.
bool on_default_rig(const Target &t) { return !t.row->static_rig; }
bool natively(const Target &t) { return !t.emulated(); }
bool on_linux_writing_library(const Target &t) {
  return on_linux(t) && writes_library(t);
}

struct Registration {
  const char *pattern;
  RunsOn runs_on;
};

// A function's static rather than a global: RunsOnly objects in other files register during static
// initialisation, whose order between files is not defined, and the first of them builds the list.
static std::vector<Registration> &registrations() {
  static std::vector<Registration> all;
  return all;
}

RunsOnly::RunsOnly(const char *pattern, RunsOn runs_on, const char *) {
  // Keeps the pointer, not a copy, so the pattern has to be a literal or live as long. The reason,
  // the third argument, is not stored.
  registrations().push_back({pattern, runs_on});
}

std::vector<std::string> left_out(const Target &target) {
  std::vector<std::string> patterns;
  // One refusal is enough to leave a pattern out, so several registrations of one pattern add up
  // as conditions that must all hold. If two refuse, the pattern is listed twice.
  for (const Registration &r : registrations())
    if (!r.runs_on(target)) patterns.push_back(r.pattern);
  return patterns;
}

const std::string &Target::rig_bytes() const {
  // The cache is shared by all Target objects and holds one rig, keyed by its path. A call for a
  // target with another rig replaces the bytes behind a reference returned earlier, so copy them
  // before switching.
  static std::string bytes;
  static std::string read_from;
  if (read_from != rig_image()) {
    bytes = read_file(rig_image());
    read_from = rig_image();
  }
  return bytes;
}

void Target::make_program(const std::string &path,
                          const std::string &payload) const {
  // The marker names the rig's size, which is where the payload begins: rig, payload and marker in
  // this order make a program.
  make_program_raw(path, payload, payload_end((uint32_t)rig_bytes().size()));
}

// The tail is the caller's, so a case can make a program whose marker is damaged, missing or names
// another offset.
void Target::make_program_raw(const std::string &path,
                              const std::string &payload,
                              const std::string &tail) const {
  write_file(path, rig_bytes() + payload + tail, 0755);
}

// Everything is inserted in front of the case's own entries. As exec_child removes first and then
// sets in order, a case that sets LUA_PATH or WINEDEBUG keeps its value.
void Target::add_environment(RunOptions &options) const {
  // The search path variables of the test run must not leak into the
  // programs; a case that wants them sets them.
  for (const char *name :
       {"LUA_PATH", "LUA_PATH_5_3", "LUA_CPATH", "LUA_CPATH_5_3", "LUA_INIT",
        "LUA_INIT_5_3"})
    options.unset.insert(options.unset.begin(), name);
  if (is_windows()) {
    // Wine writes a Windows program's files itself; Windows has no
    // SIGXFSZ, and a write past a limit there fails like one on a full
    // disk. The prefix's server is found through its TMPDIR.
    options.ignore_file_size_signal = true;
    // Wine's debug messages are off because stderr is compared exactly. The overrides disable
    // mscoree and mshtml, so that a new prefix does not ask to install Mono and Gecko.
    options.set.insert(options.set.begin(),
                       {{"WINEPREFIX", wine_prefix()},
                        {"WINEARCH", row->wine_arch},
                        {"TMPDIR", wine_tmpdir()},
                        {"WINEDEBUG", "-all"},
                        {"WINEDLLOVERRIDES", "mscoree,mshtml="}});
  }
}

static std::string directory_of(const std::string &path) {
  // "/a/b" gives "/a", "/app" gives "/" and a bare "app" gives ".".
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

static std::string name_of(const std::string &path) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0: the whole path is the name.
  return path.substr(path.find_last_of('/') + 1);
}

// The emulator's command line that starts 'file' as 'argv0'.
std::vector<std::string> Target::emulator_command(
    const std::string &file, const std::string &argv0) const {
  // The target's own guest_root comes first, then the variable if it is not empty, then the usual
  // place of the cross C library. The emulator looks there for the guest's loader and libraries.
  const char *root = getenv("WRAPNIK_GUEST_ROOT");
  std::vector<std::string> argv = {
      row->emulator, "-L",
      !guest_root.empty()          ? guest_root
      : root != nullptr && *root ? std::string(root)
                                   : std::string("/usr/aarch64-linux-gnu")};
  // -E sets the variable for the guest alone. An LD_PRELOAD in the normal environment would also
  // act on the emulator, a program of the host.
  for (const std::string &variable : guest_environment)
    argv.insert(argv.end(), {"-E", variable});
  argv.insert(argv.end(), {"-0", argv0, file});
  return argv;
}

Process Target::start(const std::string &program,
                      const std::vector<std::string> &args,
                      RunOptions options) const {
  // Options come by value, so this does not reach the caller's. A program runs in its own
  // directory by default, not in the case directory that exec_child would choose.
  if (options.directory.empty()) options.directory = directory_of(program);
  add_environment(options);
  std::vector<std::string> argv;
  if (is_windows()) argv.push_back("wine");
  if (emulated()) {
    argv = emulator_command(program, program);
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::start(argv, options);
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  // Under Wine argv[0] is "wine", to be found in PATH, so no file is named. A native program is
  // both file and argv[0].
  return harness::start(argv, options, is_windows() ? "" : program);
}

Result Target::run(const std::string &program,
                   const std::vector<std::string> &args,
                   RunOptions options) const {
  Process process = start(program, args, options);
  return finish(process);
}

// Starts the program through a search path, as a user who types its name would. Unlike start, it
// leaves options.directory alone, so by default the current directory is the case's and the
// program is found by the search.
Result Target::run_by_name(const std::string &name,
                           const std::string &directory,
                           const std::vector<std::string> &args,
                           RunOptions options) const {
  add_environment(options);
  std::vector<std::string> argv;
  if (is_windows()) {
    // The command processor searches the current directory, then WINEPATH
    // (Wine's PATH), and adds .exe to a bare name.
    argv = {"wine", "cmd", "/c", name};
    options.set.push_back({"WINEPATH", native_path(directory)});
  } else if (emulated()) {
    // Without binfmt_misc no search can start the file: it is the one in
    // 'directory', started through the emulator by the name as typed.
    argv = emulator_command(directory + "/" + name, name);
  } else {
    argv = {name};
    const char *path = getenv("PATH");
    // Added at the end, so it wins over a PATH that the case set. The directory comes first in it
    // and hides a program of the same name elsewhere.
    options.set.push_back(
        {"PATH", directory + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, options);
}

Result Target::run_unprivileged(const std::string &program,
                                const std::vector<std::string> &args,
                                RunOptions options) const {
  if (is_windows()) {
    // Wine refuses a prefix that belongs to another user; such a case needs
    // a prefix of its own, made by that user.
    ADD_FAILURE() << "run_unprivileged is not available under Wine";
    return Result();
  }
  if (options.directory.empty()) options.directory = directory_of(program);
  add_environment(options);
  // Needs root to change the user. Root's supplementary groups are dropped too, since they could
  // still grant access that the case expects to be refused.
  std::vector<std::string> argv = {"setpriv", "--reuid=nobody",
                                   "--regid=nogroup", "--clear-groups"};
  // setpriv starts the emulator while it still has root's rights, but the
  // emulator opens the guest program as the user: it runs a copy in a
  // directory of its own, which that user can read wherever the build
  // tree lies.
  TempDir readable;
  // The guest sees the copy's path as its own name. The copy lives until the program has ended,
  // because the result is computed before 'readable' is destroyed.
  if (emulated()) {
    std::string copy = readable / name_of(program);
    write_file(copy, read_file(program), 0755);
    for (const std::string &word : emulator_command(copy, copy))
      argv.push_back(word);
  } else {
    argv.push_back(program);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, options);
}

Result Target::run_in_mount_namespace(const std::string &script,
                                      const std::vector<std::string> &args,
                                      RunOptions options) const {
  add_environment(options);
  // Private propagation: nothing mounted or unmounted inside reaches the
  // machine's mounts.
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation",
                                   "private", "sh", "-ec", script, "sh"};
  // The "sh" that ends the list above becomes $0, so these are $1, $2 and so on. With -e a failed
  // mount ends the script before the program starts.
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, options);
}

std::string DebianRoot::path() const {
  // "bullseye" without an architecture, "bullseye-arm64" with one.
  return target().build_dir + "/tests/" + suite +
         (arch ? std::string("-") + arch : std::string());
}

std::string DebianRoot::unavailable() const {
  // An empty answer means that the root can be used. Otherwise a file beside the root gives the
  // reason if there is one, and failing that the text says how to make the root.
  if (file_exists(path() + "/.wrapnik-root")) return "";
  std::string why = path() + ".unavailable";
  std::string title_text = title;
  if (file_exists(why)) {
    std::string reason = read_file(why);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    return "no " + title_text + " root: " + reason;
  }
  return "no " + title_text + " root: the CTest fixture " + fixture +
         " makes it (tests/debian_root.sh " +
         (arch ? std::string("--arch ") + arch + " " : std::string()) +
         suite + " " + path() + ")";
}

Result DebianRoot::run(const std::string &directory,
                       const std::vector<std::string> &argv, bool proc,
                       RunOptions options) const {
  // 'proc' is passed even when empty, so that the positions hold: the script takes two arguments
  // and shifts them off, and what is left is the directory and the command for env -C. The
  // directory is a path inside the root. With exec the status is the program's own, and the /proc
  // mount goes away with the namespace.
  std::vector<std::string> args = {path(), proc ? "proc" : "", directory};
  args.insert(args.end(), argv.begin(), argv.end());
  return target().run_in_mount_namespace(
      "root=$1 proc=$2; shift 2\n"
      "if [ -n \"$proc\" ]; then mount -t proc proc \"$root/proc\"; fi\n"
      "exec chroot \"$root\" /usr/bin/env -C \"$@\"\n",
      args, options);
}

// 'inside' is the same directory as seen after the chroot: the root's path is cut off and
// "/tmp/wrapnik-test." with its random end remains. It is computed from 'dir', which therefore has
// to be declared first in the class.
RootBox::RootBox(const DebianRoot &root)
    : dir(root.path() + "/tmp"), inside(dir.path().substr(root.path().size())) {}

// Replaces the program's file while the program runs. The two sides meet through files in
// 'directory': once "started" appears the file is rewritten, then "go" is made. The wait ends
// after 3000 rounds of 10 ms, about 30 seconds, and the rewrite goes ahead even then.
Result Target::run_rewritten(const std::string &old, const std::string &next,
                             const std::string &directory) const {
  const std::string name = "app" + suffix();
  RunOptions options;
  options.directory = directory;
  if (is_windows()) {
    TempDir place;
    const std::string program = place / name;
    write_file(program, read_file(old), 0755);
    Process process = start(program, {}, options);
    for (int i = 0; i < 3000 && !file_exists(directory + "/started"); i++)
      usleep(10000);
    // In place, as dd writes the lower layer below: Wine maps the image's
    // sections whose file offsets fall on page boundaries from the file
    // itself, and a file truncated under the running program loses the
    // loader's fixups there (its import addresses), which no Windows
    // process can cause.
    const std::string bytes = read_file(next);
    // No O_TRUNC: if 'next' is shorter than 'old', the bytes past its end stay the old ones.
    int fd = open(program.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    if (fd >= 0) close(fd);
    write_file(directory + "/go", "");
    return finish(process);
  }
  // Linux refuses to open a running executable for writing (ETXTBSY). So the program starts from
  // the merged view of an overlay, and the rewrite goes to the file in the lower layer.
  TempDir lower, upper, overlay_work, merged;
  write_file(lower / name, read_file(old), 0755);
  // $1 to $4 are the lower, upper, work and merged directories, $5 the new bytes and $6 the file's
  // name. The wait comes last, which makes the program's status the script's.
  return run_in_mount_namespace(
      "mount -t overlay overlay -o lowerdir=\"$1\",upperdir=\"$2\","
      "workdir=\"$3\" \"$4\"\n"
      "\"$4/$6\" & program=$!\n"
      "i=0; while [ ! -e started ] && [ $i -lt 3000 ]; do sleep 0.01; "
      "i=$((i + 1)); done\n"
      "dd if=\"$5\" of=\"$1/$6\" conv=notrunc status=none\n"
      ": > go\n"
      "wait $program\n",
      {lower.path(), upper.path(), overlay_work.path(), merged.path(), next,
       name},
      options);
}

std::string mount_namespace_unavailable() {
  // Tried once per test run and remembered; empty means that such cases can run. The unmount
  // happens in a private namespace, so the machine's /proc stays.
  static std::string reason = [] {
    Result result = run({"unshare", "--mount", "--propagation", "private",
                         "umount", "-l", "/proc"},
                        RunOptions());
    if (result.status == 0) return std::string();
    return "cannot unmount /proc in a mount namespace of its own: " +
           (result.err.empty() ? std::string("unshare failed") : result.err);
  }();
  return reason;
}

bool windows_built() { return built("win32"); }

bool built(const std::string &name) {
  // The spaces around list and name make whole words match: "static" is not found in
  // "aarch64-static".
  std::string list = std::string(" ") + WRAPNIK_BUILT_TARGETS + " ";
  return list.find(" " + name + " ") != std::string::npos;
}

std::vector<Target> built_targets() {
  std::vector<Target> all;
  for (const TargetRow &row : rows)
    if (built(row.name)) all.push_back(target().as(row.name));
  return all;
}

std::string windows_tool() { return windows_target().tool(); }

Target windows_target() {
  // On a Linux target this is win32, whether or not it was built; windows_built tells that.
  return target().is_windows() ? target() : target().as("win32");
}

// Takes text with bare line feeds: "a\n" becomes "a\r\n", but a text that has "\r\n" already would
// get a second carriage return.
std::string Target::text(const std::string &text) const {
  if (!is_windows()) return text;
  std::string converted;
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

int Target::status(int64_t value) const {
  // A Linux exit status keeps the low 8 bits: 256 becomes 0 and -1 becomes 255. For Windows, 256
  // becomes 1, so that a failure is not expected to look like success.
  int low = (int)(value & 0xFF);
  if (is_windows() && value != 0 && low == 0) return 1;
  return low;
}

// Wine shows the root of the file system as drive Z:, so the path has to be absolute:
// "/tmp/app.exe" becomes "Z:\tmp\app.exe".
std::string Target::native_path(const std::string &path) const {
  if (!is_windows()) return path;
  std::string converted = path;
  std::replace(converted.begin(), converted.end(), '/', '\\');
  return "Z:" + converted;
}

std::string Target::argv0(const std::string &program) const {
  return native_path(program);
}

// Compiles with the target's own interpreter, because Lua bytecode depends on the sizes and byte
// order of the machine that made it. The relative names work because run starts a program in its
// own directory.
std::string Target::bytecode(const std::string &source, bool strip) const {
  static const char dumper[] =
      "local input = assert(io.open(arg[1], 'rb'))\n"
      "local source = input:read('a')\n"
      "input:close()\n"
      "local chunk = assert(load(source, 'main'))\n"
      "local output = assert(io.open(arg[2], 'wb'))\n"
      "output:write(string.dump(chunk, arg[3] == 'strip'))\n"
      "output:close()\n";
  TempDir directory;
  std::string program = directory / ("dump" + suffix());
  make_program(program, module_record("dump", dumper));
  write_file(directory / "source.lua", source);
  Result result = run(program, {"source.lua", "code.luac", strip ? "strip" : ""});
  // Output on stderr counts as a failure even with status 0, so no bytecode is returned from a run
  // that complained.
  if (result.status != 0 || !result.err.empty()) {
    ADD_FAILURE() << "making bytecode failed: status " << result.status
                  << ", " << result.err;
    return "";
  }
  return read_file(directory / "code.luac");
}

// --- Checks ------------------------------------------------------------

std::string error_line(const std::string &message) {
  return "Wrapnik error: " + message + "\n";
}

std::string warning_line(const std::string &message) {
  return "Wrapnik warning: " + message + "\n";
}

std::string note_line(const std::string &message) {
  return "Wrapnik note: " + message + "\n";
}

// For comparing with raw output. expect_run converts what it is given, so it takes error_line;
// this text would be converted twice there. The same holds for the warning and note forms.
std::string error_text(const std::string &message) {
  return target().text(error_line(message));
}

std::string warning_text(const std::string &message) {
  return target().text(warning_line(message));
}

std::string note_text(const std::string &message) {
  return target().text(note_line(message));
}

std::string fixtures_statement_line() {
  if (target().is_windows())
    return note_line("the program takes from the system: KERNEL32.dll, "
                     "msvcrt.dll.");
  return note_line("the program needs glibc 2.17 or newer and takes no "
                   "library from the system.");
}

std::string fixtures_statement() {
  return target().text(fixtures_statement_line());
}

// Expectations are written once in their Linux form; output and status are converted for the
// target here. The checks are not fatal, so one run shows every difference.
void expect_run(const Result &result, const std::string &out,
                const std::string &err, int64_t status) {
  EXPECT_FALSE(result.timed_out) << "the program hung";
  EXPECT_EQ(result.signal, 0) << "the program was ended by a signal";
  EXPECT_EQ(result.out, target().text(out));
  EXPECT_EQ(result.err, target().text(err));
  EXPECT_EQ(result.status, target().status(status));
}

// --- Program files -----------------------------------------------------

static const size_t marker_size = 23;

uint32_t marker_number(const std::string &file) {
  if (file.size() < marker_size) return 0;
  // The digits start 10 bytes before the end: 8 digits and the line end. The rest of the marker is
  // not checked, and text that is no number gives 0.
  return (uint32_t)strtoul(file.substr(file.size() - 10, 8).c_str(), nullptr,
                           16);
}

std::vector<Record> records_of(const std::string &program) {
  std::vector<Record> records;
  size_t at = marker_number(program);
  // The marker has the form of a record header itself, so it is cut off, or it would be read as a
  // record named "wrapnik".
  const size_t end = program.size() < marker_size ? 0
                                                  : program.size() - marker_size;
  // Stops at the first place that does not look like a header: a damaged payload gives the records
  // before the damage. 16 is the length of a header without its name.
  while (at + 16 <= end && program.compare(at, 5, "\r\n-- ") == 0) {
    // The name ends at the first space. For "main" at offset 100 the space is at 109, the digits
    // start at 110 and the body at 120, which is space + 11; with 14 bytes of body the next record
    // is at 134.
    size_t space = program.find(' ', at + 5);
    if (space == std::string::npos || space + 11 > end) break;
    size_t size = strtoul(program.substr(space + 1, 8).c_str(), nullptr, 16);
    records.push_back({program.substr(at + 5, space - at - 5),
                       program.substr(space + 11, size)});
    at = space + 11 + size;
  }
  return records;
}

std::vector<std::string> record_names(const std::string &program) {
  std::vector<std::string> names;
  for (const Record &record : records_of(program)) names.push_back(record.name);
  return names;
}

std::string rig_part(const std::string &file) {
  // A file too short for a marker gives 0 and so an empty part.
  return file.substr(0, marker_number(file));
}

std::string marker_of(const std::string &file) {
  return file.size() < marker_size ? "" : file.substr(file.size() - marker_size);
}

// What the tool should write for this payload: the marker can be reused unchanged because it holds
// the rig's size, which does not depend on the payload.
std::string program_of(const std::string &tool, const std::string &payload) {
  return rig_part(tool) + payload + marker_of(tool);
}

}  // namespace harness
