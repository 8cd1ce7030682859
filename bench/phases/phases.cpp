// phases: where a start's time goes, by the time stamps of the measuring
// build's rigs (stamps.c).
//
//   phases ROUNDS DIR -- LABEL COMMAND... [-- LABEL COMMAND...]...
//
// Runs each command once per round, in turn, in DIR, with standard output
// and error sent to /dev/null and a pipe on descriptor 3. The child takes
// the first stamp just before its execve and writes it to the pipe; a rig
// of the measuring build appends its own at its exit; the harness takes the
// last when wait4 has reaped the child. Prints a Markdown table: one row
// per phase (the time between two stamps), one column per command, each
// the median in microseconds over the rounds, and the median of the whole
// start. A command without stamps (lua5.3, a C program) has only the whole.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include "stamps.h"
}

// Beyond the rig's stamps: the child's before execve, the harness's after
// wait4.
enum { START = PHASES, REAPED };

static int faults(const rusage &usage) {
  return (int)(usage.ru_minflt + usage.ru_majflt);
}

static long long now(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

// What the time up to a stamp was spent on, by the stamp before it.
static std::string phase_name(int previous, int phase) {
  switch (phase) {
    case LOADED: return "exec, dynamic loading and relocation";
    case MAIN: return "C library set-up, constructors";
    case LIBRARY_WRITTEN: return "writing `Lua53.dll` (a new file, named)";
    case LIBRARY_CLOSED: return "`dlopen` of the new file";
    case LIBRARY_LOADED:
      return previous == MAIN ? "`write_lua_dll`"
                              : "putting it in place of `Lua53.dll`";
    case NEW_STATE: return "`luaL_newstate`";
    case OPEN_LIBRARIES: return "the protected start's call";
    case LIBRARIES_OPEN: return "`luaL_openlibs`";
    case OPEN_OWN_FILE: return "the rig's library, `arg`";
    case OWN_FILE_OPEN: return "opening the own file";
    case COMPILE:
      return previous == OWN_FILE_OPEN ? "reading the payload"
                                       : "reading between compiles";
    case COMPILED: return "compiling";
    case CLOSE: return "running the main module";
    case CLOSED: return "`lua_close`";
    case MAIN_RETURNED: return "the rest of `main`";
    case EXIT_HANDLERS: return "exit handlers (the loader's `_dl_fini`)";
    case REAPED: return "stdio's flush, `exit_group`, until reaped";
  }
  return "?";
}

struct Command {
  std::string label;
  std::vector<char *> argv;
  // Per phase, in the order of the first run: its name and its times.
  std::vector<std::string> names;
  std::vector<std::vector<double>> times;
  std::vector<std::vector<double>> faults;
  std::vector<double> totals;
  std::vector<double> total_faults;
};

static std::vector<stamp> run(Command &command, const char *dir) {
  int ends[2];
  if (pipe(ends) != 0) {
    perror("phases: pipe");
    exit(1);
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(ends[1], 3);
    for (int fd = 4; fd < 64; fd++) close(fd);
    if (chdir(dir) != 0) _exit(127);
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    stamp first = {START, faults(usage), now()};
    if (write(3, &first, sizeof first) != sizeof first) _exit(127);
    execvp(command.argv[0], command.argv.data());
    _exit(127);
  }
  close(ends[1]);
  int status = 0;
  rusage usage;
  wait4(pid, &status, 0, &usage);
  stamp last = {REAPED, faults(usage), now()};
  std::vector<stamp> stamps;
  stamp buffer[MAX_STAMPS + 1];
  ssize_t count;
  while ((count = read(ends[0], buffer, sizeof buffer)) > 0)
    stamps.insert(stamps.end(), buffer, buffer + count / sizeof buffer[0]);
  close(ends[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127 || stamps.empty()) {
    fprintf(stderr, "phases: '%s' failed\n", command.argv[0]);
    exit(1);
  }
  stamps.push_back(last);
  return stamps;
}

static void record(Command &command, const std::vector<stamp> &stamps) {
  command.totals.push_back(
      (double)(stamps.back().nanoseconds - stamps.front().nanoseconds) / 1e3);
  command.total_faults.push_back(stamps.back().faults - stamps.front().faults);
  if (stamps.size() == 2) return;  // no stamps of its own
  // Consecutive stamps of the same phase (several compiles) keep their
  // names apart by their position.
  bool first = command.names.empty();
  if (!first && command.names.size() != stamps.size() - 1) {
    fprintf(stderr, "phases: '%s' took other stamps in another round\n",
            command.argv[0]);
    exit(1);
  }
  for (size_t i = 1; i < stamps.size(); i++) {
    if (first) {
      command.names.push_back(phase_name(stamps[i - 1].phase, stamps[i].phase));
      command.times.emplace_back();
      command.faults.emplace_back();
    }
    command.times[i - 1].push_back(
        (double)(stamps[i].nanoseconds - stamps[i - 1].nanoseconds) / 1e3);
    command.faults[i - 1].push_back(stamps[i].faults - stamps[i - 1].faults);
  }
}

static double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int main(int argc, char *argv[]) {
  if (argc < 6 || strcmp(argv[3], "--") != 0) {
    fputs("usage: phases ROUNDS DIR -- LABEL COMMAND... [-- LABEL COMMAND...]...\n",
          stderr);
    return 2;
  }
  int rounds = atoi(argv[1]);
  const char *dir = argv[2];
  std::vector<Command> commands;
  for (int i = 3; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      if (!commands.empty()) commands.back().argv.push_back(nullptr);
      commands.emplace_back();
      if (i + 1 < argc) commands.back().label = argv[++i];
    } else {
      commands.back().argv.push_back(argv[i]);
    }
  }
  commands.back().argv.push_back(nullptr);

  for (auto &command : commands) run(command, dir);  // warm up
  for (int round = 0; round < rounds; round++)
    for (auto &command : commands) record(command, run(command, dir));

  // The rows: every phase name in the order first seen, the command with
  // the most phases first.
  std::vector<const Command *> order;
  for (auto &command : commands) order.push_back(&command);
  std::stable_sort(order.begin(), order.end(),
                   [](const Command *a, const Command *b) {
                     return a->names.size() > b->names.size();
                   });
  std::vector<std::string> rows;
  for (const Command *command : order)
    for (auto &name : command->names)
      if (std::find(rows.begin(), rows.end(), name) == rows.end())
        rows.push_back(name);
  printf("| Phase: µs (page faults) |");
  for (auto &command : commands) printf(" %s |", command.label.c_str());
  printf("\n|---|");
  for (size_t i = 0; i < commands.size(); i++) printf("---:|");
  printf("\n");
  for (auto &row : rows) {
    printf("| %s |", row.c_str());
    for (auto &command : commands) {
      double sum = 0, fault_sum = 0;
      bool found = false;
      for (size_t i = 0; i < command.names.size(); i++)
        if (command.names[i] == row) {
          sum += median(command.times[i]);
          fault_sum += median(command.faults[i]);
          found = true;
        }
      if (found) printf(" %.0f (%.0f) |", sum, fault_sum);
      else printf(" |");
    }
    printf("\n");
  }
  printf("| **whole start, exec to reaped** |");
  for (auto &command : commands)
    printf(" **%.0f** (%.0f) |", median(command.totals),
           median(command.total_faults));
  printf("\n");
  return 0;
}
