// The rig's platform layer on POSIX systems (Linux).
//
// The interpreter library is linked into the rig image as plain bytes. At
// every start it is written to Lua53.dll in the current directory through a
// new file that is renamed over the old one: a running program may have the
// old file mapped, and truncating it in place would crash that program.
// The new file is made without a name where the system allows (O_TMPFILE)
// and gets one only when it is whole, so a start that is killed while
// writing leaves nothing behind.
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
// Every name that a start gives a file or a directory of its own for a
// moment is one of a few fixed names, and the start holds a lock (flock) on
// what has that name for as long as it has it. A start that was killed
// leaves its name behind unlocked: the next start that tries the name finds
// it this user's and held by no process, and removes it (reclaim).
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

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lua.hpp"
#include "platform.h"

// Loading a C module's library, libm first, and why nothing can be loaded
// (lua_dlopen.c).
extern "C" void *lua_dlopen_module(const char *path, int mode);
extern "C" const char *lua_dlerror_module(void);
extern "C" const char *lua_no_dlopen(void);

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

// Loads the library at 'path' in 'mode': a C module's through
// lua_dlopen_module, which loads libm before it.
static void *open_library(const char *path, int mode) {
  return mode == C_MODULE_MODE ? lua_dlopen_module(path, mode)
                               : dlopen(path, mode);
}

// Loads the library from the open file fd through the file's name under
// /proc, which is that very file, whatever the name it has in a directory.
// The descriptor must stay open for the life of the process: dlopen hands
// back an object already loaded under the same name, so a later load of
// another file through the same number would give this library.
static void *load_descriptor(int fd, int mode) {
  char path[64];
  numbered_name(path, "/proc/self/fd/", (unsigned long)fd);
  return open_library(path, mode);
}

// Whether the files of a process can be reached under /proc/self/fd,
// asked once, where it matters.
static bool proc_mounted(void) {
  static int mounted = -1;
  if (mounted < 0) mounted = access("/proc/self/fd", F_OK) == 0;
  return mounted != 0;
}

// Whether no one but this user and root can change the file or directory
// that 'status' describes: it belongs to one of them, and no one else may
// write it, or it is a sticky directory (as /tmp is), which keeps others
// from renaming or removing what is not theirs. Group write permission
// also stands for an access control list that lets others write. The one
// rule for the current directory, each step of the temporary directory,
// and a Lua53.dll loaded as it is found (load_same_library).
static bool only_user_can_change(const struct stat *status) {
  return (status->st_uid == geteuid() || status->st_uid == 0) &&
         ((status->st_mode & 0022) == 0 ||
          (S_ISDIR(status->st_mode) && (status->st_mode & S_ISVTX) != 0));
}

// The dynamic loader's text for its last failure, kept: dlerror's own may
// be freed by the next call of the loader.
static const char *loader_text(void) {
  static char text[1024];
  const char *error = lua_dlerror_module();
  snprintf(text, sizeof text, "%s", error != NULL ? error : "?");
  return text;
}

// --- Names held by a lock ----------------------------------------------------

// Locks the open file or directory fd for as long as it is open, waiting
// for a start that is reclaiming it. A file system without locks leaves it
// unlocked: then no start can tell that it is free, and none removes it.
static void hold(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) continue;
}

// Whether the locked fd still has a name: another start may have reclaimed
// it between its making and its locking.
static bool still_named(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_nlink > 0;
}

// Removes what a start left under 'name' in 'directory': a regular file of
// this user's on which no process holds a lock. Returns whether 'name' is
// free now (removed, or not there at all); false where it is another
// user's, held, or no regular file.
static bool reclaim(int directory, const char *name) {
  int fd = openat(directory, name,
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat status, entry;
  bool free = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              status.st_uid == geteuid() &&
              flock(fd, LOCK_EX | LOCK_NB) == 0 &&
              fstatat(directory, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
              entry.st_dev == status.st_dev && entry.st_ino == status.st_ino &&
              unlinkat(directory, name, 0) == 0;
  close(fd);
  return free;
}

// Reclaims every file in the open directory fd.
static void reclaim_all(int fd) {
  int listed = dup(fd);
  DIR *directory = listed >= 0 ? fdopendir(listed) : NULL;
  if (directory == NULL) {
    if (listed >= 0) close(listed);
    return;
  }
  while (struct dirent *entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      reclaim(fd, entry->d_name);
  }
  closedir(directory);
}

// --- Copies in a directory of the user's own --------------------------------

// Where a library cannot be loaded from an anonymous file (no /proc), it is
// loaded from a copy in TMPDIR (or /tmp): a file of its own, locked, in
// the directory wrapnik-UID of this user (mode 0700), both removed right
// after the load. Every step of the way to that directory must be one that
// only this user or root can change, so that the name the library is
// loaded by is the file written, and the directory is reached through
// descriptors: TMPDIR is resolved once, then each step opened without
// following links and checked as it was opened.

// Opens the directory 'path', absolute and without links (as realpath gives
// it), one step after the other from the root, each of which only this
// user or root can change. Returns its descriptor, or -1 with why in
// *error.
static int open_trusted_path(const char *path, const char **error) {
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const char *step = path;
  for (;;) {
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
      *error = strerror(errno);
      if (fd >= 0) close(fd);
      return -1;
    }
    if (!only_user_can_change(&status)) {
      *error = "the temporary directory is one where others can rename files";
      close(fd);
      return -1;
    }
    while (*step == '/') step++;
    if (*step == '\0') return fd;
    const char *end = strchr(step, '/');
    size_t length = end != NULL ? (size_t)(end - step) : strlen(step);
    char name[NAME_MAX + 1];
    if (length > NAME_MAX) {
      *error = strerror(ENAMETOOLONG);
      close(fd);
      return -1;
    }
    memcpy(name, step, length);
    name[length] = '\0';
    int next = openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
    step += length;
  }
}

// The user's directory in the temporary directory 'base': made where it is
// missing, opened, and this user's with no one else let in. Its name goes
// to 'name'. Returns its descriptor, or -1 with why in *error.
static int open_own_directory(int base, char *name, const char **error) {
  numbered_name(name, "wrapnik-", (unsigned long)geteuid());
  if (mkdirat(base, name, 0700) != 0 && errno != EEXIST) {
    *error = strerror(errno);
    return -1;
  }
  int fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    *error = strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  if (status.st_uid != geteuid() || (status.st_mode & 0077) != 0) {
    *error = "the temporary directory holds another user's directory of "
             "the name of this user's";
    close(fd);
    return -1;
  }
  return fd;
}

// A file made for a copy: its descriptor (locked, written whole), the
// directories that hold it, and the full name it is loaded by.
struct PrivateFile {
  int fd, directory, base;
  char directory_name[32];
  char name[32];
  char path[PATH_MAX];
};

// Removes the copy and, once it is empty, the user's directory.
static void remove_private_file(PrivateFile *file) {
  unlinkat(file->directory, file->name, 0);
  close(file->fd);
  close(file->directory);
  unlinkat(file->base, file->directory_name, AT_REMOVEDIR);
  close(file->base);
}

// Makes a new file of its own in the user's directory under TMPDIR and
// writes 'size' bytes from 'bytes' into it. Another start may remove that
// directory between its opening and the making of the file, which is then
// tried again. Returns false, and makes nothing, with why in *error.
static bool make_private_file(PrivateFile *file, const void *bytes,
                              size_t size, const char **error) {
  const char *tmpdir = getenv("TMPDIR");
  char resolved[PATH_MAX];
  if (realpath(tmpdir != NULL && *tmpdir != '\0' ? tmpdir : "/tmp",
               resolved) == NULL) {
    *error = strerror(errno);
    return false;
  }
  file->base = open_trusted_path(resolved, error);
  if (file->base < 0) return false;
  // Each name once in a process: dlopen hands back a library already
  // loaded under the same name.
  static unsigned long count;
  for (unsigned attempt = 0; attempt < 64; attempt++) {
    file->directory = open_own_directory(file->base, file->directory_name,
                                         error);
    if (file->directory < 0) break;
    reclaim_all(file->directory);
    numbered_name(file->name, "library-", (unsigned long)getpid());
    numbered_name(file->name + strlen(file->name), "-", count++);
    memcpy(file->name + strlen(file->name), ".so", 4);
    file->fd = openat(file->directory, file->name,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0700);
    if (file->fd >= 0) {
      hold(file->fd);
      if (still_named(file->fd)) break;
      close(file->fd);
    } else if (errno != ENOENT && errno != EEXIST) {
      *error = strerror(errno);
      close(file->directory);
      file->directory = -1;
      break;
    }
    close(file->directory);
    file->directory = -1;
  }
  if (file->directory < 0) {
    if (*error == NULL) *error = strerror(EAGAIN);
    close(file->base);
    return false;
  }
  size_t length = strlen(resolved);
  if (length + 2 + strlen(file->directory_name) + strlen(file->name) >=
      PATH_MAX) {
    *error = strerror(ENAMETOOLONG);
    remove_private_file(file);
    return false;
  }
  char *end = file->path + length;
  memcpy(file->path, resolved, length);
  *end++ = '/';
  end += strlen(strcpy(end, file->directory_name));
  *end++ = '/';
  strcpy(end, file->name);
  bool whole = write_bytes(file->fd, bytes, size);
  // Some file systems report a failed write only at the close.
  int closed = whole ? dup(file->fd) : -1;
  if (!whole || closed < 0 || close(closed) != 0) {
    *error = strerror(errno != 0 ? errno : EIO);
    remove_private_file(file);
    return false;
  }
  return true;
}

// Loads 'size' bytes from 'bytes' as a library, in 'mode', through a copy
// in the user's directory, which is removed at once: the loaded library
// needs no name. Returns the library, or NULL with the system's text for
// the failure in *error. 'location', when not NULL, gets the name it was
// loaded by.
static void *load_private_copy(const void *bytes, size_t size, int mode,
                               char *location, const char **error) {
  PrivateFile file;
  *error = NULL;
  if (!make_private_file(&file, bytes, size, error)) return NULL;
  void *library = open_library(file.path, mode);
  if (library == NULL) *error = loader_text();
  if (library != NULL && location != NULL) strcpy(location, file.path);
  remove_private_file(&file);
  return library;
}

// Whether the open file fd can be mapped for execution, as loading a
// library from it maps it: a file system or a security module may forbid
// that, for anonymous files too.
static bool can_execute(int fd) {
  void *view = mmap(NULL, 1, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
  if (view == MAP_FAILED) return false;
  munmap(view, 1);
  return true;
}

// Loads 'size' bytes from 'bytes' as a library, in 'mode', from an
// anonymous file named 'name' (memfd_create) through /proc/self/fd, whose
// descriptor stays open; without /proc or memfd_create, or where such a
// file cannot be mapped for execution, from a copy in a private
// directory. A library that does not load from the anonymous file fails
// there: another copy of it would fail the same way. Returns the library,
// or NULL with the system's text in *error. 'location', when not NULL,
// gets the name it was loaded by.
static void *load_anonymous_copy(const void *bytes, size_t size,
                                 const char *name, int mode, char *location,
                                 const char **error) {
  int fd = proc_mounted() ? (int)syscall(SYS_memfd_create, name, MFD_CLOEXEC)
                          : -1;
  if (fd >= 0) {
    if (write_bytes(fd, bytes, size) && can_execute(fd)) {
      void *library = load_descriptor(fd, mode);
      if (library == NULL) {
        *error = loader_text();
        close(fd);
        return NULL;
      }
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

// Whether a library can be loaded: dlopen is missing where a C library
// that keeps it in libdl.so.2 could not be made to preload that
// (linux_start.c).
static bool can_load(void) { return lua_no_dlopen() == NULL; }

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

// The names that a new file can have, tried in turn: "./.Lua53.dll.0" and
// "./.Lua53.dll.1". More starts than that at the same moment in one
// directory (a start has its name for some tens of microseconds) load a
// copy in memory instead, and write no file. With a slash, so that
// loading one by its name searches nowhere.
#define SLOT_PREFIX "./." LUA_DLL_NAME "."
#define SLOTS 2

static void slot_name(char *name, unsigned slot) {
  numbered_name(name, SLOT_PREFIX, slot);
}

// The file that write_lua_dll wrote and load_lua_dll loads: its descriptor
// (-1: none), locked, its name, and whether it is to be exchanged with the
// Lua53.dll there, a regular file.
static struct {
  int fd;
  char name[32];
  bool exchange;
} new_file = {-1, "", false};

// Gives the file fd the name 'name': through its descriptor while the
// kernel lets the process do so (with CAP_DAC_READ_SEARCH, or on newer
// kernels as the one that opened it), else through its name under /proc
// ('proc_path'), which costs the making of the process's entries there.
// Returns 0 or the error number.
static int link_as(int fd, const char *name, const char *proc_path,
                   bool *by_descriptor) {
  if (*by_descriptor) {
    if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    *by_descriptor = false;
  }
  if (linkat(AT_FDCWD, proc_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
    return 0;
  return errno;
}

// Gives the written file that fd holds without a name (O_TMPFILE) the name
// of the first free slot, in 'name'. Returns false when it cannot have one.
static bool link_new_file(int fd, char *name) {
  char proc_path[64];
  numbered_name(proc_path, "/proc/self/fd/", (unsigned long)fd);
  bool by_descriptor = true;
  for (unsigned slot = 0; slot < SLOTS; slot++) {
    slot_name(name, slot);
    int error = link_as(fd, name, proc_path, &by_descriptor);
    if (error == EEXIST && reclaim(AT_FDCWD, name))
      error = link_as(fd, name, proc_path, &by_descriptor);
    if (error == 0) return true;
    if (error != EEXIST) return false;
  }
  return false;
}

// Creates the file 'name', locked. Returns its descriptor, or -1 with
// errno EEXIST where the name is taken.
static int create_locked(const char *name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return -1;
  hold(fd);
  if (still_named(fd)) return fd;
  close(fd);
  errno = EEXIST;  // reclaimed by another start before the lock
  return -1;
}

// Creates the library's new file under the name of the first free slot,
// for a file system without O_TMPFILE, and writes the library into it.
// Returns its descriptor, locked; -1, and no file, unless it was written
// whole.
static int create_named_file(char *name) {
  for (unsigned slot = 0; slot < SLOTS; slot++) {
    slot_name(name, slot);
    int fd = create_locked(name);
    if (fd < 0 && errno == EEXIST && reclaim(AT_FDCWD, name))
      fd = create_locked(name);
    if (fd >= 0) {
      if (write_library(fd)) return fd;
      unlink(name);
      close(fd);
      return -1;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Creates a new file in the current directory, writes the library into it
// and gives it the name of a slot, 'name'. Returns the file's descriptor,
// locked; -1, and no file, unless it was written whole. A file that this
// start did not create is never touched, unless it is one that a start of
// this user left and no process holds.
static int write_new_file(char *name) {
  int fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0755);
  if (fd >= 0) {
    bool written = write_library(fd);
    flock(fd, LOCK_EX | LOCK_NB);  // a new file, held by no one else
    if (written && link_new_file(fd, name)) return fd;
    close(fd);
    if (!written || proc_mounted()) return -1;
    // Without /proc it could get no name: it is written again, with one.
  } else if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
    // Other errors (a directory that cannot be written) hold for any file.
    return -1;
  }
  return create_named_file(name);
}

// Loads a copy of the library in a directory of the program's own.
static void *load_interpreter_copy(void) {
  const char *failure;
  return load_private_copy(lua_dll_image, library_size(), INTERPRETER_MODE,
                           NULL, &failure);
}

// Whether no one but this user and root can rename files in the current
// directory.
static bool directory_is_ours(void) {
  struct stat status;
  return stat(".", &status) == 0 && only_user_can_change(&status);
}

// Loads the file just written, open as fd under the name 'name'. In a
// directory where no one else can change that name, by the name, which
// costs less than a name under /proc; elsewhere through the descriptor,
// and without /proc from a copy in a directory of its own. Sets
// *keep_open when the descriptor must stay open.
static void *load_written_file(int fd, const char *name, bool *keep_open) {
  *keep_open = false;
  if (directory_is_ours()) return dlopen(name, INTERPRETER_MODE);
  if (!proc_mounted()) return load_interpreter_copy();
  void *library = load_descriptor(fd, INTERPRETER_MODE);
  *keep_open = library != NULL;
  return library;
}

// Puts the written file 'name' in the place of Lua53.dll.
static void install(const char *name, bool exchange) {
  // Exchanging the two names and then removing the old file is as atomic
  // as renaming over it, but ext4 starts writing the new file back to disk
  // at such a rename, which makes loading it markedly slower.
  if (exchange && syscall(SYS_renameat2, AT_FDCWD, name, AT_FDCWD,
                          LUA_DLL_NAME, RENAME_EXCHANGE) == 0) {
    unlink(name);
    return;
  }
  if (rename(name, LUA_DLL_NAME) != 0) unlink(name);
}

// Removes what killed starts left under the slot names but 'used'.
static void reclaim_slots(const char *used) {
  char name[32];
  for (unsigned slot = 0; slot < SLOTS; slot++) {
    slot_name(name, slot);
    if (strcmp(name, used) != 0) reclaim(AT_FDCWD, name);
  }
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
              only_user_can_change(&status);
  void *library =
      ours && holds_library(fd) ? load_descriptor(fd, INTERPRETER_MODE) : NULL;
  if (library == NULL) close(fd);
  return library;
}

// The disposition of SIGXFSZ that the start found, while the rig ignores
// the signal: from write_lua_dll to the end of load_lua_dll.
static struct {
  bool ignoring;
  struct sigaction found;
} file_size_signal;

static void ignore_while_writing(void) {
  if (file_size_signal.ignoring) return;
  ignore_file_size_signal(&file_size_signal.found);
  file_size_signal.ignoring = true;
}

void write_lua_dll(void) {
  // Where dlopen is missing (see linux_start.c), nothing could load it.
  if (!can_load()) return;
  // A read-only file is left as it is, as a read-only file on Windows stops
  // every user, root included.
  struct stat status;
  bool exists = stat(LUA_DLL_NAME, &status) == 0;
  if (exists && (status.st_mode & 0222) == 0) return;
  ignore_while_writing();
  new_file.fd = write_new_file(new_file.name);
  new_file.exchange = exists && S_ISREG(status.st_mode);
}

void load_lua_dll(void) {
  if (!can_load()) return;
  ignore_while_writing();
  if (new_file.fd >= 0) {
    bool keep_open;
    lua_library = load_written_file(new_file.fd, new_file.name, &keep_open);
    // Some file systems report a failed write only at the close: a
    // duplicate is closed to learn it, while the file stays held (locked)
    // until it has its place.
    int closed = dup(new_file.fd);
    if (closed >= 0 && close(closed) == 0)
      install(new_file.name, new_file.exchange);
    else
      unlink(new_file.name);
    if (!keep_open) close(new_file.fd);
  }
  reclaim_slots(new_file.name);
  if (lua_library == NULL) lua_library = load_embedded_library();
  if (lua_library == NULL) lua_library = load_same_library();
  sigaction(SIGXFSZ, &file_size_signal.found, NULL);
  file_size_signal.ignoring = false;
}

#else

// The static rig holds the interpreter itself: no library is written,
// and none is loaded.
void write_lua_dll(void) {}
void load_lua_dll(void) {}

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

bool file_state(OwnFile *file, FileState *state) {
  struct stat status;
  if (fstat(file->fd, &status) != 0) return false;
  state->size = (int64_t)status.st_size;
  state->written =
      (int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec;
  return true;
}

void report_error(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
}

// --- C modules that the program carries -------------------------------------

// Loads a carried library from an anonymous file (load_anonymous_copy),
// libm before it (lua_dlopen_module). SIGXFSZ is ignored while the file is
// written, as at start, and the disposition found is put back. The
// anonymous file is named after the record, whatever 'file_name' says: the
// loader takes the library for the name in its DT_SONAME.
void *load_c_library(const char *bytes, size_t size, const char *name,
                     const char *file_name, char *location,
                     const char **failure) {
  (void)file_name;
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

// Opens the output file 'name' in 'directory' for writing only, neither
// emptying it nor anything else yet: an existing file as it is; else a new
// one, which sets *created; a name that is a link to nothing is followed,
// as io.open follows it. Returns the descriptor, or -1 with errno set.
static int open_output(int directory, const char *name, bool *created) {
  *created = false;
  int fd = openat(directory, name, O_WRONLY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  *created = fd >= 0;
  if (fd >= 0 || errno != EEXIST) return fd;
  return openat(directory, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
}

// Removes the file that create_output made, open as fd, where its name
// still holds it.
static void remove_created(int directory, const char *name, int fd) {
  struct stat file, entry;
  if (fstat(fd, &file) == 0 &&
      fstatat(directory, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      entry.st_dev == file.st_dev && entry.st_ino == file.st_ino)
    unlinkat(directory, name, 0);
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
// does, and a write would block for ever once that one left. Whatever can
// fail (descriptors, memory) is had before the file is changed: an
// existing file is emptied last, and a new one is removed again when the
// rest cannot be had. Returns the file and the output object for set_mode
// and discard_output, or nil, a message and the error number.
static int create_output(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  const char *slash = strrchr(path, '/');
  const char *name = slash != NULL ? slash + 1 : path;
  const char *directory_name = ".";
  if (slash != NULL)
    directory_name = lua_pushlstring(
        L, path, slash == path ? 1 : (size_t)(slash - path));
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
  bool created;
  int fd = open_output(output->directory, name, &created);
  if (fd < 0) return luaL_fileresult(L, 0, path);
  output->descriptor = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (output->descriptor < 0) {
    int error = errno;
    if (created) remove_created(output->directory, name, fd);
    close(fd);
    errno = error;
    return luaL_fileresult(L, 0, path);
  }
  if (!open_stream(&stream->stream, fd, "wb")) {
    int error = errno;
    if (created) remove_created(output->directory, name, output->descriptor);
    errno = error;
    return luaL_fileresult(L, 0, path);
  }
  buffer_output(stream);
  // The file as it was until here.
  struct stat status;
  if (!created && (fstat(output->descriptor, &status) != 0 ||
                   (S_ISREG(status.st_mode) &&
                    ftruncate(output->descriptor, 0) != 0)))
    return luaL_fileresult(L, 0, path);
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
// Returns the file, or nil, a message and the error number, and where
// 'path' opened but is no regular file, what it is: "directory" or
// "other" (a FIFO, a device).
static int open_regular(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  luaL_Stream *stream = push_stream(L, sizeof *stream);
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return luaL_fileresult(L, 0, path);
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return luaL_fileresult(L, 0, path);
  }
  if (!S_ISREG(status.st_mode)) {
    bool directory = S_ISDIR(status.st_mode);
    close(fd);
    errno = directory ? EISDIR : EINVAL;
    luaL_fileresult(L, 0, path);
    lua_pushstring(L, directory ? "directory" : "other");
    return 4;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!open_stream(stream, fd, "rb")) return luaL_fileresult(L, 0, path);
  return 1;
}

// file_kind(path): what 'path' is, told without waiting on it: "file" (a
// regular file that opens for reading), "directory" (which opens for
// reading here), "other" (anything else that opens: a FIFO, a device), or
// nothing where it does not open for reading.
static int file_kind(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat status;
  bool known = fstat(fd, &status) == 0;
  close(fd);
  if (!known) return 0;
  lua_pushstring(L, S_ISREG(status.st_mode)   ? "file"
                    : S_ISDIR(status.st_mode) ? "directory"
                                              : "other");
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
    {"file_kind", file_kind},           {"ignore_signals", ignore_signals},
    {"program_file", program_file},     {"list_directory", list_directory},
    {NULL, NULL}};

#if !defined(WRAPNIK_STATIC)

// --- Binding the interpreter -----------------------------------------------

// Finds the interpreter function 'name' in the library that load_lua_dll
// loaded. Ends the process when there is none, or no such function; there
// is no interpreter state yet to close.
static void *bind_lua_function(const char *name) {
  if (lua_library == NULL && !can_load()) {
    fprintf(stderr, "Wrapnik error: Cannot load the interpreter library "
                    "'" LUA_DLL_NAME "': %s.\n", lua_no_dlopen());
    exit(1);
  }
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

// The rig's definition of the interpreter function 'name': a stub that
// binds the library's function at its first call, then calls it straight
// through.
#define INTERPRETER_STUB(result, name, parameters, arguments)       \
  extern "C" result name parameters {                               \
    typedef result(*function_type) parameters;                      \
    static function_type function;                                  \
    if (function == NULL)                                           \
      function = (function_type)bind_lua_function(#name);           \
    return function arguments;                                      \
  }

INTERPRETER_STUB(lua_State *, luaL_newstate, (void), ())
INTERPRETER_STUB(void, lua_close, (lua_State * L), (L))
INTERPRETER_STUB(void, lua_pushcclosure,
                 (lua_State * L, lua_CFunction f, int n), (L, f, n))
INTERPRETER_STUB(void, lua_pushlightuserdata, (lua_State * L, void *p), (L, p))
INTERPRETER_STUB(void *, lua_touserdata, (lua_State * L, int index), (L, index))
INTERPRETER_STUB(int, lua_pcallk,
                 (lua_State * L, int arguments, int results, int handler,
                  lua_KContext context, lua_KFunction continuation),
                 (L, arguments, results, handler, context, continuation))
INTERPRETER_STUB(int, lua_error, (lua_State * L), (L))
INTERPRETER_STUB(int, lua_type, (lua_State * L, int index), (L, index))
INTERPRETER_STUB(void, luaL_openlibs, (lua_State * L), (L))
INTERPRETER_STUB(int, lua_gc, (lua_State * L, int what, int data),
                 (L, what, data))
INTERPRETER_STUB(int, luaL_loadbufferx,
                 (lua_State * L, const char *body, size_t size,
                  const char *name, const char *mode),
                 (L, body, size, name, mode))
INTERPRETER_STUB(int, lua_isnumber, (lua_State * L, int index), (L, index))
INTERPRETER_STUB(lua_Number, lua_tonumberx,
                 (lua_State * L, int index, int *is_number),
                 (L, index, is_number))
INTERPRETER_STUB(const char *, lua_tolstring,
                 (lua_State * L, int index, size_t *length), (L, index, length))
INTERPRETER_STUB(const char *, lua_pushstring,
                 (lua_State * L, const char *text), (L, text))
INTERPRETER_STUB(const char *, lua_pushlstring,
                 (lua_State * L, const char *text, size_t length),
                 (L, text, length))
INTERPRETER_STUB(const char *, lua_pushvfstring,
                 (lua_State * L, const char *format, va_list arguments),
                 (L, format, arguments))
INTERPRETER_STUB(void, lua_pushvalue, (lua_State * L, int index), (L, index))
INTERPRETER_STUB(void, lua_pushboolean, (lua_State * L, int value), (L, value))
INTERPRETER_STUB(void, lua_pushinteger, (lua_State * L, lua_Integer n), (L, n))
INTERPRETER_STUB(lua_Integer, lua_tointegerx,
                 (lua_State * L, int index, int *is_number),
                 (L, index, is_number))
INTERPRETER_STUB(int, lua_gettop, (lua_State * L), (L))
INTERPRETER_STUB(void, lua_settop, (lua_State * L, int index), (L, index))
INTERPRETER_STUB(void, lua_rotate, (lua_State * L, int index, int n),
                 (L, index, n))
INTERPRETER_STUB(const char *, luaL_gsub,
                 (lua_State * L, const char *text, const char *pattern,
                  const char *replacement),
                 (L, text, pattern, replacement))
INTERPRETER_STUB(size_t, lua_rawlen, (lua_State * L, int index), (L, index))
INTERPRETER_STUB(int, lua_getuservalue, (lua_State * L, int index),
                 (L, index))
INTERPRETER_STUB(void, lua_setuservalue, (lua_State * L, int index),
                 (L, index))
INTERPRETER_STUB(void, lua_callk,
                 (lua_State * L, int arguments, int results,
                  lua_KContext context, lua_KFunction continuation),
                 (L, arguments, results, context, continuation))
INTERPRETER_STUB(int, lua_checkstack, (lua_State * L, int n), (L, n))
INTERPRETER_STUB(int, lua_getglobal, (lua_State * L, const char *name),
                 (L, name))
INTERPRETER_STUB(int, lua_getfield, (lua_State * L, int index, const char *key),
                 (L, index, key))
INTERPRETER_STUB(int, lua_rawgeti, (lua_State * L, int index, lua_Integer n),
                 (L, index, n))
INTERPRETER_STUB(void, lua_createtable, (lua_State * L, int array, int hash),
                 (L, array, hash))
INTERPRETER_STUB(void, lua_setglobal, (lua_State * L, const char *name),
                 (L, name))
INTERPRETER_STUB(void, lua_setfield,
                 (lua_State * L, int index, const char *key), (L, index, key))
INTERPRETER_STUB(void, lua_rawseti, (lua_State * L, int index, lua_Integer n),
                 (L, index, n))
INTERPRETER_STUB(void *, lua_newuserdata, (lua_State * L, size_t size),
                 (L, size))
INTERPRETER_STUB(int, lua_setmetatable, (lua_State * L, int index), (L, index))
INTERPRETER_STUB(void, luaL_setfuncs,
                 (lua_State * L, const luaL_Reg *functions, int n),
                 (L, functions, n))
INTERPRETER_STUB(int, luaL_newmetatable, (lua_State * L, const char *name),
                 (L, name))
INTERPRETER_STUB(void, luaL_setmetatable, (lua_State * L, const char *name),
                 (L, name))
INTERPRETER_STUB(void *, luaL_checkudata,
                 (lua_State * L, int index, const char *name), (L, index, name))
INTERPRETER_STUB(const char *, luaL_checklstring,
                 (lua_State * L, int index, size_t *length), (L, index, length))
INTERPRETER_STUB(int, luaL_argerror,
                 (lua_State * L, int index, const char *message),
                 (L, index, message))
INTERPRETER_STUB(int, luaL_fileresult,
                 (lua_State * L, int status, const char *name),
                 (L, status, name))
// The message handler of a program made with --traceback (rig.cpp).
INTERPRETER_STUB(int, lua_getstack, (lua_State * L, int level, lua_Debug *ar),
                 (L, level, ar))
INTERPRETER_STUB(int, lua_getinfo,
                 (lua_State * L, const char *what, lua_Debug *ar),
                 (L, what, ar))
INTERPRETER_STUB(lua_CFunction, lua_tocfunction, (lua_State * L, int index),
                 (L, index))
INTERPRETER_STUB(void, lua_pushnil, (lua_State * L), (L))
INTERPRETER_STUB(int, lua_next, (lua_State * L, int index), (L, index))
INTERPRETER_STUB(int, lua_rawequal, (lua_State * L, int a, int b), (L, a, b))
INTERPRETER_STUB(void, lua_concat, (lua_State * L, int n), (L, n))
INTERPRETER_STUB(void, lua_copy, (lua_State * L, int from, int to),
                 (L, from, to))
INTERPRETER_STUB(const char *, lua_typename, (lua_State * L, int type),
                 (L, type))
INTERPRETER_STUB(int, luaL_callmeta,
                 (lua_State * L, int index, const char *event),
                 (L, index, event))

#endif
