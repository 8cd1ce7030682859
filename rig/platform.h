// What the rig needs of the operating system, behind a few names. The
// POSIX and the Windows file each define them; the rest of the rig is the
// same on both.
//
// The interpreter functions that the rig calls are bound lazily too, but
// that is invisible here: the rig calls them by their Lua names, and the
// platform file (or the platform's delay-load mechanism) binds each one at
// its first call.

#ifndef WRAPNIK_PLATFORM_H
#define WRAPNIK_PLATFORM_H

#include <cstddef>
#include <cstdint>

#include "lua.hpp"

// File name of the interpreter library, written to the current directory.
#define LUA_DLL_NAME "Lua53.dll"

// Writes the interpreter library that the rig image holds to LUA_DLL_NAME
// in the current directory, or on POSIX to a new file there that
// load_lua_dll then gives that name. A failure is silent: start-up goes on
// with whatever library can be loaded.
void write_lua_dll(void);

// Loads the interpreter library, before the first interpreter call. On
// POSIX that is the file that write_lua_dll wrote, loaded before it gets
// its name, as the rig there loads only its own bytes (else a copy of
// them); on Windows the file by its full path where it holds the rig's
// bytes, and a failing load of it ends the process with a report.
void load_lua_dll(void);

// The running program's own file, open for reading. The start opens it
// once; it stays open while lazy modules may be read from it.
struct OwnFile;

// Opens the running program's own file. argv0 is the program as it was
// started, used where the system cannot tell otherwise. Returns NULL with
// errno set on failure.
OwnFile *open_own_file(const char *argv0);

// Where the payload of the own file ends: at the end of the file, except
// where the platform puts something behind it (a signature, on Windows).
// Returns -1 with errno set on failure; past 2 GiB, some value past
// INT32_MAX.
int64_t own_payload_end(OwnFile *file);

// Reads up to 'size' bytes at 'position' of the own file into 'buffer',
// with their count in *count: fewer only at the end of the file. Returns
// false with errno set when a read fails.
bool read_own_file(OwnFile *file, int64_t position, void *buffer, size_t size,
                   size_t *count);

// Closes the own file. Returns 0, or non-zero with errno set.
int close_own_file(OwnFile *file);

// What tells whether an open file was written to: its size and the time it
// was last written, in the system's finest unit.
struct FileState {
  int64_t size;
  int64_t written;
};

// The state of the own file in 'state'. Returns false when it cannot be
// had.
bool file_state(OwnFile *file, FileState *state);

// The rig library: C functions that the rig gives the modules it runs,
// beyond Lua's, in a table that start() puts into the registry under
// RIG_LIBRARY_NAME. The builder writes OUT through them: create_output,
// set_mode and discard_output act on the file through its descriptor,
// never through its name again; open_regular opens only a regular file;
// file_kind tells what a file is without waiting on it; ignore_signals
// keeps a write to a closed pipe or past the file size limit from ending
// the process; on POSIX program_file gives the program's own file by its
// full name, on 64-bit Windows library_file the interpreter library's;
// list_directory gives the names in a directory. Each acts only on files
// and settings of the process that calls it.
#define RIG_LIBRARY_NAME "wrapnik:rig"
extern const luaL_Reg rig_library[];

// Loads a library that the program carries, a C module's or one that
// such a library needs: 'size' bytes from 'bytes', the record 'name'.
// 'file_name', where not NULL, is the name the library is needed by, which
// its file must have on Windows for the loader to take it for that name
// (on POSIX the library's own DT_SONAME tells it). Returns its handle,
// with where it was loaded from in 'location' (PATH_MAX bytes), or NULL
// with the system's text for the failure in *failure. The file it is
// loaded from is the rig's own: on POSIX an anonymous file (memfd_create)
// or, without /proc, a file in a directory of its own, removed at once;
// on Windows a file in a directory of its own under the user's local
// application data, held open until unload_c_library removes it.
void *load_c_library(const char *bytes, size_t size, const char *name,
                     const char *file_name, char *location,
                     const char **failure);

// The function 'name' of a library that load_c_library loaded, or NULL.
lua_CFunction find_c_function(void *library, const char *name);

// Called when the interpreter state is closed, for every library that
// load_c_library loaded: on Windows frees it and removes its file.
void unload_c_library(void *library);

// Reports an error of the program: the text, formatted as by printf and
// ending with a line feed, is written to standard error. On Windows, where
// standard error is no valid handle (a windowed program started without
// one), the text is shown in a message box instead.
void report_error(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

#endif
