// The C module cases: programs that carry the libraries of the C module
// fixtures (cmod; multi.a and multi.b in one library; hyphen-v2; chain,
// with the libraries libchaina and libchainb that it needs), behind the
// directive wrapnik:c as the tool writes them: one record per library, an
// empty one for each other module in it, for chain the names of the
// libraries it loads first behind wrapnik:needs, and those libraries
// behind wrapnik:libraries.
//
// A case is one of
//
//   framing: such a payload, exact or with its framing damaged (bytes of
//            the headers, names, sizes and marker flipped, inserted or
//            deleted; names and sizes set to edge values; records dropped,
//            repeated or moved; stray bytes; the file cut short), whose
//            main module requires each module in pcall and writes a token
//            for each: "[l]" loaded, "[f]" failed. The libraries' bytes are
//            never damaged: a library is code, as bytecode is, and damaged
//            bytes in it are the program's to run. A damaged size makes the
//            rig read a library with other records behind it, which the
//            dynamic loader ignores, or makes the walk go into a library,
//            whose bytes hold no header, and fail there;
//   cut:     the tool with -C on a fixture library cut short at a random
//            length: it refuses the library with one of its messages, or
//            the program that it writes loads the module;
//   killed:  a program that loads a carried C module, killed at a random
//            moment of its first 4 ms (as root or as nobody, with /proc or
//            without), then started again: that start runs, and the
//            directory and TMPDIR hold nothing but Lua53.dll.
//
// An exact program must end exactly as expected; a damaged one must run
// (tokens only, status 0) or end with exactly one report of the rig and
// status 1; a sanitizer report, a signal or a hang fails any case.

#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz.h"

namespace fuzz {

namespace {

const uid_t nobody = 65534;

// The modules of the fixtures, each with the library it is in.
struct Module {
  const char *name;
  const char *library;  // the file name in ctx.c_libraries
};
const std::vector<Module> modules = {{"cmod", "cmod.so"},
                                     {"multi.a", "multi.so"},
                                     {"multi.b", "multi.so"},
                                     {"hyphen-v2", "hyphen-v2.so"},
                                     {"chain", "chain.so"}};

// The libraries that chain.so needs, in the order it loads them.
const std::vector<std::string> chain_needs = {"libchainb.so.1",
                                              "libchaina.so.1"};

const std::string &library_bytes(const Context &ctx, const std::string &file) {
  for (const auto &library : ctx.c_libraries)
    if (library.first == file) return library.second;
  fail("no fixture library %s", file.c_str());
}

// The main module: requires each of 'names' in pcall and writes a token.
std::string main_body(const std::vector<std::string> &names) {
  std::string body = "for _, name in ipairs({";
  for (const std::string &name : names) body += "'" + name + "', ";
  body += "}) do io.write(pcall(require, name) and '[l]' or '[f]') end";
  return body;
}

// --- Framing -----------------------------------------------------------------

// The pieces of a payload: framing text, which damage may touch, and the
// bodies of records, which it never touches.
struct Piece {
  bool body;
  std::string bytes;
  int record;  // the record it belongs to; -1: the marker or stray bytes
};

std::string render(const std::vector<Piece> &pieces) {
  std::string bytes;
  for (const Piece &p : pieces) bytes += p.bytes;
  return bytes;
}

void add_record(std::vector<Piece> &pieces, int record, const std::string &name,
                const std::string &body) {
  pieces.push_back({false, "\r\n-- " + name + " ", record});
  pieces.push_back({false, hex("%08X", (uint32_t)body.size()), record});
  pieces.push_back({false, "\r\n", record});
  pieces.push_back({true, body, record});
}

char interesting_byte(Random &r) {
  static const char bytes[] = " \t\n\r-+0789AFfx%:\0\xFF";
  if (r.chance(20)) return (char)r.below(256);
  return bytes[r.below(sizeof bytes - 1)];
}

// One piece of damage to the framing, said in a few words.
std::string damage(Random &r, std::vector<Piece> &pieces) {
  std::vector<size_t> framing;
  for (size_t i = 0; i < pieces.size(); i++)
    if (!pieces[i].body) framing.push_back(i);
  unsigned what = r.below(100);
  if (what < 45) {
    Piece &p = pieces[r.pick(framing)];
    size_t at = r.below(p.bytes.size() + 1);
    unsigned op = p.bytes.empty() || at == p.bytes.size() ? 1 : r.below(3);
    if (op == 0) {
      p.bytes[at] = (char)(p.bytes[at] ^ (1 << r.below(8)));
      return "bit flipped";
    }
    if (op == 1) {
      p.bytes.insert(at, 1, interesting_byte(r));
      return "byte inserted";
    }
    p.bytes.erase(at, 1 + r.below(p.bytes.size() - at));
    return "bytes deleted";
  }
  if (what < 65) {
    // A size set to an edge value: the body of the record, or of the next.
    std::vector<size_t> sizes;
    for (size_t i = 0; i + 2 < pieces.size(); i++)
      if (!pieces[i].body && pieces[i + 2].body) sizes.push_back(i);
    if (sizes.empty()) return "none";
    size_t at = r.pick(sizes);
    uint32_t size = (uint32_t)pieces[at + 2].bytes.size();
    const std::vector<uint32_t> values = {
        0, 1, size - 1, size + 1, size + 16, size + 23, size + 24,
        size + 4096, 0x7FFFFFFF, 0xFFFFFFFF, (uint32_t)r.below(65536)};
    pieces[at].bytes = hex("%08X", r.pick(values));
    return "size replaced";
  }
  if (what < 80) {
    // A name: another module's, the directive's, or an edge value.
    std::vector<size_t> names;
    for (size_t i = 0; i + 1 < pieces.size(); i++)
      if (!pieces[i].body && pieces[i].bytes.compare(0, 5, "\r\n-- ") == 0)
        names.push_back(i);
    if (names.empty()) return "none";
    static const std::vector<std::string> values = {
        "cmod", "multi.a", "multi.b", "hyphen-v2", "chain", "wrapnik:c",
        "wrapnik:lazy", "wrapnik:needs", "wrapnik:libraries",
        "libchaina.so.1", "libchainb.so.1", "main", "",
        std::string(128, 'n'), "a b"};
    pieces[r.pick(names)].bytes = "\r\n-- " + r.pick(values) + " ";
    return "name replaced";
  }
  if (what < 95) {
    int records = 0;
    for (const Piece &p : pieces) records = std::max(records, p.record + 1);
    int record = 1 + (int)r.below((size_t)std::max(records - 1, 1));
    std::vector<Piece> picked, rest;
    for (const Piece &p : pieces) (p.record == record ? picked : rest).push_back(p);
    if (picked.empty()) return "none";
    unsigned op = r.below(3);
    if (op == 1) {
      pieces = rest;
      return "record dropped";
    }
    std::vector<Piece> target = op == 0 ? pieces : rest;
    std::vector<size_t> starts = {target.size()};
    for (size_t i = 1; i < target.size(); i++)
      if (target[i].record != target[i - 1].record) starts.push_back(i);
    for (Piece &p : picked) p.record = records;
    target.insert(target.begin() + (long)r.pick(starts), picked.begin(),
                  picked.end());
    pieces = target;
    return op == 0 ? "record repeated" : "record moved";
  }
  std::string stray;
  for (unsigned i = 1 + r.below(6); i > 0; i--) stray += interesting_byte(r);
  pieces.insert(pieces.begin() + (long)(1 + r.below(pieces.size())),
                Piece{false, stray, -1});
  return "stray bytes";
}

Result framing_case(const Context &ctx, Random &r, uint64_t index) {
  // Some of the modules, each library once, in an order of their own.
  std::vector<std::string> names;
  std::vector<Piece> pieces;
  std::vector<Module> carried = modules;
  for (size_t i = carried.size(); i > 1; i--)
    std::swap(carried[i - 1], carried[r.below(i)]);
  carried.resize(1 + r.below(carried.size()));
  for (const Module &m : carried) names.push_back(m.name);
  add_record(pieces, 0, "main", main_body(names));
  int record = 1;
  if (r.chance(30)) add_record(pieces, record++, "util", "return 1");
  add_record(pieces, record++, "wrapnik:c", "");
  std::vector<std::string> written;
  std::string expected;
  for (const Module &m : carried) {
    bool first = true;
    for (const std::string &w : written)
      if (w == m.library) first = false;
    if (first) {
      written.push_back(m.library);
      add_record(pieces, record++, m.name, library_bytes(ctx, m.library));
      // The other modules of the library, right behind it.
      for (const Module &other : carried)
        if (&other != &m && std::string(other.library) == m.library)
          add_record(pieces, record++, other.name, "");
      if (std::string(m.library) == "chain.so") {
        add_record(pieces, record++, "wrapnik:needs", "");
        for (const std::string &need : chain_needs)
          add_record(pieces, record++, need, "");
      }
    }
    expected += "[l]";
  }
  for (const std::string &w : written) {
    if (w != "chain.so") continue;
    add_record(pieces, record++, "wrapnik:libraries", "");
    for (const std::string &need : chain_needs)
      add_record(pieces, record++, need, library_bytes(ctx, need));
  }
  pieces.push_back({false, marker((uint32_t)ctx.rig.size()), -1});
  bool exact = r.chance(25);
  std::string log = exact ? "exact" : "";
  if (!exact) {
    for (unsigned n = r.chance(60) ? 1 : 2 + r.below(2); n > 0; n--)
      log += (log.empty() ? "" : ", ") + damage(r, pieces);
  }
  std::string data = render(pieces);
  if (!exact && r.chance(10)) {
    data.resize(r.below(data.size()));
    log += ", cut to " + std::to_string(data.size()) + " bytes";
  }
  Outcome o = run_slot_program(ctx, data);

  Result result;
  result.kind = exact ? "C modules, exact framing" : "C modules, damaged "
                                                     "framing";
  result.note = log + "\nmodules: " + joined(names, " ") + "\nstatus " +
                std::to_string(o.status) + ", signal " +
                std::to_string(o.signal) + "\nout: " + quoted(o.out) +
                "\nerr:\n" + o.err + "\n";
  result.failure = broken_end(o, ctx.timeout);
  if (result.failure.empty() && exact) {
    result.end = "ran as expected";
    if (o.out != expected || !o.err.empty() || o.status != 0)
      result.failure = "expected " + quoted(expected) + " and status 0";
  } else if (result.failure.empty()) {
    for (size_t i = 0; i < o.out.size(); i += 3)
      if (o.out.compare(i, 3, "[l]") != 0 && o.out.compare(i, 3, "[f]") != 0)
        result.failure = "output that the main module does not write";
    const std::string prefix = "Wrapnik error: ";
    if (!result.failure.empty()) {
    } else if (o.err.empty()) {
      result.end = "ran";
      if (o.status != 0) result.failure = "a status other than 0";
    } else if (o.err.compare(0, prefix.size(), prefix) == 0 &&
               o.err.back() == '\n') {
      result.end = rig_message(
          o.err.substr(prefix.size(), o.err.size() - prefix.size() - 1));
      if (result.end.empty())
        result.failure = "a report that is not one of the rig's";
      else if (o.status != 1)
        result.failure = "a report with a status other than 1";
    } else {
      result.failure = "error output that is no report of the rig's";
    }
  }
  if (!result.failure.empty())
    keep_failure(ctx, index, result, {{"prog", ctx.rig + data}});
  return result;
}

// --- A library cut short -------------------------------------------------------

Result cut_case(const Context &ctx, Random &r, uint64_t index) {
  // Not chain, whose libraries a build with -C alone does not carry.
  const Module &m = modules[r.below(modules.size() - 1)];
  const std::string &library = library_bytes(ctx, m.library);
  size_t cut = 1 + r.below(library.size() - 1);
  std::string dir = ctx.slot + "/cut";
  remove_tree(dir);
  make_directory(dir);
  write_whole(dir + "/" + m.library, library.substr(0, cut), 0644);
  write_whole(dir + "/main.lua", main_body({m.name}), 0644);
  Command build;
  build.argv = {ctx.tool_path, "-C", "app", "main", m.name};
  build.directory = dir;
  build.environment = ctx.environment;
  build.environment.push_back("LUA_CPATH_5_3=./?.so");
  Outcome built = run(build, ctx.timeout);

  Result result;
  result.kind = "C modules, a library cut short";
  result.note = std::string(m.library) + " cut to " + std::to_string(cut) +
                " bytes\nbuild: status " + std::to_string(built.status) +
                ", err " + quoted(built.err) + "\n";
  result.failure = broken_end(built, ctx.timeout);
  const std::string refused = std::string("Wrapnik error: C module '") +
                              m.name + "' cannot be carried: './" +
                              m.library + "' is ";
  if (result.failure.empty() && built.status != 0) {
    result.end = "refused";
    if (built.err != refused + "no shared library.\n" &&
        built.err != refused + "cut short: its loadable segments reach past "
                               "its end.\n")
      result.failure = "a refusal that is not one of the tool's";
    else if (built.status != 1)
      result.failure = "a refusal with a status other than 1";
    else if (exists(dir + "/app"))
      result.failure = "a refusal that left OUT";
  } else if (result.failure.empty()) {
    result.end = "carried, loaded";
    Command start;
    start.argv = {"./app"};
    start.directory = dir;
    start.environment = ctx.environment;
    start.environment.push_back("LUA_CPATH_5_3=");
    Outcome o = run(start, ctx.timeout);
    result.note += "program: status " + std::to_string(o.status) +
                   ", signal " + std::to_string(o.signal) + ", out " +
                   quoted(o.out) + ", err " + quoted(o.err) + "\n";
    result.failure = broken_end(o, ctx.timeout);
    if (result.failure.empty() &&
        (o.out != "[l]" || !o.err.empty() || o.status != 0))
      result.failure = "the program of a library carried did not load it";
  }
  if (!result.failure.empty())
    keep_failure(ctx, index, result,
                 {{m.library, library.substr(0, cut)}});
  remove_tree(dir);
  return result;
}

// --- A start killed ------------------------------------------------------------

Result killed_case(const Context &ctx, Random &r, uint64_t index) {
  bool as_nobody = ctx.as_nobody && r.chance(30);
  bool without_proc = ctx.without_proc && r.chance(40);
  uint64_t delay = 1 + r.below(4000);
  std::string dir = ctx.slot + "/killed", tmp = ctx.slot + "/tmp";
  remove_tree(dir);
  remove_tree(tmp);
  make_directory(dir, as_nobody ? 0777 : 0755);
  make_directory(tmp, 0700);
  if (as_nobody && chown(tmp.c_str(), nobody, nobody) != 0)
    fail("cannot give %s to nobody", tmp.c_str());
  std::string payload =
      record("main", main_body({"cmod"})) + record("wrapnik:c", "") +
      record("cmod", library_bytes(ctx, "cmod.so")) +
      marker((uint32_t)ctx.rig.size());
  write_slot_program(ctx, payload);
  Command start;
  start.argv = {"../prog"};
  start.directory = dir;
  start.environment = ctx.environment;
  start.environment.push_back("TMPDIR=" + tmp);
  start.as_nobody = as_nobody;
  start.without_proc = without_proc;
  Command killed = start;
  killed.kill_after_us = delay;
  Outcome first = run(killed, ctx.timeout);
  std::vector<std::string> left = list_directory(dir),
                           left_tmp = list_directory(tmp);
  Outcome o = run(start, ctx.timeout);
  if (without_proc) o.err = without_runtime_warnings(o.err);

  Result result;
  result.kind = "C modules, a start killed";
  result.end = std::string(first.signal == 9 ? "killed" : "ended first") +
               (without_proc ? ", without /proc" : "") +
               (as_nobody ? ", as nobody" : "");
  result.note = "killed after " + std::to_string(delay) + " us" +
                (without_proc ? ", without /proc" : "") +
                (as_nobody ? ", as nobody" : "") + "\nleft: " +
                joined(left, " ") + "; in TMPDIR: " + joined(left_tmp, " ") +
                "\nthen: status " + std::to_string(o.status) + ", signal " +
                std::to_string(o.signal) + ", out " + quoted(o.out) +
                ", err " + quoted(o.err) + "\n";
  if (first.err.find("Sanitizer") != std::string::npos)
    result.failure = "sanitizer report of the start killed";
  if (result.failure.empty()) result.failure = broken_end(o, ctx.timeout);
  if (result.failure.empty() &&
      (o.out != "[l]" || !o.err.empty() || o.status != 0))
    result.failure = "the start after the one killed did not run";
  std::vector<std::string> listed = list_directory(dir);
  result.note += "afterwards: " + joined(listed, " ") + "; in TMPDIR: " +
                 joined(list_directory(tmp), " ") + "\n";
  if (result.failure.empty() && listed != std::vector<std::string>{"Lua53.dll"})
    result.failure = "the directory holds other files than Lua53.dll";
  if (result.failure.empty() && !list_directory(tmp).empty())
    result.failure = "TMPDIR holds files afterwards";
  if (!result.failure.empty())
    keep_failure(ctx, index, result, {{"prog", ctx.rig + payload}});
  remove_tree(dir);
  remove_tree(tmp);
  return result;
}

}  // namespace

Result c_module_case(const Context &ctx, Random &r, uint64_t index) {
  unsigned variant = r.below(100);
  if (variant < 60) return framing_case(ctx, r, index);
  if (variant < 80) return cut_case(ctx, r, index);
  return killed_case(ctx, r, index);
}

}  // namespace fuzz
