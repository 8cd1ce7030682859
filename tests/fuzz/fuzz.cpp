// wrapnik_fuzz: makes programs of a rig image and generated payloads, runs
// them, and checks how each one ends.
//
//   wrapnik_fuzz --rig=FILE --work=DIR [--cases=N] [--seed=S] [--jobs=N]
//                [--timeout=SECONDS] [--case=I]
//
// Every case is made from the seed and its number alone, so a run is
// repeatable, and --case=I makes and runs case I only. A case is either
//
//   exact:   a payload that follows the format, with the freedom its rules
//            give (white space, letter case, short or prefixed numbers,
//            odd names, a byte-order mark or '#' line before a body, whole
//            bytecode bodies, the lazy directive); its output and status
//            are known beforehand;
//   mutated: such a payload with its framing damaged (bytes flipped,
//            inserted, deleted; sizes, marker numbers and names replaced
//            by edge values; records repeated, dropped or swapped; stray
//            bytes; the file cut short).
//
// Bodies are never mutated: they are drawn from a fixed set of harmless
// chunks, since a body is code. No chunk loops, exits or touches a file,
// and none holds "--", so that no header is found inside a body; whatever
// slice of them a damaged size makes the rig read, and whatever header
// text (a comment) follows, stays as harmless. Mutated payloads carry no
// bytecode: a slice of bytecode is not code the interpreter guards against.
//
// A case fails on a sanitizer report, a signal, a hang (no end within the
// timeout), or an end that is neither a run nor exactly one report of the
// rig: "Wrapnik error: " with one of its messages, a line break, and
// status 1. A run writes only the chunks' tokens ("[a]"), and on standard
// error nothing, or the main module's error in one line with status 1.
// Failing programs are kept in DIR/failures with a note of what happened.

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace {

// --- Options -------------------------------------------------------------

struct Options {
  std::string rig;
  std::string work;
  uint64_t cases = 50000;
  uint64_t seed = 1;
  unsigned jobs = 0;  // 0: one per processor
  int timeout = 20;   // seconds per case
  int64_t only = -1;  // --case
};

[[noreturn]] void fail(const char *format, const char *detail) {
  fprintf(stderr, "wrapnik_fuzz: ");
  fprintf(stderr, format, detail);
  fputc('\n', stderr);
  exit(2);
}

bool option(const char *argument, const char *name, std::string &value) {
  size_t length = strlen(name);
  if (strncmp(argument, name, length) != 0) return false;
  value = argument + length;
  return true;
}

uint64_t number(const std::string &text, const char *what) {
  char *end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || errno != 0) fail("bad %s", what);
  return value;
}

Options parse(int argc, char *argv[]) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string v;
    if (option(argv[i], "--rig=", v)) o.rig = v;
    else if (option(argv[i], "--work=", v)) o.work = v;
    else if (option(argv[i], "--cases=", v)) o.cases = number(v, "--cases");
    else if (option(argv[i], "--seed=", v)) o.seed = number(v, "--seed");
    else if (option(argv[i], "--jobs=", v))
      o.jobs = (unsigned)number(v, "--jobs");
    else if (option(argv[i], "--timeout=", v))
      o.timeout = (int)number(v, "--timeout");
    else if (option(argv[i], "--case=", v))
      o.only = (int64_t)number(v, "--case");
    else fail("unknown option '%s'", argv[i]);
  }
  if (o.rig.empty() || o.work.empty())
    fail("%s", "--rig and --work are needed");
  if (o.jobs == 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    o.jobs = n > 0 ? (unsigned)n : 1;
  }
  if (o.timeout <= 0) o.timeout = 1;
  return o;
}

// --- Random numbers --------------------------------------------------------

// splitmix64: small, and the same everywhere, so that a seed means the same
// cases on every machine.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint32_t below(size_t n) { return (uint32_t)(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T>
  const T &pick(const std::vector<T> &items) {
    return items[below(items.size())];
  }
};

// --- Bodies ------------------------------------------------------------------

// How a chunk ends, and so how a program whose module it is ends.
enum class Ending { returns, raises_text, raises_value };

struct Chunk {
  std::string body;
  std::string out;  // what it writes
  Ending ending;
  int status;       // as the main module: the exit status (low 8 bits)
};

// The harmless chunks; a bytecode one is added at start (see main). No
// slice of them (a prefix, or a chunk with header text and the next chunk
// behind it) writes anything but whole tokens, or ends with status 1
// without an error.
std::vector<Chunk> chunks = {
    {"io.write('[a]')", "[a]", Ending::returns, 0},
    {"io.write('[b]') return 3", "[b]", Ending::returns, 3},
    {"io.write('[', #arg, ']')", "[0]", Ending::returns, 0},
    {"return '7'", "", Ending::returns, 7},
    {"return -2.9", "", Ending::returns, 254},  // -2
    {"return 9e9", "", Ending::returns, 0},     // INT32_MIN
    {"return 'x'", "", Ending::returns, 0},
    {"error('boom', 0)", "", Ending::raises_text, 1},
    {"error({})", "", Ending::raises_value, 1},
    {"local t = {} for i = 1, 100 do t[i] = ('x'):rep(i) end "
     "io.write('[', #t, ']')",
     "[100]", Ending::returns, 0},
    {"x = = 1", "", Ending::returns, 0},  // a syntax error: damaged cases only
    {"", "", Ending::returns, 0},         // behind the main module only
};
const size_t syntax_error_chunk = 10;
const size_t empty_chunk = 11;
size_t bytecode_chunk = SIZE_MAX;  // its index, once added

// What may stand before a body: the interpreter's script conventions.
const std::vector<std::string> decorations = {
    "", "", "", "\xEF\xBB\xBF", "#!/usr/bin/env prog\n", "#\r\n",
    "\xEF\xBB\xBF#!x\n"};

// --- Layout of a payload ---------------------------------------------------

enum class Part { framing, name, size, number, body };

// One piece of the bytes behind the rig image. 'record' numbers the module
// record it belongs to (-1: the marker or stray bytes).
struct Segment {
  Part part;
  std::string bytes;
  int record;
};

using Layout = std::vector<Segment>;

std::string render(const Layout &layout) {
  std::string bytes;
  for (const Segment &s : layout) bytes += s.bytes;
  return bytes;
}

const char white[] = " \t\n\v\f\r";

std::string white_run(Random &r, unsigned least, unsigned most) {
  std::string run;
  unsigned n = least + r.below(most - least + 1);
  for (unsigned i = 0; i < n; i++) run += white[r.below(6)];
  return run;
}

std::string hex(const char *format, uint32_t value) {
  char text[32];
  snprintf(text, sizeof text, format, (unsigned)value);
  return text;
}

// 'value' as a scan of at most 8 characters reads it back: either case, a
// short or zero-padded form, a sign, a 0x prefix.
std::string number_text(Random &r, uint32_t value) {
  if (r.chance(50)) return hex("%08X", value);
  static const std::vector<const char *> forms = {
      "%08x", "%X", "%x", "0x%X", "0X%x", "+%X", "+0x%x", "%06X", "%07x"};
  for (;;) {
    std::string text = hex(r.pick(forms), value);
    if (text.size() <= 8) return text;
  }
}

// Bytes that the walk can never take for white space, a digit or a sign.
const std::string filler_bytes = "ghjkqrtuvwz!#%&*,./:;<=>?@^_|~\x80\xFF";

// A marker of exactly 23 bytes for the offset 'rig_size'.
void add_marker(Random &r, Layout &layout, uint32_t rig_size) {
  if (r.chance(60)) {
    layout.push_back({Part::framing, "\r\n-- wrapnik ", -1});
    layout.push_back({Part::number, hex("%08X", rig_size), -1});
    layout.push_back({Part::framing, "\r\n", -1});
    return;
  }
  for (;;) {
    std::string lead = white_run(r, 0, 3) + "--" + white_run(r, 0, 2) +
                       "wrapnik" + white_run(r, 0, 2);
    std::string digits = number_text(r, rig_size);
    if (lead.size() + digits.size() > 23) continue;
    std::string tail;
    while (lead.size() + digits.size() + tail.size() < 23) {
      bool first = tail.empty() && digits.size() < 8;
      if (!first && r.chance(50)) tail += white[r.below(6)];
      else tail += filler_bytes[r.below(filler_bytes.size())];
    }
    layout.push_back({Part::framing, lead, -1});
    layout.push_back({Part::number, digits, -1});
    layout.push_back({Part::framing, tail, -1});
    return;
  }
}

// Module names: no white space, and (so that a damaged header never turns
// into a call) no brackets, quotes or '='. None is a standard library's.
const std::string name_bytes =
    "abcmnxyz019._-%!#$&*+,/:;<>?@^`|~\x80\xC3\xA4\xFF";

// An empty record of this name makes the records behind it lazy: preloaded,
// but run only when required.
const char lazy_directive[] = "wrapnik:lazy";

std::string random_name(Random &r) {
  static const std::vector<std::string> common = {
      "main", "util", "a", "b.c", "m_1", "x-y", "%s", "%d%n", "\xC3\xA4",
      "wrapnik", "n.n.n", lazy_directive, lazy_directive};
  if (r.chance(50)) return r.pick(common);
  unsigned length = r.chance(10) ? 100 + r.below(28) : 1 + r.below(12);
  std::string name;
  for (unsigned i = 0; i < length; i++)
    name += name_bytes[r.below(name_bytes.size())];
  if (length > 1 && r.chance(5))
    name[1 + r.below(length - 1)] = '\0';  // a shorter name to C
  return name;
}

std::string c_string(const std::string &name) {
  return std::string(name.c_str());
}

void add_record(Random &r, Layout &layout, int record,
                const std::string &name, const std::string &body) {
  bool plain = r.chance(60);
  layout.push_back({Part::framing,
                    (plain ? "\r\n" : white_run(r, 0, 4)) + "--" +
                        (plain ? " " : white_run(r, 0, 3)),
                    record});
  layout.push_back({Part::name, name, record});
  layout.push_back({Part::framing, plain ? " " : white_run(r, 1, 3), record});
  layout.push_back({Part::size,
                    plain ? hex("%08X", (uint32_t)body.size())
                          : number_text(r, (uint32_t)body.size()),
                    record});
  layout.push_back({Part::framing, "\r\n", record});
  layout.push_back({Part::body, body, record});
}

// --- Cases -------------------------------------------------------------------

struct Case {
  uint64_t index = 0;
  bool exact = false;
  bool bytecode = false;
  bool lazy = false;  // holds a lazy directive
  std::string data;  // the bytes behind the rig image
  std::string log;   // what was done to it
  // Expected when exact.
  std::string out, err;
  int status = 0;
};

bool is_standard_library(const std::string &name) {
  static const std::vector<std::string> names = {
      "_G", "package", "coroutine", "table", "io", "os", "string", "math",
      "utf8", "debug"};
  for (const std::string &n : names)
    if (n == name) return true;
  return false;
}

// Whether 'name' may be the name of one more module beside 'names'.
bool is_free(const std::string &name, const std::vector<std::string> &names) {
  std::string key = c_string(name);
  if (key.empty() || is_standard_library(key)) return false;
  for (const std::string &n : names)
    if (c_string(n) == key) return false;
  return true;
}

// What a program of these modules (names and chunks, the main module
// first) gives: the modules behind the main module run in order, up to a
// lazy directive, then the main module.
void expect(Case &c, const std::vector<std::string> &names,
            const std::vector<size_t> &picks) {
  c.out.clear();
  c.err.clear();
  for (size_t i = 1; i < picks.size(); i++) {
    const Chunk &k = chunks[picks[i]];
    std::string name = c_string(names[i]);
    if (name == lazy_directive && picks[i] == empty_chunk) break;
    c.out += k.out;
    c.status = 1;
    if (k.ending == Ending::raises_text) {
      c.err = "Wrapnik error: Error while running module '" + name +
              "';\nboom\n";
      return;
    }
    if (k.ending == Ending::raises_value) {
      c.err = "Wrapnik error: An error has occurred while running module '" +
              name + "'.\n";
      return;
    }
  }
  const Chunk &k = chunks[picks[0]];
  c.out += k.out;
  c.status = k.status;
  if (k.ending == Ending::raises_text) c.err = "boom\n";
  if (k.ending == Ending::raises_value) c.err = "An error has occurred.\n";
}

// A payload that follows the format, with names unique to C (as the rig
// stores them) and none of a standard library, whose modules are never
// run. 'exact' leaves out what only damaged cases use (a syntax error);
// damaged ones leave out bytecode.
Layout make_payload(Random &r, bool exact, uint32_t rig_size, Case &c) {
  Layout layout;
  unsigned count = 1 + r.below(r.chance(20) ? 8 : 4);
  std::vector<std::string> names;
  std::vector<size_t> picks;
  for (unsigned i = 0; i < count; i++) {
    std::string name = i > 0 && r.chance(8) ? lazy_directive : random_name(r);
    while (!is_free(name, names)) name = random_name(r);
    size_t chunk;
    for (;;) {
      chunk = r.below(chunks.size());
      if (i > 0 && name == lazy_directive && r.chance(80)) chunk = empty_chunk;
      if (chunk == empty_chunk && i == 0) continue;
      if (chunk == syntax_error_chunk && exact) continue;
      if (chunk == bytecode_chunk && !exact) continue;
      break;
    }
    names.push_back(name);
    picks.push_back(chunk);
    std::string body = chunks[chunk].body;
    if (chunk == bytecode_chunk) c.bytecode = true;
    if (i > 0 && chunk == empty_chunk && c_string(name) == lazy_directive)
      c.lazy = true;
    if (chunk != empty_chunk) body = r.pick(decorations) + body;
    add_record(r, layout, (int)i, name, body);
  }
  add_marker(r, layout, rig_size);
  expect(c, names, picks);
  return layout;
}

// Segments of the kinds that damage may touch.
std::vector<size_t> segments_of(const Layout &layout,
                                std::vector<Part> parts) {
  std::vector<size_t> found;
  for (size_t i = 0; i < layout.size(); i++)
    for (Part p : parts)
      if (layout[i].part == p) found.push_back(i);
  return found;
}

uint32_t size_after(const Layout &layout, size_t size_segment) {
  for (size_t i = size_segment + 1; i < layout.size(); i++)
    if (layout[i].part == Part::body) return (uint32_t)layout[i].bytes.size();
  return 0;
}

char interesting_byte(Random &r) {
  static const char bytes[] = " \t\n\v\f\r-+0789AFfgxX%w\0\xFF\x80";
  if (r.chance(20)) return (char)r.below(256);
  return bytes[r.below(sizeof bytes - 1)];
}

uint32_t interesting_size(Random &r, uint32_t size) {
  const std::vector<uint32_t> values = {
      0, 1, size - 1, size + 1, size + 2, size + 22, size + 23, size + 24,
      size + 100, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE,
      0x7FFFFFFF - size, (uint32_t)r.next(), r.below(512)};
  return r.pick(values);
}

std::string number_form(Random &r, uint32_t value) {
  if (r.chance(15)) return hex("0%08X", value);  // nine digits
  if (r.chance(10)) return "-" + hex("%X", value);
  return number_text(r, value);
}

// Applies one piece of damage to the layout and says what it was.
std::string damage(Random &r, Layout &layout, uint32_t rig_size) {
  unsigned what = r.below(100);
  if (what < 40) {
    // One byte of the framing.
    std::vector<size_t> targets =
        segments_of(layout, {Part::framing, Part::name, Part::size,
                             Part::number});
    if (targets.empty()) return "none";
    Segment &s = layout[r.pick(targets)];
    unsigned op = r.below(5);
    if (s.bytes.empty()) op = 2;
    size_t at = r.below(s.bytes.size() + (op == 2 ? 1 : 0));
    char byte = interesting_byte(r);
    switch (op) {
      case 0:
        s.bytes[at] = (char)(s.bytes[at] ^ (1 << r.below(8)));
        return "bit flipped";
      case 1:
        s.bytes[at] = byte;
        return "byte replaced";
      case 2:
        s.bytes.insert(at, 1, byte);
        return "byte inserted";
      case 3:
        s.bytes.erase(at, 1);
        return "byte deleted";
      default:
        s.bytes.erase(at, 1 + r.below(s.bytes.size() - at));
        return "bytes deleted";
    }
  }
  if (what < 55) {
    std::vector<size_t> sizes = segments_of(layout, {Part::size});
    if (sizes.empty()) return "none";
    size_t at = r.pick(sizes);
    layout[at].bytes =
        number_form(r, interesting_size(r, size_after(layout, at)));
    return "size replaced";
  }
  if (what < 65) {
    std::vector<size_t> numbers = segments_of(layout, {Part::number});
    if (numbers.empty()) return "none";
    uint32_t length = (uint32_t)render(layout).size();
    uint32_t inside = rig_size + (length ? r.below(length) : 0);
    const std::vector<uint32_t> values = {
        0, 1, rig_size - 1, rig_size + 1, rig_size + 2, inside, inside,
        rig_size + length - 23, rig_size + length - 1, rig_size + length,
        0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, (uint32_t)r.next(),
        rig_size + r.below(64)};
    layout[r.pick(numbers)].bytes = number_form(r, r.pick(values));
    return "marker number replaced";
  }
  if (what < 75) {
    std::vector<size_t> names = segments_of(layout, {Part::name});
    if (names.empty()) return "none";
    const std::vector<std::string> values = {
        "", std::string(127, 'n'), std::string(128, 'n'),
        std::string(200, 'n'), "a b", "a\tb", std::string("a\0b", 3),
        std::string(1, '\0'), "wrapnik", layout[r.pick(names)].bytes};
    layout[r.pick(names)].bytes = r.pick(values);
    return "name replaced";
  }
  if (what < 85) {
    // A whole record repeated, dropped or moved.
    int records = 0;
    for (const Segment &s : layout) records = std::max(records, s.record + 1);
    if (records == 0) return "none";
    int record = (int)r.below((size_t)records);
    Layout picked, rest;
    for (const Segment &s : layout)
      (s.record == record ? picked : rest).push_back(s);
    unsigned op = r.below(3);
    if (op == 1) {
      layout = rest;
      return "record dropped";
    }
    // Put in again where a record or the marker begins, or at the end; a
    // repeated one also stays where it was.
    Layout target = op == 0 ? layout : rest;
    std::vector<size_t> starts = {target.size()};
    for (size_t i = 0; i < target.size(); i++)
      if (i == 0 || target[i].record != target[i - 1].record)
        starts.push_back(i);
    for (Segment &s : picked) s.record = records;
    target.insert(target.begin() + (long)r.pick(starts), picked.begin(),
                  picked.end());
    layout = target;
    return op == 0 ? "record repeated" : "record moved";
  }
  if (what < 95) {
    // Stray bytes between two segments.
    std::string stray;
    unsigned n = 1 + r.below(r.chance(20) ? 40 : 4);
    for (unsigned i = 0; i < n; i++)
      stray += r.chance(50) ? interesting_byte(r)
                            : filler_bytes[r.below(filler_bytes.size())];
    size_t at = r.below(layout.size() + 1);
    layout.insert(layout.begin() + (long)at, Segment{Part::framing, stray, -1});
    return "stray bytes";
  }
  // Another body in place of one: its size field no longer fits it.
  std::vector<size_t> bodies = segments_of(layout, {Part::body});
  if (bodies.empty()) return "none";
  size_t chunk;
  do chunk = r.below(chunks.size());
  while (chunk == bytecode_chunk);
  layout[r.pick(bodies)].bytes = chunks[chunk].body;
  return "body exchanged";
}

// The case 'index' of the run with 'seed'.
Case make_case(uint64_t seed, uint64_t index, uint32_t rig_size) {
  Random r(seed * 0x9E3779B97F4A7C15ULL + index * 0xD1B54A32D192ED03ULL);
  r.next();
  Case c;
  c.index = index;
  c.exact = r.chance(25);
  Layout layout = make_payload(r, c.exact, rig_size, c);
  if (c.exact) {
    c.data = render(layout);
    c.log = "exact";
    return c;
  }
  // Mostly one piece of damage, so that many cases get far into the walk.
  unsigned count = r.chance(50) ? 1 : r.chance(60) ? 2 : 3 + r.below(2);
  for (unsigned i = 0; i < count; i++) {
    if (!c.log.empty()) c.log += ", ";
    c.log += damage(r, layout, rig_size);
  }
  c.data = render(layout);
  // The file cut short, perhaps in a body: what is left of a body is a
  // prefix of a harmless chunk.
  if (r.chance(12) && !c.data.empty()) {
    size_t keep = r.below(c.data.size());
    c.data.resize(keep);
    c.log += ", cut to " + std::to_string(keep) + " bytes";
  }
  return c;
}

// --- Judging an end ----------------------------------------------------------

struct Outcome {
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  std::string out, err;
};

bool holds_white_space(const std::string &text) {
  for (char ch : text)
    if (strchr(white, ch) != nullptr && ch != 0) return true;
  return false;
}

bool is_tokens(const std::string &out) {
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '[') return false;
    size_t end = out.find(']', i);
    if (end == std::string::npos) return false;
    for (size_t k = i + 1; k < end; k++)
      if (!isalnum((unsigned char)out[k]) || isupper((unsigned char)out[k]))
        return false;
    i = end + 1;
  }
  return true;
}

// The rig's message in 'text' (a report without its prefix and final line
// break), as its template; empty when it is none of the rig's.
std::string rig_message(const std::string &text) {
  static const std::vector<std::string> fixed = {
      "No valid payload end marker found.", "No valid start of payload found.",
      "Cannot read the entire main module.", "Invalid argument",
      "File too large"};
  for (const std::string &f : fixed)
    if (text == f) return f;
  // Messages with a module name, and those that go on with the
  // interpreter's message on one more line.
  static const std::vector<std::pair<std::string, std::string>> named = {
      {"No valid start of module '", "' found."},
      {"Cannot read the entire module '", "'."},
      {"Not enough memory for module '", "'."},
      {"An error has occurred while loading module '", "'."},
      {"An error has occurred while running module '", "'."},
      {"Error while loading module '", "';"},
      {"Error while running module '", "';"}};
  for (const auto &n : named) {
    std::string head = text;
    size_t line_break = text.find('\n');
    bool continued = n.second == "';";
    if (continued) {
      if (line_break == std::string::npos || line_break + 1 == text.size() ||
          text.find('\n', line_break + 1) != std::string::npos)
        continue;
      head = text.substr(0, line_break);
    } else if (line_break != std::string::npos) {
      continue;
    }
    if (head.size() < n.first.size() + n.second.size() ||
        head.compare(0, n.first.size(), n.first) != 0 ||
        head.compare(head.size() - n.second.size(), n.second.size(),
                     n.second) != 0)
      continue;
    std::string name = head.substr(
        n.first.size(), head.size() - n.first.size() - n.second.size());
    if (name.size() > 127 || holds_white_space(name)) continue;
    return n.first + "%s" + n.second + (continued ? "\\n..." : "");
  }
  return "";
}

std::string quoted(const std::string &bytes) {
  std::string text = "\"";
  for (unsigned char ch : bytes) {
    if (ch == '\n') text += "\\n";
    else if (ch == '\r') text += "\\r";
    else if (ch == '"' || ch == '\\') text += std::string("\\") + (char)ch;
    else if (ch >= 0x20 && ch < 0x7F) text += (char)ch;
    else text += hex("\\x%02X", ch);
  }
  return text + "\"";
}

// Why the end is wrong, or empty when it is right. 'kind' gets how it
// ended, for the summary.
std::string judge(const Case &c, const Outcome &o, int timeout,
                  std::string &kind) {
  if (o.timed_out)
    return "no end within " + std::to_string(timeout) + " s (a hang)";
  if (o.err.find("Sanitizer") != std::string::npos ||
      o.err.find("runtime error:") != std::string::npos)
    return "sanitizer report";
  if (o.signal != 0) return "ended by signal " + std::to_string(o.signal);
  if (c.exact) {
    kind = "exact payload, ran as expected";
    if (o.out != c.out || o.err != c.err || o.status != c.status)
      return "expected status " + std::to_string(c.status) + ", out " +
             quoted(c.out) + ", err " + quoted(c.err);
    return "";
  }
  if (!is_tokens(o.out)) return "output that no chunk writes";
  const std::string prefix = "Wrapnik error: ";
  if (o.err.compare(0, prefix.size(), prefix) == 0) {
    kind = rig_message(o.err.substr(prefix.size(),
                                    o.err.size() - prefix.size() - 1));
    if (o.err.back() != '\n' || kind.empty())
      return "a report that is not one of the rig's";
    if (o.status != 1) return "a report with a status other than 1";
    return "";
  }
  if (o.err.find("Wrapnik") != std::string::npos)
    return "a report that does not begin the error output";
  if (o.err.empty()) {
    kind = "ran";
    if (o.status == 1) return "status 1 without a report";
    return "";
  }
  kind = "ran, the main module raised an error";
  if (o.err.back() != '\n' || o.err.find('\n') != o.err.size() - 1)
    return "error output of more than one line";
  if (o.status != 1) return "an error with a status other than 1";
  return "";
}

// --- Running -----------------------------------------------------------------

// The environment of every program: the search path variables of the
// caller left out, the sanitizers told to end the process on a report.
std::vector<std::string> program_environment() {
  std::vector<std::string> variables;
  for (char **v = environ; *v != nullptr; v++) {
    std::string text = *v;
    std::string name = text.substr(0, text.find('='));
    if (name.compare(0, 4, "LUA_") == 0 || name == "ASAN_OPTIONS" ||
        name == "UBSAN_OPTIONS")
      continue;
    variables.push_back(text);
  }
  variables.push_back(
      "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:exitcode=86:"
      "allocator_may_return_null=1:handle_abort=1");
  variables.push_back("UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:"
                      "exitcode=87");
  return variables;
}

struct Job {
  std::string directory;
  std::string program;
  bool has_rig = false;  // the program file begins with the rig image
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
  double deadline = 0;
  Case c;
  Outcome outcome;
};

// A byte on this pipe for every ended child, so that waiting for output
// also wakes for an end.
int child_pipe[2];

void on_child(int) {
  int saved = errno;
  char byte = 0;
  if (write(child_pipe[1], &byte, 1) < 0) {
  }  // full: the loop wakes anyway
  errno = saved;
}

void catch_children() {
  if (pipe2(child_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    fail("%s", "cannot make a pipe");
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_child;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
}

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void write_all(int fd, const std::string &bytes, off_t at, const char *what) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done,
                       at + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write %s", what);
    done += (size_t)n;
  }
}

// Each job's program file keeps the rig image; a case only replaces what
// follows it. The file is closed before anything runs, since a file open
// for writing cannot be executed.
void write_program(Job &job, const std::string &rig, const Case &c) {
  int fd = open(job.program.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) fail("cannot write %s", job.program.c_str());
  if (!job.has_rig) {
    write_all(fd, rig, 0, job.program.c_str());
    job.has_rig = true;
  }
  if (ftruncate(fd, (off_t)rig.size()) != 0)
    fail("cannot truncate %s", job.program.c_str());
  write_all(fd, c.data, (off_t)rig.size(), job.program.c_str());
  if (close(fd) != 0) fail("cannot write %s", job.program.c_str());
}

void start(Job &job, const std::vector<std::string> &environment,
           int timeout) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    fail("%s", "cannot make a pipe");
  pid_t pid = fork();
  if (pid < 0) fail("%s", "cannot fork");
  if (pid == 0) {
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
        dup2(err_pipe[1], 2) < 0 || chdir(job.directory.c_str()) != 0)
      _exit(125);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    std::vector<char *> env;
    for (const std::string &v : environment) env.push_back((char *)v.c_str());
    env.push_back(nullptr);
    char *argv[] = {(char *)"./prog", nullptr};
    execve("./prog", argv, env.data());
    _exit(126);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  job.pid = pid;
  job.out_fd = out_pipe[0];
  job.err_fd = err_pipe[0];
  job.deadline = now() + timeout;
  job.outcome = Outcome();
}

// Reads what is there; closes fd at its end.
void drain(int &fd, std::string &bytes) {
  char buffer[65536];
  while (fd >= 0) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) bytes.append(buffer, (size_t)n);
    else if (n < 0 && errno == EINTR) continue;
    else if (n < 0 && errno == EAGAIN) return;
    else {
      close(fd);
      fd = -1;
    }
  }
}

// Waits for the job's process to end, reading its output meanwhile.
bool finished(Job &job) {
  drain(job.out_fd, job.outcome.out);
  drain(job.err_fd, job.outcome.err);
  int status = 0;
  pid_t done = waitpid(job.pid, &status, WNOHANG);
  if (done == 0 && now() > job.deadline) {
    kill(-job.pid, SIGKILL);
    kill(job.pid, SIGKILL);
    while (waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
    }
    job.outcome.timed_out = true;
    done = job.pid;
  }
  if (done != job.pid) return false;
  if (WIFEXITED(status)) job.outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) job.outcome.signal = WTERMSIG(status);
  // The pipes' other ends went with the process; read to their end.
  for (int fd : {job.out_fd, job.err_fd})
    if (fd >= 0) fcntl(fd, F_SETFL, 0);
  drain(job.out_fd, job.outcome.out);
  drain(job.err_fd, job.outcome.err);
  job.pid = -1;
  return true;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

void make_directory(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    fail("cannot make %s", path.c_str());
}

std::string read_whole(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) fail("cannot read %s", path.c_str());
  std::string bytes;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.append(buffer, n);
  fclose(file);
  return bytes;
}

void write_whole(const std::string &path, const std::string &bytes,
                 mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write %s", path.c_str());
  write_all(fd, bytes, 0, path.c_str());
  close(fd);
}

// Keeps a failing case: the program, and a note of what happened.
void keep(const Options &o, const std::string &rig, const Case &c,
          const Outcome &outcome, const std::string &reason) {
  std::string base = o.work + "/failures/case-" + std::to_string(c.index);
  write_whole(base, rig + c.data, 0755);
  std::string note =
      "seed " + std::to_string(o.seed) + ", case " + std::to_string(c.index) +
      " (" + (c.exact ? "exact" : "mutated") + ": " + c.log + ")\n" +
      "failure: " + reason + "\n" +
      "status " + std::to_string(outcome.status) + ", signal " +
      std::to_string(outcome.signal) + "\n" +
      "payload: " + quoted(c.data) + "\n" +
      "out: " + quoted(outcome.out) + "\n" +
      "err:\n" + outcome.err + "\n";
  write_whole(base + ".txt", note, 0644);
}

// Runs one program of 'payload' in 'directory' to its end, for the setup.
Outcome run_once(const std::string &rig, const std::string &directory,
                 const std::string &payload,
                 const std::vector<std::string> &environment, int timeout) {
  Job job;
  job.directory = directory;
  job.program = directory + "/prog";
  Case c;
  c.data = payload;
  write_program(job, rig, c);
  start(job, environment, timeout);
  while (!finished(job)) poll(nullptr, 0, 1);
  return job.outcome;
}

std::string record(const std::string &name, const std::string &body) {
  return "\r\n-- " + name + " " + hex("%08X", (uint32_t)body.size()) + "\r\n" +
         body;
}

}  // namespace

int main(int argc, char *argv[]) {
  Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::string rig = read_whole(o.rig);
  uint32_t rig_size = (uint32_t)rig.size();
  std::string marker = "\r\n-- wrapnik " + hex("%08X", rig_size) + "\r\n";
  std::vector<std::string> environment = program_environment();
  catch_children();

  // A fresh work directory: one directory for each job, one for failures.
  // One that this program did not make is not cleared. A single case gets
  // one of its own inside it, so that the failures kept stay.
  if (o.only >= 0) {
    make_directory(o.work);
    o.work += "/case-" + std::to_string(o.only);
  }
  std::string stamp = o.work + "/.wrapnik-fuzz";
  struct stat status;
  if (stat(o.work.c_str(), &status) == 0 && stat(stamp.c_str(), &status) != 0)
    fail("%s exists and was not made by wrapnik_fuzz: not cleared",
         o.work.c_str());
  nftw(o.work.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  make_directory(o.work);
  write_whole(stamp, "", 0644);
  make_directory(o.work + "/failures");
  make_directory(o.work + "/setup");

  // The bytecode body, made by the rig under test so that it has its
  // interpreter's format.
  Outcome dumped = run_once(
      rig, o.work + "/setup",
      record("dump", "io.write(string.dump(load(\"io.write('[y]') "
                     "return 5\"), true))") + marker,
      environment, o.timeout);
  if (dumped.status != 0 || !dumped.err.empty() ||
      dumped.out.compare(0, 4, "\x1bLua") != 0)
    fail("cannot make bytecode with the rig: %s", dumped.err.c_str());
  bytecode_chunk = chunks.size();
  chunks.push_back({dumped.out, "[y]", Ending::returns, 5});

  uint64_t first = 0, last = o.cases;
  if (o.only >= 0) {
    first = (uint64_t)o.only;
    last = first + 1;
  }
  unsigned jobs = (unsigned)std::min<uint64_t>(o.jobs, last - first);
  printf("fuzz: seed %" PRIu64 ", %" PRIu64 " cases, %u jobs, rig %s "
         "(%u bytes), timeout %d s\n",
         o.seed, last - first, jobs, o.rig.c_str(), rig_size, o.timeout);
  fflush(stdout);

  std::vector<Job> pool(jobs);
  for (unsigned i = 0; i < jobs; i++) {
    pool[i].directory = o.work + "/job-" + std::to_string(i);
    pool[i].program = pool[i].directory + "/prog";
    make_directory(pool[i].directory);
  }

  double began = now();
  uint64_t next = first, done = 0, failures = 0;
  uint64_t exact = 0, bytecode = 0, lazy = 0;
  std::map<std::string, uint64_t> kinds;
  std::map<std::string, uint64_t> reasons;
  uint64_t step = std::max<uint64_t>((last - first) / 20, 1);
  unsigned running = 0;
  while (next < last || running > 0) {
    for (Job &job : pool) {
      if (job.pid >= 0 || next >= last) continue;
      job.c = make_case(o.seed, next++, rig_size);
      write_program(job, rig, job.c);
      start(job, environment, o.timeout);
      running++;
    }
    std::vector<struct pollfd> fds = {{child_pipe[0], POLLIN, 0}};
    for (const Job &job : pool) {
      if (job.out_fd >= 0) fds.push_back({job.out_fd, POLLIN, 0});
      if (job.err_fd >= 0) fds.push_back({job.err_fd, POLLIN, 0});
    }
    poll(fds.data(), fds.size(), 100);
    char bytes[256];
    while (read(child_pipe[0], bytes, sizeof bytes) > 0) {
    }
    for (Job &job : pool) {
      if (job.pid < 0 || !finished(job)) continue;
      running--;
      done++;
      std::string kind;
      std::string reason = judge(job.c, job.outcome, o.timeout, kind);
      if (job.c.exact) exact++;
      if (job.c.exact && job.c.bytecode) bytecode++;
      if (job.c.exact && job.c.lazy) lazy++;
      if (reason.empty()) {
        kinds[kind]++;
      } else {
        failures++;
        reasons[reason]++;
        if (failures <= 50) keep(o, rig, job.c, job.outcome, reason);
        if (failures <= 10 || o.only >= 0)
          printf("fuzz: case %" PRIu64 " failed: %s\n", job.c.index,
                 reason.c_str());
      }
      if (o.only >= 0)
        printf("fuzz: case %" PRIu64 " (%s: %s), the program %s\n"
               "  status %d, signal %d\n  out %s\n  err %s\n",
               job.c.index, job.c.exact ? "exact" : "mutated",
               job.c.log.c_str(), job.program.c_str(), job.outcome.status,
               job.outcome.signal, quoted(job.outcome.out).c_str(),
               quoted(job.outcome.err).c_str());
      if (done % step == 0 || done == last - first)
        printf("fuzz: %" PRIu64 "/%" PRIu64 " cases, %" PRIu64
               " failures, %.0f s\n",
               done, last - first, failures, now() - began);
      fflush(stdout);
    }
  }

  printf("fuzz: %" PRIu64 " cases in %.1f s, seed %" PRIu64 ": %" PRIu64
         " failures\n",
         done, now() - began, o.seed, failures);
  printf("  %" PRIu64 " exact payloads, %" PRIu64
         " of them with a bytecode body, %" PRIu64 " with a lazy directive\n",
         exact, bytecode, lazy);
  for (const auto &k : kinds)
    printf("  %8" PRIu64 "  %s\n", k.second, k.first.c_str());
  for (const auto &r : reasons)
    printf("  %8" PRIu64 "  FAILED: %s\n", r.second, r.first.c_str());
  if (failures > 0)
    printf("fuzz: failing programs and notes are in %s/failures; "
           "--seed=%" PRIu64 " --case=N runs one again\n",
           o.work.c_str(), o.seed);
  return failures == 0 ? 0 : 1;
}
