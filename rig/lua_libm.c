/* The math functions that the interpreter calls, bound to libm at the first
   call of any of them.

   Loading libm with the library is a good part of a start's dynamic
   loading, and a program that does no floating-point math never needs it.
   So the library does not depend on libm: each of the functions that Lua
   calls is defined here, hidden, as a stub that loads libm at its first
   call (lua_load_libm, lua_dlopen.c, which also loads it before any C
   module), looks the function up by name, and then calls it straight
   through. */

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <stdio.h>
#include <stdlib.h>

#define HIDDEN __attribute__((visibility("hidden")))

HIDDEN const char *lua_no_dlopen(void);
HIDDEN void *lua_load_libm(void);

/* There is no error to return from a math function: a libm that cannot be
   loaded ends the process. */
static void *libm_function(const char *name) {
  void *handle = lua_load_libm();
  void *function = handle != NULL ? dlsym(handle, name) : NULL;
  if (function == NULL) {
    const char *missing = lua_no_dlopen();
    fprintf(stderr, "Wrapnik error: Cannot load '%s' from '" LIBM_SO "'%s%s.\n",
            name, missing != NULL ? ": " : "", missing != NULL ? missing : "");
    exit(1);
  }
  return function;
}

typedef double function1(double);
typedef double function2(double, double);

/* A stub for the libm function 'name' of one or two arguments. */
#define STUB(name, type, parameters, arguments)                        \
  HIDDEN double name parameters {                                      \
    static type *function;                                             \
    type *bound = __atomic_load_n(&function, __ATOMIC_ACQUIRE);        \
    if (bound == NULL) {                                               \
      bound = (type *)libm_function(#name);                            \
      __atomic_store_n(&function, bound, __ATOMIC_RELEASE);            \
    }                                                                  \
    return bound arguments;                                            \
  }
#define STUB1(name) STUB(name, function1, (double x), (x))
#define STUB2(name) STUB(name, function2, (double x, double y), (x, y))

STUB1(acos)
STUB1(asin)
STUB2(atan2)
STUB1(cos)
STUB1(exp)
STUB2(fmod)
STUB1(log)
STUB1(log10)
STUB1(log2)
STUB2(pow)
STUB1(sin)
STUB1(sqrt)
STUB1(tan)
