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

#include <cstdio>

// File name of the interpreter library, written to the current directory.
#define LUA_DLL_NAME "Lua53.dll"

// Writes the interpreter library that the rig image holds to LUA_DLL_NAME
// in the current directory. A failure is silent: start-up goes on with
// whatever library can be loaded. On POSIX it also loads the file that it
// wrote, before giving it its name, as the rig there loads only its own
// bytes; on Windows it loads the file by its full path where that holds
// the rig's bytes, and ends the process with a report if that load fails.
void write_lua_dll(void);

// Opens the running program's own file for reading as binary. argv0 is the
// program as it was started, used where the system cannot tell otherwise.
// Returns NULL with errno set on failure.
FILE *open_own_file(const char *argv0);

// Sets the stream of the own file to 'offset' bytes from the end of its
// payload, as fseek does from the end of the file. The payload ends at the
// end of the file, except where the platform puts something behind it (a
// signature, on Windows). Returns 0, or non-zero with errno set.
int seek_payload_end(FILE *file, long offset);

#endif
