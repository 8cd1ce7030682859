// The start cases: an exact program started in a directory that holds some
// state of Lua53.dll, the file that every start writes anew and that
// anyone may have left or changed.
//
// A state is drawn from: what Lua53.dll is (nothing; the rig's own library;
// it cut short, one byte longer, one byte different; a foreign library
// whose constructor leaves a file; a FIFO; a directory; a symbolic link to
// the rig's library, to the foreign one, or to nothing), its mode and
// owner; the directory's mode (read-only, sticky, others may write); the
// user who starts it (the directory's owner, or nobody); /proc mounted or
// not; TMPDIR; a file size limit below or above the library's size, with
// SIGXFSZ as the system sets it; one start or two at once.
//
// The expectation follows from the rig's rules (rig/platform_posix.cpp):
// the program runs its payload exactly, and nothing but its own bytes is
// ever loaded, unless no copy of them can be had: no file can be written,
// none in memory, none in a private directory under TMPDIR (without
// /proc), and the Lua53.dll there is not a regular file that holds exactly
// the library and that only the user or root can change. Then it ends
// with exactly "Wrapnik error: Cannot load the interpreter library
// 'Lua53.dll'." and status 1. Afterwards the directory holds Lua53.dll as
// the rig's library where the start could replace it, or else as it was,
// and nothing more (no temporary file, no file of the foreign library's
// constructor); the target of a link and the private directories are as
// they were.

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

enum class Entry {
  none, ours, truncated, longer, different, planted, fifo, directory,
  link_ours, link_planted, link_dangling
};

const char *entry_names[] = {
    "nothing", "the library", "the library cut short",
    "the library and one more byte", "the library with one byte changed",
    "a foreign library", "a FIFO", "a directory",
    "a link to the library", "a link to a foreign library",
    "a link to nothing"};

bool is_link(Entry e) {
  return e == Entry::link_ours || e == Entry::link_planted ||
         e == Entry::link_dangling;
}

struct State {
  Entry entry = Entry::none;
  unsigned entry_mode = 0755;  // of the file, FIFO, directory or target
  uid_t entry_owner = 0;       // of the entry itself (a link's own owner)
  unsigned dir_mode = 0755;
  bool as_nobody = false;
  bool without_proc = false;
  uint64_t limit = 0;  // RLIMIT_FSIZE; 0: none
  int tmp = 0;         // TMPDIR: 0 unset, 1 a directory of the slot, 2 missing
  unsigned tmp_mode = 0700;
  uid_t tmp_owner = 0;
  unsigned starts = 1;
};

std::string octal(unsigned mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", mode);
  return text;
}

std::string describe(const State &s, uid_t me) {
  std::string text = std::string(entry_names[(int)s.entry]);
  if (s.entry != Entry::none && s.entry != Entry::link_dangling)
    text += " (" + octal(s.entry_mode) + ")";
  if (s.entry != Entry::none && s.entry_owner != me) text += " of nobody";
  text += " in a directory " + octal(s.dir_mode);
  if (s.as_nobody) text += ", started by nobody";
  if (s.without_proc) text += ", without /proc";
  if (s.limit != 0) text += ", file size limit " + std::to_string(s.limit);
  if (s.tmp == 1)
    text += ", TMPDIR " + octal(s.tmp_mode) +
            (s.tmp_owner != me ? " of nobody" : "");
  if (s.tmp == 2) text += ", TMPDIR missing";
  if (s.starts > 1) text += ", two starts at once";
  return text;
}

State draw_state(Random &r, const Context &ctx, uid_t me) {
  State s;
  static const std::vector<std::pair<Entry, unsigned>> entries = {
      {Entry::none, 15},      {Entry::ours, 20},      {Entry::truncated, 7},
      {Entry::longer, 5},     {Entry::different, 7},  {Entry::planted, 12},
      {Entry::fifo, 6},       {Entry::directory, 6},  {Entry::link_ours, 8},
      {Entry::link_planted, 7}, {Entry::link_dangling, 5}};
  unsigned total = 0, at;
  for (const auto &e : entries) total += e.second;
  at = r.below(total);
  for (const auto &e : entries) {
    if (at < e.second) {
      s.entry = e.first;
      break;
    }
    at -= e.second;
  }
  static const std::vector<unsigned> file_modes = {
      0755, 0755, 0644, 0444, 0444, 0555, 0775, 0777, 0666, 0400, 0700, 0000};
  static const std::vector<unsigned> fifo_modes = {0644, 0444};
  static const std::vector<unsigned> directory_modes = {0755, 0555};
  s.entry_mode = s.entry == Entry::fifo        ? r.pick(fifo_modes)
                 : s.entry == Entry::directory ? r.pick(directory_modes)
                                               : r.pick(file_modes);
  bool others = ctx.root;  // other users' files and starts need root
  s.entry_owner = others && r.chance(35) ? nobody : me;
  static const std::vector<unsigned> dir_modes = {
      0755, 0755, 0755, 0555, 01777, 01777, 0777, 0775};
  s.dir_mode = r.pick(dir_modes);
  s.as_nobody = r.chance(35) && ctx.as_nobody;
  s.without_proc = r.chance(20) && ctx.without_proc;
  size_t n = ctx.library.size();
  if (r.chance(15)) {
    const std::vector<uint64_t> below = {1, 65536, n / 2, n - 1};
    s.limit = r.pick(below);
  } else if (r.chance(18)) {
    const std::vector<uint64_t> above = {n, n + 1, n + 65536, 2 * n};
    s.limit = r.pick(above);
  }
  unsigned tmp = r.below(10);
  s.tmp = tmp < 5 ? 0 : tmp < 8 ? 1 : 2;
  static const std::vector<unsigned> tmp_modes = {0700, 0755, 0777, 01777,
                                                  0770};
  s.tmp_mode = r.pick(tmp_modes);
  s.tmp_owner = others && r.chance(40) ? nobody : me;
  s.starts = r.chance(15) ? 2 : 1;
  return s;
}

// Whether 'user' may make files in a directory of 'owner' and 'mode'.
bool may_write(uid_t user, uid_t owner, unsigned mode) {
  if (user == 0) return true;
  if (user == owner) return (mode & 0300) == 0300;
  return (mode & 0003) == 0003;
}

bool may_read(uid_t user, uid_t owner, unsigned mode) {
  if (user == 0) return true;
  if (user == owner) return (mode & 0400) != 0;
  return (mode & 0004) != 0;
}

// The rig's directory_is_ours: no one but the user and root can rename
// the user's files there.
bool is_ours(uid_t user, uid_t owner, unsigned mode) {
  return (owner == user || owner == 0) &&
         ((mode & 0022) == 0 || (mode & 01000) != 0);
}

struct Expected {
  bool runs = false;
  bool replaced = false;  // Lua53.dll is the library afterwards
};

Expected expect(const State &s, uid_t me, size_t library_size,
                bool tmp_is_ours) {
  uid_t user = s.as_nobody ? nobody : me;
  bool proc = !s.without_proc;
  // What stat(Lua53.dll) finds, through a link.
  bool found = s.entry != Entry::none && s.entry != Entry::link_dangling;
  bool read_only = found && (s.entry_mode & 0222) == 0;
  bool fits = s.limit == 0 || s.limit >= library_size;
  bool can_write = may_write(user, me, s.dir_mode);
  bool ours = is_ours(user, me, s.dir_mode);
  bool private_copy;
  if (s.tmp == 0) private_copy = tmp_is_ours;
  else if (s.tmp == 2) private_copy = false;
  else
    private_copy = is_ours(user, s.tmp_owner, s.tmp_mode) &&
                   may_write(user, s.tmp_owner, s.tmp_mode);
  Expected e;
  bool written = !read_only && can_write && fits;
  // The file written, loaded by name, through /proc, or from a private
  // copy; else the copy in memory or a private one; else the same library.
  bool same = proc && s.entry == Entry::ours &&
              (s.entry_owner == user || s.entry_owner == 0) &&
              (s.entry_mode & 0022) == 0 &&
              may_read(user, s.entry_owner, s.entry_mode);
  e.runs = (written && (ours || proc || private_copy)) ||
           (fits && (proc || private_copy)) || same;
  // The file written is renamed over Lua53.dll, but not over a directory,
  // nor over another user's entry in a sticky directory.
  bool sticky = (s.dir_mode & 01000) != 0;
  e.replaced = written && s.entry != Entry::directory &&
               !(sticky && s.entry != Entry::none && s.entry_owner != user &&
                 user != 0);
  return e;
}

struct Snapshot {
  bool present = false;
  struct stat status;
  std::string bytes;  // of a regular file
};

Snapshot snapshot(const std::string &path) {
  Snapshot s;
  s.present = lstat(path.c_str(), &s.status) == 0;
  if (s.present && S_ISREG(s.status.st_mode)) s.bytes = read_whole(path);
  return s;
}

bool same_entry(const Snapshot &a, const Snapshot &b) {
  if (a.present != b.present) return false;
  if (!a.present) return true;
  return a.status.st_ino == b.status.st_ino &&
         a.status.st_mode == b.status.st_mode &&
         a.status.st_uid == b.status.st_uid && a.bytes == b.bytes;
}

void set_owner(const std::string &path, uid_t owner) {
  if (owner == geteuid()) return;
  if (lchown(path.c_str(), owner, owner) != 0)
    fail("cannot give %s to nobody", path.c_str());
}

}  // namespace

std::string without_runtime_warnings(const std::string &err) {
  static const std::vector<std::string> warnings = {
      "WARNING: reading executable name failed with errno 2, some stack "
      "frames may not be symbolized\n",
      "WARNING: ASan is ignoring requested __asan_handle_no_return: "};
  static const std::vector<std::string> continued = {
      "False positive error reports may follow\n",
      "For details see https://github.com/google/sanitizers/issues/189\n"};
  std::string kept;
  size_t at = 0;
  bool warned = false;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(at, end - at);
    at = end;
    size_t second = line.compare(0, 2, "==") == 0 ? line.find("==", 2)
                                                  : std::string::npos;
    std::string rest =
        second == std::string::npos ? "" : line.substr(second + 2);
    bool warning = false;
    for (const std::string &w : warnings)
      if (rest.compare(0, w.size(), w) == 0) warning = true;
    for (const std::string &c : continued)
      if (warned && line == c) warning = true;
    warned = warning;
    if (!warning) kept += line;
  }
  return kept;
}

Result start_case(const Context &ctx, Random &r, uint64_t index) {
  uid_t me = geteuid();
  State s = draw_state(r, ctx, me);
  Payload payload = exact_payload(r, (uint32_t)ctx.rig.size());
  size_t flipped = r.below(ctx.library.size());

  // The slot's directory for the start, the target of a link and TMPDIR.
  std::string dir = ctx.slot + "/start";
  std::string target = ctx.slot + "/target";
  std::string tmp = ctx.slot + "/tmp";
  for (const std::string &path : {dir, target, tmp}) remove_tree(path);
  make_directory(dir);
  std::string entry = dir + "/Lua53.dll";
  std::string bytes;
  switch (s.entry) {
    case Entry::ours:
    case Entry::link_ours: bytes = ctx.library; break;
    case Entry::truncated: bytes = ctx.library.substr(0, flipped); break;
    case Entry::longer: bytes = ctx.library + "x"; break;
    case Entry::different:
      bytes = ctx.library;
      bytes[flipped] = (char)(bytes[flipped] ^ 1);
      break;
    case Entry::planted:
    case Entry::link_planted: bytes = ctx.planted; break;
    default: break;
  }
  if (is_link(s.entry)) {
    if (s.entry != Entry::link_dangling)
      write_whole(target, bytes, s.entry_mode);
    if (symlink(target.c_str(), entry.c_str()) != 0)
      fail("cannot make %s", entry.c_str());
  } else if (s.entry == Entry::fifo) {
    if (mkfifo(entry.c_str(), s.entry_mode) != 0 ||
        chmod(entry.c_str(), s.entry_mode) != 0)
      fail("cannot make %s", entry.c_str());
  } else if (s.entry == Entry::directory) {
    make_directory(entry, s.entry_mode);
  } else if (s.entry != Entry::none) {
    write_whole(entry, bytes, s.entry_mode);
  }
  if (s.entry != Entry::none) set_owner(entry, s.entry_owner);
  if (chmod(dir.c_str(), s.dir_mode) != 0) fail("cannot set %s", dir.c_str());
  if (s.tmp == 1) {
    make_directory(tmp, s.tmp_mode);
    set_owner(tmp, s.tmp_owner);
  }
  struct stat tmp_status;
  bool tmp_is_ours = stat("/tmp", &tmp_status) == 0 &&
                     is_ours(s.as_nobody ? nobody : me, tmp_status.st_uid,
                             tmp_status.st_mode & 07777) &&
                     may_write(s.as_nobody ? nobody : me, tmp_status.st_uid,
                               tmp_status.st_mode & 07777);
  Expected e = expect(s, me, ctx.library.size(), tmp_is_ours);

  write_slot_program(ctx, payload.data);
  Snapshot before = snapshot(entry), target_before = snapshot(target);
  Command command;
  command.argv = {"../prog"};
  command.directory = dir;
  command.environment = ctx.environment;
  if (s.tmp != 0) command.environment.push_back("TMPDIR=" + tmp);
  command.as_nobody = s.as_nobody;
  command.without_proc = s.without_proc;
  command.file_size_limit = s.limit;
  std::vector<Outcome> outcomes =
      run_together(std::vector<Command>(s.starts, command), ctx.timeout);

  Result result;
  result.kind = "start";
  std::string expected_out = payload.out, expected_err = payload.err;
  int expected_status = payload.status;
  if (!e.runs) {
    expected_out = "";
    expected_err = "Wrapnik error: Cannot load the interpreter library "
                   "'Lua53.dll'.\n";
    expected_status = 1;
  }
  result.end = std::string(e.runs ? "ran" : "could not load its library") +
               (e.replaced ? ", Lua53.dll written" : ", Lua53.dll left") +
               (s.without_proc ? ", without /proc" : "") +
               (s.as_nobody ? ", as nobody" : "") +
               (s.starts > 1 ? ", two at once" : "");
  result.note = "state: " + describe(s, me) + "\npayload: " +
                quoted(payload.data) + "\nexpected: " +
                (e.runs ? "runs" : "cannot load") +
                (e.replaced ? ", Lua53.dll replaced" : ", Lua53.dll left") +
                ", status " + std::to_string(expected_status) + ", out " +
                quoted(expected_out) + ", err " + quoted(expected_err) + "\n";
  for (Outcome &o : outcomes) {
    if (s.without_proc) o.err = without_runtime_warnings(o.err);
    result.note += "status " + std::to_string(o.status) + ", signal " +
                   std::to_string(o.signal) + ", out " + quoted(o.out) +
                   ", err " + quoted(o.err) + "\n";
    if (result.failure.empty()) result.failure = broken_end(o, ctx.timeout);
    if (result.failure.empty() &&
        (o.out != expected_out || o.err != expected_err ||
         o.status != expected_status))
      result.failure = e.runs ? "the program did not run as expected"
                              : "the program did not end as expected";
  }

  // What the directory holds afterwards.
  Snapshot after = snapshot(entry);
  std::vector<std::string> listed = list_directory(dir);
  result.note += "directory afterwards: " + joined(listed, " ") + "\n";
  if (result.failure.empty() && exists(dir + "/planted-ran"))
    result.failure = "the foreign library's constructor ran";
  std::vector<std::string> expected_list;
  if (before.present || e.replaced) expected_list = {"Lua53.dll"};
  if (result.failure.empty() && listed != expected_list)
    result.failure = "the directory holds other files than " +
                     (expected_list.empty() ? std::string("none")
                                            : "Lua53.dll");
  uid_t user = s.as_nobody ? nobody : me;
  if (result.failure.empty() && e.replaced &&
      (!after.present || !S_ISREG(after.status.st_mode) ||
       after.bytes != ctx.library || (after.status.st_mode & 07777) != 0755 ||
       after.status.st_uid != user))
    result.failure = "Lua53.dll is not the library, mode 0755, of the user "
                     "who started it";
  if (result.failure.empty() && !e.replaced && !same_entry(before, after))
    result.failure = "Lua53.dll was changed";
  if (result.failure.empty() && !same_entry(target_before, snapshot(target)))
    result.failure = "the target of the link was changed";
  if (result.failure.empty() && s.tmp == 1 && !list_directory(tmp).empty())
    result.failure = "TMPDIR holds files afterwards";
  if (!result.failure.empty())
    keep_failure(ctx, index, result,
                 {{"prog", ctx.rig + payload.data}});
  // The next case's user may be another one: no mode of this one stays.
  remove_tree(dir);
  remove_tree(tmp);
  return result;
}

}  // namespace fuzz
