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

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    fputs("Wrapnik error: The program holds no interpreter library.\n",
          stderr);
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
    fputs("Wrapnik error: Cannot load the interpreter library '"
          LUA_DLL_NAME "'.\n", stderr);
    exit(1);
  }
}

FILE *open_own_file(const char *argv0) {
  // The module file name, not argv[0]: a program started by a name without
  // ".exe", or found through PATH, still finds itself.
  static wchar_t path[32768];
  DWORD length = GetModuleFileNameW(NULL, path, sizeof path / sizeof *path);
  if (length == 0 || length >= sizeof path / sizeof *path)
    return fopen(argv0, "rb");
  return _wfopen(path, L"rb");
}

// Signing a program appends a certificate table to its file and enters its
// file offset and size in entry 4 of the image's data directory; the
// signing tool first pads the file with zero bytes to a multiple of 8.
// Returns where the payload of such a file ends, before the padding, or -1
// when the file is not signed that way.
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

int seek_payload_end(FILE *file, long offset) {
  long end = signed_payload_end(file);
  if (end < 0) return fseek(file, offset, SEEK_END);
  return fseek(file, end + offset, SEEK_SET);
}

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
    fputs("Wrapnik error: Cannot load the interpreter library '"
          LUA_DLL_NAME "'.\n", stderr);
  } else if (info->dlp.fImportByName) {
    fprintf(stderr, "Wrapnik error: The interpreter library '" LUA_DLL_NAME
                    "' has no function '%s'.\n", info->dlp.szProcName);
  } else {
    fprintf(stderr, "Wrapnik error: The interpreter library '" LUA_DLL_NAME
                    "' has no function #%lu.\n",
            (unsigned long)info->dlp.dwOrdinal);
  }
  exit(1);
}

PfnDliHook __pfnDliFailureHook2 = delay_load_failure;
