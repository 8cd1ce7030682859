/* Loading the library of a C module, in one place for the package library
   (lua_loadlib.c, in Lua53.dll and in the static rig) and for the C modules
   that a program carries (load_c_library in platform_posix.cpp, in both
   rigs): libm is loaded first, with RTLD_GLOBAL. Some C modules call math
   functions without linking libm, relying on the host to have it loaded,
   as the standalone interpreter always has; the library does not depend on
   libm (lua_libm.c, whose math functions load it here too).

   dlopen and dlerror are weak: the rig's start file goes on without them
   where a C library that keeps them in libdl.so.2 could not be made to
   preload it (linux_start.c). A module then fails to load with a message,
   instead of calling a null function. */

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <stddef.h>

#pragma weak dlopen
#pragma weak dlerror

#define HIDDEN __attribute__((visibility("hidden")))

HIDDEN const char *lua_no_dlopen(void);
HIDDEN void *lua_load_libm(void);
HIDDEN void *lua_dlopen_module(const char *path, int mode);
HIDDEN const char *lua_dlerror_module(void);

/* Why no library can be loaded at all, or NULL where one can. */
const char *lua_no_dlopen(void) {
  if (dlopen != NULL) return NULL;
  return "the C library has dlopen only in libdl.so.2, which the program "
         "could not preload";
}

static void *libm;

/* libm, loaded at the first call. */
void *lua_load_libm(void) {
  void *handle = __atomic_load_n(&libm, __ATOMIC_ACQUIRE);
  if (handle == NULL && dlopen != NULL) {
    handle = dlopen(LIBM_SO, RTLD_NOW | RTLD_GLOBAL);
    __atomic_store_n(&libm, handle, __ATOMIC_RELEASE);
  }
  return handle;
}

void *lua_dlopen_module(const char *path, int mode) {
  if (dlopen == NULL) return NULL;
  lua_load_libm();
  return dlopen(path, mode);
}

/* The loader's text for the failure of lua_dlopen_module. */
const char *lua_dlerror_module(void) {
  const char *missing = lua_no_dlopen();
  if (missing != NULL) return missing;
  return dlerror != NULL ? dlerror() : NULL;
}
