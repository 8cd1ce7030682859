/* Time stamps at the phases of a start, for the measuring build
   (bench/phases): never part of a product.

   Each stamp is a CLOCK_MONOTONIC time and the count of the process's
   page faults so far (getrusage, a system call of about 0.2 µs). A
   function of the program's preinit array takes the first, when the
   dynamic loader has loaded and relocated everything, and registers the
   last, which runs after every other exit handler and writes all stamps
   to descriptor 3, where bench/alternate --phases reads them. The wrapper
   of main (ld's --wrap) takes one at each end of main; rig_stamps.c has
   the rig's. */

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "stamps.h"

static struct stamp stamps[MAX_STAMPS];
static int count;

void take(enum phase phase) {
  if (count == MAX_STAMPS) return;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  stamps[count].phase = phase;
  stamps[count].faults = (int)(usage.ru_minflt + usage.ru_majflt);
  stamps[count].nanoseconds = (long long)now.tv_sec * 1000000000 + now.tv_nsec;
  count++;
}

static void write_stamps(void) {
  take(EXIT_HANDLERS);
  ssize_t written = write(3, stamps, (size_t)count * sizeof stamps[0]);
  (void)written;
}

static void loaded(void) {
  take(LOADED);
  atexit(write_stamps);
}
__attribute__((section(".preinit_array"), used))
static void (*const preinit)(void) = loaded;

int __real_main(int argc, char **argv);
int __wrap_main(int argc, char **argv) {
  take(MAIN);
  int status = __real_main(argc, argv);
  take(MAIN_RETURNED);
  return status;
}

