// The rig program cases: the tool with -r PROGRAM, where PROGRAM is damaged
// in what the builder reads of it.
//
// PROGRAM is either the sanitized rig with a payload (an ELF64 image), or a
// small PE32 image made here with the fields that the builder reads, signed
// (a certificate table behind zero padding, entered in the data directory,
// and a checksum) or not. The damage goes to the executable headers (the
// ELF header's class, byte order, table offsets, entry sizes and counts;
// segments' and sections' offsets, sizes and types; the PE offset, section
// count, optional header size and magic, SizeOfHeaders, sections' raw
// data, the directory's entry count and certificate entry, the checksum,
// the padding), the marker, the header of the main record behind the
// image, or cuts the file short or adds to it.
//
// The tool then either refuses PROGRAM with exactly one line "Wrapnik
// error: " and one of its messages about PROGRAM, status 1 and no OUT, or
// writes OUT as PROGRAM's image (with a signed image's checksum and
// certificate entry cleared), the records of the modules (as the same
// build on an undamaged PROGRAM writes them, in the bytecode format that
// the image's header gives) and PROGRAM's marker, byte for byte; an ELF
// OUT must then run exactly. An OUT that does not run is right only where
// PROGRAM itself does not start (damage that only the system's loader
// reads, which no build can see); where PROGRAM's rig starts and refuses
// its own payload, the tool has taken a marker that the rig refuses.

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz.h"

namespace fuzz {

namespace {

const char main_source[] =
    "local util = require(\"util\")\n"
    "local long = \"" /* 300 x */ "%s\"\n"
    "io.write(\"[m\", util.word, #long, \"]\")\n"
    "return 4\n";
const char util_source[] = "return {word = \"u\"}\n";
const char expected_out[] = "[mu300]";
const int expected_status = 4;

// The base payload of an ELF PROGRAM, and how PROGRAM runs with it.
const char program_body[] = "io.write('[p]')";
const char program_out[] = "[p]";

std::string main_text() {
  char text[1024];
  snprintf(text, sizeof text, main_source, std::string(300, 'x').c_str());
  return text;
}

struct Config {
  std::vector<std::string> options;
  bool compiled;
  bool lazy;
};

const std::vector<Config> configs = {
    {{}, false, false},           {{"-c"}, true, false},
    {{"-c", "-s"}, true, false},  {{"-l"}, false, true},
    {{"-c", "-l"}, true, true}};

// The records that a build of each config writes, for size_t of 4 and of
// 8 bytes (index 0 and 1).
std::vector<std::string> records[2];

const char lazy_directive[] = "wrapnik:lazy";

// --- Little-endian fields ------------------------------------------------------

uint64_t get(const std::string &bytes, size_t at, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width && at + i < bytes.size(); i++)
    value |= (uint64_t)(unsigned char)bytes[at + i] << (8 * i);
  return value;
}

std::string put(uint64_t value, unsigned width) {
  std::string bytes;
  for (unsigned i = 0; i < width; i++) bytes += (char)(value >> (8 * i));
  return bytes;
}

void set(std::string &bytes, size_t at, uint64_t value, unsigned width) {
  std::string field = put(value, width);
  for (unsigned i = 0; i < width && at + i < bytes.size(); i++)
    bytes[at + i] = field[i];
}

// --- PE32 images ---------------------------------------------------------------

struct PeImage {
  std::string bytes;   // the whole PROGRAM
  size_t pe = 0;       // the PE signature's offset
  size_t sections = 0;
  size_t image_end = 0;
  size_t payload_at = 0;  // the main record's header
  size_t payload_end = 0;  // where the marker ends
  bool signed_image = false;
  size_t table = 0;  // the certificate table's offset
};

const size_t optional_at = 24;  // from the signature
const size_t optional_size = 224;  // PE32: 96 bytes and 16 directory entries
const size_t checksum_at = optional_at + 64;
const size_t headers_size_at = optional_at + 60;
const size_t entry_count_at = optional_at + 92;
const size_t certificate_at = optional_at + 96 + 4 * 8;

size_t align(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

PeImage make_pe(Random &r, const std::string &payload_body, bool knows_lazy,
                bool signed_image) {
  PeImage image;
  image.pe = 64 + 8 * r.below(20);
  image.sections = 1 + r.below(4);
  size_t table = image.pe + optional_at + optional_size;
  size_t headers = align(table + 40 * image.sections, 512);
  std::string &b = image.bytes;
  b.assign(headers, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  for (size_t i = 2; i < 0x3C; i++) b[i] = (char)r.below(256);
  set(b, 0x3C, image.pe, 4);
  memcpy(&b[image.pe], "PE\0\0", 4);
  set(b, image.pe + 4, 0x14C, 2);  // i386
  set(b, image.pe + 6, image.sections, 2);
  set(b, image.pe + 20, optional_size, 2);
  set(b, image.pe + 22, 0x0102, 2);
  set(b, image.pe + optional_at, 0x10B, 2);
  set(b, image.pe + headers_size_at, headers, 4);
  set(b, image.pe + entry_count_at, 16, 4);
  size_t end = headers;
  for (size_t i = 0; i < image.sections; i++) {
    size_t entry = table + 40 * i;
    memcpy(&b[entry], ".sect\0\0\0", 8);
    b[entry + 5] = (char)('0' + i);
    if (i > 0 && r.chance(15)) continue;  // data without bytes in the file
    size_t size = 512 * (1 + r.below(3));
    set(b, entry + 8, size, 4);
    set(b, entry + 12, 0x1000 * (i + 1), 4);
    set(b, entry + 16, size, 4);
    set(b, entry + 20, end, 4);
    std::string data(size, '\0');
    for (char &ch : data) ch = (char)r.below(256);
    if (i == 0 && knows_lazy)
      memcpy(&data[r.below(size - sizeof lazy_directive)], lazy_directive,
             sizeof lazy_directive - 1);
    b += data;
    end += size;
  }
  image.image_end = end;
  image.payload_at = b.size();
  b += record("main", payload_body) + marker((uint32_t)end);
  image.payload_end = b.size();
  if (signed_image) {
    image.signed_image = true;
    b.append(align(b.size(), 8) - b.size(), '\0');
    size_t size = 8 + 8 * (1 + r.below(30));
    size_t at = b.size();
    image.table = at;
    b += put(size, 4) + put(0x0200, 2) + put(0x0002, 2);
    for (size_t i = 8; i < size; i++) b += (char)r.below(256);
    set(b, image.pe + certificate_at, at, 4);
    set(b, image.pe + certificate_at + 4, size, 4);
    set(b, image.pe + checksum_at, 1 + r.below(0xFFFFFF), 4);
  }
  return image;
}

// What the PE format says of 'bytes': the width of size_t for the image's
// magic (0: none known), the offset of the certificate entry, and whether a
// certificate table that the entry gives ends the file.
struct PeFields {
  unsigned width = 0;
  size_t pe = 0, entry = 0;
  bool signed_file = false;
  size_t table = 0;
};

PeFields pe_fields(const std::string &bytes) {
  PeFields f;
  if (bytes.size() < 64 || bytes.compare(0, 2, "MZ") != 0) return f;
  f.pe = get(bytes, 0x3C, 4);
  if (f.pe + 26 > bytes.size() || bytes.compare(f.pe, 4, "PE\0\0", 4) != 0)
    return f;
  uint64_t magic = get(bytes, f.pe + optional_at, 2);
  size_t directory = magic == 0x10B ? 96 : magic == 0x20B ? 112 : 0;
  if (directory == 0) return f;
  f.width = magic == 0x10B ? 4 : 8;
  size_t entry = optional_at + directory + 32;
  if (entry + 8 > 24 + 112 + 40 || f.pe + entry + 8 > bytes.size() ||
      get(bytes, f.pe + optional_at + directory - 4, 4) <= 4)
    return f;
  f.entry = f.pe + entry;
  uint64_t table = get(bytes, f.entry, 4), size = get(bytes, f.entry + 4, 4);
  f.signed_file = table > 0 && size > 0 && table + size == bytes.size();
  f.table = table;
  return f;
}

// --- Damage -------------------------------------------------------------------

uint64_t mask(uint64_t value, unsigned width) {
  return width >= 8 ? value : value & ((1ULL << (8 * width)) - 1);
}

// A value for a field of 'width' bytes that held 'old', in a file of
// 'size' bytes whose image ends at 'image_end'.
uint64_t edge_value(Random &r, uint64_t old, unsigned width, uint64_t size,
                    uint64_t image_end) {
  uint64_t top = width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
  const std::vector<uint64_t> values = {
      0, 1, old - 1, old + 1, old + 2, old * 2, old / 2, old + image_end,
      top, top - 1, (top >> 1) + 1, top >> 1, r.next(), size, size - 1,
      image_end, image_end - 1, size - old, 0 - old, old + 8, old - 8,
      r.below(256), 6, 7, 8};
  return mask(r.pick(values), width);
}

struct Field {
  const char *name;
  size_t at;
  unsigned width;
};

const char white_bytes[] = " \t\n\v\f\r";

char interesting_byte(Random &r) {
  static const char bytes[] = " \t\n\v\f\r-+0789AFfgwxX%\0\xFF\x80";
  if (r.chance(20)) return (char)r.below(256);
  return bytes[r.below(sizeof bytes - 1)];
}

// Damage to the 23 bytes of the marker that end at 'end', for an image of
// 'image_end' bytes in a file of 'size' bytes.
std::string damage_marker(Random &r, std::string &b, size_t end,
                          uint32_t image_end) {
  size_t at = end - 23;
  unsigned what = r.below(7);
  size_t i = at + r.below(23);
  switch (what) {
    case 0:
      b[i] = (char)(b[i] ^ (1 << r.below(8)));
      return "a bit of the marker flipped";
    case 1:
      b[i] = interesting_byte(r);
      return "a byte of the marker replaced";
    case 2:
      b[at] = r.chance(50) ? 'X' : white_bytes[r.below(6)];
      return "the marker's first byte replaced";
    case 3:
      b.insert(i, 1, interesting_byte(r));
      return "a byte inserted into the marker";
    case 4:
      b.erase(i, 1);
      return "a byte of the marker deleted";
    case 5: {
      const std::vector<uint32_t> values = {
          0, 1, image_end - 1, image_end + 1, image_end + 23,
          (uint32_t)b.size() - 23, (uint32_t)b.size(), 0x7FFFFFFF,
          0xFFFFFFFF, (uint32_t)r.next()};
      static const std::vector<const char *> forms = {
          "%08X", "%08x", "+%07X", "0x%06X", " %07X", "%07X "};
      std::string digits = hex(r.pick(forms), r.pick(values));
      digits.resize(8, ' ');
      b.replace(at + 13, 8, digits);
      return "the marker's number replaced by " + quoted(digits);
    }
    default: {
      static const std::vector<std::string> leads = {
          "\n\n", " \t", "\r\r", "\n ", "--", "  ", "\r\n"};
      b.replace(at, 2, r.pick(leads));
      return "the marker's line break replaced";
    }
  }
}

// Damage to the main record's header at 'at'.
std::string damage_payload_start(Random &r, std::string &b, size_t at) {
  size_t header = b.find("\r\n", at + 2);
  size_t length = header == std::string::npos ? 16 : header + 2 - at;
  size_t i = at + r.below(length);
  switch (r.below(6)) {
    case 0:
      b[i] = (char)(b[i] ^ (1 << r.below(8)));
      return "a bit of the main header flipped";
    case 1:
      b[i] = interesting_byte(r);
      return "a byte of the main header replaced";
    case 2:
      b.insert(i, 1, interesting_byte(r));
      return "a byte inserted into the main header";
    case 3:
      b.erase(i, 1);
      return "a byte of the main header deleted";
    case 4: {
      static const std::vector<std::string> names = {
          "", std::string(127, 'n'), std::string(128, 'n'), "a b", "wrapnik",
          lazy_directive};
      std::string name = r.pick(names);
      size_t space = b.find(' ', at + 5);
      b.replace(at + 5, space - at - 5, name);
      return "the main name replaced by " + quoted(name);
    }
    default: {
      static const std::vector<std::string> sizes = {
          "00000000", "FFFFFFFF", "0000000f", "7FFFFFFF", "0000000", "+000000F"};
      std::string size = r.pick(sizes);
      size_t space = b.find(' ', at + 5);
      b.replace(space + 1, 8, size);
      return "the main size replaced by " + size;
    }
  }
}

std::string appended(Random &r, uint32_t image_end) {
  switch (r.below(5)) {
    case 0: return std::string(1 + r.below(8), '\0');
    case 1: return "\r\n";
    case 2: return marker(image_end);
    case 3: return marker(image_end + 23);
    default: {
      std::string junk;
      for (unsigned i = 0, n = 1 + r.below(40); i < n; i++)
        junk += (char)r.below(256);
      return junk;
    }
  }
}

// The ELF64 fields that the builder reads, of the header and of one
// segment and one section.
std::vector<Field> elf_fields(Random &r, const std::string &b) {
  std::vector<Field> fields = {
      {"e_phoff", 32, 8},     {"e_shoff", 40, 8},    {"e_ehsize", 52, 2},
      {"e_phentsize", 54, 2}, {"e_phnum", 56, 2},    {"e_shentsize", 58, 2},
      {"e_shnum", 60, 2}};
  uint64_t phoff = get(b, 32, 8), shoff = get(b, 40, 8);
  uint64_t phnum = get(b, 56, 2), shnum = get(b, 60, 2);
  if (phnum > 0) {
    size_t entry = phoff + 56 * r.below(phnum);
    fields.push_back({"p_type", entry, 4});
    fields.push_back({"p_offset", entry + 8, 8});
    fields.push_back({"p_filesz", entry + 32, 8});
  }
  if (shnum > 0) {
    size_t entry = shoff + 64 * r.below(shnum);
    fields.push_back({"sh_type", entry + 4, 4});
    fields.push_back({"sh_offset", entry + 24, 8});
    fields.push_back({"sh_size", entry + 32, 8});
  }
  return fields;
}

std::vector<Field> pe_damage_fields(Random &r, const PeImage &image) {
  size_t pe = image.pe;
  std::vector<Field> fields = {
      {"e_lfanew", 0x3C, 4},
      {"NumberOfSections", pe + 6, 2},
      {"SizeOfOptionalHeader", pe + 20, 2},
      {"SizeOfHeaders", pe + headers_size_at, 4},
      {"CheckSum", pe + checksum_at, 4},
      {"NumberOfRvaAndSizes", pe + entry_count_at, 4},
      {"the certificate table's offset", pe + certificate_at, 4},
      {"the certificate table's size", pe + certificate_at + 4, 4}};
  size_t section = pe + optional_at + optional_size + 40 * r.below(image.sections);
  fields.push_back({"SizeOfRawData", section + 16, 4});
  fields.push_back({"PointerToRawData", section + 20, 4});
  return fields;
}

// One piece of damage to 'b', a PROGRAM whose image ends at 'image_end'
// and whose payload (main record and marker) is at [payload_at,
// payload_end); a piece that moves bytes moves payload_end with them.
std::string damage(Random &r, std::string &b, bool elf, const PeImage *pe,
                   uint32_t image_end, size_t payload_at,
                   size_t &payload_end) {
  unsigned what = r.below(100);
  if (what < 45) {
    std::vector<Field> fields =
        elf ? elf_fields(r, b) : pe_damage_fields(r, *pe);
    if (elf && r.chance(15)) {
      size_t at = r.chance(50) ? 4 : 5;  // class, byte order
      static const std::vector<uint64_t> values = {0, 1, 2, 3, 0xFF};
      b[at] = (char)r.pick(values);
      return std::string(at == 4 ? "the class" : "the byte order") +
             " set to " + std::to_string((unsigned char)b[at]);
    }
    if (!elf && r.chance(12)) {
      static const std::vector<uint64_t> values = {0x10B, 0x20B, 0x107, 0};
      uint64_t magic = r.pick(values);
      set(b, pe->pe + optional_at, magic, 2);
      return "the magic set to " + hex("0x%X", (uint32_t)magic);
    }
    const Field &f = r.pick(fields);
    if (f.at + f.width > b.size()) return "none";
    uint64_t old = get(b, f.at, f.width);
    uint64_t value = edge_value(r, old, f.width, b.size(), image_end);
    set(b, f.at, value, f.width);
    return std::string(f.name) + " " + std::to_string(old) + " set to " +
           std::to_string(value);
  }
  // After a cut, what is left of the payload.
  bool marker_whole = payload_end <= b.size() && payload_end >= payload_at + 23;
  bool header_whole =
      marker_whole && b.find("\r\n", payload_at + 2) < payload_end - 23 &&
      b.find(' ', payload_at + 5) < b.find("\r\n", payload_at + 2) - 9;
  if (what < 65) {
    if (!marker_whole) return "none";
    size_t before = b.size();
    std::string log = damage_marker(r, b, payload_end, image_end);
    payload_end = payload_end + b.size() - before;
    return log;
  }
  if (what < 80) {
    if (!header_whole) return "none";
    size_t before = b.size();
    std::string log = damage_payload_start(r, b, payload_at);
    payload_end = payload_end + b.size() - before;
    return log;
  }
  if (what < 86) {
    // The main record dropped: the marker follows the image.
    if (!marker_whole) return "none";
    b.erase(payload_at, payload_end - 23 - payload_at);
    payload_end = payload_at + 23;
    return "the main record dropped";
  }
  if (!elf && pe->signed_image && what < 90) {
    // A byte of the zero padding before the certificate table.
    size_t padding = pe->table - pe->payload_end;
    if (padding == 0 || payload_end + padding > b.size()) return "none";
    b[payload_end + r.below(padding)] = 'x';
    return "a byte of the padding set";
  }
  if (what < 95) {
    const std::vector<size_t> places = {
        (size_t)r.below(64), (size_t)r.below(b.size()), image_end,
        payload_end - 1, (size_t)r.below(image_end), payload_at + 3};
    size_t keep = std::min(r.pick(places), b.size());
    b.resize(keep);
    payload_end = std::min(payload_end, keep);
    return "cut to " + std::to_string(keep) + " bytes";
  }
  std::string tail = appended(r, image_end);
  b += tail;
  return "appended " + quoted(tail);
}

// --- The case -------------------------------------------------------------------

std::string elf_program_path(const Context &ctx) {
  return ctx.slot + "/program";
}

std::string elf_base(const Context &ctx) {
  return ctx.rig + record("main", program_body) +
         marker((uint32_t)ctx.rig.size());
}

// Writes 'bytes' over the slot's PROGRAM, which holds 'base': only what
// differs, since the image is large.
void rewrite(const std::string &path, const std::string &base,
             const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot write %s", path.c_str());
  size_t common = std::min(base.size(), bytes.size());
  size_t at = 0;
  while (at < common) {
    if (base[at] == bytes[at]) {
      at++;
      continue;
    }
    size_t end = at;
    while (end < common && base[end] != bytes[end]) end++;
    write_all(fd, bytes.substr(at, end - at), (int64_t)at, path.c_str());
    at = end;
  }
  if (bytes.size() > base.size())
    write_all(fd, bytes.substr(base.size()), (int64_t)base.size(),
              path.c_str());
  if (ftruncate(fd, (off_t)bytes.size()) != 0)
    fail("cannot truncate %s", path.c_str());
  if (close(fd) != 0) fail("cannot write %s", path.c_str());
}

std::vector<std::string> command_line(const Context &ctx, const Config &c,
                                      const std::string &program) {
  std::vector<std::string> argv = {ctx.tool_path};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(), {"-r", program, "out", "main", "util"});
  return argv;
}

bool is_refusal(const std::string &err, const std::string &program,
                bool compiled, std::string &end) {
  std::vector<std::string> messages = {
      "Cannot read program '%s'.",
      "No valid end-of-payload marker found in '%s'.",
      "No valid payload of a wrapnik program found in '%s'."};
  if (compiled) messages.push_back("Cannot tell the bytecode format of program '%s'.");
  for (const std::string &m : messages) {
    std::string text = m;
    text.replace(text.find("%s"), 2, program);
    if (err == "Wrapnik error: " + text + "\n") {
      end = "refused: " + m;
      return true;
    }
  }
  return false;
}

std::string lazy_warning(const std::string &program) {
  return "Wrapnik warning: The rig of '" + program +
         "' does not know lazy modules: the program runs every module at "
         "start.\n";
}

}  // namespace

void prepare_rig_program_cases(const Context &ctx) {
  std::string dir = ctx.work + "/setup/rig-programs";
  make_directory(dir);
  write_whole(dir + "/main.lua", main_text(), 0644);
  write_whole(dir + "/util.lua", util_source, 0644);
  std::string elf = elf_base(ctx);
  write_whole(dir + "/elf", elf, 0755);
  Random r(1);
  PeImage pe = make_pe(r, program_body, true, false);
  write_whole(dir + "/pe", pe.bytes, 0755);
  for (const Config &c : configs) {
    for (int wide = 0; wide < 2; wide++) {
      Command command;
      command.argv = command_line(ctx, c, wide ? "elf" : "pe");
      command.directory = dir;
      command.environment = ctx.environment;
      remove((dir + "/out").c_str());
      Outcome o = run(command, ctx.timeout);
      if (o.status != 0 || !o.err.empty())
        fail("cannot make the records of the rig program cases: %s",
             o.err.c_str());
      std::string out = read_whole(dir + "/out");
      size_t rig_size = wide ? ctx.rig.size() : pe.image_end;
      std::string rig = (wide ? elf : pe.bytes).substr(0, rig_size);
      if (out.size() < rig_size + 23 || out.compare(0, rig_size, rig) != 0)
        fail("%s", "the tool did not copy the rig part of PROGRAM");
      records[wide].push_back(
          out.substr(rig_size, out.size() - 23 - rig_size));
      if (wide) {
        Command program;
        program.argv = {"./out"};
        program.directory = dir;
        program.environment = ctx.environment;
        Outcome ran = run(program, ctx.timeout);
        if (ran.out != expected_out || ran.status != expected_status ||
            !ran.err.empty())
          fail("a program made with -r of the rig does not run: %s",
               ran.err.c_str());
      }
    }
  }
}

void prepare_rig_program_slot(const Context &ctx) {
  write_whole(elf_program_path(ctx), elf_base(ctx), 0755);
  write_whole(elf_program_path(ctx) + ".clean", "", 0644);
}

Result rig_program_case(const Context &ctx, Random &r, uint64_t index) {
  bool elf = r.chance(65);
  const Config &config = r.pick(configs);
  PeImage pe;
  std::string base, program, path;
  uint32_t image_end;
  size_t payload_at, payload_end;
  if (elf) {
    base = elf_base(ctx);
    path = elf_program_path(ctx);
    program = "../program";
    image_end = (uint32_t)ctx.rig.size();
    payload_at = image_end;
    payload_end = base.size();
  } else {
    pe = make_pe(r, program_body, r.chance(50), r.chance(50));
    base = pe.bytes;
    path = ctx.slot + "/program-pe";
    program = "../program-pe";
    image_end = (uint32_t)pe.image_end;
    payload_at = pe.payload_at;
    payload_end = pe.payload_end;
  }
  std::string bytes = base;
  std::string log;
  unsigned count = r.chance(8) ? 0 : r.chance(75) ? 1 : r.chance(60) ? 2 : 3;
  for (unsigned i = 0; i < count; i++) {
    if (!log.empty()) log += ", ";
    log += damage(r, bytes, elf, elf ? nullptr : &pe, image_end, payload_at,
                  payload_end);
  }
  if (log.empty()) log = "undamaged";

  std::string dir = ctx.slot + "/rig-program";
  remove_tree(dir);
  make_directory(dir);
  write_whole(dir + "/main.lua", main_text(), 0644);
  write_whole(dir + "/util.lua", util_source, 0644);
  // The slot's ELF PROGRAM is the base between cases; a case that does not
  // end leaves it damaged, and the next one writes it again.
  std::string clean = path + ".clean";
  if (elf && exists(clean)) {
    remove(clean.c_str());
    rewrite(path, base, bytes);
  } else {
    write_whole(path, bytes, 0755);
  }

  Result result;
  result.kind = elf ? "rig program, ELF" : "rig program, PE";
  if (!elf) result.kind += pe.signed_image ? ", signed" : ", not signed";
  result.note = std::string(elf ? "ELF" : "PE") + " PROGRAM: " + log +
                "\ncommand: " + joined(command_line(ctx, config, program), " ") +
                "\n";
  Command command;
  command.argv = command_line(ctx, config, program);
  command.directory = dir;
  command.environment = ctx.environment;
  Outcome o = run(command, ctx.timeout);
  result.note += "status " + std::to_string(o.status) + ", out " +
                 quoted(o.out) + ", err " + quoted(o.err) + "\n";
  result.failure = broken_end(o, ctx.timeout);
  std::vector<std::string> left = list_directory(dir);
  std::vector<std::string> sources = {"Lua53.dll", "main.lua", "util.lua"};

  if (!result.failure.empty()) {
  } else if (o.status != 0) {
    if (o.status != 1 || !o.out.empty() ||
        !is_refusal(o.err, program, config.compiled, result.end))
      result.failure = "an end that is neither a build nor a refusal of "
                       "PROGRAM";
    else if (left != sources)
      result.failure = "a refused build left files: " + joined(left, " ");
  } else {
    // What OUT must be: PROGRAM's image, signed fields cleared, the
    // records, PROGRAM's marker.
    std::string rig = bytes.substr(0, image_end);
    unsigned width = 8;  // of the records: the same for both without -c
    size_t end = bytes.size();
    if (elf) {
      if (config.compiled && (unsigned char)bytes[4] == 1) width = 4;
    } else {
      PeFields f = pe_fields(bytes);
      if (config.compiled) width = f.width;
      if (f.signed_file) {
        set(rig, f.pe + checksum_at, 0, 4);
        if (f.entry + 8 <= rig.size()) set(rig, f.entry, 0, 8);
        end = f.table;
        for (int i = 0; i < 7 && end > 0 && bytes[end - 1] == '\0'; i++) end--;
      }
    }
    std::string expected =
        end >= 23 && (width == 4 || width == 8)
            ? rig + records[width == 8][&config - &configs[0]] +
                  bytes.substr(end - 23, 23)
            : "";
    std::string expected_err =
        config.lazy && rig.find(lazy_directive) == std::string::npos
            ? lazy_warning(program)
            : "";
    std::string out = exists(dir + "/out") ? read_whole(dir + "/out") : "";
    struct stat status;
    bool executable = stat((dir + "/out").c_str(), &status) == 0 &&
                      (status.st_mode & 0777) == 0755;
    if (o.err != expected_err || !o.out.empty()) {
      result.failure = "a build with other output than expected";
    } else if (out != expected || !executable) {
      result.failure = "OUT is not PROGRAM's image, the records and "
                       "PROGRAM's marker, mode 0755";
      result.note += "OUT: " + std::to_string(out.size()) + " bytes, " +
                     std::to_string(expected.size()) + " expected\n";
    } else if (!elf) {
      result.end = "built";
    } else {
      Command run_out;
      run_out.argv = {"./out"};
      run_out.directory = dir;
      run_out.environment = ctx.environment;
      Outcome ran = run(run_out, ctx.timeout);
      result.note += "OUT: status " + std::to_string(ran.status) +
                     ", signal " + std::to_string(ran.signal) + ", out " +
                     quoted(ran.out) + ", err " + quoted(ran.err) + "\n";
      if (ran.out == expected_out && ran.status == expected_status &&
          ran.err.empty() && !ran.timed_out && ran.signal == 0) {
        result.end = "built, OUT ran as expected";
      } else {
        // Only a PROGRAM that does not start itself excuses an OUT that
        // does not run.
        Command run_program = run_out;
        run_program.argv = {program};
        Outcome itself = run(run_program, ctx.timeout);
        result.note += "PROGRAM: status " + std::to_string(itself.status) +
                       ", signal " + std::to_string(itself.signal) +
                       ", out " + quoted(itself.out) + ", err " +
                       quoted(itself.err) + "\n";
        if (itself.out == program_out && itself.status == 0 &&
            itself.err.empty() && itself.signal == 0 && !itself.timed_out)
          result.failure = "OUT does not run, but PROGRAM does";
        else if (itself.err.compare(0, 15, "Wrapnik error: ") == 0)
          result.failure = "OUT does not run: PROGRAM's rig starts and "
                           "refuses PROGRAM's payload";
        else
          result.end = "built, OUT does not start, nor does PROGRAM";
      }
    }
  }
  if (!result.failure.empty())
    keep_failure(ctx, index, result,
                 {{"program", bytes}, {"main.lua", main_text()},
                  {"util.lua", util_source}});
  if (elf) {
    rewrite(path, bytes, base);
    write_whole(clean, "", 0644);
  }
  remove_tree(dir);
  return result;
}

}  // namespace fuzz
