// What the parts of wrapnik_fuzz share: the random numbers that make every
// case from the seed and its number, running commands, files, and how a
// case tells how it ended.

#ifndef WRAPNIK_FUZZ_H
#define WRAPNIK_FUZZ_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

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

// --- Running commands --------------------------------------------------------

struct Outcome {
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  std::string out, err;
};

// A command and the circumstances it runs in. Standard input is /dev/null.
struct Command {
  std::vector<std::string> argv;  // argv[0] is the file run
  std::string directory;
  std::vector<std::string> environment;
  bool as_nobody = false;      // as the user nobody (the fuzzer runs as root)
  bool without_proc = false;   // in a mount namespace without /proc (root)
  uint64_t file_size_limit = 0;  // RLIMIT_FSIZE; 0: none
  // Ended with SIGKILL this many microseconds after its start, where it
  // has not ended yet; 0: not killed.
  uint64_t kill_after_us = 0;
};

// Runs the commands at the same time (each released at the same moment) to
// their ends, or kills them after 'timeout' seconds.
std::vector<Outcome> run_together(const std::vector<Command> &commands,
                                  int timeout);
Outcome run(const Command &command, int timeout);

// A hang, a sanitizer report or a signal: what no end of any case may be.
// Empty when it is none of them.
std::string broken_end(const Outcome &outcome, int timeout);

// Without /proc the sanitizers' runtime finds neither the program's name
// nor the bounds of its stack (which the interpreter's error handling
// leaves by longjmp), and says so: 'err' without those lines, which are not
// the rig's output.
std::string without_runtime_warnings(const std::string &err);

// --- Files -------------------------------------------------------------------

[[noreturn]] void fail(const char *format, const char *detail);
std::string read_whole(const std::string &path);
void write_whole(const std::string &path, const std::string &bytes,
                 unsigned mode);
void write_all(int fd, const std::string &bytes, int64_t at,
               const char *what);
void make_directory(const std::string &path, unsigned mode = 0755);
// Removes 'path' and all below it, whatever the modes on the way.
void remove_tree(const std::string &path);
bool exists(const std::string &path);  // as lstat sees it
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_directory(const std::string &path);

// --- Text ----------------------------------------------------------------------

std::string hex(const char *format, uint32_t value);
std::string quoted(const std::string &bytes);  // C-like, for notes
std::string joined(const std::vector<std::string> &items,
                   const std::string &separator);
const char white[] = " \t\n\v\f\r";
bool holds_white_space(const std::string &text);

// --- Cases -------------------------------------------------------------------

// What every case gets: the files under test and the run's settings. Made
// once before the cases; each case runs in a process of its own.
struct Context {
  uint64_t seed = 1;
  int timeout = 20;
  bool root = false;    // other users' files are made
  bool as_nobody = false;     // starts run as nobody (root, who reaches slots)
  bool without_proc = false;  // starts run without /proc (root, namespaces)
  std::string work;     // the run's directory; failures are kept below it
  std::string slot;     // the directory of the slot that runs the case
  bool keep = true;     // whether a failure is still kept
  std::vector<std::string> environment;  // of every program
  // The sanitized rig, its library as the rig carries it, and the tool
  // assembled on that rig.
  std::string rig_path, rig;
  std::string library_path, library;
  std::string tool_path;
  std::string planted;      // the bytes of a foreign library (planted.so)
  std::string driver_path;  // the driver of the builder's helper modules
  // The C module fixtures' libraries: cmod.so, multi.so, hyphen-v2.so.
  std::vector<std::pair<std::string, std::string>> c_libraries;
};

// How a case ended.
struct Result {
  std::string kind;     // the kind of case, for the summary
  std::string end;      // how it ended, for the summary
  std::string failure;  // why that end is wrong; empty when it is right
  std::string note;     // what the case was and did, for --case and failures
};

// Keeps the files of a failing case (name and bytes, written with mode
// 0755) and a note of it in WORK/failures/case-INDEX*, when ctx.keep.
void keep_failure(const Context &ctx, uint64_t index, const Result &result,
                  const std::vector<std::pair<std::string, std::string>> &files);

// The rig's message in 'text' (a report without its prefix "Wrapnik error: "
// and its final line break), as its template ("No valid start of module
// '%s' found."); empty when it is none of the rig's.
std::string rig_message(const std::string &text);

// A payload that follows the format, and how a program of it ends.
struct Payload {
  std::string data;  // the bytes behind the rig image
  std::string out, err;
  int status = 0;
};
Payload exact_payload(Random &r, uint32_t rig_size);

// The kinds of cases. Each makes its case from 'r' alone, runs it in its
// slot and judges its end. The prepare functions run once, before any case.
void prepare_payload_cases(const Context &ctx);
Result payload_case(const Context &ctx, Random &r, uint64_t index);
Result start_case(const Context &ctx, Random &r, uint64_t index);
void prepare_rig_program_cases(const Context &ctx);
void prepare_rig_program_slot(const Context &ctx);
Result rig_program_case(const Context &ctx, Random &r, uint64_t index);
Result scan_case(const Context &ctx, Random &r, uint64_t index);
Result bytecode_case(const Context &ctx, Random &r, uint64_t index);
Result c_module_case(const Context &ctx, Random &r, uint64_t index);

// The rig's program file of a slot, which keeps the rig image at its head;
// a case rewrites only what follows it.
std::string slot_program(const Context &ctx);
void write_slot_program(const Context &ctx, const std::string &payload);
// Writes the slot's program with 'payload' and runs it in the slot.
Outcome run_slot_program(const Context &ctx, const std::string &payload);
std::string record(const std::string &name, const std::string &body);
std::string marker(uint32_t rig_size);

}  // namespace fuzz

#endif
