// wrapnik_fuzz: generated cases against the fuzz build's rig and tool
// (both with AddressSanitizer and UndefinedBehaviorSanitizer), each with
// an exact expectation of how it ends.
//
//   wrapnik_fuzz --rig=FILE --work=DIR [--cases=N] [--seed=S] [--jobs=N]
//                [--timeout=SECONDS] [--case=I] [--tool=FILE]
//                [--library=FILE] [--planted=FILE] [--driver=FILE]
//
// Every case is made from the seed and its number alone, so a run is
// repeatable, and --case=I makes and runs case I only. Its random numbers
// first choose its kind:
//
//   payload      programs of the rig with generated payloads, exact or
//                with their framing damaged (payloads.cpp);
//   start        an exact program started in a directory that holds some
//                state of Lua53.dll, as another user, without /proc, under
//                a file size limit, or two starts at once (starts.cpp);
//   rig program  the tool with -r PROGRAM, a program whose executable
//                headers, marker or payload start are damaged: the
//                sanitized rig's ELF image, or a small PE32 image made by
//                hand, signed or not (rig_programs.cpp);
//   scan         the builder's require scanner on generated source texts
//                with known names, and on pathological text (scanner.cpp);
//   bytecode     the builder's bytecode converter on dumps of random valid
//                chunks and on damaged dumps (bytecode.cpp);
//   C modules    programs that carry the C module fixtures, exact or with
//                their framing damaged; -C on a library cut short; a start
//                that loads one, killed at a random moment (c_modules.cpp).
//
// The tool is the rig with the builder; the helper modules are driven by
// fuzz_driver.lua, a program made by that tool. --tool, --library (the
// rig's Lua53.dll), --planted (a foreign library), --driver and
// --c-modules (the directory of the C module fixtures) default to their
// places in the fuzz build that holds --rig.
//
// Any end but the expected one fails the case; so do a sanitizer report, a
// signal and a hang (no end within the timeout). Each case runs in a
// process of its own, in the directory of one of the job slots; the files
// of a failing case are kept in DIR/failures with a note of what happened.

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fuzz.h"

extern char **environ;

using namespace fuzz;

namespace {

// --- Options -------------------------------------------------------------

struct Options {
  std::string rig, work, tool, library, planted, driver, c_modules;
  uint64_t cases = 50000;
  uint64_t seed = 1;
  unsigned jobs = 0;  // 0: one per processor
  int timeout = 20;   // seconds per command
  int64_t only = -1;  // --case
};

bool option(const char *argument, const char *name, std::string &value) {
  size_t length = strlen(name);
  if (strncmp(argument, name, length) != 0) return false;
  value = argument + length;
  return true;
}

uint64_t number(const std::string &text, const char *what) {
  char *end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || errno != 0) fail("bad %s", what);
  return value;
}

std::string directory_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Options parse(int argc, char *argv[]) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string v;
    if (option(argv[i], "--rig=", v)) o.rig = v;
    else if (option(argv[i], "--work=", v)) o.work = v;
    else if (option(argv[i], "--tool=", v)) o.tool = v;
    else if (option(argv[i], "--library=", v)) o.library = v;
    else if (option(argv[i], "--planted=", v)) o.planted = v;
    else if (option(argv[i], "--driver=", v)) o.driver = v;
    else if (option(argv[i], "--c-modules=", v)) o.c_modules = v;
    else if (option(argv[i], "--cases=", v)) o.cases = number(v, "--cases");
    else if (option(argv[i], "--seed=", v)) o.seed = number(v, "--seed");
    else if (option(argv[i], "--jobs=", v))
      o.jobs = (unsigned)number(v, "--jobs");
    else if (option(argv[i], "--timeout=", v))
      o.timeout = (int)number(v, "--timeout");
    else if (option(argv[i], "--case=", v))
      o.only = (int64_t)number(v, "--case");
    else fail("unknown option '%s'", argv[i]);
  }
  if (o.rig.empty() || o.work.empty())
    fail("%s", "--rig and --work are needed");
  // The fuzz build's places: BUILD/rig/rig, BUILD/rig/Lua53.dll,
  // BUILD/wrapnik, BUILD/tests/fuzz/.
  std::string build = directory_of(directory_of(o.rig));
  if (o.tool.empty()) o.tool = build + "/wrapnik";
  if (o.library.empty()) o.library = directory_of(o.rig) + "/Lua53.dll";
  if (o.planted.empty()) o.planted = build + "/tests/fuzz/planted.so";
  if (o.driver.empty()) o.driver = build + "/tests/fuzz/fuzz_driver";
  if (o.c_modules.empty()) o.c_modules = build + "/tests/fuzz";
  if (o.jobs == 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    o.jobs = n > 0 ? (unsigned)n : 1;
  }
  if (o.timeout <= 0) o.timeout = 1;
  return o;
}

// The full path of 'path', which must exist.
std::string absolute(const std::string &path) {
  char *full = realpath(path.c_str(), nullptr);
  if (full == nullptr) fail("cannot find %s", path.c_str());
  std::string text = full;
  free(full);
  return text;
}

// The environment of every program: the search path variables of the
// caller left out, TMPDIR (a start case sets it) and LD_PRELOAD (the
// sanitizers' runtime must come first); the sanitizers told to end the
// process on a report. Without /proc the sanitizers cannot read
// these; the fuzz build's rig has the same as its defaults
// (sanitizer_options.c).
std::vector<std::string> program_environment() {
  std::vector<std::string> variables;
  for (char **v = environ; *v != nullptr; v++) {
    std::string text = *v;
    std::string name = text.substr(0, text.find('='));
    if (name.compare(0, 4, "LUA_") == 0 || name == "ASAN_OPTIONS" ||
        name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS" ||
        name == "TMPDIR" || name == "LD_PRELOAD")
      continue;
    variables.push_back(text);
  }
  variables.push_back(
      "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:exitcode=86:"
      "allocator_may_return_null=1:handle_abort=1");
  variables.push_back("UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:"
                      "exitcode=87");
  return variables;
}

// --- Cases -------------------------------------------------------------------

// The case 'index' of the run: its kind, drawn first from its random
// numbers, then the case itself.
Result run_case(const Context &ctx, uint64_t index) {
  Random r(ctx.seed * 0x9E3779B97F4A7C15ULL + index * 0xD1B54A32D192ED03ULL);
  r.next();
  unsigned kind = r.below(100);
  if (kind < 37) return payload_case(ctx, r, index);
  if (kind < 55) return start_case(ctx, r, index);
  if (kind < 69) return rig_program_case(ctx, r, index);
  if (kind < 77) return c_module_case(ctx, r, index);
  if (kind < 88) return scan_case(ctx, r, index);
  return bytecode_case(ctx, r, index);
}

// A case's result as its process hands it over: four texts, each ended by
// a zero byte.
std::string serialized(const Result &result) {
  std::string bytes;
  for (const std::string *text :
       {&result.kind, &result.end, &result.failure, &result.note})
    bytes += *text + '\0';
  return bytes;
}

bool deserialize(const std::string &bytes, Result &result) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) return false;
    texts.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  if (texts.size() != 4) return false;
  result = {texts[0], texts[1], texts[2], texts[3]};
  return true;
}

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// A job slot: its directory, and the process that runs its case.
struct Slot {
  std::string directory;
  pid_t pid = -1;
  int fd = -1;
  uint64_t index = 0;
  double deadline = 0;
  std::string bytes;
};

// Starts the case 'index' in a process of its own. That process sets its
// slot in its own copy of 'ctx'.
void start_case(Slot &slot, Context &ctx, uint64_t index, bool keep) {
  int result_pipe[2];
  if (pipe2(result_pipe, O_CLOEXEC) != 0) fail("%s", "cannot make a pipe");
  pid_t pid = fork();
  if (pid < 0) fail("%s", "cannot fork");
  if (pid == 0) {
    close(result_pipe[0]);
    ctx.slot = slot.directory;
    ctx.keep = keep;
    std::string bytes = serialized(run_case(ctx, index));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(result_pipe[1], bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(3);
      done += (size_t)n;
    }
    _exit(0);
  }
  close(result_pipe[1]);
  fcntl(result_pipe[0], F_SETFL, O_NONBLOCK);
  slot.pid = pid;
  slot.fd = result_pipe[0];
  slot.index = index;
  // A case runs a few commands, each with its own timeout; this only
  // catches a case process that never ends.
  slot.deadline = now() + 6.0 * ctx.timeout + 60;
  slot.bytes.clear();
}

// Whether the slot's case has ended; its result then in 'result'.
bool case_ended(Slot &slot, Result &result) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(slot.fd, buffer, sizeof buffer);
    if (n > 0) {
      slot.bytes.append(buffer, (size_t)n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && now() < slot.deadline) return false;
    break;
  }
  bool hung = now() >= slot.deadline;
  if (hung) kill(slot.pid, SIGKILL);
  close(slot.fd);
  slot.fd = -1;
  int status = 0;
  while (waitpid(slot.pid, &status, 0) < 0 && errno == EINTR) {
  }
  slot.pid = -1;
  if (hung || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !deserialize(slot.bytes, result)) {
    result = Result();
    result.kind = "(unknown)";
    result.failure = hung ? "the case's process did not end"
                          : "the case's process failed (" +
                                std::to_string(status) + ")";
  }
  return true;
}

}  // namespace

int main(int argc, char *argv[]) {
  Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);

  Context ctx;
  ctx.seed = o.seed;
  ctx.timeout = o.timeout;
  ctx.root = geteuid() == 0;
  ctx.rig_path = absolute(o.rig);
  ctx.rig = read_whole(ctx.rig_path);
  ctx.library_path = absolute(o.library);
  ctx.library = read_whole(ctx.library_path);
  ctx.tool_path = absolute(o.tool);
  ctx.planted = read_whole(absolute(o.planted));
  ctx.driver_path = absolute(o.driver);
  for (const char *name : {"cmod.so", "multi.so", "hyphen-v2.so", "chain.so",
                           "libchaina.so.1", "libchainb.so.1"})
    ctx.c_libraries.push_back(
        {name, read_whole(absolute(o.c_modules + "/" + name))});
  ctx.environment = program_environment();

  // A fresh work directory: one directory for each job, one for failures.
  // One that this program did not make is not cleared. A single case gets
  // one of its own inside it, so that the failures kept stay.
  if (o.only >= 0) {
    make_directory(o.work);
    o.work += "/case-" + std::to_string(o.only);
  }
  std::string stamp = o.work + "/.wrapnik-fuzz";
  if (exists(o.work) && !exists(stamp))
    fail("%s exists and was not made by wrapnik_fuzz: not cleared",
         o.work.c_str());
  remove_tree(o.work);
  make_directory(o.work);
  ctx.work = absolute(o.work);
  write_whole(stamp, "", 0644);
  make_directory(ctx.work + "/failures");
  make_directory(ctx.work + "/setup");

  prepare_payload_cases(ctx);
  prepare_rig_program_cases(ctx);

  uint64_t first = 0, last = o.cases;
  if (o.only >= 0) {
    first = (uint64_t)o.only;
    last = first + 1;
  }
  unsigned jobs = (unsigned)std::max<uint64_t>(
      1, std::min<uint64_t>(o.jobs, last - first));
  printf("fuzz: seed %" PRIu64 ", %" PRIu64 " cases, %u jobs, rig %s "
         "(%zu bytes), timeout %d s\n",
         o.seed, last - first, jobs, o.rig.c_str(), ctx.rig.size(),
         o.timeout);

  std::vector<Slot> pool(jobs);
  for (unsigned i = 0; i < jobs; i++) {
    pool[i].directory = ctx.work + "/job-" + std::to_string(i);
    make_directory(pool[i].directory);
    ctx.slot = pool[i].directory;
    write_slot_program(ctx, "");
    prepare_rig_program_slot(ctx);
  }
  ctx.slot.clear();
  // Starts as nobody need a way to the slots; starts without /proc, mount
  // namespaces.
  if (ctx.root) {
    Command probe;
    probe.argv = {"/bin/sh", "-c", "test -x \"$0\"", pool[0].directory + "/prog"};
    probe.directory = pool[0].directory;
    probe.environment = ctx.environment;
    probe.as_nobody = true;
    ctx.as_nobody = run(probe, o.timeout).status == 0;
    probe.argv = {"/bin/sh", "-c", "test ! -e /proc/self"};
    probe.as_nobody = false;
    probe.without_proc = true;
    ctx.without_proc = run(probe, o.timeout).status == 0;
  }
  if (!ctx.root)
    printf("fuzz: not root: no starts as another user or without /proc, "
           "no files of another user\n");
  else if (!ctx.as_nobody)
    printf("fuzz: nobody cannot reach %s: no starts as another user\n",
           ctx.work.c_str());
  if (ctx.root && !ctx.without_proc)
    printf("fuzz: no mount namespace without /proc: no starts without "
           "/proc\n");
  fflush(stdout);

  double began = now();
  uint64_t next = first, done = 0, failures = 0;
  std::map<std::string, std::map<std::string, uint64_t>> ends;
  std::map<std::string, uint64_t> kinds, reasons;
  uint64_t step = std::max<uint64_t>((last - first) / 20, 1);
  unsigned running = 0;
  while (next < last || running > 0) {
    for (Slot &slot : pool) {
      if (slot.pid >= 0 || next >= last) continue;
      start_case(slot, ctx, next++, failures < 50);
      running++;
    }
    std::vector<struct pollfd> fds;
    for (const Slot &slot : pool)
      if (slot.fd >= 0) fds.push_back({slot.fd, POLLIN, 0});
    poll(fds.data(), fds.size(), 500);
    for (Slot &slot : pool) {
      Result result;
      if (slot.pid < 0 || !case_ended(slot, result)) continue;
      running--;
      done++;
      kinds[result.kind]++;
      if (result.failure.empty()) {
        ends[result.kind][result.end]++;
      } else {
        failures++;
        reasons[result.kind + ": " + result.failure]++;
        if (failures <= 10 || o.only >= 0)
          printf("fuzz: case %" PRIu64 " (%s) failed: %s\n", slot.index,
                 result.kind.c_str(), result.failure.c_str());
      }
      if (o.only >= 0)
        printf("fuzz: case %" PRIu64 " (%s), in %s:\n%s", slot.index,
               result.kind.c_str(), slot.directory.c_str(),
               result.note.c_str());
      if (done % step == 0 || done == last - first)
        printf("fuzz: %" PRIu64 "/%" PRIu64 " cases, %" PRIu64
               " failures, %.0f s\n",
               done, last - first, failures, now() - began);
      fflush(stdout);
    }
  }

  printf("fuzz: %" PRIu64 " cases in %.1f s, seed %" PRIu64 ": %" PRIu64
         " failures\n",
         done, now() - began, o.seed, failures);
  for (const auto &k : kinds) {
    printf("  %8" PRIu64 "  %s\n", k.second, k.first.c_str());
    for (const auto &e : ends[k.first])
      printf("  %8" PRIu64 "    %s\n", e.second, e.first.c_str());
  }
  for (const auto &r : reasons)
    printf("  %8" PRIu64 "  FAILED: %s\n", r.second, r.first.c_str());
  if (failures > 0)
    printf("fuzz: failing cases and notes are in %s/failures; "
           "--seed=%" PRIu64 " --case=N runs one again\n",
           ctx.work.c_str(), o.seed);
  return failures == 0 ? 0 : 1;
}
