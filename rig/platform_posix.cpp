// The rig's platform layer on POSIX systems (Linux).
//
// The interpreter library is linked into the rig image as plain bytes. At
// every start it is written to Lua53.dll in the current directory through a
// new file that is renamed over the old one: a running program may have the
// old file mapped, and truncating it in place would crash that program.
//
// The rig loads only those bytes, never the file that is named Lua53.dll:
// that may be a read-only file that anyone left there, another user's file
// in a sticky directory such as /tmp, or a file put there after the rename.
// It loads the new file before renaming it, by a name that no one else can
// change, or through its descriptor, which stays that file whatever
// happens to the names; where nothing was written, or that load fails (a
// noexec mount, a file its owner cannot read), it loads a copy in memory;
// and where not even that can be made, a Lua53.dll that holds exactly its
// bytes and that only this user or root can change.
//
// The rig's interpreter calls go through stubs that look each function up
// by name at its own first call. The library is loaded with RTLD_GLOBAL,
// so that C modules loaded later by 'require' find the interpreter's
// functions.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lua.hpp"
#include "platform.h"

// The library's bytes, from the build's Lua53.dll (LUA_DLL_FILE).
extern "C" const unsigned char lua_dll_image[];
extern "C" const unsigned char lua_dll_image_end[];
__asm__(".section .rodata\n"
        ".balign 64\n"
        ".globl lua_dll_image\n"
        ".hidden lua_dll_image\n"
        "lua_dll_image:\n"
        ".incbin \"" LUA_DLL_FILE "\"\n"
        ".globl lua_dll_image_end\n"
        ".hidden lua_dll_image_end\n"
        "lua_dll_image_end:\n"
        ".previous\n");

// Writes the whole library to fd.
static bool write_library(int fd) {
  const unsigned char *bytes = lua_dll_image;
  size_t size = (size_t)(lua_dll_image_end - lua_dll_image);
  // Reading a byte of each page first maps the image in a few page faults,
  // each of which maps a run of pages from the page cache; faults taken
  // while write() copies cost more.
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  for (size_t i = 0; i < size; i += page)
    (void)*(volatile const unsigned char *)(bytes + i);
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= (size_t)written;
  }
  return true;
}

static void *lua_library;

// Writes 'prefix' and then the number n in decimal to 'text', which has
// room for both. By hand: a process's first snprintf costs more than all
// the rest of making the name.
static void numbered_name(char *text, const char *prefix, unsigned long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = (char)('0' + n % 10);
    n /= 10;
  } while (n > 0);
  size_t length = strlen(prefix);
  memcpy(text, prefix, length);
  while (count > 0) text[length++] = digits[--count];
  text[length] = '\0';
}

static void *load_library(const char *path) {
  return dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
}

// Loads the library from the open file fd through the file's name under
// /proc, which is that very file, whatever the name it has in a directory.
static void *load_descriptor(int fd) {
  char path[64];
  numbered_name(path, "/proc/self/fd/", (unsigned long)fd);
  return load_library(path);
}

// Creates the new file 'name' and writes the library into it. Returns the
// file's descriptor; -1, and no file, unless it was written whole.
static int write_new_file(const char *name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0 && errno == EEXIST) {
    // Left behind by a process with our pid that was killed while writing.
    unlink(name);
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  }
  if (fd < 0) return -1;
  if (!write_library(fd)) {
    close(fd);
    unlink(name);
    return -1;
  }
  return fd;
}

// Whether no one but this user and root can rename or replace this user's
// files in the current directory: it belongs to one of them, and no one
// else may write it, or it is sticky (as /tmp is), which keeps others from
// renaming or removing files that are not theirs. Group write permission
// also stands for an access control list that lets others write.
static bool directory_is_ours(void) {
  struct stat status;
  if (stat(".", &status) != 0) return false;
  return (status.st_uid == geteuid() || status.st_uid == 0) &&
         ((status.st_mode & 0022) == 0 || (status.st_mode & S_ISVTX) != 0);
}

// Loads the file just written, open as fd under the name 'name'. In a
// directory where no one else can change that name, by the name, which
// costs less than a name under /proc; elsewhere through the descriptor.
// Where /proc is not mounted, the descriptor has no name there: the file
// is then loaded by its own name all the same, before it is renamed, a
// name that no other process writes.
static void *load_written_file(int fd, const char *name) {
  if (directory_is_ours()) return load_library(name);
  void *library = load_descriptor(fd);
  if (library == NULL && access("/proc/self/fd", F_OK) != 0 &&
      errno == ENOENT)
    library = load_library(name);
  return library;
}

// Puts the written file 'temporary' in the place of Lua53.dll.
static void install(const char *temporary, bool exchange) {
  // Exchanging the two names and then removing the old file is as atomic
  // as renaming over it, but ext4 starts writing the new file back to disk
  // at such a rename, which makes loading it markedly slower.
  if (exchange && renameat2(AT_FDCWD, temporary, AT_FDCWD, LUA_DLL_NAME,
                            RENAME_EXCHANGE) == 0) {
    unlink(temporary);
    return;
  }
  if (rename(temporary, LUA_DLL_NAME) != 0) unlink(temporary);
}

void write_lua_dll(void) {
  // A read-only file is left as it is, as a read-only file on Windows stops
  // every user, root included.
  struct stat status;
  bool exists = stat(LUA_DLL_NAME, &status) == 0;
  if (exists && (status.st_mode & 0222) == 0) return;
  // With a slash, so that loading it by this name searches nowhere.
  char temporary[64];
  numbered_name(temporary, "./." LUA_DLL_NAME ".", (unsigned long)getpid());
  int fd = write_new_file(temporary);
  if (fd < 0) return;
  lua_library = load_written_file(fd, temporary);
  // Some file systems report a failed write only at the close.
  if (close(fd) != 0) {
    unlink(temporary);
    return;
  }
  install(temporary, exists && S_ISREG(status.st_mode));
}

FILE *open_own_file(const char *argv0) {
  FILE *file = fopen("/proc/self/exe", "rb");
  if (file != NULL) return file;
  // Without /proc: the name that the program was started by, as given to
  // the system. For a bare name that is the file that the shell found in
  // PATH; argv[0] would name a file in the current directory, which may be
  // another one.
  const char *name = (const char *)getauxval(AT_EXECFN);
  if (name == NULL) {
    if (strchr(argv0, '/') == NULL) {
      errno = ENOENT;
      return NULL;
    }
    name = argv0;
  }
  return fopen(name, "rb");
}

void report_error(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
}

int seek_payload_end(FILE *file, long offset) {
  return fseek(file, offset, SEEK_END);
}

// Loads the library from an anonymous file that holds the rig's own copy,
// for a start that wrote no file or could not load it.
static void *load_embedded_library(void) {
  int fd = memfd_create(LUA_DLL_NAME, MFD_CLOEXEC);
  if (fd < 0) return NULL;
  void *library = write_library(fd) ? load_descriptor(fd) : NULL;
  close(fd);
  return library;
}

// Whether the open file fd holds exactly the rig's library.
static bool holds_library(int fd) {
  const unsigned char *bytes = lua_dll_image;
  size_t size = (size_t)(lua_dll_image_end - lua_dll_image);
  unsigned char buffer[16384];
  while (size > 0) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0 || (size_t)count > size ||
        memcmp(buffer, bytes, (size_t)count) != 0)
      return false;
    bytes += count;
    size -= (size_t)count;
  }
  char extra;
  return read(fd, &extra, 1) == 0;
}

// Loads the directory's Lua53.dll where it is byte for byte the rig's
// library and no one but this user and root can change it: that is loading
// the rig's own bytes. The last way, for a start that can make no file at
// all (under a file size limit smaller than the library, even the copy in
// memory fails). The descriptor that was compared is the one loaded.
static void *load_same_library(void) {
  int fd = open(LUA_DLL_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat status;
  bool ours = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              status.st_size == lua_dll_image_end - lua_dll_image &&
              (status.st_uid == geteuid() || status.st_uid == 0) &&
              (status.st_mode & 0022) == 0;
  void *library = ours && holds_library(fd) ? load_descriptor(fd) : NULL;
  close(fd);
  return library;
}

// Finds the interpreter function 'name', loading the library first when
// this is the first interpreter call and write_lua_dll did not load it.
// Ends the process when either fails; there is no interpreter state yet to
// close.
static void *bind_lua_function(const char *name) {
  if (lua_library == NULL) {
    lua_library = load_embedded_library();
    if (lua_library == NULL) lua_library = load_same_library();
    if (lua_library == NULL) {
      fprintf(stderr, "Wrapnik error: Cannot load the interpreter library "
                      "'" LUA_DLL_NAME "'.\n");
      exit(1);
    }
  }
  void *function = dlsym(lua_library, name);
  if (function == NULL) {
    fprintf(stderr, "Wrapnik error: The interpreter library '" LUA_DLL_NAME
                    "' has no function '%s'.\n", name);
    exit(1);
  }
  return function;
}

// A stub for the interpreter function 'name': bound at its first call,
// then called straight through.
#define LAZY(result, name, parameters, arguments)                   \
  extern "C" result name parameters {                               \
    typedef result(*function_type) parameters;                      \
    static function_type function;                                  \
    if (function == NULL)                                           \
      function = (function_type)bind_lua_function(#name);           \
    return function arguments;                                      \
  }

LAZY(lua_State *, luaL_newstate, (void), ())
LAZY(void, lua_close, (lua_State * L), (L))
LAZY(void, lua_pushcclosure, (lua_State * L, lua_CFunction f, int n),
     (L, f, n))
LAZY(void, lua_pushlightuserdata, (lua_State * L, void *p), (L, p))
LAZY(void *, lua_touserdata, (lua_State * L, int index), (L, index))
LAZY(int, lua_pcallk,
     (lua_State * L, int arguments, int results, int handler,
      lua_KContext context, lua_KFunction continuation),
     (L, arguments, results, handler, context, continuation))
LAZY(int, lua_error, (lua_State * L), (L))
LAZY(int, lua_type, (lua_State * L, int index), (L, index))
LAZY(void, luaL_openlibs, (lua_State * L), (L))
LAZY(int, luaL_loadbufferx,
     (lua_State * L, const char *body, size_t size, const char *name,
      const char *mode),
     (L, body, size, name, mode))
LAZY(int, lua_isnumber, (lua_State * L, int index), (L, index))
LAZY(lua_Number, lua_tonumberx, (lua_State * L, int index, int *is_number),
     (L, index, is_number))
LAZY(const char *, lua_tolstring, (lua_State * L, int index, size_t *length),
     (L, index, length))
LAZY(const char *, lua_pushstring, (lua_State * L, const char *text),
     (L, text))
LAZY(const char *, lua_pushvfstring,
     (lua_State * L, const char *format, va_list arguments),
     (L, format, arguments))
LAZY(void, lua_pushvalue, (lua_State * L, int index), (L, index))
LAZY(int, lua_checkstack, (lua_State * L, int n), (L, n))
LAZY(int, lua_getglobal, (lua_State * L, const char *name), (L, name))
LAZY(int, lua_getfield, (lua_State * L, int index, const char *key),
     (L, index, key))
LAZY(int, lua_rawgeti, (lua_State * L, int index, lua_Integer n),
     (L, index, n))
LAZY(void, lua_createtable, (lua_State * L, int array, int hash),
     (L, array, hash))
LAZY(void, lua_setglobal, (lua_State * L, const char *name), (L, name))
LAZY(void, lua_setfield, (lua_State * L, int index, const char *key),
     (L, index, key))
LAZY(void, lua_rawseti, (lua_State * L, int index, lua_Integer n),
     (L, index, n))
