/* The sanitizers' options in the fuzz build's rig, as defaults. The
   runtime reads its options from the environment through
   /proc/self/environ: without /proc it finds none, and these hold. The
   leak checker needs /proc to stop the process's threads at the end, so
   without /proc it is off. */

#include <unistd.h>

#define COMMON "halt_on_error=1:allocator_may_return_null=1:handle_abort=1:" \
               "exitcode=86"

__attribute__((visibility("default"))) const char *
__asan_default_options(void) {
  return access("/proc/self/environ", F_OK) == 0 ? COMMON ":detect_leaks=1"
                                                 : COMMON ":detect_leaks=0";
}

__attribute__((visibility("default"))) const char *
__ubsan_default_options(void) {
  return "halt_on_error=1:print_stacktrace=1:exitcode=87";
}
