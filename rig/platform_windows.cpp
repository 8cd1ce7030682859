// The rig's platform layer on Windows.
//
// The interpreter library is resource 101 (RT_RCDATA) of the rig image; at
// every start it is written to Lua53.dll in the current directory through a
// file mapping. The rig is bound to Lua53.dll by the delay-load mechanism
// (lua53_delay.def): each function is looked up by name at its own first
// call, and the library is loaded at the first one. When that fails, the
// failure hook at the end of this file takes over.
//
// The standard search order would load the first Lua53.dll of the
// program's directory, the system directories and only then the current
// directory: another build's library beside the program, or the ELF file
// that the Linux tool writes there, or one that someone put there. So the
// rig loads the file it has written by its full path before the first
// interpreter call, and the delay-load helper's load of the bare name, like
// the imports of C modules, gets the module of that name already loaded.
// The file is kept open until the process ends, denying others writing and
// deletion, and compared with the rig's bytes under that handle first: so
// the file that is loaded holds exactly those bytes. A Lua53.dll that the
// rig cannot write (another start holds it, or it is read-only, hidden, a
// system file or a link) is loaded the same way where it holds exactly
// the rig's bytes; only where it does not is the library left to the
// standard search order.
//
// Error reports go to standard error, or, in a program that has none (a
// windowed one started from the desktop), to a message box.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <io.h>
#include <windows.h>
#include <delayimp.h>

#include "platform.h"

#define LUA_DLL_RESOURCE 101

static const wchar_t lua_dll_name[] = L"" LUA_DLL_NAME;

// Copies size bytes into the file, which this process holds open without
// sharing, through a mapping that first makes the file that long. Returns
// false when the file could not be written whole.
static bool copy_into_file(HANDLE file, const void *bytes, DWORD size) {
  HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READWRITE, 0, size,
                                      NULL);
  if (mapping == NULL) return false;
  void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  bool whole = view != NULL;
  if (whole) {
    memcpy(view, bytes, size);
    whole = UnmapViewOfFile(view) != 0;
  }
  CloseHandle(mapping);
  return whole;
}

// Whether the existing file that 'file' holds open may be replaced. A
// read-only, hidden or system file is kept, as creating it anew would fail.
// So is a link: writing through a symbolic link (a reparse point) or through
// one name of a file with several would change a file that may belong to
// anyone, elsewhere.
static bool is_replaceable(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT;
  return (info.dwFileAttributes & kept) == 0 && info.nNumberOfLinks == 1;
}

// Writes the library into the file 'path', unless it may not be replaced.
static void write_file(const wchar_t *path, const void *bytes, DWORD size) {
  // Opened without truncating it and, on a symbolic link, as the link
  // itself: whether the file may be replaced is decided on this handle, so
  // that nothing can be swapped in between. The open fails for a file that
  // a running program has loaded or holds open, and in a directory that
  // cannot be written; the file is then left as it is, without a message.
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                            OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL |
                                FILE_FLAG_OPEN_REPARSE_POINT,
                            NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if ((existed && !is_replaceable(file)) || !SetEndOfFile(file)) {
    CloseHandle(file);
    return;
  }
  bool whole = copy_into_file(file, bytes, size);
  CloseHandle(file);
  // The old contents are gone already; a partial library must not stay.
  if (!whole) DeleteFileW(path);
}

// Whether the open file holds exactly 'size' bytes 'bytes', and is no link.
static bool holds_bytes(HANDLE file, const void *bytes, DWORD size) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      info.nFileSizeHigh != 0 || info.nFileSizeLow != size)
    return false;
  HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
  if (mapping == NULL) return false;
  const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  bool same = view != NULL && memcmp(view, bytes, size) == 0;
  if (view != NULL) UnmapViewOfFile(view);
  CloseHandle(mapping);
  return same;
}

// Opens the file 'path' for reading, denying others writing and deletion,
// where it holds exactly the library's bytes. Another start that is
// writing the file holds it without sharing until it is complete: that
// open is tried again for a while. Returns INVALID_HANDLE_VALUE otherwise.
// The file just written is opened anew and compared too: no handle that
// denies writing can be opened (ReOpenFile included) while the handle that
// wrote is open, so someone else could change the file in between.
static HANDLE open_own_library(const wchar_t *path, const void *bytes,
                               DWORD size) {
  DWORD start = GetTickCount();
  HANDLE file;
  for (;;) {
    file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file != INVALID_HANDLE_VALUE ||
        GetLastError() != ERROR_SHARING_VIOLATION ||
        GetTickCount() - start >= 3000)
      break;
    Sleep(1);
  }
  if (file == INVALID_HANDLE_VALUE) return file;
  if (!holds_bytes(file, bytes, size)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

void write_lua_dll(void) {
  HRSRC resource_handle = FindResourceW(NULL,
                                        MAKEINTRESOURCEW(LUA_DLL_RESOURCE),
                                        RT_RCDATA);
  if (resource_handle == NULL) {
    // Every rig image is built with the resource: this is a broken build.
    report_error("Wrapnik error: The program holds no interpreter "
                 "library.\n");
    exit(1);
  }
  const void *bytes = LockResource(LoadResource(NULL, resource_handle));
  DWORD size = SizeofResource(NULL, resource_handle);
  if (bytes == NULL || size == 0) return;

  // The file and the load both by the one full name.
  static wchar_t path[32768];
  DWORD length = GetFullPathNameW(lua_dll_name, sizeof path / sizeof *path,
                                  path, NULL);
  if (length == 0 || length >= sizeof path / sizeof *path) return;
  write_file(path, bytes, size);
  // The handle stays open until the process ends.
  HANDLE kept = open_own_library(path, bytes, size);
  if (kept == INVALID_HANDLE_VALUE) return;
  if (LoadLibraryExW(path, NULL, 0) == NULL) {
    report_error("Wrapnik error: Cannot load the interpreter library '"
                 LUA_DLL_NAME "'.\n");
    exit(1);
  }
}

// One per process: the start opens it once.
struct OwnFile {
  FILE *file;
};
static OwnFile own_file;

OwnFile *open_own_file(const char *argv0) {
  // The module file name, not argv[0]: a program started by a name without
  // ".exe", or found through PATH, still finds itself. The builder looks
  // for the tool's own file as the command processor found it
  // (open_own_file in builder/host.lua).
  static wchar_t path[32768];
  DWORD length = GetModuleFileNameW(NULL, path, sizeof path / sizeof *path);
  own_file.file = length == 0 || length >= sizeof path / sizeof *path
                      ? fopen(argv0, "rb")
                      : _wfopen(path, L"rb");
  return own_file.file != NULL ? &own_file : NULL;
}

// Signing a program appends a certificate table to its file and enters its
// file offset and size in entry 4 of the image's data directory; the
// signing tool first pads the file with zero bytes to a multiple of 8.
// Returns where the payload of such a file ends, before the padding, or -1
// when the file is not signed that way. The builder finds the end of a
// PROGRAM by the same rule (payload_end in builder/image.lua).
static long signed_payload_end(FILE *file) {
  const BYTE *image = (const BYTE *)GetModuleHandleW(NULL);
  LONG header_offset = ((const IMAGE_DOS_HEADER *)image)->e_lfanew;
  const IMAGE_OPTIONAL_HEADER *header =
      &((const IMAGE_NT_HEADERS *)(image + header_offset))->OptionalHeader;
  if (header->NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_SECURITY) return -1;
  const IMAGE_DATA_DIRECTORY *table =
      &header->DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
  if (table->VirtualAddress == 0 || table->Size == 0) return -1;
  // The table must end the file: a signature followed by other bytes
  // leaves the file's end as the payload's end.
  if (fseek(file, 0, SEEK_END) != 0) return -1;
  long file_size = ftell(file);
  if (file_size < 0 ||
      (unsigned long long)table->VirtualAddress + table->Size !=
          (unsigned long long)file_size)
    return -1;
  long end = (long)table->VirtualAddress;  // a file offset, not an address
  unsigned char padding[7];
  size_t count = end < 7 ? (size_t)end : 7;
  if (fseek(file, end - (long)count, SEEK_SET) != 0 ||
      fread(padding, 1, count, file) != count)
    return -1;
  while (count > 0 && padding[count - 1] == 0) {
    count--;
    end--;
  }
  return end;
}

int64_t own_payload_end(OwnFile *own) {
  long end = signed_payload_end(own->file);
  if (end >= 0) return end;
  if (fseek(own->file, 0, SEEK_END) != 0) return -1;
  long size = ftell(own->file);
  if (size == -1) return -1;
  // long has 32 bits: a size past 2 GiB comes back negative.
  return size < 0 ? (int64_t)INT32_MAX + 1 : size;
}

// The start reads no position past 2 GiB: it refuses such files first.
bool read_own_file(OwnFile *own, int64_t position, void *buffer, size_t size,
                   size_t *count) {
  *count = 0;
  clearerr(own->file);
  if (fseek(own->file, (long)position, SEEK_SET) != 0) return false;
  *count = fread(buffer, 1, size, own->file);
  return !ferror(own->file);
}

int close_own_file(OwnFile *own) { return fclose(own->file); }

// Whether standard error leads somewhere: a console, a file or a pipe. A
// windowed program started from the desktop has no handle there (or the
// caller may have given an invalid one).
static bool has_error_output(void) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == NULL || handle == INVALID_HANDLE_VALUE) return false;
  return GetFileType(handle) != FILE_TYPE_UNKNOWN ||
         GetLastError() == NO_ERROR;
}

typedef int(WINAPI *MessageBoxWFunction)(HWND, LPCWSTR, LPCWSTR, UINT);

// Shows 'text' in a message box titled with the program's file name.
// user32.dll is loaded here, at the one moment that needs it: importing it
// would load it, and the libraries it needs, at every start of every
// program. Where it cannot be loaded, the text is lost.
static void show_error_box(const char *text) {
  static wchar_t wide_text[8192];
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide_text,
                          sizeof wide_text / sizeof *wide_text) == 0)
    wide_text[0] = 0;
  wide_text[sizeof wide_text / sizeof *wide_text - 1] = 0;
  static wchar_t path[MAX_PATH + 1];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  path[length < MAX_PATH ? length : MAX_PATH] = 0;
  const wchar_t *title = path;
  for (const wchar_t *c = path; *c != 0; c++)
    if (*c == L'\\' || *c == L'/') title = c + 1;
  HMODULE user32 = LoadLibraryA("user32.dll");
  MessageBoxWFunction message_box =
      user32 == NULL ? NULL
                     : (MessageBoxWFunction)(void (*)(void))GetProcAddress(
                           user32, "MessageBoxW");
  if (message_box != NULL)
    message_box(NULL, wide_text, title, MB_OK | MB_ICONERROR);
}

void report_error(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (has_error_output()) {
    vfprintf(stderr, format, arguments);
  } else {
    // The box shows the text without its final line feed; a text longer
    // than the buffer, which no box could show whole, is cut.
    static char text[8192];
    vsnprintf(text, sizeof text, format, arguments);
    text[sizeof text - 1] = 0;
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = 0;
    show_error_box(text);
  }
  va_end(arguments);
}


// --- C modules that the program carries -------------------------------------

// A carried library: its module, and the file and the directory of its own
// that it was written to.
struct CarriedLibrary {
  HMODULE module;
  wchar_t file[MAX_PATH + 64];
  wchar_t directory[MAX_PATH + 32];
};

// Removes the directories that earlier starts made for their libraries
// under 'temporary' ("wrapnik-*") and left, where Windows refused to
// remove them then (a library still mapped, a start that ended without
// closing its state, a kill): a file that a running program holds cannot be
// removed, so what is removed here no process holds.
static void remove_leftovers(const wchar_t *temporary) {
  wchar_t pattern[MAX_PATH + 32];
  if (swprintf(pattern, sizeof pattern / sizeof *pattern, L"%lswrapnik-*",
               temporary) < 0)
    return;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      continue;
    wchar_t directory[MAX_PATH + 32], files[MAX_PATH + 40];
    swprintf(directory, sizeof directory / sizeof *directory, L"%ls%ls",
             temporary, found.cFileName);
    swprintf(files, sizeof files / sizeof *files, L"%ls\\*.dll", directory);
    WIN32_FIND_DATAW file;
    HANDLE inner = FindFirstFileW(files, &file);
    if (inner != INVALID_HANDLE_VALUE) {
      do {
        wchar_t path[MAX_PATH + 64];
        swprintf(path, sizeof path / sizeof *path, L"%ls\\%ls", directory,
                 file.cFileName);
        DeleteFileW(path);
      } while (FindNextFileW(inner, &file));
      FindClose(inner);
    }
    RemoveDirectoryW(directory);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// A new directory of this process's own under the user's temporary
// directory, which other users cannot write. Leftovers of earlier starts
// are removed first, once per process.
static bool make_private_directory(wchar_t *directory, size_t size) {
  static bool cleared;
  wchar_t temporary[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
  if (length == 0 || length > MAX_PATH) return false;
  if (!cleared) {
    remove_leftovers(temporary);
    cleared = true;
  }
  for (unsigned attempt = 0; attempt < 8; attempt++) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    swprintf(directory, size, L"%lswrapnik-%lu-%lx", temporary,
             (unsigned long)GetCurrentProcessId(),
             (unsigned long)(now.QuadPart + attempt));
    if (CreateDirectoryW(directory, NULL)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

// The system's text for the last error, in 'text'.
static const char *system_text(char *text, DWORD size) {
  DWORD error = GetLastError();
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error,
      0, text, size, NULL);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.'))
    text[--length] = 0;
  if (length == 0) snprintf(text, size, "error %lu", (unsigned long)error);
  return text;
}

// Writes the library to a file in a directory of its own and loads it by
// its full name, the directory of that file searched first for what it
// needs (LOAD_WITH_ALTERED_SEARCH_PATH); its import of Lua53.dll gets the
// library that is loaded already.
void *load_c_library(const char *bytes, size_t size, const char *name,
                     char *location, const char **failure) {
  (void)name;
  static char text[512];
  CarriedLibrary *library = (CarriedLibrary *)calloc(1, sizeof *library);
  if (library == NULL) {
    *failure = "not enough memory";
    return NULL;
  }
  static unsigned count;
  if (!make_private_directory(library->directory,
                              sizeof library->directory /
                                  sizeof *library->directory)) {
    *failure = system_text(text, sizeof text);
    free(library);
    return NULL;
  }
  swprintf(library->file, sizeof library->file / sizeof *library->file,
           L"%ls\\library%u.dll", library->directory, ++count);
  HANDLE file = CreateFileW(library->file, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  DWORD written = 0;
  bool whole = file != INVALID_HANDLE_VALUE &&
               WriteFile(file, bytes, (DWORD)size, &written, NULL) &&
               written == size;
  if (!whole) *failure = system_text(text, sizeof text);
  if (file != INVALID_HANDLE_VALUE && !CloseHandle(file) && whole) {
    *failure = system_text(text, sizeof text);
    whole = false;
  }
  if (whole) {
    library->module = LoadLibraryExW(library->file, NULL,
                                     LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library->module == NULL) {
      *failure = system_text(text, sizeof text);
      whole = false;
    }
  }
  if (!whole) {
    DeleteFileW(library->file);
    RemoveDirectoryW(library->directory);
    free(library);
    return NULL;
  }
  WideCharToMultiByte(CP_ACP, 0, library->file, -1, location, MAX_PATH, NULL,
                      NULL);
  return library;
}

lua_CFunction find_c_function(void *library, const char *name) {
  return (lua_CFunction)(void (*)(void))GetProcAddress(
      ((CarriedLibrary *)library)->module, name);
}

// Frees the library and removes its file and directory; where Windows
// refuses (the library is still mapped), a later start removes them.
void unload_c_library(void *library) {
  CarriedLibrary *carried = (CarriedLibrary *)library;
  FreeLibrary(carried->module);
  DeleteFileW(carried->file);
  RemoveDirectoryW(carried->directory);
  free(carried);
}

// --- The rig library -----------------------------------------------------

// What the builder keeps of an output file that it created: its name, by
// which it is removed after a failed write. Windows lets no one rename or
// remove a file that this process holds open.
struct OutputFile {
  char name[1];
};

#define OUTPUT_FILE_TYPE "wrapnik:output"

static int close_stream(lua_State *L) {
  luaL_Stream *stream = (luaL_Stream *)luaL_checkudata(L, 1, LUA_FILEHANDLE);
  return luaL_fileresult(L, fclose(stream->f) == 0, NULL);
}

// Pushes a file of the io library, not yet open (as io.open makes one),
// and opens 'path' in 'mode' into it.
static bool push_stream(lua_State *L, const char *path, const char *mode) {
  luaL_Stream *stream = (luaL_Stream *)lua_newuserdata(L, sizeof *stream);
  stream->closef = NULL;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  stream->f = fopen(path, mode);
  if (stream->f == NULL) return false;
  stream->closef = close_stream;
  return true;
}

// create_output(path): as io.open(path, "w+b"). Returns the file and the
// output object for set_mode and discard_output, or nil, a message and
// the error number.
static int create_output(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  OutputFile *output =
      (OutputFile *)lua_newuserdata(L, sizeof *output + strlen(path));
  strcpy(output->name, path);
  if (luaL_newmetatable(L, OUTPUT_FILE_TYPE)) { /* no fields */ }
  lua_setmetatable(L, -2);
  if (!push_stream(L, path, "w+b")) return luaL_fileresult(L, 0, path);
  lua_pushvalue(L, -2);
  return 2;
}

// set_mode(output): files have no mode to set here.
static int set_mode(lua_State *L) {
  luaL_checkudata(L, 1, OUTPUT_FILE_TYPE);
  lua_pushboolean(L, 1);
  return 1;
}

// discard_output(output): removes the output file, closed, after a failed
// write.
static int discard_output(lua_State *L) {
  OutputFile *output = (OutputFile *)luaL_checkudata(L, 1, OUTPUT_FILE_TYPE);
  DeleteFileA(output->name);
  return 0;
}

// open_regular(path): as io.open(path, "rb"), only for a file on disk.
static int open_regular(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  if (!push_stream(L, path, "rb")) return luaL_fileresult(L, 0, path);
  luaL_Stream *stream = (luaL_Stream *)lua_touserdata(L, -1);
  HANDLE handle = (HANDLE)_get_osfhandle(_fileno(stream->f));
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    fclose(stream->f);
    stream->closef = NULL;
    errno = EINVAL;
    return luaL_fileresult(L, 0, path);
  }
  return 1;
}

// ignore_signals(): no signal ends a process for a write here.
static int ignore_signals(lua_State *L) {
  (void)L;
  return 0;
}

// The search that list_directory runs, closed when the object is
// collected, also after an error ends the listing.
#define DIRECTORY_TYPE "wrapnik:directory"

static int close_search(lua_State *L) {
  HANDLE *search = (HANDLE *)luaL_checkudata(L, 1, DIRECTORY_TYPE);
  if (*search != INVALID_HANDLE_VALUE) FindClose(*search);
  *search = INVALID_HANDLE_VALUE;
  return 0;
}

// The errno value for the failure 'error' of a directory search.
static int search_errno(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EINVAL;
  }
}

// list_directory(path): the names in the directory 'path' but "." and "..",
// in a table, in the order the system gives them; or nil, a message and the
// error number. Names are in the ANSI code page, as io.open takes them. The
// search is for the pattern PATH\*: a path with a wildcard of its own would
// search elsewhere, and is refused.
static int list_directory(lua_State *L) {
  size_t length = 0;
  const char *path = luaL_checklstring(L, 1, &length);
  HANDLE *search = (HANDLE *)lua_newuserdata(L, sizeof *search);
  *search = INVALID_HANDLE_VALUE;
  if (luaL_newmetatable(L, DIRECTORY_TYPE)) {
    lua_pushcfunction(L, close_search);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  if (strpbrk(path, "*?") != NULL || strlen(path) != length) {
    errno = ENOENT;
    return luaL_fileresult(L, 0, path);
  }
  char *pattern = (char *)lua_newuserdata(L, length + 3);
  memcpy(pattern, path, length);
  bool separated = length > 0 && (path[length - 1] == '\\' ||
                                  path[length - 1] == '/' ||
                                  path[length - 1] == ':');
  strcpy(pattern + length, separated ? "*" : "\\*");
  WIN32_FIND_DATAA found;
  *search = FindFirstFileA(pattern, &found);
  lua_createtable(L, 0, 0);
  if (*search == INVALID_HANDLE_VALUE) {
    // A directory without entries, such as an empty drive, finds nothing.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return 1;
    errno = search_errno(GetLastError());
    return luaL_fileresult(L, 0, path);
  }
  lua_Integer count = 0;
  do {
    if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0)
      continue;
    lua_pushstring(L, found.cFileName);
    lua_rawseti(L, -2, ++count);
  } while (FindNextFileA(*search, &found));
  DWORD error = GetLastError();
  FindClose(*search);
  *search = INVALID_HANDLE_VALUE;
  if (error != ERROR_NO_MORE_FILES) {
    errno = search_errno(error);
    return luaL_fileresult(L, 0, path);
  }
  return 1;
}

const luaL_Reg rig_library[] = {
    {"create_output", create_output},   {"set_mode", set_mode},
    {"discard_output", discard_output}, {"open_regular", open_regular},
    {"ignore_signals", ignore_signals}, {"list_directory", list_directory},
    {NULL, NULL}};

// --- Binding the interpreter -----------------------------------------------

// Another program that starts in the same directory may be writing
// Lua53.dll right now: it holds the file without sharing until the file is
// complete, and loading it fails with a sharing violation meanwhile. Such a
// load is tried again for a while.
static HMODULE load_when_written(const char *name, DWORD error) {
  DWORD start = GetTickCount();
  while (error == ERROR_SHARING_VIOLATION && GetTickCount() - start < 3000) {
    Sleep(1);
    HMODULE library = LoadLibraryExA(name, NULL, 0);
    if (library != NULL) return library;
    error = GetLastError();
  }
  return NULL;
}

// Called by the delay-load helper when Lua53.dll cannot be loaded or lacks
// a function. Ends the process with a message instead of the exception
// that the helper would raise. No interpreter state can exist that could
// be closed (or it belongs to the library that failed), so no error
// routine of the rig can serve here.
static FARPROC WINAPI delay_load_failure(unsigned notification,
                                         PDelayLoadInfo info) {
  if (notification == dliFailLoadLib) {
    HMODULE library = load_when_written(info->szDll, info->dwLastError);
    if (library != NULL) return (FARPROC)library;
    report_error("Wrapnik error: Cannot load the interpreter library '"
                 LUA_DLL_NAME "'.\n");
  } else if (info->dlp.fImportByName) {
    report_error("Wrapnik error: The interpreter library '" LUA_DLL_NAME
                 "' has no function '%s'.\n", info->dlp.szProcName);
  } else {
    report_error("Wrapnik error: The interpreter library '" LUA_DLL_NAME
                 "' has no function #%lu.\n",
                 (unsigned long)info->dlp.dwOrdinal);
  }
  exit(1);
}

PfnDliHook __pfnDliFailureHook2 = delay_load_failure;
