// The Linux images are position-independent executables with full RELRO:
// loaded at a random address, their relocations bound at load (-z now) and
// made read-only before the program runs (-z relro). readelf reads the rig
// of the target, the tool on it and a program that the tool makes, whose
// rig part is the rig's own bytes. Registered for the Linux targets only.

#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace harness;

const Target &t() { return target(); }

// What readelf tells of 'file': its header, program headers and dynamic
// section.
std::string elf_description(const std::string &file) {
  Result result = run({"readelf", "-W", "-h", "-l", "-d", file}, RunOptions());
  EXPECT_EQ(result.status, 0) << file << ": " << result.err;
  return result.out;
}

// The line of 'text' that holds 'key', empty when there is none.
std::string line_with(const std::string &text, const std::string &key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at) + 1;
  return text.substr(start, text.find('\n', at) - start);
}

RUNS_ONLY("LinuxImage.*", on_linux, "the Linux images' build");
TEST(LinuxImage, PositionIndependentWithFullRelro) {
  Sandbox box;
  write_file(box.dir / "main.lua", "print('made')\n");
  RunOptions in_box;
  in_box.directory = box.dir.path();
  expect_run(t().run(t().tool(), {box.name, "main"}, in_box), "", "", 0);
  for (const std::string &file : {t().rig_image(), t().tool(), box.program}) {
    SCOPED_TRACE(file);
    std::string elf = elf_description(file);
    EXPECT_NE(line_with(elf, "Type:").find("DYN"), std::string::npos);
    std::string flags_1 = line_with(elf, "(FLAGS_1)");
    EXPECT_NE(flags_1.find(" PIE"), std::string::npos) << flags_1;
    EXPECT_NE(flags_1.find(" NOW"), std::string::npos) << flags_1;
    EXPECT_NE(line_with(elf, "(FLAGS)").find("BIND_NOW"), std::string::npos);
    EXPECT_NE(line_with(elf, "GNU_RELRO"), "");
    EXPECT_EQ(line_with(elf, "TEXTREL"), "");
  }
}

}  // namespace
