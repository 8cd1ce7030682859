/* Lua's package library for Linux, with the module directories of Linux
   distributions in its default search paths, and loading C modules only
   after libm.

   Lua's own defaults name only /usr/local. These are Debian's, in
   Debian's order (Lua modules in /usr/share/lua/5.3, C modules in the
   target's multiarch directory and in /usr/lib/lua/5.3), with the
   multiarch directory of the target the rig is built for (LUA_MULTIARCH,
   given by the build when the compiler knows one) and with the other
   distributions' /usr/lib64/lua/5.3: a program is copied between
   machines, so none of this depends on the directories of the machine
   that builds it.

   Lua's sources stay as released: luaconf.h is read first, its two
   defaults are replaced (its include guard keeps them), and loadlib.c is
   then compiled as it stands. LUA_PATH_5_3, LUA_PATH, LUA_CPATH_5_3 and
   LUA_CPATH override these defaults as usual. */

#include "lprefix.h"
#include "luaconf.h"

#define SYSTEM_LDIR "/usr/share/lua/" LUA_VDIR "/"

#if defined(LUA_MULTIARCH)
#define MULTIARCH_CPATH "/usr/lib/" LUA_MULTIARCH "/lua/" LUA_VDIR "/?.so;"
#else
#define MULTIARCH_CPATH
#endif

#undef LUA_PATH_DEFAULT
#define LUA_PATH_DEFAULT \
  LUA_LDIR "?.lua;" LUA_LDIR "?/init.lua;" \
  LUA_CDIR "?.lua;" LUA_CDIR "?/init.lua;" \
  SYSTEM_LDIR "?.lua;" SYSTEM_LDIR "?/init.lua;" \
  "./?.lua;" "./?/init.lua"

#undef LUA_CPATH_DEFAULT
#define LUA_CPATH_DEFAULT \
  LUA_CDIR "?.so;" MULTIARCH_CPATH \
  "/usr/lib/lua/" LUA_VDIR "/?.so;" "/usr/lib64/lua/" LUA_VDIR "/?.so;" \
  LUA_CDIR "loadall.so;" "./?.so"

/* C modules are loaded through lua_dlopen_module (lua_dlopen.c), which
   loads libm first: the library does not depend on it, and some modules
   rely on the host to have it loaded. Its failures are told by
   lua_dlerror_module, which has a text also where dlopen is missing. */
#include <dlfcn.h>
void *lua_dlopen_module(const char *path, int mode);
const char *lua_dlerror_module(void);
#define dlopen lua_dlopen_module
#define dlerror lua_dlerror_module

#include "loadlib.c"
