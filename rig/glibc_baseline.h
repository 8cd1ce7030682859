/* The glibc baseline of the Linux rig and its library: glibc 2.17, on
   x86-64 and on aarch64, whose oldest glibc version is 2.17.

   Force-included (-include) into every compilation unit of the rig and of
   Lua53.dll by rig/CMakeLists.txt, so that what the build machine's glibc
   offers under a newer version is bound to the entry point that glibc 2.17
   already has. A program made on a new system then runs on every x86-64
   Linux since CentOS 7, and on new systems it does what it did before: the
   old entry points are the same functions there, kept for old programs.

   - Functions whose new version is the same function moved (dlopen and
     its siblings, which moved from libdl.so.2 into libc.so.6 in glibc
     2.34) are bound to their old version by .symver. Neither the rig nor
     the library needs libdl.so.2, which would cost every start the loading
     of one more library: before glibc 2.34 the rig's start file restarts
     the program with libdl.so.2 preloaded (linux_start.c), and the
     library finds the functions there. In the rig they are weak, so that
     the first start, which has no libdl.so.2 yet, gets that far.
   - stat, fstat and fstatat became functions of their own in glibc 2.33;
     here they are their system calls, through syscall(2), as glibc makes
     them: on x86-64 and aarch64 its struct stat is the kernel's. aarch64
     has no stat system call: there stat is newfstatat.
   - Functions that glibc 2.17 lacks (renameat2, memfd_create) are called
     as their system calls through syscall(2) where they are used
     (platform_posix.cpp): a kernel that lacks the call answers -1 with
     errno ENOSYS, as glibc's function does there.
   - sysconf(_SC_PAGESIZE) is read from the auxiliary vector (below).
   - __libc_start_main, which glibc 2.34 gave a new version, is called by
     the rig's own start file (linux_start.c), not here.

   tests/glibc_test.cpp checks that no built file needs a version newer
   than GLIBC_2.17, so a new call that needs one fails the suite. */

#ifndef WRAPNIK_GLIBC_BASELINE_H
#define WRAPNIK_GLIBC_BASELINE_H

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))

/* The first versions of the functions below: on aarch64 every function's
   first version is the port's own, GLIBC_2.17. */
#if defined(__x86_64__)
#define WRAPNIK_GLIBC_FIRST "GLIBC_2.2.5"
#define WRAPNIK_GLIBC_2_3_3 "GLIBC_2.3.3"
#define WRAPNIK_GLIBC_2_3_4 "GLIBC_2.3.4"
#else
#define WRAPNIK_GLIBC_FIRST "GLIBC_2.17"
#define WRAPNIK_GLIBC_2_3_3 "GLIBC_2.17"
#define WRAPNIK_GLIBC_2_3_4 "GLIBC_2.17"
#endif

/* A .symver of a symbol that a unit never uses adds nothing to it. */
__asm__(".symver dlopen, dlopen@" WRAPNIK_GLIBC_FIRST "\n\t"
        ".symver dlsym, dlsym@" WRAPNIK_GLIBC_FIRST "\n\t"
        ".symver dlvsym, dlvsym@" WRAPNIK_GLIBC_FIRST "\n\t"
        ".symver dlerror, dlerror@" WRAPNIK_GLIBC_FIRST "\n\t"
        ".symver dlclose, dlclose@" WRAPNIK_GLIBC_FIRST "\n\t"
        ".symver dladdr, dladdr@" WRAPNIK_GLIBC_FIRST "\n\t"
        ".symver dladdr1, dladdr1@" WRAPNIK_GLIBC_2_3_3 "\n\t"
        ".symver dlinfo, dlinfo@" WRAPNIK_GLIBC_2_3_3 "\n\t"
        ".symver dlmopen, dlmopen@" WRAPNIK_GLIBC_2_3_4);

/* Weak in the rig, the static rig's C units (the interpreter's) included,
   so that a first start without libdl.so.2 gets as far as its start file;
   the library is loaded after that. */
#if defined(__cplusplus) || defined(WRAPNIK_STATIC)
#pragma weak dlopen
#pragma weak dlsym
#pragma weak dlvsym
#pragma weak dlerror
#pragma weak dlclose
#pragma weak dladdr
#pragma weak dladdr1
#pragma weak dlinfo
#pragma weak dlmopen
#endif

/* The rest is for the rig, whose units are C++; the library's are C.

   The wrappers replace functions by macros, which must come after the
   system headers that declare those functions. Lua's C sources choose
   their feature macros before their first system header, which this
   header must not include ahead of them; they call none of the wrapped
   functions. */
#ifdef __cplusplus

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static inline int wrapnik_stat(const char *path, struct stat *status) {
#ifdef SYS_stat
  return (int)syscall(SYS_stat, path, status);
#else
  return (int)syscall(SYS_newfstatat, AT_FDCWD, path, status, 0);
#endif
}
static inline int wrapnik_fstat(int fd, struct stat *status) {
  return (int)syscall(SYS_fstat, fd, status);
}
static inline int wrapnik_fstatat(int directory, const char *path,
                                  struct stat *status, int flags) {
  return (int)syscall(SYS_newfstatat, directory, path, status, flags);
}

/* Function-like, so that 'struct stat' keeps its name. */
#define stat(path, status) wrapnik_stat(path, status)
#define fstat(fd, status) wrapnik_fstat(fd, status)
#define fstatat(directory, path, status, flags) \
  wrapnik_fstatat(directory, path, status, flags)

/* sysconf is the same function in every glibc, but Debian's symbols file
   asks for glibc 2.34 of every program that calls it (2.34 added names
   that older versions refuse), and the package's dependency comes from
   that file. The page size, the name that the rig asks for, is in the
   auxiliary vector, where sysconf takes it from. */
#define sysconf(name)                                               \
  ((name) == _SC_PAGESIZE ? (long)getauxval(AT_PAGESZ) : sysconf(name))

#endif /* __cplusplus */

#endif /* __linux__ && (__x86_64__ || __aarch64__) */

#endif
