// Running commands and handling files for the fuzzer's cases.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "fuzz.h"

namespace fuzz {

// Runs commands in child processes, gathers their output and way of ending, and handles the files
// and texts that the fuzzer's cases need. run_together forks the children, holds them at a pipe,
// releases them together, then polls, drains and reaps until none is left; run is the same for one
// command, and broken_end turns an Outcome into a failure text, empty when nothing broke. A case
// that runs the slot's program goes through write_slot_program first, which keeps the rig at the
// file's start and replaces what follows. Errors of the fuzzer's own work mostly end it through
// fail, with status 2.
[[noreturn]] void fail(const char *format, const char *detail) {
  fprintf(stderr, "wrapnik_fuzz: ");
  fprintf(stderr, format, detail);
  fputc('\n', stderr);
  exit(2);
}

// --- Running -----------------------------------------------------------------

namespace {

// Monotonic, so setting the system's clock moves neither the deadline nor the planned kills.
double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

const uid_t nobody = 65534;

// In the child, before exec: the command's circumstances. Ends the child
// with status 125 when one cannot be had.
void enter_circumstances(const Command &c) {
  // This comes before the change to nobody, because unsharing and unmounting need privileges that
  // setuid gives up.
  if (c.without_proc) {
    // Private propagation: nothing unmounted here reaches the machine.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0)
      _exit(125);
  }
  if (chdir(c.directory.c_str()) != 0) _exit(125);
  // The order matters: once setuid has succeeded, the process may no longer change its groups.
  if (c.as_nobody &&
      (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
       setuid(nobody) != 0))
    _exit(125);
  umask(022);
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // Zero means no limit. Soft and hard limit are both set, so an unprivileged command cannot raise
  // it again.
  if (c.file_size_limit != 0) {
    struct rlimit limit = {c.file_size_limit, c.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
  }
  // As the system sets them for a new process, whatever the fuzzer has.
  signal(SIGXFSZ, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  // Ignored signals and the signal mask both survive exec, so the command would otherwise inherit
  // the fuzzer's.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
}

// One child as the parent sees it. A pipe's descriptor goes to -1 when closed; ended means reaped,
// after which neither pid nor ends may be used again.
struct Running {
  pid_t pid = -1;
  int out = -1, err = -1;
  int ends = -1;  // a pidfd, readable at the process's end; -1: none
  bool ended = false;
};

// Reads what is there; closes fd at its end.
void drain(int &fd, std::string &bytes) {
  char buffer[65536];
  // Needs a non-blocking descriptor: EAGAIN is what ends the loop while the writer still lives.
  // With a blocking one, a silent child would stall the whole poll loop and its deadline. An fd of
  // -1 is left alone.
  while (fd >= 0) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) bytes.append(buffer, (size_t)n);
    else if (n < 0 && errno == EINTR) continue;
    else if (n < 0 && errno == EAGAIN) return;
    else {
      close(fd);
      fd = -1;
    }
  }
}

}  // namespace

// Outcomes stand in the order of the commands, whatever order the children end in. The timeout is
// in seconds, counted from the common release and not from each fork.
std::vector<Outcome> run_together(const std::vector<Command> &commands,
                                  int timeout) {
  // The children wait for the end of this pipe, so that they start as
  // nearly at once as the system allows.
  int release[2];
  if (pipe2(release, O_CLOEXEC) != 0) fail("%s", "cannot make a pipe");
  std::vector<Running> running(commands.size());
  std::vector<Outcome> outcomes(commands.size());
  for (size_t i = 0; i < commands.size(); i++) {
    const Command &c = commands[i];
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
      fail("%s", "cannot make a pipe");
    // The pointers lead into the command's own strings, which fork copies into the child, so they
    // hold until exec. Both lists must end with a null pointer.
    std::vector<char *> argv, env;
    for (const std::string &a : c.argv) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    for (const std::string &v : c.environment) env.push_back((char *)v.c_str());
    env.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) fail("%s", "cannot fork");
    if (pid == 0) {
      // Parent and child both set the group, so it exists whichever of them runs first, and the
      // deadline's kill can reach the child's descendants.
      setpgid(0, 0);
      int in = open("/dev/null", O_RDONLY);
      // Copies made by dup2 do not carry close-on-exec: 0, 1 and 2 stay open in the command while
      // the original pipe ends vanish.
      if (in < 0 || dup2(in, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
          dup2(err_pipe[1], 2) < 0)
        _exit(125);
      // The child holds a copy of the write end too; left open, it would keep the read below from
      // ever seeing the pipe's end.
      close(release[1]);
      char byte;
      while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      enter_circumstances(c);
      execve(argv[0], argv.data(), env.data());
      // Reached only when execve fails; broken_end tells this status from the 125 of a failed
      // setup.
      _exit(126);
    }
    setpgid(pid, pid);
    // While the parent held a write end, drain would never see the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    running[i].pid = pid;
    running[i].out = out_pipe[0];
    running[i].err = err_pipe[0];
    // On failure this is -1, and the loop below falls back to looking every millisecond.
    running[i].ends = (int)syscall(SYS_pidfd_open, pid, 0);
  }
  close(release[0]);
  // Nothing is ever written to the pipe: closing its last write end makes every child's read
  // return 0, which is the start signal.
  close(release[1]);
  double released = now();
  std::vector<bool> sent(commands.size());  // the kill a command asks for

  double deadline = released + timeout;
  size_t left = commands.size();
  bool killed = false;
  while (left > 0) {
    std::vector<struct pollfd> fds;
    bool all_seen = true;  // whether every end wakes the poll
    for (Running &p : running) {
      if (p.out >= 0) fds.push_back({p.out, POLLIN, 0});
      if (p.err >= 0) fds.push_back({p.err, POLLIN, 0});
      if (p.ends >= 0 && !p.ended) fds.push_back({p.ends, POLLIN, 0});
      if (p.ends < 0 && !p.ended) all_seen = false;
    }
    // Woken for the next kill that a command asks for.
    double wait = all_seen ? 0.1 : 0.001;
    for (size_t i = 0; i < running.size(); i++) {
      // A reaped child must be skipped, since its pid may by now belong to another process.
      if (running[i].ended || commands[i].kill_after_us == 0 || sent[i])
        continue;
      // For example, 2500 microseconds give a kill 0.0025 s after the release.
      double at = released + (double)commands[i].kill_after_us / 1e6;
      if (at <= now()) {
        kill(running[i].pid, SIGKILL);
        sent[i] = true;
      } else {
        wait = std::min(wait, at - now());
      }
    }
    // Split into whole seconds and nanoseconds: 0.1 becomes 0 s and 100000000 ns.
    struct timespec pause = {(time_t)wait,
                             (long)((wait - (double)(time_t)wait) * 1e9)};
    // The result is not needed, as every child is looked at after any wake or timeout.
    ppoll(fds.data(), fds.size(), &pause, nullptr);
    for (size_t i = 0; i < running.size(); i++) {
      Running &p = running[i];
      // Emptied every round, since a child that fills its pipe would block and never end.
      drain(p.out, outcomes[i].out);
      drain(p.err, outcomes[i].err);
      if (p.ended) continue;
      int status = 0;
      pid_t done = waitpid(p.pid, &status, WNOHANG);
      if (done != p.pid) continue;
      p.ended = true;
      left--;
      if (WIFEXITED(status)) outcomes[i].status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcomes[i].signal = WTERMSIG(status);
      // Holds for children reaped after the deadline's kill; those reaped earlier in the same run
      // keep their own result.
      if (killed) outcomes[i].timed_out = true;
      if (p.ends >= 0) close(p.ends);
      // What the process wrote before its end; a pipe that another
      // process holds open is not waited for.
      for (int *fd : {&p.out, &p.err}) {
        if (*fd < 0) continue;
        std::string &bytes = fd == &p.out ? outcomes[i].out : outcomes[i].err;
        // Bytes may have arrived between the drain above and waitpid, so the pipe is read once
        // more.
        drain(*fd, bytes);
        if (*fd >= 0) {
          close(*fd);
          *fd = -1;
        }
      }
    }
    // Sent once; the loop then goes on until the killed children are reaped too.
    if (left > 0 && !killed && now() > deadline) {
      for (Running &p : running)
        if (!p.ended) {
          // A negative pid addresses the whole process group, so descendants die with the child.
          kill(-p.pid, SIGKILL);
          kill(p.pid, SIGKILL);
        }
      killed = true;
    }
  }
  return outcomes;
}

Outcome run(const Command &command, int timeout) {
  return run_together({command}, timeout)[0];
}

// The order decides the text: a hang also carries the signal of its kill, so the timeout is asked
// first, and a sanitizer's report goes before the signal or status it ends with. A kill asked for
// by kill_after_us reads as signal 9 here.
std::string broken_end(const Outcome &o, int timeout) {
  if (o.timed_out)
    return "no end within " + std::to_string(timeout) + " s (a hang)";
  if (o.err.find("Sanitizer") != std::string::npos ||
      o.err.find("runtime error:") != std::string::npos)
    return "sanitizer report";
  if (o.signal != 0) return "ended by signal " + std::to_string(o.signal);
  if (o.status == 125) return "the fuzzer could not set up the command";
  if (o.status == 126) return "the command could not be started";
  return "";
}

// --- Files -------------------------------------------------------------------

std::string read_whole(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) fail("cannot read %s", path.c_str());
  std::string bytes;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.append(buffer, n);
  fclose(file);
  return bytes;
}

// Writes at a given offset and goes on after short writes: of 10 bytes for offset 100, if 4 are
// taken, the next call puts 6 at 104. 'what' serves only the error message.
void write_all(int fd, const std::string &bytes, int64_t at,
               const char *what) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done,
                       (off_t)(at + (int64_t)done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write %s", what);
    done += (size_t)n;
  }
}

void write_whole(const std::string &path, const std::string &bytes,
                 unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write %s", path.c_str());
  write_all(fd, bytes, 0, path.c_str());
  if (close(fd) != 0) fail("cannot write %s", path.c_str());
  // The mode given to open is cut by the umask and ignored for a file that exists; chmod sets it
  // exactly.
  chmod(path.c_str(), mode);
}

void make_directory(const std::string &path, unsigned mode) {
  // A directory that is already there is accepted and gets the mode below.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    fail("cannot make %s", path.c_str());
  chmod(path.c_str(), mode);
}

namespace {

int open_up(const char *path, const struct stat *status, int type,
            struct FTW *) {
  // Gives the owner full rights, without which entries could not be removed: 0500 becomes 0700.
  // The mask strips the file type bits from st_mode.
  if (type == FTW_D || type == FTW_DNR) chmod(path, (status->st_mode | 0700) & 07777);
  return 0;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

}  // namespace

void remove_tree(const std::string &path) {
  struct stat status;
  // lstat looks at a symbolic link itself, so a link to a directory is removed and its target left
  // alone. A missing path is no error.
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    chmod(path.c_str(), 0700);
    nftw(path.c_str(), open_up, 16, FTW_PHYS);
    // Depth first, because a directory can be removed only once it is empty. FTW_PHYS keeps both
    // walks from following links out of the tree.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  } else {
    remove(path.c_str());
  }
}

bool exists(const std::string &path) {
  struct stat status;
  // A symbolic link counts as existing even when its target is gone.
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> list_directory(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  // A directory that cannot be opened gives the same empty list as an empty one.
  if (dir == nullptr) return names;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// --- Text ----------------------------------------------------------------------

std::string hex(const char *format, uint32_t value) {
  // The format must take exactly one unsigned value; a result over 31 characters is cut.
  char text[32];
  snprintf(text, sizeof text, format, (unsigned)value);
  return text;
}

std::string quoted(const std::string &bytes) {
  std::string text = "\"";
  // Unsigned, so that byte 0xC3 prints as \xC3 and is not sign-extended to eight digits.
  for (unsigned char ch : bytes) {
    if (ch == '\n') text += "\\n";
    else if (ch == '\r') text += "\\r";
    else if (ch == '"' || ch == '\\') text += std::string("\\") + (char)ch;
    else if (ch >= 0x20 && ch < 0x7F) text += (char)ch;
    else text += hex("\\x%02X", ch);
  }
  return text + "\"";
}

std::string joined(const std::vector<std::string> &items,
                   const std::string &separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); i++)
    text += (i > 0 ? separator : "") + items[i];
  return text;
}

bool holds_white_space(const std::string &text) {
  // The zero byte is left out because strchr would find it as the end of 'white'.
  for (char ch : text)
    if (ch != 0 && strchr(white, ch) != nullptr) return true;
  return false;
}

// --- Cases -------------------------------------------------------------------

void keep_failure(const Context &ctx, uint64_t index, const Result &result,
                  const std::vector<std::pair<std::string, std::string>> &files) {
  if (!ctx.keep) return;
  // Case 7 with a file "text.lua" leaves case-7-text.lua and the note case-7.txt.
  std::string base = ctx.work + "/failures/case-" + std::to_string(index);
  std::string listed;
  for (const auto &f : files) {
    write_whole(base + "-" + f.first, f.second, 0755);
    listed += " case-" + std::to_string(index) + "-" + f.first;
  }
  std::string note = "seed " + std::to_string(ctx.seed) + ", case " +
                     std::to_string(index) + " (" + result.kind + ")\n" +
                     "failure: " + result.failure + "\n" +
                     (listed.empty() ? "" : "files:" + listed + "\n") +
                     result.note;
  write_whole(base + ".txt", note, 0644);
}

// The size is eight uppercase hex digits: a body of 26 bytes under the name "app" gives "-- app
// 0000001A" between two CR LF, then the body.
std::string record(const std::string &name, const std::string &body) {
  return "\r\n-- " + name + " " + hex("%08X", (uint32_t)body.size()) + "\r\n" +
         body;
}

std::string marker(uint32_t rig_size) {
  return "\r\n-- wrapnik " + hex("%08X", rig_size) + "\r\n";
}

std::string slot_program(const Context &ctx) { return ctx.slot + "/prog"; }

// Opened without O_TRUNC so that the rig stays from run to run. A file at least as long as the rig
// is taken to begin with it, so nothing else may change those bytes.
void write_slot_program(const Context &ctx, const std::string &payload) {
  std::string path = slot_program(ctx);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) fail("cannot write %s", path.c_str());
  struct stat status;
  if (fstat(fd, &status) != 0) fail("cannot write %s", path.c_str());
  if ((size_t)status.st_size < ctx.rig.size())
    write_all(fd, ctx.rig, 0, path.c_str());
  // Cuts off the previous payload, or a shorter one would leave its tail: with a rig of 1000 bytes
  // and payloads of 50 and then 20, the file goes from 1050 to 1000 to 1020.
  if (ftruncate(fd, (off_t)ctx.rig.size()) != 0)
    fail("cannot truncate %s", path.c_str());
  write_all(fd, payload, (int64_t)ctx.rig.size(), path.c_str());
  // A file open for writing cannot be executed.
  if (close(fd) != 0) fail("cannot write %s", path.c_str());
}

// Each call rewrites the slot's one program, so runs in the same slot must follow one another. The
// relative "./prog" works because the child changes to the slot's directory before exec.
Outcome run_slot_program(const Context &ctx, const std::string &payload) {
  write_slot_program(ctx, payload);
  Command command;
  command.argv = {"./prog"};
  command.directory = ctx.slot;
  command.environment = ctx.environment;
  return run(command, ctx.timeout);
}

}  // namespace fuzz
