/* The start file of the Linux rig, in place of the C library's Scrt1.o.

   The C library's start file calls __libc_start_main by the version of the
   glibc it comes with: GLIBC_2.34 since 2.34, which no older glibc has.
   This one calls it by its first version, GLIBC_2.2.5 on x86-64 and
   GLIBC_2.17 on aarch64, which every glibc of the machine has (see
   glibc_baseline.h).

   Before glibc 2.34, __libc_start_main runs the program's constructors
   only through its 'init' argument, which the program's start-up code
   gave (the old __libc_csu_init, from libc_nonshared.a); since 2.34 it
   runs them itself when 'init' is NULL, and calls 'init' instead when it
   is not. So 'init' here is wrapnik_start_program, which runs them on
   every version. The dynamic linker runs the preinit array, and at exit
   the fini array, itself.

   Before glibc 2.34, dlopen and its siblings are in libdl.so.2, which the
   rig does not link: on glibc 2.34 and newer that stub library would only
   cost every start the time of loading it. Where dlopen is missing,
   wrapnik_start_program starts the program again, the same file with the
   same arguments and environment, and two entries added at the end of the
   environment: an LD_PRELOAD that puts libdl.so.2 before the preloads of
   the last LD_PRELOAD (the one the dynamic linker takes), and a marker.
   The second start removes both before anything else runs, so the program
   gets the environment exactly as it was given. Where no restart can be
   made (in secure mode, an environment too large for the two entries),
   the start goes on without dlopen: the static rig runs all the same, and
   fails only to load a C module; the rig reports that it cannot load its
   interpreter library.

   Built as the object Scrt1.o in a directory that the rig's link names
   with -B, where the compiler finds it before its own; the rest of the
   link (crti.o, crtbeginS.o, crtendS.o, crtn.o) is the compiler's. */

#if !(defined(__x86_64__) || defined(__aarch64__)) || !defined(__PIC__)
#error "the rig's start file is for position-independent x86-64 and aarch64 programs"
#endif

#include <dlfcn.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Bound to GLIBC_2.2.5 by glibc_baseline.h; NULL where no loaded library
   has it. */
#pragma weak dlopen

typedef void constructor(int argc, char **argv, char **environment);

#define HIDDEN __attribute__((visibility("hidden")))

/* The bounds of the init array, set by the linker. */
extern constructor *__init_array_start[] HIDDEN;
extern constructor *__init_array_end[] HIDDEN;
/* The .init section's function, from crti.o. */
extern void _init(void) HIDDEN;

/* Every function that a start binds costs it a lookup, also where it is
   never called: the code below calls only what the rig binds anyway
   (syscall, getauxval), and edits the environment in place, as unsetenv
   does, instead of calling setenv and unsetenv. */

#define LIBDL "libdl.so.2"
#define PRELOAD "LD_PRELOAD="
/* The last entry of the second start's environment, behind the LD_PRELOAD
   entry that the first start added. Its value is the process id, which an
   exec keeps: a variable of this name that the caller set, or an entry
   that does not stand last, is never taken for it. */
#define RESTARTED "WRAPNIK_LIBDL_PRELOADED="

static size_t length_of(const char *text) {
  size_t length = 0;
  while (text[length] != '\0') length++;
  return length;
}

static bool starts_with(const char *text, const char *prefix) {
  while (*prefix != '\0')
    if (*text++ != *prefix++) return false;
  return true;
}

/* Copies 'text' to 'to', without its NUL; returns where it ends. */
static char *copy(char *to, const char *text) {
  while (*text != '\0') *to++ = *text++;
  return to;
}

/* The marker of this process in 'text' (room for 48 bytes). */
static void make_marker(char *text) {
  char *end = copy(text, RESTARTED);
  char digits[24];
  int count = 0;
  unsigned long pid = (unsigned long)syscall(SYS_getpid);
  do {
    digits[count++] = (char)('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  while (count > 0) *end++ = digits[--count];
  *end = '\0';
}

static bool same_text(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) a++, b++;
  return *a == *b;
}

/* Starts this program again with the two entries added. Returns only when
   that cannot be done. */
static void restart_with_libdl(char **argv, char **environment) {
  /* In secure mode (set-user-ID and the like) LD_PRELOAD loads nothing. */
  if (getauxval(AT_SECURE) != 0) return;
  size_t count = 0;
  const char *old = NULL;
  for (; environment[count] != NULL; count++)
    if (starts_with(environment[count], PRELOAD))
      old = environment[count] + sizeof PRELOAD - 1;
  /* "LD_PRELOAD=libdl.so.2", then ":" and the old value if there was one.
     The environment fits the stack several times (the kernel limits it to
     a quarter of the stack's limit). */
  size_t old_length = old != NULL ? length_of(old) : 0;
  char value[sizeof PRELOAD + sizeof LIBDL + old_length];
  char *end = copy(copy(value, PRELOAD), LIBDL);
  if (old != NULL) end = copy(copy(end, ":"), old);
  *end = '\0';
  char marker[48];
  make_marker(marker);
  char *variables[count + 3];
  for (size_t i = 0; i < count; i++) variables[i] = environment[i];
  variables[count] = value;
  variables[count + 1] = marker;
  variables[count + 2] = NULL;
  /* The running file itself; without /proc, the name it was started by. */
  syscall(SYS_execve, "/proc/self/exe", argv, variables);
  const char *name = (const char *)getauxval(AT_EXECFN);
  if (name != NULL) syscall(SYS_execve, name, argv, variables);
}

/* In the second start: removes the two entries that the first added.
   Returns whether there were such, that is, whether this is the second
   start. */
static bool end_restart(char **environment) {
  size_t count = 0;
  while (environment[count] != NULL) count++;
  if (count < 2 || !starts_with(environment[count - 1], RESTARTED))
    return false;
  char marker[48];
  make_marker(marker);
  if (!same_text(environment[count - 1], marker) ||
      !starts_with(environment[count - 2], PRELOAD LIBDL))
    return false;
  environment[count - 2] = NULL;
  return true;
}

HIDDEN void wrapnik_start_program(int argc, char **argv, char **environment) {
  /* A second start that still has no dlopen (libdl.so.2 did not load)
     goes on without it, as one that cannot restart does. */
  if (!end_restart(environment) && dlopen == NULL)
    restart_with_libdl(argv, environment);
  _init();
  size_t count = (size_t)(__init_array_end - __init_array_start);
  for (size_t i = 0; i < count; i++)
    __init_array_start[i](argc, argv, environment);
}

/* The stdio ABI of the program, as the C library's start file states it
   (libio's _IO_stdin_used_VALUE). */
const int _IO_stdin_used = 0x20001;

#if defined(__x86_64__)
/* The entry point: the kernel leaves argc, argv and the environment on the
   stack and the dynamic linker's exit function in %rdx. As glibc's own
   x86-64 start.S, with the version bound. */
__asm__(".symver __libc_start_main, __libc_start_main@GLIBC_2.2.5\n"
        ".text\n"
        ".globl _start\n"
        ".type _start, @function\n"
        "_start:\n"
        ".cfi_startproc\n"
        ".cfi_undefined rip\n"
        "xorl %ebp, %ebp\n"                      /* the outermost frame */
        "movq %rdx, %r9\n"                       /* rtld_fini */
        "popq %rsi\n"                            /* argc */
        "movq %rsp, %rdx\n"                      /* argv */
        "andq $~15, %rsp\n"
        "pushq %rax\n"                           /* keeps the alignment */
        "pushq %rsp\n"                           /* stack_end */
        "xorl %r8d, %r8d\n"                      /* fini: none */
        "leaq wrapnik_start_program(%rip), %rcx\n" /* init */
        "movq main@GOTPCREL(%rip), %rdi\n"
        "call *__libc_start_main@GOTPCREL(%rip)\n"
        "hlt\n"
        ".cfi_endproc\n"
        ".size _start, . - _start\n");

/* The ABI note of every glibc program: for Linux 3.2.0 and newer, as the
   C library's start file says it. */
#define WRAPNIK_ABI_VERSION "0, 3, 2, 0"
#else
/* The entry point on aarch64: argc and argv on the stack, the dynamic
   linker's exit function in x0. As glibc's own aarch64 start.S, with the
   version bound. */
__asm__(".symver __libc_start_main, __libc_start_main@GLIBC_2.17\n"
        ".text\n"
        ".globl _start\n"
        ".type _start, %function\n"
        "_start:\n"
        ".cfi_startproc\n"
        ".cfi_undefined x30\n"
        "mov x29, #0\n"                          /* the outermost frame */
        "mov x30, #0\n"
        "mov x5, x0\n"                           /* rtld_fini */
        "ldr x1, [sp, #0]\n"                     /* argc */
        "add x2, sp, #8\n"                       /* argv */
        "mov x6, sp\n"                           /* stack_end */
        "adrp x0, :got:main\n"
        "ldr x0, [x0, #:got_lo12:main]\n"
        "adrp x3, wrapnik_start_program\n"       /* init */
        "add x3, x3, :lo12:wrapnik_start_program\n"
        "mov x4, #0\n"                           /* fini: none */
        "bl __libc_start_main\n"
        "brk #0\n"
        ".cfi_endproc\n"
        ".size _start, . - _start\n");

/* For Linux 3.7.0 and newer, the first with aarch64, as the C library's
   start file says it there. */
#define WRAPNIK_ABI_VERSION "0, 3, 7, 0"
#endif

__asm__(".section .note.ABI-tag, \"a\", %note\n"
        ".balign 4\n"
        ".long 4\n"          /* name size */
        ".long 16\n"         /* descriptor size */
        ".long 1\n"          /* NT_GNU_ABI_TAG */
        ".asciz \"GNU\"\n"
        ".long " WRAPNIK_ABI_VERSION "\n"
        ".previous\n");
