// alternate: times commands side by side.
//
//   alternate ROUNDS DIR -- [-C SUBDIR] COMMAND... [-- ...]...
//
// Runs each command once per round, in turn, in DIR (or in DIR/SUBDIR when
// the command starts with -C SUBDIR), with standard output
// and error sent to /dev/null, and prints each command's median wall time
// and its ratio to the first command's, then the same of its processor
// time (user and system, its children's included). Alternating the
// commands spreads any drift of the machine over all of them alike; the
// processor time is steadier where other work shares the machine.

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

static double now(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct Command {
  std::string dir;
  std::vector<char *> argv;
};

struct Times {
  double wall;
  double processor;
};

static double seconds(const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; }

static Times run(Command &command) {
  char **argv = command.argv.data();
  const char *dir = command.dir.c_str();
  double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir) != 0) _exit(127);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  double elapsed = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    fprintf(stderr, "alternate: '%s' failed\n", argv[0]);
    exit(1);
  }
  return {elapsed, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

int main(int argc, char *argv[]) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fputs("usage: alternate ROUNDS DIR -- COMMAND... [-- COMMAND...]...\n",
          stderr);
    return 2;
  }
  int rounds = atoi(argv[1]);
  const char *dir = argv[2];
  std::vector<Command> commands;
  for (int i = 3; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      if (!commands.empty()) commands.back().argv.push_back(nullptr);
      commands.push_back({dir, {}});
    } else if (commands.back().argv.empty() && strcmp(argv[i], "-C") == 0 &&
               i + 1 < argc) {
      commands.back().dir = std::string(dir) + "/" + argv[++i];
    } else {
      commands.back().argv.push_back(argv[i]);
    }
  }
  commands.back().argv.push_back(nullptr);

  std::vector<std::vector<double>> wall(commands.size());
  std::vector<std::vector<double>> processor(commands.size());
  for (auto &command : commands) run(command);  // warm up
  for (int round = 0; round < rounds; round++)
    for (size_t i = 0; i < commands.size(); i++) {
      Times times = run(commands[i]);
      wall[i].push_back(times.wall);
      processor[i].push_back(times.processor);
    }

  double first = 0, first_processor = 0;
  for (size_t i = 0; i < commands.size(); i++) {
    std::sort(wall[i].begin(), wall[i].end());
    std::sort(processor[i].begin(), processor[i].end());
    double median = wall[i][wall[i].size() / 2];
    double median_processor = processor[i][processor[i].size() / 2];
    if (i == 0) {
      first = median;
      first_processor = median_processor;
    }
    std::string line;
    for (char **word = commands[i].argv.data(); *word != nullptr; word++) {
      if (!line.empty()) line += ' ';
      line += *word;
    }
    if (line.size() > 50) line = line.substr(0, 47) + "...";
    printf("  %9.3f ms %6.3fx  cpu %9.3f ms %6.3fx  %s\n", median * 1e3,
           median / first, median_processor * 1e3,
           median_processor / first_processor, line.c_str());
  }
  return 0;
}
