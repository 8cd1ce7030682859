/* The start file of the Linux rig, in place of the C library's Scrt1.o.

   The C library's start file calls __libc_start_main by the version of the
   glibc it comes with: GLIBC_2.34 since 2.34, which no older glibc has.
   This one calls it by its first version, GLIBC_2.2.5, which every x86-64
   glibc has (see glibc_baseline.h).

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
   same arguments, with libdl.so.2 preloaded (LD_PRELOAD), and the second
   start gives LD_PRELOAD back its old value before anything else runs.

   Built as the object Scrt1.o in a directory that the rig's link names
   with -B, where the compiler finds it before its own; the rest of the
   link (crti.o, crtbeginS.o, crtendS.o, crtn.o) is the compiler's. */

#if !defined(__x86_64__) || !defined(__PIC__)
#error "the rig's start file is for position-independent x86-64 programs"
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
/* Set for the second start only: says that LD_PRELOAD begins with LIBDL
   because the first start put it there. */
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

/* The entry of 'environment' that sets the variable 'prefix' ("NAME="). */
static char **find_variable(char **environment, const char *prefix) {
  for (char **entry = environment; *entry != NULL; entry++)
    if (starts_with(*entry, prefix)) return entry;
  return NULL;
}

static void remove_entry(char **entry) {
  do entry[0] = entry[1];
  while (*entry++ != NULL);
}

/* Starts this program again, with LIBDL in front of LD_PRELOAD. Returns
   only when that cannot be done. */
static void restart_with_libdl(char **argv, char **environment) {
  /* A second start that still has no dlopen would start a third; in
     secure mode (set-user-ID and the like) LD_PRELOAD loads nothing. */
  if (find_variable(environment, RESTARTED) != NULL ||
      getauxval(AT_SECURE) != 0)
    return;
  size_t count = 0;
  while (environment[count] != NULL) count++;
  char **preload = find_variable(environment, PRELOAD);
  const char *old = preload != NULL ? *preload + sizeof PRELOAD - 1 : "";
  size_t old_length = length_of(old);
  /* "LD_PRELOAD=libdl.so.2", then ":" and the old value if there was one.
     The environment fits the stack several times (the kernel limits it to
     a quarter of the stack's limit). */
  char value[sizeof PRELOAD + sizeof LIBDL + old_length];
  char *end = value;
  for (const char *part = PRELOAD LIBDL; *part != '\0';) *end++ = *part++;
  if (preload != NULL) {
    *end++ = ':';
    for (const char *part = old; *part != '\0';) *end++ = *part++;
  }
  *end = '\0';
  char marker[] = RESTARTED;
  char *variables[count + 3];
  size_t n = 0;
  for (size_t i = 0; i < count; i++)
    variables[n++] = environment + i == preload ? value : environment[i];
  if (preload == NULL) variables[n++] = value;
  variables[n++] = marker;
  variables[n] = NULL;
  /* The running file itself; without /proc, the name it was started by. */
  syscall(SYS_execve, "/proc/self/exe", argv, variables);
  const char *name = (const char *)getauxval(AT_EXECFN);
  if (name != NULL) syscall(SYS_execve, name, argv, variables);
}

/* In the second start: LD_PRELOAD as it was before the first. */
static void restore_preload(char **environment) {
  char **marker = find_variable(environment, RESTARTED);
  if (marker == NULL) return;
  remove_entry(marker);
  char **preload = find_variable(environment, PRELOAD);
  if (preload == NULL) return;
  char *value = *preload + sizeof PRELOAD - 1;
  if (!starts_with(value, LIBDL)) return;
  const char *rest = value + sizeof LIBDL - 1;
  if (*rest == '\0') {
    remove_entry(preload);
  } else if (*rest == ':') {
    rest++;
    while ((*value++ = *rest++) != '\0') continue;
  }
}

HIDDEN void wrapnik_start_program(int argc, char **argv, char **environment) {
  if (dlopen == NULL) {
    restart_with_libdl(argv, environment);
    /* Nothing could be loaded: the rig's first interpreter call would
       call a null function. */
    static const char message[] =
        "Wrapnik error: Cannot load the interpreter library 'Lua53.dll'.\n";
    syscall(SYS_write, 2, message, sizeof message - 1);
    syscall(SYS_exit_group, 1);
  }
  restore_preload(environment);
  _init();
  size_t count = (size_t)(__init_array_end - __init_array_start);
  for (size_t i = 0; i < count; i++)
    __init_array_start[i](argc, argv, environment);
}

/* The stdio ABI of the program, as the C library's start file states it
   (libio's _IO_stdin_used_VALUE). */
const int _IO_stdin_used = 0x20001;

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
__asm__(".section .note.ABI-tag, \"a\", @note\n"
        ".balign 4\n"
        ".long 4\n"          /* name size */
        ".long 16\n"         /* descriptor size */
        ".long 1\n"          /* NT_GNU_ABI_TAG */
        ".asciz \"GNU\"\n"
        ".long 0, 3, 2, 0\n" /* Linux 3.2.0 */
        ".previous\n");
