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
// A 64-bit program cannot load the 32-bit Lua53.dll of the current
// directory, nor may it replace the file that a 32-bit program there
// holds: it writes its library to a directory of its own under the user's
// local application data, %LOCALAPPDATA%\wrapnik-lua53-x64-DIGEST (made,
// as the copies of C modules' directory is, for only this user; DIGEST
// names the library's bytes, so builds of other bytes never share one),
// by the same rules, but where the file holds the library's bytes already
// it is not written again; it never leaves the library to the search
// order. The file keeps the name Lua53.dll: C modules that import
// lua53.dll bind to the module of that name that the process has loaded.
//
// Error reports go to standard error, or, in a program that has none (a
// windowed one started from the desktop), to a message box.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include <io.h>
#include <windows.h>
#include <delayimp.h>

#include "platform.h"
#ifdef _WIN64
#include "lua_dll_directory.h"  // LUA_DLL_DIRECTORY
#endif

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

#ifdef _WIN64
template <size_t name_length>
static bool find_private_directory(const wchar_t (&name)[name_length],
                                   wchar_t *path, size_t size);

// The library file as an earlier start left it, held open, where it holds
// the library's bytes.
static HANDLE kept_library = INVALID_HANDLE_VALUE;
#endif

// The interpreter library in the rig image, and the full name of the file
// that it is written to and loaded from.
static const void *library_bytes;
static DWORD library_size;
static wchar_t library_path[32768];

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
  library_bytes = LockResource(LoadResource(NULL, resource_handle));
  library_size = SizeofResource(NULL, resource_handle);
  if (library_bytes == NULL || library_size == 0) return;
  // The file and the load both by the one full name.
#ifdef _WIN64
  if (!find_private_directory(L"\\" LUA_DLL_DIRECTORY, library_path,
                              sizeof library_path / sizeof *library_path -
                                  sizeof lua_dll_name / sizeof *lua_dll_name)) {
    library_path[0] = 0;
    return;
  }
  wcscat(library_path, L"\\");
  wcscat(library_path, lua_dll_name);
  // Written only where it does not hold the library already: every 64-bit
  // program of this build shares the file.
  kept_library = open_own_library(library_path, library_bytes, library_size);
  if (kept_library != INVALID_HANDLE_VALUE) return;
#else
  DWORD length = GetFullPathNameW(
      lua_dll_name, sizeof library_path / sizeof *library_path, library_path,
      NULL);
  if (length == 0 || length >= sizeof library_path / sizeof *library_path) {
    library_path[0] = 0;
    return;
  }
#endif
  write_file(library_path, library_bytes, library_size);
}

// What a start does that has no file of its own library to load: a 32-bit
// program leaves the library to the search order, a 64-bit one, which
// would find the 32-bit program's, ends.
static void without_own_library(void) {
#ifdef _WIN64
  report_error("Wrapnik error: Cannot load the interpreter library '"
               LUA_DLL_NAME "'.\n");
  exit(1);
#endif
}

void load_lua_dll(void) {
  if (library_path[0] == 0) return without_own_library();
  // The handle stays open until the process ends.
#ifdef _WIN64
  HANDLE kept = kept_library != INVALID_HANDLE_VALUE
                    ? kept_library
                    : open_own_library(library_path, library_bytes,
                                       library_size);
#else
  HANDLE kept = open_own_library(library_path, library_bytes, library_size);
#endif
  if (kept == INVALID_HANDLE_VALUE) return without_own_library();
  if (LoadLibraryExW(library_path, NULL, 0) == NULL) {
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

bool file_state(OwnFile *own, FileState *state) {
  HANDLE handle = (HANDLE)_get_osfhandle(_fileno(own->file));
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandle(handle, &info))
    return false;
  state->size = (int64_t)info.nFileSizeHigh << 32 | info.nFileSizeLow;
  state->written = (int64_t)info.ftLastWriteTime.dwHighDateTime << 32 |
                   info.ftLastWriteTime.dwLowDateTime;
  return true;
}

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

// A carried library is written to a file of its own in a directory of its
// own, in the rig's directory under the user's local application data
// (%LOCALAPPDATA%\wrapnik-c-modules, made with an access control list that
// lets only this user in), never under %TEMP%, which others may be able to
// write. The directory and the file are held open from their making until
// the library is freed, without sharing deletion, so that no one can rename
// or remove them meanwhile; a later start's removal of what earlier starts
// left (a kill, a library still mapped at the end) opens what it removes
// without sharing, so it passes over everything that a process holds.

#define C_MODULES_DIRECTORY L"wrapnik-c-modules"

// A carried library: its module, its file and the directory of its own
// that holds it, both held open, and their names.
struct CarriedLibrary {
  HMODULE module;
  HANDLE file_handle, directory_handle;
  wchar_t file[MAX_PATH + 64];
  wchar_t directory[MAX_PATH + 48];
};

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

typedef BOOL(WINAPI *OpenProcessTokenFunction)(HANDLE, DWORD, PHANDLE);
typedef BOOL(WINAPI *GetTokenInformationFunction)(HANDLE,
                                                  TOKEN_INFORMATION_CLASS,
                                                  LPVOID, DWORD, PDWORD);
typedef BOOL(WINAPI *ConvertSidFunction)(PSID, LPWSTR *);
typedef BOOL(WINAPI *ConvertDescriptorFunction)(LPCWSTR, DWORD,
                                                PSECURITY_DESCRIPTOR *,
                                                PULONG);
typedef DWORD(WINAPI *GetSecurityInfoFunction)(HANDLE, int, DWORD, PSID *,
                                               PSID *, PACL *, PACL *,
                                               PSECURITY_DESCRIPTOR *);
typedef BOOL(WINAPI *EqualSidFunction)(PSID, PSID);

// What the rig needs of advapi32.dll, which it loads only here, from the
// system directory: importing it would load it at every start.
static struct {
  OpenProcessTokenFunction open_process_token;
  GetTokenInformationFunction get_token_information;
  ConvertSidFunction convert_sid;
  ConvertDescriptorFunction convert_descriptor;
  GetSecurityInfoFunction get_security_info;
  EqualSidFunction equal_sid;
} security;

static bool load_security_functions(void) {
  if (security.equal_sid != NULL) return true;
  HMODULE advapi = LoadLibraryExW(L"advapi32.dll", NULL,
                                  LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Systems without that flag have advapi32.dll among the known libraries,
  // which are only ever loaded from the system directory.
  if (advapi == NULL) advapi = LoadLibraryW(L"advapi32.dll");
  if (advapi == NULL) return false;
#define BIND(field, type, name) \
  security.field = (type)(void (*)(void))GetProcAddress(advapi, name)
  BIND(open_process_token, OpenProcessTokenFunction, "OpenProcessToken");
  BIND(get_token_information, GetTokenInformationFunction,
       "GetTokenInformation");
  BIND(convert_sid, ConvertSidFunction, "ConvertSidToStringSidW");
  BIND(convert_descriptor, ConvertDescriptorFunction,
       "ConvertStringSecurityDescriptorToSecurityDescriptorW");
  BIND(get_security_info, GetSecurityInfoFunction, "GetSecurityInfo");
  BIND(equal_sid, EqualSidFunction, "EqualSid");
#undef BIND
  if (security.open_process_token == NULL ||
      security.get_token_information == NULL || security.convert_sid == NULL ||
      security.convert_descriptor == NULL ||
      security.get_security_info == NULL || security.equal_sid == NULL) {
    security.equal_sid = NULL;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  return true;
}

// The user of a process, with room for the identifier behind it.
union UserInformation {
  TOKEN_USER user;
  char bytes[256];
};

// The user of this process, in 'user'.
static bool get_user(UserInformation *user) {
  HANDLE token;
  if (!security.open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  DWORD size;
  bool found = security.get_token_information(token, TokenUser, user,
                                              sizeof *user, &size) != 0;
  CloseHandle(token);
  return found;
}

// A security descriptor that lets only 'user' in, inherited by everything
// made inside (LocalFree it); NULL where it cannot be made.
static PSECURITY_DESCRIPTOR owner_only(UserInformation *user) {
  wchar_t *sid;
  if (!security.convert_sid(user->user.User.Sid, &sid)) return NULL;
  wchar_t text[256];
  int length = swprintf(text, sizeof text / sizeof *text,
                        L"D:P(A;OICI;FA;;;%ls)", sid);
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (length < 0 ||
      !security.convert_descriptor(text, 1 /* SDDL_REVISION_1 */,
                                   &descriptor, NULL))
    return NULL;
  return descriptor;
}

// Whether the open directory 'handle' is a directory, no link or junction,
// and, when 'user' is given, that user's.
static bool is_plain_directory(HANDLE handle, UserInformation *user) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (user == NULL) return true;
  PSID owner;
  PSECURITY_DESCRIPTOR descriptor;
  DWORD error = security.get_security_info(
      handle, 1 /* SE_FILE_OBJECT */, OWNER_SECURITY_INFORMATION, &owner,
      NULL, NULL, NULL, &descriptor);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  bool ours = security.equal_sid(owner, user->user.User.Sid) != 0;
  LocalFree(descriptor);
  if (!ours) SetLastError(ERROR_ACCESS_DENIED);
  return ours;
}

// Opens the directory 'path' as it is, never through a link, with 'access'
// and sharing 'share'.
static HANDLE open_directory(const wchar_t *path, DWORD access, DWORD share) {
  return CreateFileW(path, access, share, NULL, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                     NULL);
}

// The rig's directory under the user's local application data whose name
// is 'name' behind its backslash (for its copies, and a 64-bit program's
// library), in 'path': made where it is missing with an access control
// list that lets only this user in, and taken only where it is a plain
// directory of this user's.
template <size_t name_length>
static bool find_private_directory(const wchar_t (&name)[name_length],
                                   wchar_t *path, size_t size) {
  DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", path, (DWORD)size);
  if (length == 0 || length + name_length >= size) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return false;
  }
  wcscat(path, name);
  UserInformation user;
  if (!load_security_functions() || !get_user(&user)) return false;
  PSECURITY_DESCRIPTOR descriptor = owner_only(&user);
  if (descriptor == NULL) return false;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  bool made = CreateDirectoryW(path, &attributes) ||
              GetLastError() == ERROR_ALREADY_EXISTS;
  LocalFree(descriptor);
  if (!made) return false;
  HANDLE handle = open_directory(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE |
                                     FILE_SHARE_DELETE);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ours = is_plain_directory(handle, &user);
  CloseHandle(handle);
  return ours;
}

// Whether 'name' is "wrapnik-<digits>-<hexadecimal digits>": the name the
// rig gives a directory of its copies.
static bool is_directory_name(const wchar_t *name) {
  const wchar_t prefix[] = L"wrapnik-";
  size_t length = wcslen(prefix);
  if (wcsncmp(name, prefix, length) != 0) return false;
  const wchar_t *at = name + length;
  if (!iswdigit(*at)) return false;
  while (iswdigit(*at)) at++;
  if (*at++ != L'-' || !iswxdigit(*at)) return false;
  while (iswxdigit(*at)) at++;
  return *at == 0;
}

// Removes the file or directory that 'handle' holds with DELETE access.
static bool delete_held(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// Removes the copy 'name' in 'directory', which this process holds, where
// no process holds it, and only where it is a plain file named as the rig
// names copies: "libraryN.dll", or for a library that others import, the
// name they import it by, which ends in ".dll".
static void remove_copy(const wchar_t *directory, const wchar_t *name,
                        size_t length) {
  wchar_t path[MAX_PATH + 64];
  if (length > MAX_PATH || length <= 4 ||
      _wcsnicmp(name + length - 4, L".dll", 4) != 0 ||
      swprintf(path, sizeof path / sizeof *path, L"%ls\\%.*ls", directory,
               (int)length, name) < 0)
    return;
  HANDLE copy = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES, 0, NULL,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (copy == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(copy, &info) &&
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
    delete_held(copy);
  CloseHandle(copy);
}

// Removes, in the rig's directory 'base', the directories of earlier starts
// ("wrapnik-PID-N") and their copies (remove_copy) where no process
// holds them: what a start left that was killed, or whose library was
// still mapped at its end. Each is opened as it is, never through a link,
// and without sharing deletion, which fails while a process holds it; the
// files of a directory are listed through the handle that holds it.
static void remove_leftovers(const wchar_t *base) {
  wchar_t pattern[MAX_PATH + 48];
  if (swprintf(pattern, sizeof pattern / sizeof *pattern, L"%ls\\wrapnik-*",
               base) < 0)
    return;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  static union {
    FILE_ID_BOTH_DIR_INFO entry;
    char bytes[16384];
  } listing;
  do {
    wchar_t directory[MAX_PATH + 48];
    if (!is_directory_name(found.cFileName) ||
        swprintf(directory, sizeof directory / sizeof *directory, L"%ls\\%ls",
                 base, found.cFileName) < 0)
      continue;
    HANDLE held = open_directory(directory, DELETE | FILE_LIST_DIRECTORY |
                                                FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ);
    if (held == INVALID_HANDLE_VALUE) continue;
    if (is_plain_directory(held, NULL)) {
      FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
      while (GetFileInformationByHandleEx(held, next, &listing,
                                          sizeof listing)) {
        next = FileIdBothDirectoryInfo;
        for (FILE_ID_BOTH_DIR_INFO *entry = &listing.entry;;
             entry = (FILE_ID_BOTH_DIR_INFO *)((char *)entry +
                                               entry->NextEntryOffset)) {
          remove_copy(directory, entry->FileName,
                      entry->FileNameLength / sizeof(wchar_t));
          if (entry->NextEntryOffset == 0) break;
        }
      }
      delete_held(held);  // fails where something is left in it
    }
    CloseHandle(held);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// A new directory of this process's own in the rig's directory, held open
// without sharing deletion. Leftovers of earlier starts are removed first,
// once per process. Another start's removal of leftovers may take a new
// directory before it is held: then another is made.
static bool make_private_directory(CarriedLibrary *library) {
  static bool cleared;
  static unsigned long count;
  wchar_t base[MAX_PATH + 1];
  if (!find_private_directory(L"\\" C_MODULES_DIRECTORY, base,
                              sizeof base / sizeof *base))
    return false;
  if (!cleared) {
    remove_leftovers(base);
    cleared = true;
  }
  for (unsigned attempt = 0; attempt < 16; attempt++) {
    swprintf(library->directory,
             sizeof library->directory / sizeof *library->directory,
             L"%ls\\wrapnik-%lu-%lx", base,
             (unsigned long)GetCurrentProcessId(), ++count);
    if (!CreateDirectoryW(library->directory, NULL)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return false;
    }
    library->directory_handle = open_directory(
        library->directory, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (library->directory_handle == INVALID_HANDLE_VALUE) continue;
    if (is_plain_directory(library->directory_handle, NULL)) return true;
    CloseHandle(library->directory_handle);
    return false;
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  return false;
}

// Whether 'name' names a file of its own in a directory: not empty, no
// separator, drive or stream (":"), not "." or "..".
static bool is_plain_name(const wchar_t *name) {
  return name[0] != 0 && wcspbrk(name, L"\\/:") == NULL &&
         wcscmp(name, L".") != 0 && wcscmp(name, L"..") != 0;
}

// Writes 'size' bytes from 'bytes' to the library's new file, which is then
// held open for reading only, without sharing deletion: the loader opens
// the file for reading, sharing reading and deletion, which an open handle
// that writes would stop. The file is "libraryN.dll", or 'file_name' where
// that is given: the name that other libraries import it by.
static bool write_private_file(CarriedLibrary *library, const char *bytes,
                               size_t size, const char *file_name) {
  static unsigned long count;
  if (file_name != NULL) {
    wchar_t name[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, file_name, -1, name, MAX_PATH) == 0 ||
        !is_plain_name(name)) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    if (swprintf(library->file, sizeof library->file / sizeof *library->file,
                 L"%ls\\%ls", library->directory, name) < 0) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
  } else {
    swprintf(library->file, sizeof library->file / sizeof *library->file,
             L"%ls\\library%lu.dll", library->directory, ++count);
  }
  HANDLE writer = CreateFileW(library->file, GENERIC_WRITE, FILE_SHARE_READ,
                              NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
  if (writer == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool whole = WriteFile(writer, bytes, (DWORD)size, &written, NULL) &&
               written == size;
  if (whole) {
    library->file_handle = CreateFileW(
        library->file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    whole = library->file_handle != INVALID_HANDLE_VALUE;
  }
  DWORD error = GetLastError();
  if (!CloseHandle(writer) && whole) {
    error = GetLastError();
    whole = false;
  }
  if (!whole) {
    if (library->file_handle != INVALID_HANDLE_VALUE)
      CloseHandle(library->file_handle);
    library->file_handle = INVALID_HANDLE_VALUE;
    DeleteFileW(library->file);
    SetLastError(error);
  }
  return whole;
}

// Frees what a carried library holds and removes its file and directory;
// where Windows refuses (the library is still mapped), a later start
// removes them.
static void release(CarriedLibrary *library) {
  if (library->module != NULL) FreeLibrary(library->module);
  if (library->file_handle != INVALID_HANDLE_VALUE) {
    CloseHandle(library->file_handle);
    DeleteFileW(library->file);
  }
  if (library->directory_handle != INVALID_HANDLE_VALUE) {
    CloseHandle(library->directory_handle);
    RemoveDirectoryW(library->directory);
  }
  free(library);
}

// Writes the library to a file in a directory of its own and loads it by
// its full name, the directory of that file searched first for what it
// needs (LOAD_WITH_ALTERED_SEARCH_PATH); its import of Lua53.dll gets the
// library that is loaded already.
void *load_c_library(const char *bytes, size_t size, const char *name,
                     const char *file_name, char *location,
                     const char **failure) {
  (void)name;
  static char text[512];
  CarriedLibrary *library = (CarriedLibrary *)calloc(1, sizeof *library);
  if (library == NULL) {
    *failure = "not enough memory";
    return NULL;
  }
  library->file_handle = library->directory_handle = INVALID_HANDLE_VALUE;
  if (!make_private_directory(library) ||
      !write_private_file(library, bytes, size, file_name) ||
      (library->module = LoadLibraryExW(library->file, NULL,
                                        LOAD_WITH_ALTERED_SEARCH_PATH)) ==
          NULL) {
    *failure = system_text(text, sizeof text);
    release(library);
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

void unload_c_library(void *library) {
  release((CarriedLibrary *)library);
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

// Pushes a file of the io library, not yet open (as io.open makes one).
static luaL_Stream *push_closed_stream(lua_State *L) {
  luaL_Stream *stream = (luaL_Stream *)lua_newuserdata(L, sizeof *stream);
  stream->closef = NULL;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  return stream;
}

// Gives 'stream' its opened 'file': NULL where it did not open.
static bool take_file(luaL_Stream *stream, FILE *file) {
  stream->f = file;
  if (file == NULL) return false;
  stream->closef = close_stream;
  return true;
}

// Pushes a file of the io library and opens 'path' in 'mode' into it.
static bool push_stream(lua_State *L, const char *path, const char *mode) {
  return take_file(push_closed_stream(L), fopen(path, mode));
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

// open_regular(path): as io.open(path, "rb"), only for a file on disk;
// for anything else that opens (a device, a pipe), nil, a message, the
// error number and "other". A directory does not open here.
// The results of open_regular for the file 'path' opened on top of the
// stack: the file where it is on disk; else, closed, nil, a message, the
// error number and "other".
static int disk_file_result(lua_State *L, const char *path) {
  luaL_Stream *stream = (luaL_Stream *)lua_touserdata(L, -1);
  HANDLE handle = (HANDLE)_get_osfhandle(_fileno(stream->f));
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    fclose(stream->f);
    stream->closef = NULL;
    errno = EINVAL;
    luaL_fileresult(L, 0, path);
    lua_pushstring(L, "other");
    return 4;
  }
  return 1;
}

static int open_regular(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  if (!push_stream(L, path, "rb")) return luaL_fileresult(L, 0, path);
  return disk_file_result(L, path);
}

// file_kind(path): "file" for a file on disk that opens for reading,
// "other" for anything else that opens (a device, a pipe), nothing where
// it does not open, as fopen opens it (a directory does not, here).
static int file_kind(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  HANDLE handle = CreateFileA(path, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  DWORD type = GetFileType(handle);
  CloseHandle(handle);
  lua_pushstring(L, type == FILE_TYPE_DISK ? "file" : "other");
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

// --- Names in a code page ----------------------------------------------------
//
// The system names files in UTF-16. io.open and the command line take them
// in the ANSI code page, where a name that it cannot spell is lost; the
// walk of --embed takes them in UTF-8, as a POSIX system spells them, so
// that the tools of both systems store the same names.

// Pushes 'text', in the code page 'code_page', as a wide string, and
// returns it; NULL where it is no text of that code page.
static wchar_t *push_wide(lua_State *L, const char *text, UINT code_page) {
  DWORD flags = code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
  int count = MultiByteToWideChar(code_page, flags, text, -1, NULL, 0);
  if (count <= 0) return NULL;
  wchar_t *wide = (wchar_t *)lua_newuserdata(L, count * sizeof *wide);
  MultiByteToWideChar(code_page, flags, text, -1, wide, count);
  return wide;
}

// Pushes the wide string 'wide' in the code page 'code_page'.
static void push_narrow(lua_State *L, const wchar_t *wide, UINT code_page) {
  int count = WideCharToMultiByte(code_page, 0, wide, -1, NULL, 0, NULL, NULL);
  char *text = (char *)lua_newuserdata(L, count > 0 ? (size_t)count : 1);
  if (count <= 0 ||
      WideCharToMultiByte(code_page, 0, wide, -1, text, count, NULL, NULL) <= 0)
    count = 1;
  lua_pushlstring(L, text, (size_t)count - 1);
  lua_remove(L, -2);
}

// The identity of a file, as file_facts gives it.
static void push_identity(lua_State *L, DWORD volume, DWORD high, DWORD low) {
  char identity[48];
  snprintf(identity, sizeof identity, "%lu:%llu", (unsigned long)volume,
           (unsigned long long)high << 32 | low);
  lua_pushstring(L, identity);
}

// The names in the directory 'path' but "." and "..", in a table, in the
// order the system gives them, both in the code page 'code_page'; or nil, a
// message and the error number. The search is for the pattern PATH\*: a
// path with a wildcard of its own would search elsewhere, and is refused.
static int list_in(lua_State *L, UINT code_page) {
  size_t length = 0;
  const char *path = luaL_checklstring(L, 1, &length);
  HANDLE *search = (HANDLE *)lua_newuserdata(L, sizeof *search);
  *search = INVALID_HANDLE_VALUE;
  if (luaL_newmetatable(L, DIRECTORY_TYPE)) {
    lua_pushcfunction(L, close_search);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  bool separated = length > 0 && (path[length - 1] == '\\' ||
                                  path[length - 1] == '/' ||
                                  path[length - 1] == ':');
  wchar_t *wide = push_wide(L, path, code_page);
  if (strpbrk(path, "*?") != NULL || strlen(path) != length || wide == NULL) {
    errno = ENOENT;
    return luaL_fileresult(L, 0, path);
  }
  size_t wide_length = wcslen(wide);
  wchar_t *pattern =
      (wchar_t *)lua_newuserdata(L, (wide_length + 3) * sizeof *pattern);
  wcscpy(pattern, wide);
  wcscpy(pattern + wide_length, separated ? L"*" : L"\\*");
  WIN32_FIND_DATAW found;
  *search = FindFirstFileW(pattern, &found);
  lua_createtable(L, 0, 0);
  if (*search == INVALID_HANDLE_VALUE) {
    // A directory without entries, such as an empty drive, finds nothing.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return 1;
    errno = search_errno(GetLastError());
    return luaL_fileresult(L, 0, path);
  }
  lua_Integer count = 0;
  do {
    if (wcscmp(found.cFileName, L".") == 0 ||
        wcscmp(found.cFileName, L"..") == 0)
      continue;
    push_narrow(L, found.cFileName, code_page);
    lua_rawseti(L, -2, ++count);
  } while (FindNextFileW(*search, &found));
  DWORD error = GetLastError();
  FindClose(*search);
  *search = INVALID_HANDLE_VALUE;
  if (error != ERROR_NO_MORE_FILES) {
    errno = search_errno(error);
    return luaL_fileresult(L, 0, path);
  }
  return 1;
}

// list_directory(path): list_in the ANSI code page, as io.open takes names.
static int list_directory(lua_State *L) { return list_in(L, CP_ACP); }

// list_utf8(path): list_in UTF-8.
static int list_utf8(lua_State *L) { return list_in(L, CP_UTF8); }

// open_utf8(path): open_regular of a name in UTF-8.
static int open_utf8(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  wchar_t *wide = push_wide(L, path, CP_UTF8);
  luaL_Stream *stream = push_closed_stream(L);
  if (wide == NULL) errno = ENOENT;
  if (wide == NULL || !take_file(stream, _wfopen(wide, L"rb")))
    return luaL_fileresult(L, 0, path);
  return disk_file_result(L, path);
}

// file_facts(path): what 'path', a name in UTF-8, is, links followed, as
// the POSIX rig tells it: "file" and its size, "directory" and 0, or "other"
// and 0 (a device, a pipe), each with its identity (the volume's serial
// number and the file's index), one text for all the names of one file; or
// nil, a message and the error number.
static int file_facts(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  wchar_t *wide = push_wide(L, path, CP_UTF8);
  if (wide == NULL) {
    errno = ENOENT;
    return luaL_fileresult(L, 0, path);
  }
  // Backup semantics open a directory too; the file is read by others
  // meanwhile, as they may.
  HANDLE handle = CreateFileW(
      wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = search_errno(GetLastError());
    return luaL_fileresult(L, 0, path);
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool disk = GetFileType(handle) == FILE_TYPE_DISK;
  bool known = disk && GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  if (disk && !known) {
    errno = EIO;
    return luaL_fileresult(L, 0, path);
  }
  if (!disk) {
    lua_pushliteral(L, "other");
    lua_pushinteger(L, 0);
    lua_pushliteral(L, "");
    return 3;
  }
  bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  lua_pushstring(L, directory ? "directory" : "file");
  lua_pushinteger(L, directory ? 0
                               : (lua_Integer)info.nFileSizeHigh << 32 |
                                     info.nFileSizeLow);
  push_identity(L, info.dwVolumeSerialNumber, info.nFileIndexHigh,
                info.nFileIndexLow);
  return 3;
}

// utf8_argument(text): 'text', a parameter of the command line in the
// ANSI code page, in UTF-8.
static int utf8_argument(lua_State *L) {
  wchar_t *wide = push_wide(L, luaL_checkstring(L, 1), CP_ACP);
  if (wide == NULL) {
    lua_pushstring(L, "a parameter that is no text of the ANSI code page");
    return lua_error(L);
  }
  push_narrow(L, wide, CP_UTF8);
  return 1;
}
#ifdef _WIN64
// library_file(): the full name of the interpreter library file that the
// program runs on, in the ANSI code page, or nothing.
static int library_file(lua_State *L) {
  char name[MAX_PATH * 2];
  if (library_path[0] == 0 ||
      WideCharToMultiByte(CP_ACP, 0, library_path, -1, name, sizeof name,
                          NULL, NULL) == 0)
    return 0;
  lua_pushstring(L, name);
  return 1;
}
#endif

const luaL_Reg rig_library[] = {
    {"create_output", create_output},   {"set_mode", set_mode},
    {"discard_output", discard_output}, {"open_regular", open_regular},
    {"file_kind", file_kind},           {"ignore_signals", ignore_signals},
#ifdef _WIN64
    {"library_file", library_file},
#endif
    {"list_directory", list_directory}, {"list_utf8", list_utf8},
    {"open_utf8", open_utf8},           {"file_facts", file_facts},
    {"utf8_argument", utf8_argument},   {NULL, NULL}};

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
