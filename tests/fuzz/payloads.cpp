// The payload cases: programs of the rig and generated payloads.
//
// A case is either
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
// Mutated payloads may also hold the traceback directive behind the main
// module's record, its lines of chunk names well formed or not (Lua
// comments: its "--" is never followed by a size).
//
// A case fails on a sanitizer report, a signal, a hang (no end within the
// timeout), or an end that is neither a run nor exactly one report of the
// rig: "Wrapnik error: " with one of its messages, a line break, and
// status 1. A run writes only the chunks' tokens ("[a]"), and on standard
// error nothing, or the main module's error in one line with status 1
// (where the traceback directive was written, also that line followed by
// "stack traceback:" and its frames).

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"

namespace fuzz {

namespace {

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

std::string white_run(Random &r, unsigned least, unsigned most) {
  std::string run;
  unsigned n = least + r.below(most - least + 1);
  for (unsigned i = 0; i < n; i++) run += white[r.below(6)];
  return run;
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

// The record right behind the main module's that names the modules' chunks
// and makes the rig report the main module's error as lua5.3 does.
const char traceback_directive[] = "wrapnik:traceback";

// A body for the traceback directive: lines "-- NAME @CHUNK" for 'names',
// some of them cut, empty, without a chunk or with a long one.
std::string traceback_body(Random &r, const std::vector<std::string> &names) {
  std::string body;
  for (const std::string &name : names) {
    std::string chunk = "@" + name + ".lua";
    if (r.chance(10)) chunk = "@" + std::string(300, 'c');
    std::string line = "-- " + name + " " + chunk + "\n";
    if (r.chance(15)) line = line.substr(0, r.below(line.size()));
    if (r.chance(5)) line = "--\n";
    body += line;
  }
  return body;
}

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
  bool traceback = false;  // holds the traceback directive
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
    if (i == 1 && !exact && r.chance(15)) {
      add_record(r, layout, (int)i, traceback_directive,
                 traceback_body(r, names));
      names.push_back(traceback_directive);
      picks.push_back(empty_chunk);
      c.traceback = true;
      continue;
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

// The case 'index', from the rest of its random numbers.
Case make_case(Random &r, uint64_t index, uint32_t rig_size) {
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

// Why the end is wrong, or empty when it is right. 'kind' gets how it
// ended, for the summary.
std::string judge(const Case &c, const Outcome &o, int timeout,
                  std::string &kind) {
  std::string broken = broken_end(o, timeout);
  if (!broken.empty()) return broken;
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
  size_t first_line = o.err.find('\n');
  if (c.traceback && first_line != o.err.size() - 1 &&
      o.err.compare(first_line, 18, "\nstack traceback:\n") == 0 &&
      o.err.back() == '\n') {
    kind = "ran, the main module's error reported with a traceback";
  } else if (o.err.back() != '\n' || first_line != o.err.size() - 1) {
    return "error output of more than one line";
  }
  if (o.status != 1) return "an error with a status other than 1";
  return "";
}

}  // namespace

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
      {"No library of C module '", "' found."},
      {"No library '", "' found in the program."},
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

void prepare_payload_cases(const Context &ctx) {
  // The bytecode body, made by the rig under test so that it has its
  // interpreter's format.
  std::string dir = ctx.work + "/setup";
  write_whole(dir + "/prog",
              ctx.rig +
                  record("dump", "io.write(string.dump(load(\"io.write('[y]') "
                                 "return 5\"), true))") +
                  marker((uint32_t)ctx.rig.size()),
              0755);
  Command c;
  c.argv = {dir + "/prog"};
  c.directory = dir;
  c.environment = ctx.environment;
  Outcome dumped = run(c, ctx.timeout);
  if (dumped.status != 0 || !dumped.err.empty() ||
      dumped.out.compare(0, 4, "\x1bLua") != 0)
    fail("cannot make bytecode with the rig: %s", dumped.err.c_str());
  bytecode_chunk = chunks.size();
  chunks.push_back({dumped.out, "[y]", Ending::returns, 5});
}

Payload exact_payload(Random &r, uint32_t rig_size) {
  Case c;
  c.data = render(make_payload(r, true, rig_size, c));
  return {c.data, c.out, c.err, c.status};
}

Result payload_case(const Context &ctx, Random &r, uint64_t index) {
  Case c = make_case(r, index, (uint32_t)ctx.rig.size());
  Outcome o = run_slot_program(ctx, c.data);
  Result result;
  result.kind = c.exact ? "payload, exact" : "payload, damaged";
  if (c.exact && c.bytecode) result.kind += ", a bytecode body";
  if (c.exact && c.lazy) result.kind += ", a lazy directive";
  result.failure = judge(c, o, ctx.timeout, result.end);
  result.note = std::string(c.exact ? "exact" : "mutated") + ": " + c.log +
                "\npayload: " + quoted(c.data) + "\nstatus " +
                std::to_string(o.status) + ", signal " +
                std::to_string(o.signal) + "\nout: " + quoted(o.out) +
                "\nerr:\n" + o.err + "\n";
  if (!result.failure.empty())
    keep_failure(ctx, index, result, {{"prog", ctx.rig + c.data}});
  return result;
}

}  // namespace fuzz
