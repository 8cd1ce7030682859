// The rig's platform layer on POSIX systems (Linux).
//
// The interpreter library is linked into the rig image as plain bytes. At
// every start it is written to Lua53.dll in the current directory through a
// new file that is renamed over the old one: a running program may have the
// old file mapped, and truncating it in place would crash that program.
// The new file is made without a name where the system allows (O_TMPFILE)
// and gets one only when it is whole, so a start that is killed while
// writing leaves nothing behind; otherwise it has a name of its own with a
// random part, which no other start, in any pid namespace or on any
// machine that shares the directory, can have.
//
// The rig loads only those bytes, never the file that is named Lua53.dll:
// that may be a read-only file that anyone left there, another user's file
// in a sticky directory such as /tmp, or a file put there after the rename.
// It loads the new file before renaming it, by a name that no one else can
// change, or through its descriptor, which stays that file whatever
// happens to the names; where neither can be had (no /proc, in a directory
// that others can write), it loads a copy in a directory of its own. Where
// nothing was written, or that load fails (a noexec mount, a file its
// owner cannot read), it loads a copy in memory or in such a directory;
// and where not even that can be made, a Lua53.dll that holds exactly its
// bytes and that only this user or root can change.
//
// While it writes these files the rig ignores SIGXFSZ, so that a file size
// limit makes a write fail instead of ending the process; the disposition
// it found is back in place before the first interpreter call.
//
// The rig's interpreter calls go through stubs that look each function up
// by name at its own first call. The library is loaded with RTLD_GLOBAL,
// so that C modules loaded later by 'require' find the interpreter's
// functions.
//
// Compiled with WRAPNIK_STATIC, this is the platform layer of the static
// rig, which holds the interpreter itself and exports its API to C
// modules: it writes and loads no library, and has no stubs.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lua.hpp"
#include "platform.h"

// --- Files of the process's own -------------------------------------------

// Writes 'size' bytes from 'bytes' to fd, all of them.
static bool write_bytes(int fd, const void *bytes, size_t size) {
  const unsigned char *next = (const unsigned char *)bytes;
  while (size > 0) {
    ssize_t written = write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    size -= (size_t)written;
  }
  return true;
}

// Writes 'prefix' and then the number n in decimal to 'text', which has
// room for both. By hand rather than with snprintf, whose first call in a
// process is a large part of a start (bench/README.md).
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

// How the interpreter library is loaded: its functions global, for the C
// modules that the program loads; and how a C module's library is.
#define INTERPRETER_MODE (RTLD_LAZY | RTLD_GLOBAL)
#define C_MODULE_MODE (RTLD_NOW | RTLD_LOCAL)

// Loads the library from the open file fd through the file's name under
// /proc, which is that very file, whatever the name it has in a directory.
// The descriptor must stay open for the life of the process: dlopen hands
// back an object already loaded under the same name, so a later load of
// another file through the same number would give this library.
static void *load_descriptor(int fd, int mode) {
  char path[64];
  numbered_name(path, "/proc/self/fd/", (unsigned long)fd);
  return dlopen(path, mode);
}

// Whether the files of a process can be reached under /proc/self/fd,
// asked once, where it matters.
static bool proc_mounted(void) {
  static int mounted = -1;
  if (mounted < 0) mounted = access("/proc/self/fd", F_OK) == 0;
  return mounted != 0;
}

// Whether no one but this user and root can rename or replace this user's
// files in the directory 'path': it belongs to one of them, and no one
// else may write it, or it is sticky (as /tmp is), which keeps others from
// renaming or removing files that are not theirs. Group write permission
// also stands for an access control list that lets others write.
static bool directory_is_ours(const char *path) {
  struct stat status;
  if (stat(path, &status) != 0) return false;
  return (status.st_uid == geteuid() || status.st_uid == 0) &&
         ((status.st_mode & 0022) == 0 || (status.st_mode & S_ISVTX) != 0);
}

// The dynamic loader's text for its last failure, kept: dlerror's own may
// be freed by the next call of the loader.
static const char *loader_text(void) {
  static char text[1024];
  const char *error = dlerror();
  snprintf(text, sizeof text, "%s", error != NULL ? error : "?");
  return text;
}

// A directory of this process's own, mode 0700, under $TMPDIR or /tmp, in
// 'path' (PATH_MAX bytes). The directory that holds it must be one where
// no one else can rename it (see directory_is_ours). Returns false, and
// makes nothing, with why in *error, when it cannot be had.
static bool make_private_directory(char *path, const char **error) {
  const char *base = getenv("TMPDIR");
  if (base == NULL || *base == '\0') base = "/tmp";
  size_t length = strlen(base);
  if (length + sizeof "/wrapnik-XXXXXX" > PATH_MAX) {
    *error = strerror(ENAMETOOLONG);
    return false;
  }
  if (!directory_is_ours(base)) {
    *error = "the temporary directory is one where others can rename files";
    return false;
  }
  memcpy(path, base, length);
  memcpy(path + length, "/wrapnik-XXXXXX", sizeof "/wrapnik-XXXXXX");
  if (mkdtemp(path) != NULL) return true;
  *error = strerror(errno);
  return false;
}

// Loads 'size' bytes from 'bytes' as a library, in 'mode', through a file
// of its own in a private directory, which are both removed at once: the
// loaded library needs no name. Returns the library, or NULL with the
// system's text for the failure in *error. 'location', when not NULL, gets
// the name it was loaded by.
static void *load_private_copy(const void *bytes, size_t size, int mode,
                               char *location, const char **error) {
  char directory[PATH_MAX];
  if (!make_private_directory(directory, error)) return NULL;
  char path[PATH_MAX + 16];
  size_t length = strlen(directory);
  memcpy(path, directory, length);
  memcpy(path + length, "/library.so", sizeof "/library.so");
  void *library = NULL;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) {
    *error = strerror(errno);
  } else {
    bool whole = write_bytes(fd, bytes, size);
    if (close(fd) != 0) whole = false;
    if (!whole) {
      *error = strerror(errno != 0 ? errno : EIO);
    } else {
      library = dlopen(path, mode);
      if (library == NULL) *error = loader_text();
      if (library != NULL && location != NULL) strcpy(location, path);
    }
    unlink(path);
  }
  rmdir(directory);
  return library;
}

// Loads 'size' bytes from 'bytes' as a library, in 'mode', from an
// anonymous file named 'name' (memfd_create) through /proc/self/fd, whose
// descriptor stays open; without /proc or memfd_create, or where the
// kernel forbids running such a file, from a copy in a private directory.
// Returns the library, or NULL with the system's text in *error.
// 'location', when not NULL, gets the name it was loaded by.
static void *load_anonymous_copy(const void *bytes, size_t size,
                                 const char *name, int mode, char *location,
                                 const char **error) {
  int fd = proc_mounted() ? (int)syscall(SYS_memfd_create, name, MFD_CLOEXEC)
                          : -1;
  if (fd >= 0) {
    void *library =
        write_bytes(fd, bytes, size) ? load_descriptor(fd, mode) : NULL;
    if (library != NULL) {
      if (location != NULL)
        numbered_name(location, "/proc/self/fd/", (unsigned long)fd);
      return library;
    }
    close(fd);
  }
  return load_private_copy(bytes, size, mode, location, error);
}

// Ignores SIGXFSZ while the rig writes files of its own, so that a file
// size limit makes a write fail instead of ending the process; 'found'
// gets the disposition to put back.
static void ignore_file_size_signal(struct sigaction *found) {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, found);
}

#if !defined(WRAPNIK_STATIC)

// --- The interpreter library, written and loaded ---------------------------

// Writes 'prefix' and then 16 random hexadecimal digits to 'text'. The
// bytes come from the kernel's random bytes for this process (AT_RANDOM),
// mixed with the clock and 'attempt', so that each attempt of one process
// gets another name.
static void random_name(char *text, const char *prefix, unsigned attempt) {
  uint64_t value = 0;
  const void *random = (const void *)getauxval(AT_RANDOM);
  if (random != NULL) memcpy(&value, random, sizeof value);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  value ^= ((uint64_t)now.tv_nsec << 20) ^ (uint64_t)now.tv_sec ^
           (uint64_t)getpid() << 40;
  value += (uint64_t)attempt * 0x9E3779B97F4A7C15u;
  value ^= value >> 31;
  size_t length = strlen(prefix);
  memcpy(text, prefix, length);
  for (int i = 0; i < 16; i++) {
    text[length++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  }
  text[length] = '\0';
}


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

static size_t library_size(void) {
  return (size_t)(lua_dll_image_end - lua_dll_image);
}

static void *lua_library;

// Writes the whole library to fd.
static bool write_library(int fd) {
  // Reading a byte of each page first maps the image in a few page faults,
  // each of which maps a run of pages from the page cache; faults taken
  // while write() copies cost more.
  size_t size = library_size();
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  for (size_t i = 0; i < size; i += page)
    (void)*(volatile const unsigned char *)(lua_dll_image + i);
  return write_bytes(fd, lua_dll_image, size);
}

#define TEMPORARY_PREFIX "./." LUA_DLL_NAME "."
#define NAME_ATTEMPTS 8

// Gives the written file that fd holds without a name (O_TMPFILE) the new
// name 'temporary'. Returns false when it cannot have one. The file is
// linked through its descriptor where the kernel lets the process do so
// (with CAP_DAC_READ_SEARCH, or on newer kernels as the one that opened
// it), else through its name under /proc, which costs the making of the
// process's entries there.
static bool link_new_file(int fd, char *temporary) {
  char path[64];
  numbered_name(path, "/proc/self/fd/", (unsigned long)fd);
  bool by_descriptor = true;
  for (unsigned attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
    random_name(temporary, TEMPORARY_PREFIX, attempt);
    if (by_descriptor &&
        linkat(fd, "", AT_FDCWD, temporary, AT_EMPTY_PATH) == 0)
      return true;
    if (by_descriptor && errno == EEXIST) continue;
    by_descriptor = false;
    if (linkat(AT_FDCWD, path, AT_FDCWD, temporary, AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Creates a new file in the current directory, writes the library into it
// and gives it a new name of its own, 'temporary'. Returns the file's
// descriptor; -1, and no file, unless it was written whole. A file that
// this start did not create is never touched.
static int write_new_file(char *temporary) {
  int fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0755);
  if (fd >= 0) {
    bool written = write_library(fd);
    if (written && link_new_file(fd, temporary)) return fd;
    close(fd);
    if (!written || proc_mounted()) return -1;
    // Without /proc it could get no name: it is written again, with one.
  } else if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
    // Other errors (a directory that cannot be written) hold for any file.
    return -1;
  }
  fd = -1;
  for (unsigned attempt = 0; fd < 0 && attempt < NAME_ATTEMPTS; attempt++) {
    random_name(temporary, TEMPORARY_PREFIX, attempt);
    fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  if (!write_library(fd)) {
    close(fd);
    unlink(temporary);
    return -1;
  }
  return fd;
}

// Loads a copy of the library in a directory of the program's own.
static void *load_interpreter_copy(void) {
  const char *failure;
  return load_private_copy(lua_dll_image, library_size(), INTERPRETER_MODE,
                           NULL, &failure);
}

// Loads the file just written, open as fd under the name 'temporary'. In a
// directory where no one else can change that name, by the name, which
// costs less than a name under /proc; elsewhere through the descriptor,
// and without /proc from a copy in a directory of its own. Sets
// *keep_open when the descriptor must stay open.
static void *load_written_file(int fd, const char *temporary,
                               bool *keep_open) {
  *keep_open = false;
  if (directory_is_ours(".")) return dlopen(temporary, INTERPRETER_MODE);
  if (!proc_mounted()) return load_interpreter_copy();
  void *library = load_descriptor(fd, INTERPRETER_MODE);
  *keep_open = library != NULL;
  return library;
}

// Puts the written file 'temporary' in the place of Lua53.dll.
static void install(const char *temporary, bool exchange) {
  // Exchanging the two names and then removing the old file is as atomic
  // as renaming over it, but ext4 starts writing the new file back to disk
  // at such a rename, which makes loading it markedly slower.
  if (exchange && syscall(SYS_renameat2, AT_FDCWD, temporary, AT_FDCWD,
                          LUA_DLL_NAME, RENAME_EXCHANGE) == 0) {
    unlink(temporary);
    return;
  }
  if (rename(temporary, LUA_DLL_NAME) != 0) unlink(temporary);
}

// Writes Lua53.dll anew, unless a read-only file is there, and loads the
// file written. Returns the library, or NULL when none was loaded.
static void *write_and_load(void) {
  // A read-only file is left as it is, as a read-only file on Windows stops
  // every user, root included.
  struct stat status;
  bool exists = stat(LUA_DLL_NAME, &status) == 0;
  if (exists && (status.st_mode & 0222) == 0) return NULL;
  // With a slash, so that loading it by this name searches nowhere.
  char temporary[64];
  int fd = write_new_file(temporary);
  if (fd < 0) return NULL;
  bool keep_open;
  void *library = load_written_file(fd, temporary, &keep_open);
  // Some file systems report a failed write only at the close: of a
  // descriptor that stays open, its duplicate is closed to learn it.
  int closed = keep_open ? dup(fd) : fd;
  if (closed < 0 || close(closed) != 0) {
    unlink(temporary);
    return library;
  }
  install(temporary, exists && S_ISREG(status.st_mode));
  return library;
}

// Loads the rig's own copy of the library from an anonymous file, for a
// start that wrote no file or could not load it.
static void *load_embedded_library(void) {
  const char *failure;
  return load_anonymous_copy(lua_dll_image, library_size(), LUA_DLL_NAME,
                             INTERPRETER_MODE, NULL, &failure);
}

// Whether the open file fd holds exactly the rig's library.
static bool holds_library(int fd) {
  const unsigned char *bytes = lua_dll_image;
  size_t size = library_size();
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
              (size_t)status.st_size == library_size() &&
              (status.st_uid == geteuid() || status.st_uid == 0) &&
              (status.st_mode & 0022) == 0;
  void *library = ours && holds_library(fd) ? load_descriptor(fd, INTERPRETER_MODE) : NULL;
  if (library == NULL) close(fd);
  return library;
}

void write_lua_dll(void) {
  struct sigaction found;
  ignore_file_size_signal(&found);
  lua_library = write_and_load();
  if (lua_library == NULL) lua_library = load_embedded_library();
  if (lua_library == NULL) lua_library = load_same_library();
  sigaction(SIGXFSZ, &found, NULL);
}

#else

// The static rig holds the interpreter itself: no library is written,
// and none is loaded.
void write_lua_dll(void) {}

#endif

// --- The program's own file ------------------------------------------------

// The running image's first bytes as the loader mapped them from the file:
// the ELF header, the program headers and the notes (the build ID among
// them), which lie in the first loadable segment.
extern "C" const unsigned char __ehdr_start[] __attribute__((visibility("hidden")));
#define IMAGE_HEAD_SIZE 1024

// Opens the file 'name' for reading where it begins as the running image
// does: it is then a program of this very rig, if not the file that was
// started (a file renamed over that name in between). Returns -1 for any
// other file, and never blocks on a FIFO: O_NONBLOCK, which changes nothing
// in reading a regular file.
static int open_same_rig(const char *name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char head[IMAGE_HEAD_SIZE];
  if (pread(fd, head, sizeof head, 0) != (ssize_t)sizeof head ||
      memcmp(head, __ehdr_start, sizeof head) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One per process: the start opens it once.
struct OwnFile {
  int fd;
};
static OwnFile own_file;

OwnFile *open_own_file(const char *argv0) {
  // The builder reads the tool's own file by a rule of its own, arg[0]
  // first where it names a path (open_own_file in builder/host.lua). The
  // file is closed on exec: a program with lazy modules keeps it open
  // while it runs, and the commands it starts have no use for it.
  //
  // First by the name that the program was started by, as given to the
  // system (for a bare name the file that the shell found in PATH; argv[0]
  // would name one in the current directory): opening /proc/self/exe
  // costs a start the making of its entries under /proc (bench/README.md).
  // The file found must hold this rig; anyone who can rename another
  // program of it over that name could have done so before the start. A
  // start with raised privileges (set-user-ID and the like) trusts no
  // name: others chose it.
  const char *name = (const char *)getauxval(AT_EXECFN);
  int fd = name != NULL && getauxval(AT_SECURE) == 0 ? open_same_rig(name) : -1;
  if (fd < 0) fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Without /proc: that name, whatever it now holds.
    if (name == NULL) {
      if (strchr(argv0, '/') == NULL) {
        errno = ENOENT;
        return NULL;
      }
      name = argv0;
    }
    fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
  }
  own_file.fd = fd;
  return &own_file;
}

int64_t own_payload_end(OwnFile *file) {
  struct stat status;
  if (fstat(file->fd, &status) != 0) return -1;
  return status.st_size;
}

bool read_own_file(OwnFile *file, int64_t position, void *buffer, size_t size,
                   size_t *count) {
  char *next = (char *)buffer;
  *count = 0;
  while (*count < size) {
    ssize_t done = pread(file->fd, next + *count, size - *count,
                         (off_t)(position + (int64_t)*count));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    if (done == 0) break;
    *count += (size_t)done;
  }
  return true;
}

int close_own_file(OwnFile *file) { return close(file->fd); }

void report_error(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
}

// --- C modules that the program carries -------------------------------------

// Loads a carried library from an anonymous file (load_anonymous_copy).
// Some C modules call functions of libm without linking it, as the
// standalone interpreter has it loaded: it is loaded first. SIGXFSZ is
// ignored while the file is written, as at start, and the disposition
// found is put back.
void *load_c_library(const char *bytes, size_t size, const char *name,
                     char *location, const char **failure) {
  dlopen(LIBM_SO, RTLD_NOW | RTLD_GLOBAL);
  struct sigaction found;
  ignore_file_size_signal(&found);
  void *library = load_anonymous_copy(bytes, size, name, C_MODULE_MODE,
                                      location, failure);
  sigaction(SIGXFSZ, &found, NULL);
  return library;
}

lua_CFunction find_c_function(void *library, const char *name) {
  return (lua_CFunction)dlsym(library, name);
}

// The library stays loaded until the process ends, as the descriptor it
// was loaded through stays open.
void unload_c_library(void *library) { (void)library; }

// --- The rig library -----------------------------------------------------

// What the builder keeps of an output file that it created: a descriptor of
// the file, which stays that file whatever happens to its name, and the
// directory that held the name, open, with the name in it. They are closed
// when the object is collected.
struct OutputFile {
  int descriptor;
  int directory;
  char name[1];
};

#define OUTPUT_FILE_TYPE "wrapnik:output"

static int close_output_file(lua_State *L) {
  OutputFile *output = (OutputFile *)luaL_checkudata(L, 1, OUTPUT_FILE_TYPE);
  if (output->descriptor >= 0) close(output->descriptor);
  if (output->directory >= 0) close(output->directory);
  output->descriptor = output->directory = -1;
  return 0;
}

static int close_stream(lua_State *L) {
  luaL_Stream *stream = (luaL_Stream *)luaL_checkudata(L, 1, LUA_FILEHANDLE);
  return luaL_fileresult(L, fclose(stream->f) == 0, NULL);
}

// Pushes a file of the io library, not yet open (as io.open makes one),
// in a block of 'size' bytes that begins with it; the caller sets f, then
// closef.
static luaL_Stream *push_stream(lua_State *L, size_t size) {
  luaL_Stream *stream = (luaL_Stream *)lua_newuserdata(L, size);
  stream->closef = NULL;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  return stream;
}

// Makes the open descriptor fd the stream of 'stream' in 'mode'. Closes fd
// when that fails.
static bool open_stream(luaL_Stream *stream, int fd, const char *mode) {
  stream->f = fdopen(fd, mode);
  if (stream->f == NULL) {
    int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  stream->closef = close_stream;
  return true;
}

// The stream of an output file, written in pieces of OUTPUT_PIECE bytes
// from a buffer of its own, freed when the stream is closed. The kernel
// then caches the new file in large pages (folios), and the program that
// it is starts faster from them, as long as they stay cached: stdio's
// pieces of 4 KiB cost each start of a fresh program 3% (bench/README.md).
#define OUTPUT_PIECE 65536

struct OutputStream {
  luaL_Stream stream;
  char *buffer;
};

static int close_output_stream(lua_State *L) {
  OutputStream *output = (OutputStream *)luaL_checkudata(L, 1, LUA_FILEHANDLE);
  int closed = fclose(output->stream.f);
  int error = errno;
  free(output->buffer);
  output->buffer = NULL;
  errno = error;
  return luaL_fileresult(L, closed == 0, NULL);
}

// Gives the open stream of 'output' its buffer; without one (no memory)
// it keeps stdio's.
static void buffer_output(OutputStream *output) {
  char *buffer = (char *)malloc(OUTPUT_PIECE);
  if (buffer == NULL) return;
  if (setvbuf(output->stream.f, buffer, _IOFBF, OUTPUT_PIECE) != 0) {
    free(buffer);
    return;
  }
  output->buffer = buffer;
  output->stream.closef = close_output_stream;
}

// create_output(path): creates the file 'path', or empties it, for
// writing, as io.open(path, "wb") does. Written only: a FIFO opened for
// reading too would have a reader, this process, whatever its other reader
// does, and a write would block for ever once that one left. Returns the
// file and the output object for set_mode and discard_output, or nil, a
// message and the error number.
static int create_output(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  const char *slash = strrchr(path, '/');
  const char *name = slash != NULL ? slash + 1 : path;
  const char *directory_name = ".";
  if (slash != NULL)
    directory_name = lua_pushlstring(L, path, slash == path ? 1 : (size_t)(slash - path));
  OutputStream *stream = (OutputStream *)push_stream(L, sizeof *stream);
  stream->buffer = NULL;
  OutputFile *output =
      (OutputFile *)lua_newuserdata(L, sizeof *output + strlen(name));
  output->descriptor = output->directory = -1;
  strcpy(output->name, name);
  if (luaL_newmetatable(L, OUTPUT_FILE_TYPE)) {
    lua_pushcfunction(L, close_output_file);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  output->directory = open(directory_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (output->directory < 0) return luaL_fileresult(L, 0, path);
  int fd = openat(output->directory, name,
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return luaL_fileresult(L, 0, path);
  output->descriptor = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (output->descriptor < 0) {
    int error = errno;
    close(fd);
    errno = error;
    return luaL_fileresult(L, 0, path);
  }
  if (!open_stream(&stream->stream, fd, "wb"))
    return luaL_fileresult(L, 0, path);
  buffer_output(stream);
  return 2;
}

static OutputFile *check_output(lua_State *L) {
  OutputFile *output = (OutputFile *)luaL_checkudata(L, 1, OUTPUT_FILE_TYPE);
  if (output->descriptor < 0) luaL_argerror(L, 1, "output file released");
  return output;
}

// set_mode(output): gives a regular output file the mode that a compiler
// gives its output, 0777 less the umask, through its descriptor; anything
// else keeps its mode. Returns true, or nil and the system's text.
static int set_mode(lua_State *L) {
  OutputFile *output = check_output(L);
  struct stat status;
  if (fstat(output->descriptor, &status) != 0)
    return luaL_fileresult(L, 0, NULL);
  if (!S_ISREG(status.st_mode)) {
    lua_pushboolean(L, 1);
    return 1;
  }
  mode_t mask = umask(0);
  umask(mask);
  return luaL_fileresult(L, fchmod(output->descriptor, 0777 & ~mask) == 0,
                         NULL);
}

// discard_output(output): leaves no part of a program in a regular output
// file after a failed write: the file is emptied, and its name removed
// where the directory still holds it under that name (through a symbolic
// link, the link stays; a device or a FIFO stays as it is).
static int discard_output(lua_State *L) {
  OutputFile *output = check_output(L);
  struct stat file, entry;
  if (fstat(output->descriptor, &file) != 0 || !S_ISREG(file.st_mode))
    return 0;
  // The name goes also where the file cannot be emptied.
  int emptied = ftruncate(output->descriptor, 0);
  (void)emptied;
  if (fstatat(output->directory, output->name, &entry,
              AT_SYMLINK_NOFOLLOW) == 0 &&
      entry.st_dev == file.st_dev && entry.st_ino == file.st_ino)
    unlinkat(output->directory, output->name, 0);
  return 0;
}

// open_regular(path): opens 'path' for reading as io.open(path, "rb") does,
// only if it is a regular file: never blocks on a FIFO or a device.
// Returns the file, or nil, a message and the error number.
static int open_regular(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  luaL_Stream *stream = push_stream(L, sizeof *stream);
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return luaL_fileresult(L, 0, path);
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    int error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = error;
    return luaL_fileresult(L, 0, path);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!open_stream(stream, fd, "rb")) return luaL_fileresult(L, 0, path);
  return 1;
}

// program_file(): the full name of the program's own file, as the system
// found it (/proc/self/exe), else as it was started (AT_EXECFN); nothing
// when neither can be had.
static int program_file(lua_State *L) {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    lua_pushstring(L, path);
    return 1;
  }
  const char *name = (const char *)getauxval(AT_EXECFN);
  if (name == NULL || realpath(name, path) == NULL) return 0;
  lua_pushstring(L, path);
  return 1;
}

// ignore_signals(): from now on a write to a closed pipe or past the file
// size limit fails with the system's text instead of ending the process.
static int ignore_signals(lua_State *L) {
  (void)L;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return 0;
}

// The directory that list_directory reads, closed when the object is
// collected, also after an error ends the listing.
#define DIRECTORY_TYPE "wrapnik:directory"

static int close_directory(lua_State *L) {
  DIR **directory = (DIR **)luaL_checkudata(L, 1, DIRECTORY_TYPE);
  if (*directory != NULL) closedir(*directory);
  *directory = NULL;
  return 0;
}

// list_directory(path): the names in the directory 'path' but "." and "..",
// in a table, in the order the system gives them; or nil, a message and the
// error number. A name is taken as its bytes, whatever they are.
static int list_directory(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  DIR **directory = (DIR **)lua_newuserdata(L, sizeof *directory);
  *directory = NULL;
  if (luaL_newmetatable(L, DIRECTORY_TYPE)) {
    lua_pushcfunction(L, close_directory);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  *directory = opendir(path);
  if (*directory == NULL) return luaL_fileresult(L, 0, path);
  lua_createtable(L, 0, 0);
  lua_Integer count = 0;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(*directory);
    if (entry == NULL) break;
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    lua_pushstring(L, entry->d_name);
    lua_rawseti(L, -2, ++count);
  }
  int error = errno;
  closedir(*directory);
  *directory = NULL;
  errno = error;
  if (error != 0) return luaL_fileresult(L, 0, path);
  return 1;
}

const luaL_Reg rig_library[] = {
    {"create_output", create_output},   {"set_mode", set_mode},
    {"discard_output", discard_output}, {"open_regular", open_regular},
    {"ignore_signals", ignore_signals}, {"program_file", program_file},
    {"list_directory", list_directory}, {NULL, NULL}};

#if !defined(WRAPNIK_STATIC)

// --- Binding the interpreter -----------------------------------------------

// Finds the interpreter function 'name' in the library that write_lua_dll
// loaded. Ends the process when there is none, or no such function; there
// is no interpreter state yet to close.
static void *bind_lua_function(const char *name) {
  if (lua_library == NULL) {
    fprintf(stderr, "Wrapnik error: Cannot load the interpreter library "
                    "'" LUA_DLL_NAME "'.\n");
    exit(1);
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
LAZY(int, lua_gc, (lua_State * L, int what, int data), (L, what, data))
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
LAZY(const char *, lua_pushlstring,
     (lua_State * L, const char *text, size_t length), (L, text, length))
LAZY(const char *, lua_pushvfstring,
     (lua_State * L, const char *format, va_list arguments),
     (L, format, arguments))
LAZY(void, lua_pushvalue, (lua_State * L, int index), (L, index))
LAZY(void, lua_pushboolean, (lua_State * L, int value), (L, value))
LAZY(void, lua_pushinteger, (lua_State * L, lua_Integer n), (L, n))
LAZY(lua_Integer, lua_tointegerx, (lua_State * L, int index, int *is_number),
     (L, index, is_number))
LAZY(int, lua_gettop, (lua_State * L), (L))
LAZY(void, lua_settop, (lua_State * L, int index), (L, index))
LAZY(void, lua_rotate, (lua_State * L, int index, int n), (L, index, n))
LAZY(const char *, luaL_gsub,
     (lua_State * L, const char *text, const char *pattern,
      const char *replacement),
     (L, text, pattern, replacement))
LAZY(void, lua_callk,
     (lua_State * L, int arguments, int results, lua_KContext context,
      lua_KFunction continuation),
     (L, arguments, results, context, continuation))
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
LAZY(void *, lua_newuserdata, (lua_State * L, size_t size), (L, size))
LAZY(int, lua_setmetatable, (lua_State * L, int index), (L, index))
LAZY(void, luaL_setfuncs, (lua_State * L, const luaL_Reg *functions, int n),
     (L, functions, n))
LAZY(int, luaL_newmetatable, (lua_State * L, const char *name), (L, name))
LAZY(void, luaL_setmetatable, (lua_State * L, const char *name), (L, name))
LAZY(void *, luaL_checkudata, (lua_State * L, int index, const char *name),
     (L, index, name))
LAZY(const char *, luaL_checklstring,
     (lua_State * L, int index, size_t *length), (L, index, length))
LAZY(int, luaL_argerror, (lua_State * L, int index, const char *message),
     (L, index, message))
LAZY(int, luaL_fileresult,
     (lua_State * L, int status, const char *name), (L, status, name))

#endif
