/* The rig's phases, for the measuring build (bench/phases): its link wraps
   (ld's --wrap) the functions that begin and end each phase, and each
   wrapper takes a time stamp (stamps.c) around the real call, so that the
   rig's own sources stay as they are. */

#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "stamps.h"

/* The rig's own functions are C++: wrapped by their mangled names,
   write_lua_dll() and open_own_file(const char *). */
void __real__Z13write_lua_dllv(void);
void __wrap__Z13write_lua_dllv(void) {
  __real__Z13write_lua_dllv();
  take(LIBRARY_LOADED);
}

/* dlopen is bound to its old version, which --wrap does not see: the
   default rig's library is loaded between the linkat that names the new
   file and the next close, of its descriptor. */
static int library_file;

int __real_linkat(int from, const char *old, int to, const char *new_name,
                  int flags);
int __wrap_linkat(int from, const char *old, int to, const char *new_name,
                  int flags) {
  int result = __real_linkat(from, old, to, new_name, flags);
  if (result == 0 && library_file == 0) {
    take(LIBRARY_WRITTEN);
    library_file = 1;
  }
  return result;
}

int __real_close(int fd);
int __wrap_close(int fd) {
  int result = __real_close(fd);
  if (library_file == 1) {
    take(LIBRARY_CLOSED);
    library_file = 2;
  }
  return result;
}

lua_State *__real_luaL_newstate(void);
lua_State *__wrap_luaL_newstate(void) {
  lua_State *L = __real_luaL_newstate();
  take(NEW_STATE);
  return L;
}

void __real_luaL_openlibs(lua_State *L);
void __wrap_luaL_openlibs(lua_State *L) {
  take(OPEN_LIBRARIES);
  __real_luaL_openlibs(L);
  take(LIBRARIES_OPEN);
}

typedef struct _IO_FILE FILE;
FILE *__real__Z13open_own_filePKc(const char *argv0);
FILE *__wrap__Z13open_own_filePKc(const char *argv0) {
  take(OPEN_OWN_FILE);
  FILE *file = __real__Z13open_own_filePKc(argv0);
  take(OWN_FILE_OPEN);
  return file;
}

int __real_luaL_loadbufferx(lua_State *L, const char *body, size_t size,
                            const char *name, const char *mode);
int __wrap_luaL_loadbufferx(lua_State *L, const char *body, size_t size,
                            const char *name, const char *mode) {
  take(COMPILE);
  int status = __real_luaL_loadbufferx(L, body, size, name, mode);
  take(COMPILED);
  return status;
}

void __real_lua_close(lua_State *L);
void __wrap_lua_close(lua_State *L) {
  take(CLOSE);
  __real_lua_close(L);
  take(CLOSED);
}
