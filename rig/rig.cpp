// The rig: the native runner at the head of every wrapnik program.
//
// It provides the interpreter library, publishes the command line as the
// global 'arg' and finds the payload that is appended to its own file.
// Every module behind the main module is entered into package.preload, and
// then run at start, in file order, as require runs it (those behind a lazy
// directive only when the program requires them, and read and compiled
// only then). Last the main module runs, with the command-line parameters
// as its arguments, and its result becomes the exit status.
//
// All of this, from opening the standard libraries on, runs inside one
// protected call, as in Lua's standalone interpreter: any error, running
// out of memory included, ends the program with one report and status 1.
//
// The file ends with a 23-byte marker that gives R, the size of the rig
// part; the module records start at R:
//
//   rig part | "\r\n-- NAME SIZE\r\n" body ... | "\r\n-- wrapnik RRRRRRRR\r\n"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lua.hpp"
#include "platform.h"
#include "reader.h"

#define MARKER_SIZE 23

// An empty record of this name is the lazy directive: the records behind it
// are entered into package.preload like the others but neither read, nor
// compiled, nor run at start, so each is read, compiled and run when the
// program first requires it. The builder looks for this name in a rig's
// bytes to know that the rig understands it.
static const char lazy_directive[] = "wrapnik:lazy";

// An empty record of this name begins the C modules, behind every Lua
// module: each record behind it with a body is the library of the C module
// of its name, an empty one another C module in the library before it
// (Lua's rule for several modules in one library). Each is entered into
// package.preload as a loader that loads its library, once, when one of
// its modules is first required. The builder looks for this name in a
// rig's bytes, as for the lazy directive.
static const char c_directive[] = "wrapnik:c";

// A record of this name right behind the main module's is the traceback
// directive (--traceback): its body names the chunks of the modules, one
// line "-- NAME CHUNKNAME" each (Lua comments, so that a rig that does not
// know the directive runs it as an empty module), and the main module's
// uncaught error is then reported as Lua's standalone interpreter reports
// a script's (report_like_lua). The builder looks for this name in a rig's
// bytes, as for the other directives.
static const char traceback_directive[] = "wrapnik:traceback";

// Where the chunk names of the traceback directive are kept: a table in the
// registry, by module name; and whether there is one.
#define CHUNK_NAMES "wrapnik:chunk names"
static bool chunk_names_given;

// Behind a C module's library (and its modules), an empty record of this
// name begins the names of the libraries that it loads first, one empty
// record each, in order: libraries that the program carries, so that the
// library's needs are answered by them (the system's loader takes a
// library loaded already for its name).
static const char needs_directive[] = "wrapnik:needs";

// An empty record of this name, behind the C modules, begins the libraries
// that the program carries for them: each record a library, under the
// name it is needed by, loaded only before a library that needs it. The
// builder looks for this name in a rig's bytes.
static const char libraries_directive[] = "wrapnik:libraries";

static lua_State *lua_state;

// Ends the start with a report of malformed input, or of a module that
// does not load or run. It does not exit: it raises the message, formatted
// as by lua_pushfstring, as a Lua error of the protected start, which ends
// there, and main reports it after "Wrapnik error: " and exits with 1.
[[noreturn]] static void exit_with_error(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  lua_pushvfstring(lua_state, format, arguments);
  va_end(arguments);
  lua_error(lua_state);
  abort();  // not reached: lua_error does not return
}

// Pushes a message formatted as by lua_pushfstring onto L's stack.
static const char *push_formatted(lua_State *L, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const char *text = lua_pushvfstring(L, format, arguments);
  va_end(arguments);
  return text;
}

// The same (it raises a Lua error) for a failing runtime call, with the
// system's text for it.
[[noreturn]] static void exit_with_system_error(void) {
  exit_with_error("%s", strerror(errno));
}

// Raises, as exit_with_error does, the error value 'text' (NULL when it is
// not text) of loading or running the module 'name'.
[[noreturn]] static void exit_with_module_error(const char *action,
                                                const char *name,
                                                const char *text) {
  if (text != NULL)
    exit_with_error("Error while %s module '%s';\n%s", action, name, text);
  exit_with_error("An error has occurred while %s module '%s'.", action,
                  name);
}

// Raises, as exit_with_error does, the report for a file of 2 GiB or more:
// every position in a program's file must fit a signed 32-bit value, so
// that a program behaves the same on every platform.
[[noreturn]] static void exit_with_file_too_large(void) {
  errno = EFBIG;
  exit_with_system_error();
}

// The report for a read of the own file that failed.
[[noreturn]] static void exit_with_read_error(const Reader *reader) {
  exit_with_error("%s", strerror(reader->error));
}

// One buffer for every body that is compiled at start. It is made to fit
// the main body, read last, and replaced only by a larger one; the old
// contents are not kept.
struct Buffer {
  char *bytes;
  uint32_t capacity;
};

static void reserve(Buffer *buffer, uint32_t size, const char *name) {
  if (buffer->capacity >= size) return;
  free(buffer->bytes);
  buffer->bytes = (char *)malloc(size);
  if (buffer->bytes == NULL)
    exit_with_error("Not enough memory for module '%s'.", name);
  buffer->capacity = size;
}

// Length of what the standalone interpreter skips at the start of a file:
// a UTF-8 byte-order mark, then a first line that begins with '#'. The line
// feed ending that line stays, so that line numbers remain right, unless
// precompiled code follows it. The builder compiles a module file by the
// same rule (prepare in builder/tarp.lua).
static size_t skipped_prefix(const char *body, size_t size) {
  size_t n = 0;
  if (size >= 3 && memcmp(body, "\xEF\xBB\xBF", 3) == 0) n = 3;
  if (n < size && body[n] == '#') {
    while (n < size && body[n] != '\n') n++;
    if (n + 1 < size && body[n + 1] == LUA_SIGNATURE[0]) n++;
  }
  return n;
}

// The chunk name of the module 'name': the one that the traceback directive
// gives, else the name itself, which Lua shows as [string "NAME"]. The
// name stays in the registry's table, which anchors it.
static const char *chunk_name(lua_State *L, const char *name) {
  if (!chunk_names_given) return name;
  lua_getfield(L, LUA_REGISTRYINDEX, CHUNK_NAMES);
  lua_getfield(L, -1, name);
  const char *chunk = lua_tolstring(L, -1, NULL);
  lua_settop(L, -3);
  return chunk != NULL ? chunk : name;
}

// Keeps the chunk names of the traceback directive's body, 'size' bytes:
// each line "-- NAME CHUNKNAME" gives module NAME the chunk name CHUNKNAME
// (the rest of the line). Other lines are passed over.
static void keep_chunk_names(lua_State *L, const char *body, uint32_t size) {
  lua_createtable(L, 0, 0);
  const char *end = body + size;
  for (const char *line = body; line < end;) {
    const char *stop = (const char *)memchr(line, '\n', (size_t)(end - line));
    if (stop == NULL) stop = end;
    const char *name = line + 3;
    const char *space =
        stop - line > 3 && memcmp(line, "-- ", 3) == 0
            ? (const char *)memchr(name, ' ', (size_t)(stop - name))
            : NULL;
    if (space != NULL && space > name && space - name < 128 &&
        space + 1 < stop) {
      char key[128];
      memcpy(key, name, (size_t)(space - name));
      key[space - name] = '\0';
      lua_pushlstring(L, space + 1, (size_t)(stop - space - 1));
      lua_setfield(L, -2, key);
    }
    line = stop + 1;
  }
  lua_setfield(L, LUA_REGISTRYINDEX, CHUNK_NAMES);
  chunk_names_given = true;
}

// Compiles one module body, source text or bytecode, and leaves the chunk
// on top of the stack. Does not return on failure.
static void load_module(const char *body, uint32_t size, const char *name) {
  size_t skip = skipped_prefix(body, size);
  int status = luaL_loadbufferx(lua_state, body + skip, size - skip,
                                chunk_name(lua_state, name), NULL);
  if (status != LUA_OK)
    exit_with_module_error("loading", name,
                           lua_tolstring(lua_state, -1, NULL));
}

// The own file, kept open while modules may be loaded from it, and its
// state when the start decided to keep it. Where the system lets the file
// of a running program be written (an overlay's lower layer, NFS), a file
// whose size or time of writing has changed since may hold other bytes
// anywhere: nothing more is loaded from it. A rewrite that keeps both
// (within one tick of the file system's clock) cannot be told.
struct KeptFile {
  OwnFile *file;
  bool known;
  FileState seen;
};

// Whether the kept file is as the start saw it.
static bool unchanged(KeptFile *kept) {
  FileState now;
  return kept->known && file_state(kept->file, &now) &&
         now.size == kept->seen.size && now.written == kept->seen.written;
}

static const char not_in_file[] = "its record is not in the program's file";

// Upvalues of a lazy module's loader: where the own file is kept (light
// userdata), where the module's record begins in it and the size of its
// body, and its name.
enum { LAZY_FILE = 1, LAZY_RECORD, LAZY_SIZE, LAZY_NAME };

// Reads the body of the lazy module 'name', 'size' bytes in the record that
// begins at 'record' in the kept file, into a new block, which the caller
// frees. The record's header is read again and must be the one the start
// found; the file must be unchanged before and after. Returns NULL with
// the reason in *failure.
static char *read_lazy_body(KeptFile *kept, int64_t record, uint32_t size,
                            const char *name, const char **failure) {
  if (!unchanged(kept)) {
    *failure = not_in_file;
    return NULL;
  }
  Reader reader;
  start_reader(&reader, kept->file, record);
  char header_name[128] = {0};
  uint32_t header_size = 0;
  if (!scan_module_header(&reader, header_name, &header_size) ||
      header_size != size || strcmp(header_name, name) != 0) {
    *failure = reader.error != 0 ? strerror(reader.error) : not_in_file;
    return NULL;
  }
  char *body = (char *)malloc(size > 0 ? size : 1);
  if (body == NULL) {
    *failure = "not enough memory";
    return NULL;
  }
  if (read_bytes(&reader, body, size) != size || !unchanged(kept)) {
    *failure = reader.error != 0 ? strerror(reader.error) : not_in_file;
    free(body);
    return NULL;
  }
  return body;
}

// The loader of a lazy module, in package.preload: reads the module's body
// from the own file, compiles it and runs the chunk with the loader's own
// arguments (require passes the name), giving its results. It reads and
// compiles anew at every call, as require calls a loader again after a
// failed run. A body that cannot be read or does not compile raises the
// error that require raises for a file that does not compile, naming the
// module, so the program can catch it; running out of memory while
// compiling raises the memory error itself.
static int load_lazy_module(lua_State *L) {
  KeptFile *file = (KeptFile *)lua_touserdata(L, lua_upvalueindex(LAZY_FILE));
  int64_t record = lua_tointegerx(L, lua_upvalueindex(LAZY_RECORD), NULL);
  uint32_t size =
      (uint32_t)lua_tointegerx(L, lua_upvalueindex(LAZY_SIZE), NULL);
  const char *name = lua_tolstring(L, lua_upvalueindex(LAZY_NAME), NULL);
  int arguments = lua_gettop(L);
  const char *failure = NULL;
  char *body = read_lazy_body(file, record, size, name, &failure);
  int status = LUA_OK;
  if (body != NULL) {
    size_t skip = skipped_prefix(body, size);
    status = luaL_loadbufferx(L, body + skip, size - skip,
                              chunk_name(L, name), NULL);
    free(body);
    if (status == LUA_ERRMEM) return lua_error(L);
    if (status != LUA_OK) failure = lua_tolstring(L, -1, NULL);
  }
  if (body == NULL || status != LUA_OK) {
    push_formatted(L, "error loading module '%s' from the program:\n\t%s",
                   name, failure != NULL ? failure : "?");
    return lua_error(L);
  }
  for (int i = 1; i <= arguments; i++) lua_pushvalue(L, i);
  lua_callk(L, arguments, LUA_MULTRET, 0, NULL);
  return lua_gettop(L) - arguments;
}

// Pushes the loader of the lazy module 'name', whose record begins at
// 'record' in the kept file and has a body of 'size' bytes.
static void push_lazy_loader(lua_State *L, KeptFile *file, int64_t record,
                             uint32_t size, const char *name) {
  lua_pushlightuserdata(L, file);
  lua_pushinteger(L, record);
  lua_pushinteger(L, size);
  lua_pushstring(L, name);
  lua_pushcclosure(L, load_lazy_module, 4);
}

// A carried C library, a C module's or one that such a library needs: its
// record in the own file, and, once loaded, the platform's handle and
// where it was loaded from. A C module's library has as its user value
// the names of the libraries it loads first, where it has any.
struct CLibrary {
  int64_t record;
  uint32_t size;
  char name[128];
  void *handle;
  char location[PATH_MAX];
};

// Registry keys of the tables of the C modules, made at their directive:
// the libraries that C modules' libraries need, by name; the C modules in
// file order, each name followed by its library (for search_carried); and
// the libraries in the order they were loaded, whose finalizer unloads
// them in reverse order when the state is closed, each after those that
// need it. That table is made at start, so that it is finalized after
// every object of the program, whose finalizers may call into a library.
#define CARRIED_LIBRARIES "wrapnik:carried libraries"
#define C_MODULES "wrapnik:c modules"
#define LOADED_LIBRARIES "wrapnik:loaded libraries"

static int unload_libraries(lua_State *L) {
  for (lua_Integer i = (lua_Integer)lua_rawlen(L, 1); i > 0; i--) {
    lua_rawgeti(L, 1, i);
    CLibrary *library = (CLibrary *)lua_touserdata(L, -1);
    if (library != NULL && library->handle != NULL)
      unload_c_library(library->handle);
    if (library != NULL) library->handle = NULL;
    lua_pop(L, 1);
  }
  return 0;
}

// Pushes a new library of the record 'name' at 'record' with 'size' bytes.
static CLibrary *push_c_library(lua_State *L, int64_t record, uint32_t size,
                                const char *name) {
  CLibrary *library = (CLibrary *)lua_newuserdata(L, sizeof *library);
  library->record = record;
  library->size = size;
  strcpy(library->name, name);
  library->handle = NULL;
  library->location[0] = '\0';
  return library;
}

// Loads the library at 'index' of the stack from the own file kept at
// 'file' where it is not loaded yet, as a file of the name 'file_name'
// where that is not NULL (a library that others need: on Windows its file
// must have the name they import), and enters it into LOADED_LIBRARIES.
// Returns false with why in *failure.
static bool load_library(lua_State *L, KeptFile *file, int index,
                         const char *file_name, const char **failure) {
  CLibrary *library = (CLibrary *)lua_touserdata(L, index);
  if (library->handle != NULL) return true;
  char *body = read_lazy_body(file, library->record, library->size,
                              library->name, failure);
  if (body == NULL) return false;
  library->handle = load_c_library(body, library->size, library->name,
                                   file_name, library->location, failure);
  free(body);
  if (library->handle == NULL) return false;
  lua_getfield(L, LUA_REGISTRYINDEX, LOADED_LIBRARIES);
  lua_pushvalue(L, index);
  lua_rawseti(L, -2, (lua_Integer)lua_rawlen(L, -2) + 1);
  lua_pop(L, 1);
  return true;
}

// Loads the C module's library at 'index' of the stack, after the
// libraries it needs (its user value), each once. Where one fails, pushes
// why, naming the library that failed where it is not the module's own,
// and returns false.
static bool load_with_needs(lua_State *L, KeptFile *file, int index) {
  CLibrary *library = (CLibrary *)lua_touserdata(L, index);
  const char *failure = NULL;
  if (library->handle != NULL) return true;
  if (lua_getuservalue(L, index) == LUA_TTABLE) {
    lua_getfield(L, LUA_REGISTRYINDEX, CARRIED_LIBRARIES);
    for (lua_Integer i = 1; lua_rawgeti(L, -2, i) == LUA_TSTRING; i++) {
      const char *name = lua_tolstring(L, -1, NULL);
      lua_getfield(L, -2, name);
      if (lua_touserdata(L, -1) == NULL)
        failure = "the program does not carry it";
      if (failure != NULL ||
          !load_library(L, file, lua_gettop(L), name, &failure)) {
        push_formatted(L, "library '%s': %s", name,
                       failure != NULL ? failure : "?");
        return false;
      }
      lua_pop(L, 2);
    }
    lua_pop(L, 3);  // the end of the list, the libraries, the list
  } else {
    lua_pop(L, 1);
  }
  if (!load_library(L, file, index, NULL, &failure)) {
    lua_pushstring(L, failure != NULL ? failure : "?");
    return false;
  }
  return true;
}

// Upvalues of a C module's loader: where the own file is kept, the
// module's library, and its name.
enum { C_FILE = 1, C_LIBRARY, C_NAME };

// The entry point of the C module 'name' in 'library', by Lua's rule: its
// name with each dot as '_' behind "luaopen_", and where it has a hyphen,
// first that name of the part before the hyphen, then of the part after
// it. Pushes the name looked for last.
static lua_CFunction find_entry(lua_State *L, void *library,
                                const char *name) {
  const char *plain = luaL_gsub(L, name, ".", "_");
  const char *mark = strchr(plain, '-');
  if (mark != NULL) {
    lua_pushlstring(L, plain, (size_t)(mark - plain));
    const char *entry = push_formatted(L, "luaopen_%s",
                                       lua_tolstring(L, -1, NULL));
    lua_CFunction function = find_c_function(library, entry);
    if (function != NULL) return function;
    plain = mark + 1;
  }
  return find_c_function(library, push_formatted(L, "luaopen_%s", plain));
}

// The loader of a carried C module, in package.preload: loads its library
// from the own file when it is not loaded yet, after the libraries that it
// needs, and calls the module's entry point as Lua's C loader calls it,
// with the name and where the library was loaded from. A library that
// cannot be read or loaded, or has no entry point, raises an error naming
// the module, which the program can catch.
static int load_c_module(lua_State *L) {
  KeptFile *file = (KeptFile *)lua_touserdata(L, lua_upvalueindex(C_FILE));
  CLibrary *library = (CLibrary *)lua_touserdata(L, lua_upvalueindex(C_LIBRARY));
  const char *name = lua_tolstring(L, lua_upvalueindex(C_NAME), NULL);
  if (!load_with_needs(L, file, lua_upvalueindex(C_LIBRARY))) {
    push_formatted(L, "Cannot load C module '%s': %s", name,
                   lua_tolstring(L, -1, NULL));
    return lua_error(L);
  }
  lua_CFunction entry = find_entry(L, library->handle, name);
  if (entry == NULL) {
    push_formatted(L, "Cannot load C module '%s': its library has no "
                      "function '%s'.", name, lua_tolstring(L, -1, NULL));
    return lua_error(L);
  }
  lua_pushcfunction(L, entry);
  lua_pushstring(L, name);
  lua_pushstring(L, library->location);
  lua_callk(L, 2, 1, 0, NULL);
  return 1;
}

// Pushes the loader of the C module 'name' in the library on top of the
// stack, which it takes, with the own file kept at 'file'.
static void push_c_loader(lua_State *L, KeptFile *file, const char *name) {
  lua_pushlightuserdata(L, file);
  lua_insert(L, -2);
  lua_pushstring(L, name);
  lua_pushcclosure(L, load_c_module, 3);
}

// A searcher of package.searchers, behind the one of package.path: a
// module that no record names but that a library the program carries may
// hold, looked for as Lua's C searchers look for luaopen_a_b_c in the
// library of a: for a.b.c, in the library of each C module a.b or a.b.*,
// then a or a.*, in file order. So no module of a library the program
// carries is loaded from the system's copy of it. Gives the entry point
// and where its library was loaded from, as Lua's searchers give them, or
// why nothing was found. Its upvalue is where the own file is kept.
static int search_carried(lua_State *L) {
  KeptFile *file = (KeptFile *)lua_touserdata(L, lua_upvalueindex(1));
  const char *name = luaL_checkstring(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, C_MODULES);  // 2
  lua_Integer count = (lua_Integer)lua_rawlen(L, 2);
  size_t length = strlen(name);
  while (length > 0) {
    while (length > 0 && name[--length] != '.') continue;
    if (length == 0) break;
    const void *tried = NULL;
    for (lua_Integer i = 1; i < count; i += 2) {
      lua_rawgeti(L, 2, i);
      const char *module = lua_tolstring(L, -1, NULL);
      lua_rawgeti(L, 2, i + 1);  // its library, at -1
      if (strncmp(module, name, length) == 0 &&
          (module[length] == '\0' || module[length] == '.') &&
          lua_touserdata(L, -1) != tried) {
        tried = lua_touserdata(L, -1);
        if (!load_with_needs(L, file, lua_gettop(L))) {
          push_formatted(L, "Cannot load C module '%s': %s", module,
                         lua_tolstring(L, -1, NULL));
          return lua_error(L);
        }
        CLibrary *library = (CLibrary *)lua_touserdata(L, -1);
        int top = lua_gettop(L);
        lua_CFunction entry = find_entry(L, library->handle, name);
        if (entry != NULL) {
          lua_pushcfunction(L, entry);
          lua_pushstring(L, library->location);
          return 2;
        }
        lua_settop(L, top);
      }
      lua_pop(L, 2);
    }
  }
  push_formatted(L, "\n\tno module '%s' in the program's C libraries", name);
  return 1;
}

// Exit status for the main module's result on top of the stack: a number,
// or a string convertible to one, truncated toward zero to 32 bits; NaN and
// values out of range give INT32_MIN; anything else gives 0.
static int exit_value(void) {
  if (!lua_isnumber(lua_state, -1)) return 0;
  lua_Number number = lua_tonumberx(lua_state, -1, NULL);
  if (!(number > -2147483649.0 && number < 2147483648.0)) return INT32_MIN;
  return (int)number;
}

// What the protected start works on: the command line, the module buffer,
// the own file, and the exit status that it sets. The buffer lives here,
// outside the start, so that main frees it also when an error ends the
// start. The file stays open while lazy modules may be loaded from it:
// main closes it only after the interpreter, since the program's last code
// (a finalizer) may still require a lazy module.
struct Program {
  int argc;
  char **argv;
  Buffer buffer;
  KeptFile file;
  int status;
};

// Slots of the protected start's stack.
enum {
  PROGRAM = 1,  // the Program, as light userdata
  PRELOAD,      // the preload table, where require looks (registry._PRELOAD)
  AT_START,     // names of the modules to run at start, in file order
  REQUIRE       // Lua's require, as it was before any module ran
};

// Publishes the command line as the global 'arg': arg[0] is the program as
// it was started, arg[1] onward are the parameters.
static void set_arg(lua_State *L, int argc, char **argv) {
  lua_createtable(L, argc, 0);
  for (int i = 0; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i);
  }
  lua_setglobal(L, "arg");
}

// The C modules' records, as the walk goes through them: the part it is
// in, the stack slots of CARRIED_LIBRARIES, of C_MODULES and of the
// library before (0 before the first), and how many entries C_MODULES has.
enum CPart { C_MODULE_LIBRARIES, C_NEEDS, C_CARRIED };
struct CRecords {
  CPart part;
  int carried, modules, library;
  lua_Integer count;
};

// At the directive of C modules: makes their tables, and puts
// search_carried into package.searchers, behind the searcher of
// package.path.
static void start_c_records(lua_State *L, CRecords *c, KeptFile *file) {
  lua_createtable(L, 0, 0);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, unload_libraries);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, LOADED_LIBRARIES);
  lua_createtable(L, 0, 0);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, CARRIED_LIBRARIES);
  c->carried = lua_gettop(L);
  lua_createtable(L, 0, 0);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, C_MODULES);
  c->modules = lua_gettop(L);
  c->library = 0;
  c->count = 0;
  c->part = C_MODULE_LIBRARIES;
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_getfield(L, -1, LUA_LOADLIBNAME);
  if (lua_getfield(L, -1, "searchers") == LUA_TTABLE) {
    for (lua_Integer i = (lua_Integer)lua_rawlen(L, -1); i >= 2; i--) {
      lua_rawgeti(L, -1, i);
      lua_rawseti(L, -2, i + 1);
    }
    lua_pushlightuserdata(L, file);
    lua_pushcclosure(L, search_carried, 1);
    lua_rawseti(L, -2, 3);
  }
  lua_pop(L, 3);
}

// One record behind the directive of C modules, 'name' with a body of
// 'size' bytes whose record begins at 'position'. The library before
// stays on the stack for the records behind it.
static void c_record(lua_State *L, CRecords *c, KeptFile *file,
                     const char *name, int64_t position, uint32_t size) {
  if (size == 0 && strcmp(name, libraries_directive) == 0 &&
      c->part != C_CARRIED && c->library != 0) {
    c->part = C_CARRIED;
  } else if (c->part == C_CARRIED) {
    // A library that C modules' libraries need.
    if (size == 0)
      exit_with_error("No library '%s' found in the program.", name);
    push_c_library(L, position, size, name);
    lua_setfield(L, c->carried, name);
  } else if (size > 0) {
    // A C module's library.
    lua_settop(L, c->modules);
    push_c_library(L, position, size, name);
    c->library = lua_gettop(L);
    c->part = C_MODULE_LIBRARIES;
  } else if (c->library == 0) {
    // A header that is valid, with no library before it to be in.
    exit_with_error("No library of C module '%s' found.", name);
  } else if (strcmp(name, needs_directive) == 0) {
    c->part = C_NEEDS;
  } else if (c->part == C_NEEDS) {
    // A library that the library before needs.
    if (lua_getuservalue(L, c->library) != LUA_TTABLE) {
      lua_pop(L, 1);
      lua_createtable(L, 1, 0);
      lua_pushvalue(L, -1);
      lua_setuservalue(L, c->library);
    }
    lua_pushstring(L, name);
    lua_rawseti(L, -2, (lua_Integer)lua_rawlen(L, -2) + 1);
    lua_pop(L, 1);
    return;
  }
  if (c->part != C_MODULE_LIBRARIES) return;
  // A C module of the library before.
  lua_pushstring(L, name);
  lua_rawseti(L, c->modules, ++c->count);
  lua_pushvalue(L, c->library);
  lua_rawseti(L, c->modules, ++c->count);
  lua_pushvalue(L, c->library);
  push_c_loader(L, file, name);
  lua_setfield(L, PRELOAD, name);
}

// The walk: enters every module behind the main module, in file order,
// into the preload table under the module's name, and lists the names of
// those before the lazy directive in AT_START. Returns their count, and
// sets *keep_open when the file must stay open for the loaders: there was
// a directive, lazy or of C modules. Those before the directive are read
// and compiled here, so that none runs before all of them compile; of
// those behind it only the headers are read, and each is entered as a
// loader that reads and compiles its body when it is first required (or,
// behind the directive of C modules, loads its library). A later record of
// a name replaces an earlier one; the directives themselves are entered
// nowhere.
//
// A lazy body is read from the same open file as every other byte of the
// program, which stays open for that, and behind the same header, read
// again: a program never runs a mix of old and new bytes. Replacing the
// file (renaming another over it, removing it) does not change what the
// open file reads, and while the program runs the system lets no one
// write that file, mostly: on Linux it is the running executable (the
// kernel refuses to open it for writing), on Windows the image that the
// loader holds without sharing it for writing; where the system does not
// refuse (an overlay's lower layer, NFS), a file that has changed is not
// read again (KeptFile). Reading every lazy body at start instead would
// cost a start as much as its pages of fresh memory, which the program may
// never need.
static int preload_modules(lua_State *L, Reader *reader,
                           int64_t marker_position, int64_t file_size,
                           Buffer *buffer, KeptFile *kept_file,
                           bool *keep_open) {
  char module_name[128] = {0};
  int count = 0;
  *keep_open = false;
  bool behind_lazy = false;
  bool c_modules = false;
  CRecords c = {C_MODULE_LIBRARIES, 0, 0, 0, 0};
  int top = lua_gettop(L);
  int64_t position = reader->position;
  const int64_t first = position;
  while (position < marker_position) {
    uint32_t module_size = 0;
    if (!scan_module_header(reader, module_name, &module_size))
      exit_with_error("No valid start of module '%s' found.", module_name);
    if (module_size > file_size - reader->position)
      exit_with_error("Cannot read the entire module '%s'.", module_name);
    if (c_modules) {
      c_record(L, &c, kept_file, module_name, position, module_size);
      reader->position += module_size;
    } else if (module_size == 0 && strcmp(module_name, c_directive) == 0) {
      c_modules = true;
      start_c_records(L, &c, kept_file);
      *keep_open = true;  // the libraries are read from the file when required
    } else if (module_size == 0 && strcmp(module_name, lazy_directive) == 0) {
      behind_lazy = *keep_open = true;
    } else if (position == first &&
               strcmp(module_name, traceback_directive) == 0) {
      reserve(buffer, module_size, module_name);
      size_t count_read = read_bytes(reader, buffer->bytes, module_size);
      if (reader->error != 0) exit_with_read_error(reader);
      if (count_read != module_size)
        exit_with_error("Cannot read the entire module '%s'.", module_name);
      keep_chunk_names(L, buffer->bytes, module_size);
    } else if (behind_lazy) {
      reader->position += module_size;
      push_lazy_loader(L, kept_file, position, module_size, module_name);
      lua_setfield(L, PRELOAD, module_name);
    } else {
      reserve(buffer, module_size, module_name);
      size_t count_read = read_bytes(reader, buffer->bytes, module_size);
      if (reader->error != 0) exit_with_read_error(reader);
      if (count_read != module_size)
        exit_with_error("Cannot read the entire module '%s'.", module_name);
      load_module(buffer->bytes, module_size, module_name);
      lua_setfield(L, PRELOAD, module_name);
      lua_pushstring(L, module_name);
      lua_rawseti(L, AT_START, ++count);
    }
    position = reader->position;
  }
  lua_settop(L, top);
  if (reader->error != 0) exit_with_read_error(reader);
  return count;
}

// Runs the first 'count' modules of AT_START in order, each as
// require(name): a module already in package.loaded (one that an earlier
// module required) is not run again; the loader gets the name as '...',
// and its result is stored as require stores it.
static void run_modules(lua_State *L, int count) {
  for (int i = 1; i <= count; i++) {
    lua_pushvalue(L, REQUIRE);
    lua_rawgeti(L, AT_START, i);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
      const char *text = lua_tolstring(L, -1, NULL);
      lua_rawgeti(L, AT_START, i);
      exit_with_module_error("running", lua_tolstring(L, -1, NULL), text);
    }
  }
}

// --- Reports as Lua's standalone interpreter gives them (--traceback) -----

// The frames that the traceback shows at most: the first and the last of a
// longer stack, as luaL_traceback shows them.
enum { FIRST_FRAMES = 10, LAST_FRAMES = 11 };

// Whether the frame 'ar' is one that Lua's require would have too: not one
// of the rig's loaders, which require calls where Lua's calls the module's
// chunk or its luaopen_ function itself.
static bool frame_shown(lua_State *L, lua_Debug *ar) {
  lua_getinfo(L, "f", ar);
  lua_CFunction function = lua_tocfunction(L, -1);
  lua_settop(L, -2);
  return function != load_lazy_module && function != load_c_module;
}

// Pushes the name under which the table on top of the stack holds the
// value at 'value', looking 'depth' levels deep, as "a.b" (findfield in
// lauxlib.c); returns whether there is one.
static bool push_field_name(lua_State *L, int value, int depth) {
  if (depth == 0 || lua_type(L, -1) != LUA_TTABLE) return false;
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      if (lua_rawequal(L, value, -1)) {
        lua_settop(L, -2);
        return true;
      }
      if (push_field_name(L, value, depth - 1)) {
        lua_rotate(L, -2, -1);  // the table out from under the name
        lua_settop(L, -2);
        lua_pushstring(L, ".");
        lua_rotate(L, -2, 1);
        lua_concat(L, 3);
        return true;
      }
    }
    lua_settop(L, -2);
  }
  return false;
}

// Pushes how the traceback names the function of the frame 'ar'
// (pushfuncname in lauxlib.c): by the name a loaded module gives it, by the
// name its caller used, as the main chunk, by where it is defined, or '?'.
static void push_function_name(lua_State *L, lua_Debug *ar) {
  int top = lua_gettop(L);
  lua_getinfo(L, "f", ar);
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  if (push_field_name(L, top + 1, 2)) {
    const char *name = lua_tolstring(L, -1, NULL);
    if (strncmp(name, "_G.", 3) == 0) name += 3;
    push_formatted(L, "function '%s'", name);
    lua_copy(L, -1, top + 1);
    lua_settop(L, top + 1);
  } else {
    lua_settop(L, top);
    if (*ar->namewhat != '\0')
      push_formatted(L, "%s '%s'", ar->namewhat, ar->name);
    else if (*ar->what == 'm')
      lua_pushstring(L, "main chunk");
    else if (*ar->what != 'C')
      push_formatted(L, "function <%s:%d>", ar->short_src, ar->linedefined);
    else
      lua_pushstring(L, "?");
  }
}

// Pushes 'message' with the traceback of the frames from 'level' on, as
// luaL_traceback makes it, but for the frames of the rig's loaders.
static void push_traceback(lua_State *L, const char *message, int level) {
  lua_Debug ar;
  int shown = 0;
  for (int i = level; lua_getstack(L, i, &ar); i++)
    if (frame_shown(L, &ar)) shown++;
  int gap = shown - 1 > FIRST_FRAMES + LAST_FRAMES ? FIRST_FRAMES : -1;
  int top = lua_gettop(L);
  push_formatted(L, "%s\n", message);
  lua_checkstack(L, 10);
  lua_pushstring(L, "stack traceback:");
  int frame = 0;
  for (int i = level; lua_getstack(L, i, &ar); i++) {
    if (!frame_shown(L, &ar)) continue;
    frame++;
    if (frame - 1 == gap) lua_pushstring(L, "\n\t...");
    if (gap >= 0 && frame - 1 >= gap && frame - 1 < shown - LAST_FRAMES)
      continue;
    lua_getinfo(L, "Slnt", &ar);
    push_formatted(L, "\n\t%s:", ar.short_src);
    if (ar.currentline > 0) push_formatted(L, "%d:", ar.currentline);
    lua_pushstring(L, " in ");
    push_function_name(L, &ar);
    if (ar.istailcall) lua_pushstring(L, "\n\t(...tail calls...)");
    lua_concat(L, lua_gettop(L) - top);
  }
  lua_concat(L, lua_gettop(L) - top);
}

// The message handler of the main module's call (msghandler in lua.c): a
// string or a number gets the traceback; an object whose __tostring gives
// a string, that string alone; any other value "(error object is a %s
// value)" and the traceback.
static int report_like_lua(lua_State *L) {
  const char *message = lua_tolstring(L, 1, NULL);
  if (message == NULL) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
      return 1;
    message = push_formatted(L, "(error object is a %s value)",
                             lua_typename(L, lua_type(L, 1)));
  }
  push_traceback(L, message, 1);
  return 1;
}

// Runs the main module's chunk, on top of the stack, with the command-line
// parameters as its arguments, as the standalone interpreter runs a
// script, and sets the exit status from its result. Its error is reported
// here, without the prefix; with the traceback directive through
// report_like_lua, after the program's name, as lua.c's l_message writes
// it.
static void run_main_module(lua_State *L, Program *program) {
  int count = program->argc > 1 ? program->argc - 1 : 0;
  if (!lua_checkstack(L, count + 1))
    exit_with_error("Cannot pass %d parameters to the main module.", count);
  int handler = 0;
  if (chunk_names_given) {
    lua_pushcfunction(L, report_like_lua);
    lua_rotate(L, -2, 1);
    handler = lua_gettop(L) - 1;
  }
  for (int i = 1; i <= count; i++) lua_pushstring(L, program->argv[i]);
  if (lua_pcall(L, count, 1, handler) != LUA_OK) {
    const char *text = lua_tolstring(L, -1, NULL);
    if (text == NULL) text = "An error has occurred.";
    const char *name = program->argc > 0 ? program->argv[0] : NULL;
    if (handler != 0 && name != NULL && *name != '\0')
      report_error("%s: %s\n", name, text);
    else
      report_error("%s\n", text);
    program->status = 1;
  } else {
    program->status = exit_value();
  }
}

// The protected start, from opening the standard libraries to the main
// module's result.
static int start(lua_State *L) {
  Program *program = (Program *)lua_touserdata(L, PROGRAM);
  // The collector would begin its first cycle at the first allocation and
  // walk the libraries' tables while they are made, all of them live: it
  // runs from when they are made, as in Lua's standalone interpreter of 5.1
  // and 5.4 (about 4 µs of a start).
  lua_gc(L, LUA_GCSTOP, 0);
  luaL_openlibs(L);
  lua_createtable(L, 0, 8);
  luaL_setfuncs(L, rig_library, 0);
  lua_setfield(L, LUA_REGISTRYINDEX, RIG_LIBRARY_NAME);
  set_arg(L, program->argc, program->argv);
  lua_gc(L, LUA_GCRESTART, 0);

  OwnFile *file = open_own_file(program->argv[0]);
  if (file == NULL) exit_with_system_error();
  program->file.file = file;

  // The marker ends the payload; its number is the payload's offset. Its
  // read brings the payload's last bytes: a small program's whole.
  int64_t file_size = own_payload_end(file);
  if (file_size < 0) exit_with_system_error();
  if (file_size > INT32_MAX) exit_with_file_too_large();
  if (file_size < MARKER_SIZE) {
    errno = EINVAL;
    exit_with_system_error();
  }
  int64_t marker_position = file_size - MARKER_SIZE;
  Reader reader;
  start_reader(&reader, file, 0);
  read_tail(&reader, file_size, MARKER_SIZE);
  uint32_t payload_offset = 0;
  if (!scan_marker(&reader, &payload_offset))
    exit_with_error("No valid payload end marker found.");
  // Taken as a signed 32-bit value: an offset of 2 GiB or more fails here.
  if ((int32_t)payload_offset < 0) {
    errno = EINVAL;
    exit_with_system_error();
  }
  reader.position = (int32_t)payload_offset;

  // The main module's header; its body is read last, after the others ran.
  char main_module_name[128] = {0};
  uint32_t main_module_size = 0;
  if (!scan_module_header(&reader, main_module_name, &main_module_size) ||
      main_module_size == 0)
    exit_with_error("No valid start of payload found.");
  int64_t main_module_position = reader.position;
  // A body that reaches past the end of the file can never be read whole,
  // and nothing behind it would be walked: say so before allocating it.
  if (main_module_size > file_size - main_module_position)
    exit_with_error("Cannot read the entire main module.");
  reader.position += main_module_size;
  Buffer *buffer = &program->buffer;
  reserve(buffer, main_module_size, main_module_name);

  // The other modules: all preloaded first (those before the lazy directive
  // compiled), so that each one finds every other when it runs, then run.
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
  lua_createtable(L, 0, 0);
  lua_getglobal(L, "require");
  bool keep_open = false;
  int count = preload_modules(L, &reader, marker_position, file_size, buffer,
                              &program->file, &keep_open);
  // What the loaders compare the file with, before any of them runs.
  if (keep_open)
    program->file.known = file_state(file, &program->file.seen);
  run_modules(L, count);

  // The main module.
  reader.position = main_module_position;
  size_t count_read = read_bytes(&reader, buffer->bytes, main_module_size);
  if (reader.error != 0) exit_with_read_error(&reader);
  // Without lazy modules nothing is read from the file any more.
  if (!keep_open) {
    program->file.file = NULL;
    if (close_own_file(file) != 0) exit_with_system_error();
  }
  if (count_read != main_module_size)
    exit_with_error("Cannot read the entire main module.");
  load_module(buffer->bytes, main_module_size, main_module_name);
  free(buffer->bytes);
  buffer->bytes = NULL;
  run_main_module(L, program);
  return 0;
}

int main(int argc, char *argv[]) {
  // Before the first interpreter call, which binds it.
  write_lua_dll();
  load_lua_dll();

  lua_State *L = luaL_newstate();
  if (L == NULL) {
    report_error("Wrapnik error: Not enough memory for the interpreter.\n");
    return 1;
  }
  lua_state = L;
  Program program = {argc, argv, {NULL, 0}, {NULL, false, {0, 0}}, 1};
  lua_pushcfunction(L, start);
  lua_pushlightuserdata(L, &program);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    // This is outside every protected call, where nothing may allocate: the
    // value is taken only if it is text already, as every error raised in
    // the start is.
    const char *text = lua_type(L, -1) == LUA_TSTRING
                           ? lua_tolstring(L, -1, NULL)
                           : "An error has occurred.";
    report_error("Wrapnik error: %s\n", text);
    program.status = 1;
  }
  free(program.buffer.bytes);
  lua_close(L);
  if (program.file.file != NULL) close_own_file(program.file.file);
  return program.status;
}
