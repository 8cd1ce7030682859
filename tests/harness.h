// Test harness: runs the built programs as processes and compares what
// they deliver.
//
// A Target stands for the build under test, one row of the table of
// targets: "linux" and "static" run Linux programs directly, "win32" runs
// the Windows build under Wine. It knows where that build's files are, how
// to start a program, and how its text and exit statuses reach a Linux
// process. Each case runs with a directory of its own as HOME and TMPDIR
// (case_directory), which every program it starts inherits.

#ifndef WRAPNIK_TESTS_HARNESS_H
#define WRAPNIK_TESTS_HARNESS_H

#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// What a finished process delivered.
struct Result {
  int status = -1;         // exit status (0 to 255), -1 when it did not exit
  int signal = 0;          // the signal that ended it, 0 if none
  bool timed_out = false;  // killed after RunOptions::timeout_seconds
  std::string out;         // standard output, as bytes
  std::string err;         // standard error, as bytes
};

struct RunOptions {
  std::string directory;  // working directory; empty: the case's own
  std::vector<std::pair<std::string, std::string>> set;  // variables set
  std::vector<std::string> unset;                         // variables removed
  uint64_t address_space_limit = 0;  // RLIMIT_AS in bytes; 0: no limit
  // RLIMIT_FSIZE in bytes, 0: no limit. A write past it raises SIGXFSZ,
  // which ends the process unless it ignores the signal. Under Wine the
  // limit stands for a full disk, and the signal, which Windows does not
  // have, is ignored (see Target::start).
  uint64_t file_size_limit = 0;
  bool ignore_file_size_signal = false;
  // System calls numbered above this one fail with ENOSYS, as on an older
  // kernel that has none of them (linux only: a seccomp filter with the
  // x86-64 numbers); 0: none fails. LINUX_3_10_LAST_SYSTEM_CALL makes the
  // kernel of CentOS 7.
  int last_system_call = 0;
  int timeout_seconds = 120;         // a hang fails the test, it never blocks
};

// finit_module, the last system call of Linux 3.10.
constexpr int LINUX_3_10_LAST_SYSTEM_CALL = 313;

// A started process. Standard input is /dev/null; standard output and
// standard error are pipes that finish() reads.
struct Process {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int timeout_seconds = 0;
};

// Starts argv. argv[0] is looked up in PATH (the PATH after the options'
// changes) unless it holds a slash. When 'file' is given, that file is
// executed and argv[0] is only what the program sees as its name.
Process start(const std::vector<std::string> &argv, const RunOptions &options,
              const std::string &file = "");
// Waits for the process, collecting its output.
Result finish(Process &process);
Result run(const std::vector<std::string> &argv, const RunOptions &options,
           const std::string &file = "");

// A fresh directory under TMPDIR (the case's own directory), removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  // One in 'base' instead.
  explicit TempDir(const std::string &base);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// Removes 'path' with everything in it; links are removed, not followed.
void remove_tree(const std::string &path);

// A directory that a program makes outside the case's own, removed with
// everything in it when the object goes away.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() { remove_tree(path); }
};

// Debian's ldoc keeps the files of its built-in style in /tmp, whatever
// TMPDIR says, in a directory named after HOME: this one for 'home'.
std::string ldoc_style_directory(const std::string &home);

// The case's own directory, HOME and TMPDIR of the case and of everything
// it starts, so that nothing a program writes there (Wine's server
// directory, a tool's temporary files) is shared with another case or left
// behind: made before each case and removed after it. 'base' is where it
// is made, the TMPDIR of the run.
void enter_case_directory(const std::string &base);
void leave_case_directory();
const std::string &case_directory();

std::string read_file(const std::string &path);  // fails the test if unreadable
bool file_exists(const std::string &path);
void write_file(const std::string &path, const std::string &bytes,
                unsigned mode = 0644);
void make_directory(const std::string &path, unsigned mode = 0755);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_directory(const std::string &path);
// 'names' and Lua53.dll, sorted, as a directory where a program of the
// target started holds them: a program on the static rig writes no file,
// and a 64-bit Windows one writes it elsewhere.
std::vector<std::string> with_library(std::vector<std::string> names);

// Payload texts.
std::string module_header(const std::string &name, uint32_t size);
std::string module_record(const std::string &name, const std::string &body);
std::string payload_end(uint32_t rig_size);
// 'rig' as an older rig that does not know the directive 'name': every
// copy of the name has its last letter changed. Empty when it holds none.
std::string without_directive(std::string rig, const std::string &name);

// --- Targets -------------------------------------------------------------

// The targets under test, one row each of the table in harness.cpp: what
// kind of program the target's tool makes, where its files are in the
// build tree, and how its programs are started. tests/CMakeLists.txt
// registers each target's cases under its name ("linux.", "win32.").
enum class System { Linux, Windows };

struct TargetRow {
  const char *name;      // as the CTest prefix names it ("linux.")
  const char *target;    // as --target names it ("linux-x86_64")
  System system;         // where its programs run (Windows: under Wine)
  const char *platform;  // as the tool's messages name it ("Linux x86-64")
  int word;              // bits of its pointers and size_t: 32 or 64
  unsigned machine;      // e_machine or the PE Machine of its images
  bool static_rig;       // its programs hold the interpreter, write no file
  // Below the build tree: the wrapnik tool, the rig part of every program,
  // the Lua53.dll that the rig holds, the directory of the test fixtures
  // built for the target.
  const char *tool, *rig_image, *library, *fixtures;
  const char *installed;  // the tool below an installation's prefix
  const char *suffix;    // of program file names
  const char *c_suffix;  // of C module file names
  const char *wine_arch; // Windows: WINEARCH of the run's prefix
  // The emulator that runs its programs here (qemu-user, without
  // binfmt_misc: each program is started through it), or nullptr.
  const char *emulator;
  // Where its programs put the interpreter library: nullptr for the
  // current directory; else the header (below the build tree) that names
  // their directory of it under %LOCALAPPDATA% (64-bit Windows).
  const char *library_directory_header;
};

// The row named 'name', or nullptr.
const TargetRow *target_row(const std::string &name);
// Every row, in the table's order.
std::vector<const TargetRow *> target_rows();

class Target {
 public:
  const TargetRow *row = nullptr;
  std::string build_dir;
  std::string source_dir;

  // The same build as this target's, for the target of the row 'name'.
  Target as(const std::string &name) const;

  bool is_windows() const { return row->system == System::Windows; }
  bool is_static() const { return row->static_rig; }
  // The width of size_t in its interpreter, in bytes.
  int size_t_width() const { return row->word / 8; }
  const char *name() const { return row->name; }

  std::string tool() const;          // the wrapnik tool
  std::string rig_image() const;     // the rig part of every program
  std::string library() const;       // the Lua53.dll that the rig holds
  std::string assembler() const;     // the host's assembly program
  // The builder module that the tool carries as its record 'tarp': the
  // stage module and its helpers joined into one chunk by the build.
  std::string builder_module() const;
  std::string fixture(const std::string &file) const;  // a test fixture
  std::string c_module() const;      // the cmod fixture
  std::string suffix() const;        // of program file names
  std::string c_suffix() const;      // of C module file names
  // Windows: the run's Wine prefix; the cases that change the 64-bit
  // library file (which every program of the prefix shares) run one at a
  // time in a prefix of their own, which WRAPNIK_WINE_PREFIX names.
  std::string wine_prefix() const;
  // Emulated: the root of the guest's files (qemu's -L), by default the
  // cross compiler's (WRAPNIK_GUEST_ROOT overrides it), and what the
  // emulator then runs a program with ('-E' VARIABLE=VALUE).
  std::string guest_root = "";
  std::vector<std::string> guest_environment;
  bool emulated() const { return row->emulator != nullptr; }
  // The multiarch name of a Linux target ("x86_64-linux-gnu"), in its
  // default C module paths.
  std::string multiarch() const {
    return emulated() ? "aarch64-linux-gnu" : WRAPNIK_MULTIARCH;
  }
  // Whether its programs write the library into the current directory.
  bool writes_library_here() const {
    return !row->static_rig && row->library_directory_header == nullptr;
  }
  // The library file that a start in 'directory' writes and loads: there,
  // or in its directory under %LOCALAPPDATA% in the Wine prefix.
  std::string library_file(const std::string &directory) const;
  // The same for a start of the user 'user' in the Wine prefix 'prefix'.
  std::string library_file(const std::string &directory,
                           const std::string &prefix,
                           const std::string &user) const;
  // Windows: the TMPDIR of the prefix's server, where Wine keeps its
  // socket; every Wine process of the prefix must have the same.
  std::string wine_tmpdir() const;

  // The rig image's bytes, read once.
  const std::string &rig_bytes() const;

  // Writes a program: the rig image, then 'payload', then the marker for
  // this rig image. Mode 0755.
  void make_program(const std::string &path, const std::string &payload) const;
  // The same with 'tail' in place of the marker, for malformed ends.
  void make_program_raw(const std::string &path, const std::string &payload,
                        const std::string &tail) const;

  // Starts the program file 'program' with 'args'. The options' directory
  // defaults to the program's directory.
  Process start(const std::string &program,
                const std::vector<std::string> &args,
                RunOptions options = RunOptions()) const;
  Result run(const std::string &program, const std::vector<std::string> &args,
             RunOptions options = RunOptions()) const;
  // Starts a program by its bare name, found through the search path with
  // 'directory' in front, the way a shell (linux) or the command processor
  // (Windows) finds it; arg[0] is then 'name' as typed.
  Result run_by_name(const std::string &name, const std::string &directory,
                     const std::vector<std::string> &args,
                     RunOptions options) const;
  // Runs the program as an unprivileged user (Linux only), for cases where
  // root would pass a permission check that other users fail.
  Result run_unprivileged(const std::string &program,
                          const std::vector<std::string> &args,
                          RunOptions options) const;

  // Runs 'script' with sh in a mount namespace of its own, where it can
  // unmount /proc or mount a file system without touching the machine's
  // (Linux only); its parameters $1... are 'args'. Needs the rights to make
  // such a namespace: see mount_namespace_unavailable().
  Result run_in_mount_namespace(const std::string &script,
                                const std::vector<std::string> &args,
                                RunOptions options) const;

  // Runs the program file 'old' in 'directory' and, once it has made the
  // file 'started' there, writes the bytes of the file 'next' over it where
  // the system lets the file of a running program be written, then makes
  // the file 'go' and waits for the program: in place, under Wine by a
  // Unix process, on Linux in the lower layer of an overlay that the
  // program runs from (in a mount namespace: see
  // mount_namespace_unavailable()).
  Result run_rewritten(const std::string &old, const std::string &next,
                       const std::string &directory) const;

  // 'text' as the target's standard streams deliver it: under Wine every
  // LF arrives as CR LF.
  std::string text(const std::string &text) const;
  // The exit status 'value' as it arrives here: its low 8 bits; under Wine
  // a non-zero value whose low byte is 0 arrives as 1.
  int status(int64_t value) const;
  // How the program sees 'path' (a Windows path under Wine).
  std::string native_path(const std::string &path) const;
  // arg[0] of a program started by run(): the path as given (linux), or the
  // full Windows path that Wine passes.
  std::string argv0(const std::string &program) const;

  // Lua 5.3 bytecode of 'source', made by string.dump in a program of this
  // target's rig, so it has this target's format. 'strip' drops debug
  // information.
  std::string bytecode(const std::string &source, bool strip = false) const;

 private:
  void add_environment(RunOptions &options) const;
  std::vector<std::string> emulator_command(const std::string &file,
                                            const std::string &argv0) const;
};

// --- Debian roots -----------------------------------------------------------

// A minimal Debian root that tests/debian_root.sh makes in the build tree,
// as the CTest fixture of its cases, for programs run in another system:
// 'suite' and 'arch' name it there (tests/SUITE, or tests/SUITE-ARCH for a
// root of another architecture than this machine's), 'title' in messages
// ("Debian 11"). The cases run in a root of this machine's architecture in
// a mount namespace of their own, where /proc can be mounted; one of
// another architecture holds the files of emulated programs
// (Target::guest_root).
struct DebianRoot {
  const char *suite;
  const char *title;
  const char *fixture;  // the CTest test that makes it
  const char *arch = nullptr;
  std::string path() const;
  // Empty when the root is there; otherwise why not, for a skip.
  std::string unavailable() const;
  // Runs 'argv' in the root, in 'directory' (as the root sees it), with
  // /proc mounted there or not.
  Result run(const std::string &directory,
             const std::vector<std::string> &argv, bool proc,
             RunOptions options = RunOptions()) const;
};

// A temporary directory inside a root, and the same path as a program in
// the root sees it.
struct RootBox {
  explicit RootBox(const DebianRoot &root);
  TempDir dir;
  std::string inside;
};

// --- Which targets a case runs on ----------------------------------------

// Whether a case runs on the target: the kinds of target that the cases
// which do not run on every one name.
using RunsOn = bool (*)(const Target &);
bool on_linux(const Target &t);    // Linux programs, on either rig
bool on_windows(const Target &t);  // Windows programs, under Wine
// Programs that write and load the interpreter library file (not on the
// static rig), and those of Linux among them.
bool writes_library(const Target &t);
bool on_linux_writing_library(const Target &t);
// Programs that run here without an emulator (not the aarch64 ones, which
// run under qemu-user).
bool natively(const Target &t);
// The tool that is installed as the system's wrapnik, on the default rig
// (not the static rig's tool, which the installation carries beside it).
bool on_default_rig(const Target &t);

// Registers the cases whose full names match 'pattern' (as --gtest_filter
// reads one, "Suite.*" or "Prefix/Suite.Case/*") only for the targets where
// 'runs_on' is true; 'reason' says why not on the others. Through
// RUNS_ONLY, at namespace scope beside the cases.
struct RunsOnly {
  RunsOnly(const char *pattern, RunsOn runs_on, const char *reason);
};
#define HARNESS_JOIN2(a, b) a##b
#define HARNESS_JOIN(a, b) HARNESS_JOIN2(a, b)
#define RUNS_ONLY(pattern, runs_on, reason)                                 \
  static const harness::RunsOnly HARNESS_JOIN(runs_only_, __LINE__)(pattern, \
                                                                   runs_on, \
                                                                   reason)

// The --gtest_filter patterns of the cases that 'target' leaves out.
std::vector<std::string> left_out(const Target &target);

// Empty when a mount namespace of its own, where /proc can be unmounted
// and file systems mounted, can be made here; otherwise why not, for a
// skipped test's reason.
std::string mount_namespace_unavailable();

// The target of this run, set by main().
Target &target();

// Whether this build made the Windows target too; the Windows target of
// this run (the target under test where it is one, else the 32-bit one),
// and its tool.
bool windows_built();
Target windows_target();
std::string windows_tool();
// Whether this build made the target of the row 'name' ("win64").
bool built(const std::string &name);
// The targets of this build, as the same build's targets of each row
// built.
std::vector<Target> built_targets();

// --- Checks ----------------------------------------------------------------

// The lines that the tool and the programs write for a failure, a warning
// or a note, with LF line ends, as they write them.
std::string error_line(const std::string &message);
std::string warning_line(const std::string &message);
std::string note_line(const std::string &message);
// The same as the target's standard error delivers them.
std::string error_text(const std::string &message);
std::string warning_text(const std::string &message);
std::string note_text(const std::string &message);

// The statement of needs that ends a -C build of the test fixtures' C
// modules (and of the libraries carried for them), as the target's standard
// error delivers it: they need nothing newer than the baseline, and on
// Linux no library of the system, on Windows its kernel and C runtime.
// fixtures_statement_line: the same with an LF line end, as the Linux tool
// writes it for a program of any target.
std::string fixtures_statement();
std::string fixtures_statement_line();

// Compares a run with what the program writes (LF line ends) and the exit
// value it gives, as the target delivers them.
void expect_run(const Result &result, const std::string &out,
                const std::string &err, int64_t status);

// --- Program files -----------------------------------------------------------

// A program or tool file is a rig part, a payload, and a marker of 23
// bytes that ends with R, the rig part's size.
uint32_t marker_number(const std::string &file);  // R; 0 without a marker
std::string rig_part(const std::string &file);
std::string marker_of(const std::string &file);   // empty without a marker
// The program that 'tool' (a tool or a program file) writes for 'payload'.
std::string program_of(const std::string &tool, const std::string &payload);

// The records of a program file as the tool writes them, in file order, up
// to the first that is not where the body before it ends.
struct Record {
  std::string name;
  std::string body;
};
std::vector<Record> records_of(const std::string &program);
// Their names.
std::vector<std::string> record_names(const std::string &program);

// A temporary directory with a program file name in it.
struct Sandbox {
  TempDir dir;
  std::string name = "prog" + target().suffix();
  std::string program = dir / name;
};

}  // namespace harness

// Skip the rest of a case where the machine lacks what it needs (in a file
// that includes gtest). A case that cannot run on a target is not
// registered for it (RUNS_ONLY).
#define SKIP_UNLESS_WINDOWS_BUILT()                                     \
  do {                                                                  \
    if (!harness::windows_built())                                      \
      GTEST_SKIP() << "the Windows target is not built (no mingw-w64)"; \
  } while (0)

#define SKIP_UNLESS_ROOT()                                    \
  do {                                                        \
    if (geteuid() != 0)                                       \
      GTEST_SKIP() << "needs root to run as the user nobody"; \
  } while (0)

#define SKIP_UNLESS_MOUNT_NAMESPACE()                         \
  do {                                                        \
    if (!harness::mount_namespace_unavailable().empty())      \
      GTEST_SKIP() << harness::mount_namespace_unavailable(); \
  } while (0)

#define SKIP_UNLESS_ROOT_OF(root)                  \
  do {                                             \
    if (!(root).unavailable().empty())             \
      GTEST_SKIP() << (root).unavailable();        \
    SKIP_UNLESS_MOUNT_NAMESPACE();                 \
  } while (0)

#endif
