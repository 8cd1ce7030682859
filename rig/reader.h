// Reading the program's own file: a window of its bytes, filled with
// read_own_file, and the scans of the payload's marker and of a module
// header, which take exactly what fscanf takes with the rig's formats
// "\r\n-- wrapnik %08lX\r\n" and "\r\n-- %127s %08lX%c%c" in the C locale
// (the file format's rule, doc/file-format.md). A start reads a small
// program with one read; stdio's seeks, buffer and scanner cost a start
// more than the whole of the rest of its reading (bench/README.md).

#ifndef WRAPNIK_READER_H
#define WRAPNIK_READER_H

#include <cstddef>
#include <cstdint>

#include "platform.h"

#define READER_WINDOW 4096

struct Reader {
  OwnFile *file;
  int64_t position;      // of the next byte to read
  int64_t window_start;  // the file position of window[0]
  size_t window_length;  // how many bytes the window holds
  int error;             // errno of the last failed read, 0 if none
  unsigned char window[READER_WINDOW];
};

// Sets 'reader' to read 'file' from 'position', with an empty window.
void start_reader(Reader *reader, OwnFile *file, int64_t position);

// Fills the window with the bytes that end at 'end', the end of the
// payload, and sets the position to 'end' less 'back'. A small program
// then needs no other read.
void read_tail(Reader *reader, int64_t end, int64_t back);

// Reads 'size' bytes at the position into 'bytes'. Returns how many there
// were: fewer at the end of the file, or after a failed read (error).
size_t read_bytes(Reader *reader, void *bytes, size_t size);

// Scans the marker at the position; *rig_size gets its number.
bool scan_marker(Reader *reader, uint32_t *rig_size);

// Scans a module header at the position into 'name' (128 bytes) and *size.
// The name is written as far as the scan got, even when the header is
// refused.
bool scan_module_header(Reader *reader, char *name, uint32_t *size);

#endif
