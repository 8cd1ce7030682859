// Reading the program's own file (reader.h).

#include "reader.h"

#include <cerrno>
#include <cstring>

#define END (-1)

void start_reader(Reader *reader, OwnFile *file, int64_t position) {
  reader->file = file;
  reader->position = position;
  reader->window_start = 0;
  reader->window_length = 0;
  reader->error = 0;
}

// Fills the window with the bytes from 'start' on. Returns false when
// there are none there.
static bool fill(Reader *reader, int64_t start) {
  size_t count = 0;
  if (!read_own_file(reader->file, start, reader->window,
                     sizeof reader->window, &count)) {
    reader->error = errno;
    count = 0;
  }
  reader->window_start = start;
  reader->window_length = count;
  return count > 0;
}

void read_tail(Reader *reader, int64_t end, int64_t back) {
  int64_t start = end > READER_WINDOW ? end - READER_WINDOW : 0;
  fill(reader, start);
  reader->position = end - back;
}

// How many bytes the window holds at the position.
static size_t held(const Reader *reader) {
  int64_t offset = reader->position - reader->window_start;
  if (offset < 0 || offset >= (int64_t)reader->window_length) return 0;
  return reader->window_length - (size_t)offset;
}

// The next byte, or END at the end of the file or where it cannot be read.
static int next_byte(Reader *reader) {
  if (held(reader) == 0 && !fill(reader, reader->position)) return END;
  return reader->window[reader->position++ - reader->window_start];
}

// Gives back the byte that next_byte just gave, as ungetc does.
static void unread_byte(Reader *reader) { reader->position--; }

size_t read_bytes(Reader *reader, void *bytes, size_t size) {
  unsigned char *to = (unsigned char *)bytes;
  size_t count = held(reader);
  if (count > size) count = size;
  memcpy(to, reader->window + (reader->position - reader->window_start),
         count);
  reader->position += (int64_t)count;
  if (count < size) {
    // The rest straight into place.
    size_t rest = 0;
    if (!read_own_file(reader->file, reader->position, to + count,
                       size - count, &rest))
      reader->error = errno;
    reader->position += (int64_t)rest;
    count += rest;
  }
  return count;
}

// --- The scans ------------------------------------------------------------
//
// As glibc's fscanf does it: a blank in the format skips any white space,
// none included; another character must come next; %s skips white space
// and takes up to its width of other bytes, NUL bytes among them; %X skips
// white space and takes, within its width, a sign, then "0x" or "0X" after
// a 0, then hexadecimal digits, a negative number counting modulo 2^32 as
// strtoul's result cast to 32 bits does. Where a scan stops at a byte that
// does not fit, that byte is given back; a failed scan leaves the position
// wherever it stopped, which no caller reads.

// White space in the C locale.
static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static void skip_space(Reader *reader) {
  int c;
  do c = next_byte(reader);
  while (c != END && is_space(c));
  if (c != END) unread_byte(reader);
}

// The bytes of 'text', one after the other.
static bool match(Reader *reader, const char *text) {
  for (; *text != '\0'; text++) {
    int c = next_byte(reader);
    if (c != (unsigned char)*text) {
      if (c != END) unread_byte(reader);
      return false;
    }
  }
  return true;
}

// %Ns with 'width' as N, into 'word' (width + 1 bytes), which is left as it
// was when there is no byte to take.
static bool scan_word(Reader *reader, char *word, size_t width) {
  skip_space(reader);
  int c = next_byte(reader);
  if (c == END) return false;
  size_t length = 0;
  for (;;) {
    word[length++] = (char)c;
    if (length == width) break;
    c = next_byte(reader);
    if (c == END) break;
    if (is_space(c)) {
      unread_byte(reader);
      break;
    }
  }
  word[length] = '\0';
  return true;
}

// %08lX, the number cast to 32 bits.
static bool scan_number(Reader *reader, uint32_t *value) {
  skip_space(reader);
  int c = next_byte(reader);
  if (c == END) return false;
  int width = 8;
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    width--;
    c = next_byte(reader);
  }
  bool digits = false;
  if (width > 0 && c == '0') {
    digits = true;
    width--;
    c = next_byte(reader);
    if (width > 0 && (c == 'x' || c == 'X')) {
      width--;
      c = next_byte(reader);
    }
  }
  uint32_t number = 0;
  while (width > 0 && c != END && hex_digit(c) >= 0) {
    number = number * 16 + (uint32_t)hex_digit(c);
    digits = true;
    width--;
    c = next_byte(reader);
  }
  if (c != END) unread_byte(reader);
  if (!digits) return false;
  *value = negative ? 0u - number : number;
  return true;
}

bool scan_marker(Reader *reader, uint32_t *rig_size) {
  skip_space(reader);
  if (!match(reader, "--")) return false;
  skip_space(reader);
  return match(reader, "wrapnik") && scan_number(reader, rig_size);
}

bool scan_module_header(Reader *reader, char *name, uint32_t *size) {
  skip_space(reader);
  if (!match(reader, "--") || !scan_word(reader, name, 127) ||
      !scan_number(reader, size))
    return false;
  int carriage_return = next_byte(reader);
  if (carriage_return == END) return false;
  int new_line = next_byte(reader);
  return carriage_return == '\r' && new_line == '\n';
}
