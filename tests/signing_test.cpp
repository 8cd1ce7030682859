// Signed Windows programs: signing appends a certificate table behind the
// payload and enters it in the image's header (checksum, data directory
// entry 4). The rig finds its marker before the table, and programs and
// tools keep working when signed.
//
// Tables made by hand show the rule; osslsigncode, with a self-signed
// certificate made for the test run, signs real programs, which are then
// run under Wine and verified.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "icons.h"
#include "pe_image.h"

namespace {

using namespace harness;
using pe::certificate_entry_at;
using pe::checksum_at;
using pe::fake_table;
using pe::get_u32;
using pe::put_u32;
using pe::signed_by_hand;

const char main_source[] =
    "local util = require(\"util\")\n"
    "print(\"main \" .. util.word .. \" \" .. #arg)\n"
    "return 3\n";
const char util_source[] = "return { word = \"util\" }\n";


// --- The rig's rule, on tables made by hand -------------------------------

RUNS_ONLY("SignedRig.FindsTheMarkerBeforeTheCertificateTable", on_windows,
          "Windows programs only");
TEST(SignedRig, FindsTheMarkerBeforeTheCertificateTable) {
  TempDir directory;
  const std::string payload =
      module_record("main", main_source) + module_record("util", util_source);
  const std::string program_path = directory / "app.exe";
  target().make_program(program_path, payload);
  const std::string program = read_file(program_path);
  const std::string runs = target().text("main util 0\n");
  struct Case {
    const char *what;
    std::string file;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases;
  for (size_t padding = 0; padding <= 7; padding++)
    cases.push_back(
        {"padding", signed_by_hand(program, padding, fake_table), runs, ""});
  // Anything else leaves the marker at the end of the file, as unsigned.
  std::string appended = signed_by_hand(program, 0, fake_table) + "x";
  cases.push_back({"bytes behind the table", appended, "",
                   "No valid payload end marker found."});
  std::string empty_entry = signed_by_hand(program, 0, fake_table);
  put_u32(empty_entry, certificate_entry_at(program) + 4, 0);
  cases.push_back({"entry without size", empty_entry, "",
                   "No valid payload end marker found."});
  std::string elsewhere = program;
  put_u32(elsewhere, certificate_entry_at(program), 0x400);
  put_u32(elsewhere, certificate_entry_at(program) + 4, 16);
  cases.push_back({"entry for bytes inside the file", elsewhere, runs, ""});
  // At most 7 zero bytes are padding: with 8, the marker is looked for one
  // byte too far on, and its leading CR is skipped as white space; the
  // marker itself is then read as a module header.
  cases.push_back({"8 zero bytes", signed_by_hand(program, 8, fake_table), "",
                   "Cannot read the entire module 'wrapnik'."});
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.file.size()) +
                 " bytes");
    write_file(program_path, c.file, 0755);
    Result result = target().run(program_path, {});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(
        result.err,
        c.err.empty() ? "" : target().text("Wrapnik error: " + c.err + "\n"));
    EXPECT_EQ(result.status, c.err.empty() ? 3 : 1);
  }
}

// --- Real signatures --------------------------------------------------------

// osslsigncode with a self-signed code-signing certificate, made once per
// test run; the key lives only in a temporary directory.
class Signer {
 public:
  static Signer &get() {
    static Signer signer;
    return signer;
  }
  // Why signing cannot be tested here, or empty.
  const std::string &unavailable() const { return unavailable_; }

  Result sign(const std::string &in, const std::string &out) const {
    return harness::run({"osslsigncode", "sign", "-certs", keys_ / "cert.pem",
                         "-key", keys_ / "key.pem", "-in", in, "-out", out},
                        RunOptions());
  }
  bool verifies(const std::string &path) const {
    Result result = harness::run(
        {"osslsigncode", "verify", "-in", path, "-CAfile", keys_ / "cert.pem"},
        RunOptions());
    return result.status == 0;
  }

 private:
  Signer() {
    Result made = harness::run(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         keys_ / "key.pem", "-out", keys_ / "cert.pem", "-days", "2", "-subj",
         "/CN=wrapnik test", "-addext", "extendedKeyUsage=codeSigning"},
        RunOptions());
    if (made.status != 0)
      unavailable_ = "openssl cannot make a certificate: " + made.err;
    else if (harness::run({"osslsigncode", "--version"}, RunOptions()).status !=
             0)
      unavailable_ = "osslsigncode is not installed (./dev setup installs it)";
  }
  TempDir keys_;
  std::string unavailable_;
};

#define SKIP_UNLESS_SIGNING()                      \
  do {                                             \
    if (!Signer::get().unavailable().empty())      \
      GTEST_SKIP() << Signer::get().unavailable(); \
  } while (0)

// A directory with the modules main and util, where the tool under test
// makes Windows programs: wrapnik.exe itself, or the Linux tool with the
// rig of wrapnik.exe. Only the win32 run, which has Wine, runs them.
class Signing : public testing::Test {
 protected:
  void SetUp() override {
    write_file(work / "main.lua", main_source);
    write_file(work / "util.lua", util_source);
  }

  Result tool(const std::string &tool, const std::vector<std::string> &args) {
    RunOptions options;
    options.directory = work.path();
    return target().run(tool, args, options);
  }
  // Makes the Windows program 'name' in 'work' with the tool under test.
  void make(const std::string &name, const std::vector<std::string> &args) {
    std::vector<std::string> all;
    if (!target().is_windows()) all = {"-r", windows_tool()};
    all.push_back(name);
    all.insert(all.end(), args.begin(), args.end());
    Result result = tool(target().tool(), all);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  std::string sign(const std::string &name) {
    std::string signed_name = "signed-" + name;
    Result result = Signer::get().sign(work / name, work / signed_name);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return signed_name;
  }
  // Runs the Windows program 'name' under Wine and checks that it prints
  // the words of main and util and 'arg_count', with status 3.
  void expect_runs(const std::string &name, int arg_count) {
    if (!target().is_windows()) return;
    RunOptions options;
    options.directory = elsewhere.path();
    std::vector<std::string> args((size_t)arg_count, "x");
    Result result = target().run(work / name, args, options);
    EXPECT_EQ(result.out,
              target().text("main util " + std::to_string(arg_count) + "\n"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 3);
  }

  TempDir work;
  TempDir elsewhere;
};

TEST_F(Signing, SignedProgramsRunAndVerify) {
  SKIP_UNLESS_WINDOWS_BUILT();
  SKIP_UNLESS_SIGNING();
  struct Case {
    const char *name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"source.exe", {"main", "util"}},
      {"bytecode.exe", {"-c", "-s", "main", "util"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make(c.name, c.args);
    std::string signed_name = sign(c.name);
    std::string program = read_file(work / c.name);
    std::string signed_program = read_file(work / signed_name);
    ASSERT_GT(signed_program.size(), program.size());
    // Signing changed the header and appended; the rest is the program.
    EXPECT_NE(get_u32(signed_program, checksum_at(program)), 0u);
    EXPECT_EQ(get_u32(signed_program, certificate_entry_at(program)),
              (program.size() + 7) / 8 * 8);
    EXPECT_TRUE(Signer::get().verifies(work / signed_name));
    expect_runs(signed_name, 2);
  }
}

// A program with an icon, version information and the other options for
// Windows programs (its rig part with an added section) signs, verifies
// and runs, windowed, as any other.
TEST_F(Signing, SignedProgramWithResourcesRunsAndVerifies) {
  SKIP_UNLESS_WINDOWS_BUILT();
  SKIP_UNLESS_SIGNING();
  write_file(work / "app.ico", icons::ico(icons::sample_images()));
  make("resources.exe",
       {"--icon", "app.ico", "--version-info", "FileVersion=1.2.3.4",
        "--version-info", "ProductName=Signed", "--windowed",
        "--manifest-utf8", "--manifest-long-paths", "main", "util"});
  std::string signed_name = sign("resources.exe");
  std::string program = read_file(work / "resources.exe");
  std::string signed_program = read_file(work / signed_name);
  EXPECT_NE(get_u32(signed_program, checksum_at(program)), 0u);
  EXPECT_EQ(get_u32(signed_program, certificate_entry_at(program)),
            (program.size() + 7) / 8 * 8);
  EXPECT_TRUE(Signer::get().verifies(work / signed_name));
  expect_runs(signed_name, 2);
  // Its rig part with -r is the unsigned one.
  make("again.exe", {"-r", signed_name, "main", "util"});
  EXPECT_TRUE(read_file(work / "again.exe") == program);
}

// The signing tool pads to a multiple of 8: programs of every length
// modulo 8 get every amount of padding.
TEST_F(Signing, ProgramsOfEveryLengthModulo8) {
  SKIP_UNLESS_WINDOWS_BUILT();
  SKIP_UNLESS_SIGNING();
  std::vector<bool> padded(8, false);
  for (int extra = 0; extra < 8; extra++) {
    SCOPED_TRACE("extra bytes: " + std::to_string(extra));
    write_file(work / "main.lua",
               std::string(main_source) + std::string((size_t)extra, ' '));
    std::string name = "app" + std::to_string(extra) + ".exe";
    make(name, {"main", "util"});
    size_t size = read_file(work / name).size();
    padded[(8 - size % 8) % 8] = true;
    std::string signed_name = sign(name);
    EXPECT_TRUE(Signer::get().verifies(work / signed_name));
    expect_runs(signed_name, 0);
  }
  EXPECT_EQ(padded, std::vector<bool>(8, true));
}

TEST_F(Signing, ChangedPayloadFailsVerification) {
  SKIP_UNLESS_WINDOWS_BUILT();
  SKIP_UNLESS_SIGNING();
  make("app.exe", {"main", "util"});
  std::string signed_name = sign("app.exe");
  std::string bytes = read_file(work / signed_name);
  size_t at = bytes.find("util\")");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'U';
  write_file(work / "changed.exe", bytes);
  EXPECT_TRUE(Signer::get().verifies(work / signed_name));
  EXPECT_FALSE(Signer::get().verifies(work / "changed.exe"));
}

// A signed wrapnik.exe finds its own marker before its signature, and
// writes the rig part as it was before signing: its programs, itself
// included, are those of the unsigned tool.
RUNS_ONLY("Signing.SignedToolBuildsAsUnsigned", on_windows,
          "Windows programs only");
TEST_F(Signing, SignedToolBuildsAsUnsigned) {
  SKIP_UNLESS_SIGNING();
  // Signed where it finds no module next to itself ("!\\?.lua").
  TempDir tools;
  write_file(tools / "wrapnik.exe", read_file(target().tool()));
  const std::string signed_tool = tools / "signed.exe";
  ASSERT_EQ(Signer::get().sign(tools / "wrapnik.exe", signed_tool).status, 0);
  const std::vector<std::vector<std::string>> modes = {
      {}, {"-c"}, {"-c", "-s"}};
  for (const std::vector<std::string> &mode : modes) {
    SCOPED_TRACE(mode.empty() ? "source" : mode.back());
    std::vector<std::string> by_signed = mode, by_unsigned = mode;
    by_signed.insert(by_signed.end(), {"a.exe", "main", "util"});
    by_unsigned.insert(by_unsigned.end(), {"b.exe", "main", "util"});
    Result result = tool(signed_tool, by_signed);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(tool(target().tool(), by_unsigned).status, 0);
    EXPECT_TRUE(read_file(work / "a.exe") == read_file(work / "b.exe"));
    expect_runs("a.exe", 1);
  }
  Result result =
      tool(signed_tool,
           {"-m", target().native_path(target().build_dir + "/builder/?.lua"),
            "new.exe", "tarp"});
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_TRUE(read_file(work / "new.exe") == read_file(target().tool()));
}

// The rig part of a signed PROGRAM (-r) is copied as it was before
// signing, on either platform, for every amount of padding.
TEST_F(Signing, RigPartOfASignedProgramIsUnsigned) {
  SKIP_UNLESS_WINDOWS_BUILT();
  const std::string unsigned_tool = read_file(windows_tool());
  write_file(work / "wrapnik.exe", unsigned_tool);
  std::vector<std::string> programs;
  for (size_t padding = 0; padding <= 7; padding++) {
    std::string name = "by-hand-" + std::to_string(padding) + ".exe";
    write_file(work / name, signed_by_hand(unsigned_tool, padding, fake_table));
    programs.push_back(name);
  }
  if (Signer::get().unavailable().empty())
    programs.push_back(sign("wrapnik.exe"));
  for (const char *strip : {"", "-s"}) {
    std::vector<std::string> reference = {"-c",    "-r",   "wrapnik.exe",
                                          "b.exe", "main", "util"};
    if (*strip) reference.push_back(strip);
    ASSERT_EQ(tool(target().tool(), reference).status, 0);
    for (const std::string &program : programs) {
      SCOPED_TRACE(program + " " + strip);
      std::vector<std::string> args = {"-c",    "-r",   program,
                                       "a.exe", "main", "util"};
      if (*strip) args.push_back(strip);
      Result result = tool(target().tool(), args);
      EXPECT_EQ(result.err, "");
      ASSERT_EQ(result.status, 0);
      EXPECT_TRUE(read_file(work / "a.exe") == read_file(work / "b.exe"));
    }
  }
  expect_runs("a.exe", 0);
}

}  // namespace
