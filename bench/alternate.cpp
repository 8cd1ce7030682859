// alternate: times commands side by side.
//
//   alternate [--phases] ROUNDS DIR -- [-C SUBDIR] COMMAND... [-- ...]...
//
// Runs each command once per round, in turn, in DIR (or in DIR/SUBDIR when
// the command starts with -C SUBDIR), with standard output
// and error sent to /dev/null, and prints each command's median wall time
// and its ratio to the first command's, then the same of its processor
// time (user and system, its children's included). Alternating the
// commands spreads any drift of the machine over all of them alike; the
// processor time is steadier where other work shares the machine.
//
// With --phases, where a start's time goes (bench/phases): each command
// gets a pipe as descriptor 3, the child takes the first time stamp just
// before its execve, a program of the measuring build writes its own
// stamps there at its exit (phases/stamps.c), and the last is taken when
// the child is reaped. Prints a Markdown table: a row per phase (the time
// between two stamps), a column per command, each the median over the
// rounds in microseconds with the median count of page faults, and the
// whole start. A command without stamps (lua5.3, a C program) has only the
// whole.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include "phases/stamps.h"
}

// Beyond a program's stamps: the child's before execve, ours once reaped.
enum { START = PHASES, REAPED };

static long long now(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

static double seconds(const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; }

static int faults(const rusage &usage) {
  return (int)(usage.ru_minflt + usage.ru_majflt);
}

static double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A phase: what the time up to a stamp was spent on, by the stamp before
// it, and its times and page faults over the rounds.
struct Phase {
  std::string name;
  std::vector<double> microseconds;
  std::vector<double> faults;
};

struct Command {
  std::string dir;
  std::string subdir;  // as given with -C, for the table's heads
  std::vector<char *> argv;
  std::vector<double> wall;       // seconds
  std::vector<double> processor;  // seconds
  std::vector<double> faults;
  std::vector<Phase> phases;      // in the order of the first round
};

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

// Adds one round's stamps, from the child's first to the reaping, to the
// command's phases.
static void add_phases(Command &command, const std::vector<stamp> &stamps) {
  if (stamps.size() == 2) return;  // no stamps of the program's own
  bool first = command.phases.empty();
  if (!first && command.phases.size() != stamps.size() - 1) {
    fprintf(stderr, "alternate: '%s' took other stamps in another round\n",
            command.argv[0]);
    exit(1);
  }
  for (size_t i = 1; i < stamps.size(); i++) {
    if (first)
      command.phases.push_back(
          {phase_name(stamps[i - 1].phase, stamps[i].phase), {}, {}});
    Phase &phase = command.phases[i - 1];
    phase.microseconds.push_back(
        (double)(stamps[i].nanoseconds - stamps[i - 1].nanoseconds) / 1e3);
    phase.faults.push_back(stamps[i].faults - stamps[i - 1].faults);
  }
}

// Runs the command once and adds its times.
static void run(Command &command, bool phases) {
  int ends[2] = {-1, -1};
  if (phases && pipe(ends) != 0) {
    perror("alternate: pipe");
    exit(1);
  }
  long long start = now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(command.dir.c_str()) != 0) _exit(127);
    if (phases) {
      dup2(ends[1], 3);
      for (int fd = 4; fd < 64; fd++) close(fd);
      rusage usage;
      getrusage(RUSAGE_SELF, &usage);
      stamp first = {START, faults(usage), now()};
      if (write(3, &first, sizeof first) != sizeof first) _exit(127);
    }
    execvp(command.argv[0], command.argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage;
  wait4(pid, &status, 0, &usage);
  long long end = now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    fprintf(stderr, "alternate: '%s' failed\n", command.argv[0]);
    exit(1);
  }
  command.wall.push_back((double)(end - start) / 1e9);
  command.processor.push_back(seconds(usage.ru_utime) +
                              seconds(usage.ru_stime));
  if (!phases) return;
  close(ends[1]);
  std::vector<stamp> stamps;
  stamp buffer[MAX_STAMPS + 1];
  ssize_t count;
  while ((count = read(ends[0], buffer, sizeof buffer)) > 0)
    stamps.insert(stamps.end(), buffer, buffer + count / sizeof buffer[0]);
  close(ends[0]);
  if (stamps.empty()) {
    fprintf(stderr, "alternate: '%s' wrote no stamp\n", command.argv[0]);
    exit(1);
  }
  stamps.push_back({REAPED, faults(usage), end});
  command.faults.push_back(stamps.back().faults - stamps.front().faults);
  // The whole start, as the stamps see it: from the child's execve.
  command.wall.back() =
      (double)(stamps.back().nanoseconds - stamps.front().nanoseconds) / 1e9;
  add_phases(command, stamps);
}

static std::string command_line(const Command &command) {
  std::string line;
  for (char *const *word = command.argv.data(); *word != nullptr; word++) {
    if (!line.empty()) line += ' ';
    line += *word;
  }
  if (line.size() > 50) line = line.substr(0, 47) + "...";
  return line;
}

static void print_times(std::vector<Command> &commands) {
  double first = 0, first_processor = 0;
  for (size_t i = 0; i < commands.size(); i++) {
    double wall = median(commands[i].wall);
    double processor = median(commands[i].processor);
    if (i == 0) {
      first = wall;
      first_processor = processor;
    }
    printf("  %9.3f ms %6.3fx  cpu %9.3f ms %6.3fx  %s\n", wall * 1e3,
           wall / first, processor * 1e3, processor / first_processor,
           command_line(commands[i]).c_str());
  }
}

// The table of --phases: a row per phase name, in the order of the
// command with the most phases.
static void print_phases(const std::vector<Command> &commands) {
  const Command *most = &commands[0];
  for (const Command &command : commands)
    if (command.phases.size() > most->phases.size()) most = &command;
  std::vector<std::string> rows;
  for (const Phase &phase : most->phases) rows.push_back(phase.name);
  for (const Command &command : commands)
    for (const Phase &phase : command.phases)
      if (std::find(rows.begin(), rows.end(), phase.name) == rows.end())
        rows.push_back(phase.name);
  printf("| Phase: µs (page faults) |");
  for (const Command &command : commands)
    printf(" `%s%s%s` |", command.subdir.c_str(),
           command.subdir.empty() ? "" : ": ", command_line(command).c_str());
  printf("\n|---|");
  for (size_t i = 0; i < commands.size(); i++) printf("---:|");
  printf("\n");
  for (const std::string &row : rows) {
    printf("| %s |", row.c_str());
    for (const Command &command : commands) {
      double time = 0, count = 0;
      bool found = false;
      for (const Phase &phase : command.phases)
        if (phase.name == row) {
          time += median(phase.microseconds);
          count += median(phase.faults);
          found = true;
        }
      if (found) printf(" %.0f (%.0f) |", time, count);
      else printf(" |");
    }
    printf("\n");
  }
  printf("| **whole start, exec to reaped** |");
  for (const Command &command : commands)
    printf(" **%.0f** (%.0f) |", median(command.wall) * 1e6,
           median(command.faults));
  printf("\n");
}

int main(int argc, char *argv[]) {
  bool phases = argc > 1 && strcmp(argv[1], "--phases") == 0;
  if (phases) {
    argc--;
    argv++;
  }
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fputs("usage: alternate [--phases] ROUNDS DIR -- COMMAND... "
          "[-- COMMAND...]...\n",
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
      commands.back().dir = dir;
    } else if (commands.back().argv.empty() && strcmp(argv[i], "-C") == 0 &&
               i + 1 < argc) {
      commands.back().subdir = argv[++i];
      commands.back().dir = std::string(dir) + "/" + commands.back().subdir;
    } else {
      commands.back().argv.push_back(argv[i]);
    }
  }
  commands.back().argv.push_back(nullptr);

  for (Command &command : commands) {  // warm up
    run(command, phases);
    command = Command{command.dir, command.subdir, command.argv, {}, {}, {},
                      {}};
  }
  for (int round = 0; round < rounds; round++)
    for (Command &command : commands) run(command, phases);

  if (phases) print_phases(commands);
  else print_times(commands);
  return 0;
}
