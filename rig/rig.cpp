// The rig: the native runner at the head of every wrapnik program.
//
// It provides the interpreter library, publishes the command line as the
// global 'arg', finds the payload that is appended to its own file, runs
// the modules behind the main module (storing their results in
// package.loaded), then runs the main module and turns its result into the
// exit status.
//
// The file ends with a 23-byte marker that gives R, the size of the rig
// part; the module records start at R:
//
//   rig part | "\r\n-- NAME SIZE\r\n" body ... | "\r\n-- wrapnik RRRRRRRR\r\n"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lua.hpp"
#include "platform.h"

#define MARKER_SIZE 23

// Scan formats of the end-of-payload marker and of a module header.
static const char payload_end_format[] = "\r\n-- wrapnik %08lX\r\n";
static const char module_header[] = "\r\n-- %127s %08lX%c%c";

static lua_State *lua_state;

[[noreturn]] static void exit_with_error(const char *format, ...) {
  va_list arguments;
  fputs("Wrapnik error: ", stderr);
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  fputc('\n', stderr);
  if (lua_state != NULL) lua_close(lua_state);
  exit(1);
}

[[noreturn]] static void exit_with_system_error(void) {
  perror("Wrapnik error");
  if (lua_state != NULL) lua_close(lua_state);
  exit(1);
}

// Reports the error value on top of the stack, left by loading or running
// the module 'name'.
[[noreturn]] static void exit_with_module_error(const char *action,
                                                const char *name) {
  const char *text = lua_tolstring(lua_state, -1, NULL);
  if (text != NULL)
    exit_with_error("Error while %s module '%s';\n%s", action, name, text);
  exit_with_error("An error has occurred while %s module '%s'.", action,
                  name);
}

// File positions are signed 32-bit values on every platform, so that a
// payload behaves the same everywhere; a larger position is an error.
static int32_t tell(FILE *file) {
  long position = ftell(file);
  if (position == -1) exit_with_system_error();
  // Where long has 32 bits, a position past 2 GiB comes back negative.
  if (position < 0 || position > INT32_MAX) {
    errno = EFBIG;
    exit_with_system_error();
  }
  return (int32_t)position;
}

// Scans one module header at the stream's position into name (128 bytes)
// and size. The name is written as far as the scan got, even when the
// header is refused.
static bool read_module_header(FILE *file, char *name, uint32_t *size) {
  unsigned long value = 0;
  char carriage_return = 0;
  char new_line = 0;
  int items = fscanf(file, module_header, name, &value, &carriage_return,
                     &new_line);
  *size = (uint32_t)value;  // %lX reads at most 8 digits
  return items == 4 && carriage_return == '\r' && new_line == '\n';
}

// Length of what the standalone interpreter skips at the start of a file:
// a UTF-8 byte-order mark, then a first line that begins with '#'. The line
// feed ending that line stays, so that line numbers remain right, unless
// precompiled code follows it.
static size_t skipped_prefix(const char *body, size_t size) {
  size_t n = 0;
  if (size >= 3 && memcmp(body, "\xEF\xBB\xBF", 3) == 0) n = 3;
  if (n < size && body[n] == '#') {
    while (n < size && body[n] != '\n') n++;
    if (n + 1 < size && body[n + 1] == LUA_SIGNATURE[0]) n++;
  }
  return n;
}

// Compiles one module body, source text or bytecode, and leaves the chunk
// on top of the stack. Does not return on failure.
static void load_module(const char *body, uint32_t size, const char *name) {
  size_t skip = skipped_prefix(body, size);
  int status = luaL_loadbufferx(lua_state, body + skip, size - skip, name,
                                NULL);
  if (status != LUA_OK) exit_with_module_error("loading", name);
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

int main(int argc, char *argv[]) {
  write_lua_dll();  // before the first interpreter call, which binds it

  lua_State *L = luaL_newstate();
  if (L == NULL) exit_with_error("Not enough memory for the interpreter.");
  lua_state = L;
  luaL_openlibs(L);

  lua_createtable(L, argc, 0);
  for (int i = 0; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i);
  }
  lua_setglobal(L, "arg");

  FILE *file = open_own_file(argv[0]);
  if (file == NULL) exit_with_system_error();

  // The marker: its number is the payload's offset.
  if (fseek(file, -MARKER_SIZE, SEEK_END) != 0) exit_with_system_error();
  int32_t marker_position = tell(file);
  int32_t file_size = marker_position + MARKER_SIZE;
  unsigned long value = 0;
  if (fscanf(file, payload_end_format, &value) != 1)
    exit_with_error("No valid payload end marker found.");
  uint32_t payload_offset = (uint32_t)value;
  if (fseek(file, (int32_t)payload_offset, SEEK_SET) != 0)
    exit_with_system_error();

  // The main module's header; its body is read last, after the walk.
  char main_module_name[128] = {0};
  uint32_t main_module_size = 0;
  if (!read_module_header(file, main_module_name, &main_module_size) ||
      main_module_size == 0)
    exit_with_error("No valid start of payload found.");
  int32_t main_module_position = tell(file);
  // A body that reaches past the end of the file can never be read whole,
  // and nothing behind it would be walked: say so before allocating it.
  if (main_module_size > (uint32_t)(file_size - main_module_position))
    exit_with_error("Cannot read the entire main module.");
  if (fseek(file, (int32_t)main_module_size, SEEK_CUR) != 0)
    exit_with_system_error();

  // One buffer for every body; it fits the main body from the start and
  // grows only for a larger module.
  char *buffer = (char *)malloc(main_module_size);
  if (buffer == NULL)
    exit_with_error("Not enough memory for module '%s'.", main_module_name);
  uint32_t capacity = main_module_size;

  // The walk: run every module behind the main module, in file order, and
  // store what each returns in package.loaded.
  char module_name[128] = {0};
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  long position = ftell(file);
  while (position >= 0 && position < marker_position) {
    uint32_t module_size = 0;
    if (!read_module_header(file, module_name, &module_size))
      exit_with_error("No valid start of module '%s' found.", module_name);
    if (module_size > (uint32_t)(file_size - tell(file)))
      exit_with_error("Cannot read the entire module '%s'.", module_name);
    if (capacity < module_size) {
      free(buffer);
      buffer = (char *)malloc(module_size);
      if (buffer == NULL)
        exit_with_error("Not enough memory for module '%s'.", module_name);
      capacity = module_size;
    }
    size_t count = fread(buffer, 1, module_size, file);
    if (ferror(file)) exit_with_system_error();
    if (count != module_size)
      exit_with_error("Cannot read the entire module '%s'.", module_name);
    load_module(buffer, module_size, module_name);
    if (lua_pcallk(L, 0, 1, 0, 0, NULL) != LUA_OK)
      exit_with_module_error("running", module_name);
    lua_setfield(L, -2, module_name);
    position = ftell(file);
  }
  if (ferror(file)) exit_with_system_error();

  // The main module.
  if (fseek(file, main_module_position, SEEK_SET) != 0)
    exit_with_system_error();
  size_t count = fread(buffer, 1, main_module_size, file);
  if (ferror(file)) exit_with_system_error();
  if (fclose(file) != 0) exit_with_system_error();
  if (count != main_module_size)
    exit_with_error("Cannot read the entire main module.");
  load_module(buffer, main_module_size, main_module_name);
  free(buffer);

  int status = lua_pcallk(L, 0, 1, 0, 0, NULL);
  int result = 1;
  if (status != LUA_OK) {
    const char *text = lua_tolstring(L, -1, NULL);
    fprintf(stderr, "%s\n", text != NULL ? text : "An error has occurred.");
  } else {
    result = exit_value();
  }
  lua_close(L);
  return result;
}
