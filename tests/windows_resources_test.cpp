// Windows programs that look finished: an icon (--icon), version
// information (--version-info), no console window (--windowed) and
// manifest settings (--manifest-utf8, --manifest-long-paths), written by
// the tool of either platform into a section added to the rig part.
//
// The programs are read by the PE reader of pe_image.h and cross-checked
// with wrestool (icoutils) and objdump (binutils). Under Wine they run;
// their error reports are followed to a redirected standard error and,
// where there is none, into the message box: Wine's relay trace shows the
// call of MessageBoxW and its text, which a headless Wine cannot display.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "icons.h"
#include "pe_image.h"

namespace {

using namespace harness;
using namespace pe;

const char main_source[] =
    "local util = require(\"util\")\n"
    "print(\"main \" .. util.word .. \" \" .. #arg)\n"
    "return 3\n";
const char util_source[] = "return { word = \"util\" }\n";

// UTF-16LE bytes of 'text'.
std::string utf16(const std::u16string &text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += (char)(unit & 0xFF);
    bytes += (char)(unit >> 8);
  }
  return bytes;
}

// Little-endian numbers of 'bytes' (failing the test past its end).
uint32_t u16_at(const std::string &bytes, size_t at) {
  return (uint32_t)(unsigned char)bytes.at(at) |
         (uint32_t)(unsigned char)bytes.at(at + 1) << 8;
}
uint32_t u32_at(const std::string &bytes, size_t at) {
  return u16_at(bytes, at) | u16_at(bytes, at + 2) << 16;
}

// --- VS_VERSIONINFO, read back ---------------------------------------------

struct VersionNode {
  std::string key;  // as UTF-16 bytes
  unsigned type = 0;
  std::string value;
  std::vector<VersionNode> children;
};

// Reads the node at 'at' of 'bytes': length, value length (UTF-16 units
// for text), type, key up to a zero unit, padding to 4, value, children at
// multiples of 4 up to the length, which must end inside 'end'.
VersionNode read_node(const std::string &bytes, size_t at, size_t end) {
  VersionNode node;
  size_t length = u16_at(bytes, at);
  unsigned value_length = u16_at(bytes, at + 2);
  node.type = u16_at(bytes, at + 4);
  if (length < 6 || at + length > end)
    throw std::runtime_error("node outside its parent");
  size_t key_end = at + 6;
  while (u16_at(bytes, key_end) != 0) key_end += 2;
  node.key = bytes.substr(at + 6, key_end - at - 6);
  size_t value_at = (key_end + 2 - at + 3) / 4 * 4 + at;
  size_t value_size = node.type == 1 ? 2 * value_length : value_length;
  node.value = bytes.substr(value_at, value_size);
  size_t child = value_at + value_size;
  while ((child - at + 3) / 4 * 4 + at < at + length) {
    child = (child - at + 3) / 4 * 4 + at;
    node.children.push_back(read_node(bytes, child, at + length));
    child += u16_at(bytes, child);
  }
  if (child != at + length)
    throw std::runtime_error("children do not end where the node ends");
  return node;
}

// --- The workspace ----------------------------------------------------------

// The option lists of the cases.
const std::vector<std::string> version_options = {
    "--version-info", "FileVersion=1.2.3",
    "--version-info", "ProductVersion=4.5.6.7",
    "--version-info", "FileDescription=A test program",
    "--version-info", "ProductName=Wrapnik test",
    "--version-info", "CompanyName=Wrapnik makers",
    "--version-info", "LegalCopyright=(c) 2026 Wrapnik makers",
    "--version-info", "OriginalFilename=app.exe",
    "--version-info", "InternalName=app",
    "--version-info", "Comments=KEY=VALUE, given again and again",
    "--version-info", "Build=unknown keys too"};

std::vector<std::string> all_options() {
  std::vector<std::string> options = {"--icon", "app.ico", "--windowed",
                                      "--manifest-utf8",
                                      "--manifest-long-paths"};
  options.insert(options.end(), version_options.begin(),
                 version_options.end());
  return options;
}

// The rig's manifest with both settings.
std::string manifest_with_settings() {
  std::string manifest =
      read_file(target().source_dir + "/rig/rig.manifest");
  size_t at = manifest.rfind("</assembly>");
  return manifest.substr(0, at) +
         "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
         "    <windowsSettings>\n"
         "      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/"
         "2019/WindowsSettings\">UTF-8</activeCodePage>\n"
         "      <longPathAware xmlns=\"http://schemas.microsoft.com/SMI/"
         "2016/WindowsSettings\">true</longPathAware>\n"
         "    </windowsSettings>\n"
         "  </application>\n" +
         manifest.substr(at);
}

// A work directory with main, util and the icon app.ico, where the tool
// under test makes Windows programs: wrapnik.exe under Wine, or the Linux
// tool with the rig of wrapnik.exe.
class WindowsResources : public testing::Test {
 protected:
  void SetUp() override {
    write_file(work / "main.lua", main_source);
    write_file(work / "util.lua", util_source);
    write_file(work / "app.ico", icons::ico(images));
  }

  // The tool under test in 'work'; the Linux tool gets the rig of
  // wrapnik.exe unless 'args' name a rig.
  Result wrapnik(std::vector<std::string> args) {
    bool has_rig = false;
    for (const std::string &arg : args) has_rig = has_rig || arg == "-r";
    if (!target().is_windows() && !has_rig)
      args.insert(args.begin(), {"-r", windows_tool()});
    RunOptions options;
    options.directory = work.path();
    return target().run(target().tool(), args, options);
  }
  // Makes the program 'name' of main and util with 'options'; its bytes.
  std::string make(const std::string &name, std::vector<std::string> options) {
    options.insert(options.end(), {name, "main", "util"});
    Result result = wrapnik(options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    return read_file(work / name);
  }
  // Runs a Windows program of 'work' under Wine.
  Result run(const std::string &name, const std::vector<std::string> &args,
             RunOptions options = RunOptions()) {
    options.directory = work.path();
    return target().run(work / name, args, options);
  }

  const std::vector<icons::Image> images = icons::sample_images();
  const std::string windows_rig = rig_part(read_file(windows_tool()));
  TempDir work;
};

// The resources of the rig part of 'program', in the tree's order.
std::vector<Resource> resources_of(const std::string &program) {
  return PeImage(rig_part(program)).resources();
}

// The group entry of the sample icon: the fields of the file's entries,
// planes and bits of the second from its bitmap header, ids from 1.
std::string expected_group(const std::vector<icons::Image> &images) {
  std::string group;
  icons::put16(group, 0);
  icons::put16(group, 1);
  icons::put16(group, (uint32_t)images.size());
  uint16_t id = 1;
  for (const icons::Image &image : images) {
    group += (char)image.width;
    group += (char)image.height;
    group += (char)image.colors;
    group += '\0';
    icons::put16(group, image.planes != 0 ? image.planes : 1);
    icons::put16(group, image.bits != 0 ? image.bits : 32);
    icons::put32(group, (uint32_t)image.bytes.size());
    icons::put16(group, id++);
  }
  return group;
}

// --- What the program holds -------------------------------------------------

TEST_F(WindowsResources, IconVersionInformationManifestAndSubsystem) {
  SKIP_UNLESS_WINDOWS_BUILT();
  std::vector<std::string> options = all_options();
  // Arguments reach wrapnik.exe in the ANSI code page: UTF-8 only here.
  if (!target().is_windows())
    options.insert(options.end(),
                   {"--version-info", "ProductName=Wrapnik \xC3\x9C \xE2\x9C"
                                      "\x93 \xF0\x9D\x84\x9E"});
  const std::string program = make("app.exe", options);
  const std::string plain = make("plain.exe", {});
  const uint32_t rig_size = marker_number(program);
  const std::string part = rig_part(program);
  PeImage image(part);
  PeImage rig(windows_rig);

  // The header: windowed, no checksum or certificate, one section more, the
  // rig's resource section renamed, the new one behind all others in the
  // file and in the image, holding no copy of the library.
  EXPECT_EQ(image.subsystem(), 2);
  EXPECT_EQ(image.checksum(), 0u);
  EXPECT_EQ(image.directory_rva(certificate_directory), 0u);
  EXPECT_EQ(image.directory_size(certificate_directory), 0u);
  ASSERT_EQ(image.sections().size(), rig.sections().size() + 1);
  for (size_t i = 0; i < rig.sections().size(); i++) {
    const Section &before = rig.sections()[i], &after = image.sections()[i];
    EXPECT_EQ(after.name, before.name == ".rsrc" ? ".rigrsrc" : before.name);
    EXPECT_EQ(after.virtual_address, before.virtual_address);
    EXPECT_EQ(after.raw_offset, before.raw_offset);
  }
  const Section &added = image.sections().back();
  EXPECT_EQ(added.name, ".rsrc");
  EXPECT_EQ(added.raw_offset, windows_rig.size());
  EXPECT_EQ(image.end_of_sections(), rig_size);
  size_t images_size = 0;
  for (const icons::Image &i : images) images_size += i.bytes.size();
  EXPECT_LT(added.virtual_size, images_size + 8192);
  EXPECT_EQ(image.directory_rva(resource_directory), added.virtual_address);
  EXPECT_EQ(image.directory_size(resource_directory), added.virtual_size);
  const uint32_t size_of_image = image.u32(image.checksum_offset() - 8);
  EXPECT_EQ(size_of_image,
            (added.virtual_address + added.virtual_size + 0xFFF) / 0x1000 *
                0x1000);
  // The rest of the rig is as it was, and so are its imports.
  EXPECT_TRUE(part.compare(0x400, windows_rig.size() - 0x400, windows_rig,
                           0x400, std::string::npos) == 0);
  EXPECT_EQ(image.imported_dlls(), rig.imported_dlls());
  // The records are those of the program without the options.
  EXPECT_TRUE(program.substr(rig_size) ==
              plain.substr(windows_rig.size(),
                           plain.size() - windows_rig.size() - 23) +
                  payload_end(rig_size));

  std::vector<Resource> resources = image.resources();
  ASSERT_EQ(resources.size(), 7u);
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE("icon image " + std::to_string(i + 1));
    EXPECT_EQ(resources[i].type, 3u);  // RT_ICON
    EXPECT_EQ(resources[i].id, i + 1);
    EXPECT_EQ(resources[i].language, 1033u);
    EXPECT_TRUE(resources[i].bytes == images[i].bytes);
  }
  EXPECT_EQ(resources[3].type, 10u);  // RT_RCDATA: the library, in place
  EXPECT_EQ(resources[3].id, 101u);
  EXPECT_EQ(resources[3].language, 1043u);
  EXPECT_TRUE(resources[3].bytes ==
              read_file(windows_target().library()));
  EXPECT_EQ(resources[4].type, 14u);  // RT_GROUP_ICON
  EXPECT_EQ(resources[4].id, 1u);
  EXPECT_EQ(resources[4].language, 1033u);
  EXPECT_EQ(resources[4].bytes, expected_group(images));
  EXPECT_EQ(resources[5].type, 16u);  // RT_VERSION
  EXPECT_EQ(resources[5].id, 1u);
  EXPECT_EQ(resources[5].language, 1033u);
  EXPECT_EQ(resources[6].type, 24u);  // RT_MANIFEST
  EXPECT_EQ(resources[6].id, 1u);
  EXPECT_EQ(resources[6].language, 1033u);
  EXPECT_EQ(resources[6].bytes, manifest_with_settings());

  const std::string &version = resources[5].bytes;
  VersionNode root = read_node(version, 0, version.size());
  EXPECT_EQ(u16_at(version, 0), version.size());
  EXPECT_EQ(root.key, utf16(u"VS_VERSION_INFO"));
  ASSERT_EQ(root.value.size(), 52u);
  std::vector<uint32_t> numbers;
  for (size_t at = 0; at < 52; at += 4)
    numbers.push_back(u32_at(root.value, at));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{
                         0xFEEF04BD, 0x00010000, 0x00010002, 0x00030000,
                         0x00040005, 0x00060007, 0x3F, 0, 0x00040004, 1, 0,
                         0, 0}));
  ASSERT_EQ(root.children.size(), 2u);
  const VersionNode &string_info = root.children[0];
  EXPECT_EQ(string_info.key, utf16(u"StringFileInfo"));
  ASSERT_EQ(string_info.children.size(), 1u);
  const VersionNode &table = string_info.children[0];
  EXPECT_EQ(table.key, utf16(u"040904B0"));
  std::vector<std::pair<std::string, std::string>> strings;
  for (const VersionNode &s : table.children) {
    EXPECT_EQ(s.type, 1u);
    strings.push_back({s.key, s.value});
  }
  std::u16string product_name = target().is_windows()
                                    ? u"Wrapnik test"
                                    : u"Wrapnik \u00DC \u2713 \U0001D11E";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {utf16(u"FileVersion"), utf16(u"1.2.3") + std::string(2, '\0')},
      {utf16(u"ProductVersion"), utf16(u"4.5.6.7") + std::string(2, '\0')},
      {utf16(u"FileDescription"),
       utf16(u"A test program") + std::string(2, '\0')},
      {utf16(u"ProductName"), utf16(product_name) + std::string(2, '\0')},
      {utf16(u"CompanyName"), utf16(u"Wrapnik makers") + std::string(2, '\0')},
      {utf16(u"LegalCopyright"),
       utf16(u"(c) 2026 Wrapnik makers") + std::string(2, '\0')},
      {utf16(u"OriginalFilename"), utf16(u"app.exe") + std::string(2, '\0')},
      {utf16(u"InternalName"), utf16(u"app") + std::string(2, '\0')},
      {utf16(u"Comments"),
       utf16(u"KEY=VALUE, given again and again") + std::string(2, '\0')},
      {utf16(u"Build"), utf16(u"unknown keys too") + std::string(2, '\0')}};
  EXPECT_EQ(strings, expected);
  const VersionNode &var_info = root.children[1];
  EXPECT_EQ(var_info.key, utf16(u"VarFileInfo"));
  ASSERT_EQ(var_info.children.size(), 1u);
  EXPECT_EQ(var_info.children[0].key, utf16(u"Translation"));
  EXPECT_EQ(var_info.children[0].type, 0u);
  EXPECT_EQ(var_info.children[0].value, std::string("\x09\x04\xB0\x04", 4));

  // Under Wine it runs as the program without the options does.
  if (target().is_windows()) {
    Result result = run("app.exe", {"a", "b"});
    EXPECT_EQ(result.out, target().text("main util 2\n"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 3);
  }
}

// wrestool and objdump read the same: the resource tree through the data
// directory, and the section named .rsrc.
TEST_F(WindowsResources, ToolsOfIcoutilsAndBinutilsReadTheSame) {
  SKIP_UNLESS_WINDOWS_BUILT();
  std::vector<std::string> options = all_options();
  make("app.exe", options);
  std::vector<Resource> resources = resources_of(read_file(work / "app.exe"));
  ASSERT_EQ(resources.size(), 7u);
  RunOptions in_work;
  in_work.directory = work.path();
  Result listed = harness::run({"wrestool", "-l", "app.exe"}, in_work);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const char *kinds[] = {"type=icon ", "type=icon ", "type=icon ",
                         "type=rcdata ", "type=group_icon ", "type=version ",
                         ""};
  std::string expected_listing;
  for (size_t i = 0; i < resources.size(); i++) {
    const Resource &r = resources[i];
    std::string line = "--type=" + std::to_string(r.type) +
                       " --name=" + std::to_string(r.id) +
                       " --language=" + std::to_string(r.language) + " [";
    size_t at = listed.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << listed.out;
    size_t end = listed.out.find(']', at);
    std::string entry = listed.out.substr(at + line.size(),
                                          end - at - line.size());
    EXPECT_EQ(entry.substr(0, strlen(kinds[i])), kinds[i]) << entry;
    EXPECT_NE(entry.find("size=" + std::to_string(r.bytes.size())),
              std::string::npos)
        << entry;
    Result raw = harness::run({"wrestool", "-x", "--raw",
                               "--type=" + std::to_string(r.type),
                               "--name=" + std::to_string(r.id), "app.exe"},
                              in_work);
    EXPECT_TRUE(raw.out == r.bytes) << line;
  }

  Result dumped = harness::run(
      {target().row->word == 64 ? "x86_64-w64-mingw32-objdump"
                                : "i686-w64-mingw32-objdump",
       "-p", "app.exe"},
      in_work);
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_NE(dumped.out.find("Subsystem\t\t00000002\t(Windows GUI)"),
            std::string::npos);
  size_t tree = dumped.out.find("The .rsrc Resource Directory section:");
  ASSERT_NE(tree, std::string::npos) << dumped.out;
  EXPECT_NE(dumped.out.find("Num Names: 0, IDs: 5", tree), std::string::npos);
  for (const char *type : {"0x000003", "0x00000a", "0x00000e", "0x000010",
                           "0x000018"})
    EXPECT_NE(dumped.out.find(std::string("Entry: ID: ") + type, tree),
              std::string::npos)
        << type;
}

// Nothing of a program depends on where it was made: the Linux tool with
// -r wrapnik.exe writes what wrapnik.exe writes.
RUNS_ONLY("WindowsResources.LinuxToolWritesWhatTheWindowsToolWrites",
          on_windows,
          "Windows programs only");
TEST_F(WindowsResources, LinuxToolWritesWhatTheWindowsToolWrites) {
  harness::Target linux_target = target().as("linux");
  const std::vector<std::vector<std::string>> cases = {
      all_options(),
      {"--icon", "app.ico"},
      {"--windowed"},
      {"--manifest-utf8"},
      {"-c", "-s", "--manifest-long-paths", "--version-info", "FileVersion=2"},
  };
  for (const std::vector<std::string> &options : cases) {
    std::string line;
    for (const std::string &option : options) line += option + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"by-windows.exe", "main", "util"});
    Result result = wrapnik(args);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);
    args = options;
    args.insert(args.begin(), {"-r", windows_tool()});
    args.insert(args.end(), {"by-linux.exe", "main", "util"});
    RunOptions in_work;
    in_work.directory = work.path();
    result = linux_target.run(linux_target.tool(), args, in_work);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);
    EXPECT_TRUE(read_file(work / "by-windows.exe") ==
                read_file(work / "by-linux.exe"));
  }
}

// -r of a program made with the options copies its rig part as it is;
// options given again replace the added section.
TEST_F(WindowsResources, OptionsGivenAgainReplaceTheAddedSection) {
  SKIP_UNLESS_WINDOWS_BUILT();
  const std::string first = make("first.exe", all_options());
  const size_t rig_sections = PeImage(windows_rig).sections().size();
  EXPECT_TRUE(make("copy.exe", {"-r", "first.exe"}) == first);
  struct Case {
    std::vector<std::string> options;
    size_t sections;
  };
  const std::vector<Case> cases = {
      {{"--version-info", "Comments=again"}, rig_sections + 1},
      {{"--icon", "app.ico", "--manifest-utf8"}, rig_sections + 1},
      {all_options(), rig_sections + 1},
      // No resources: the section goes, and the subsystem is set alone.
      {{"--windowed"}, rig_sections},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &option : c.options) line += option + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> again = c.options;
    again.insert(again.begin(), {"-r", "first.exe"});
    // An OUT of the bytes of first.exe would be refused as first.exe.
    std::remove((work / "again.exe").c_str());
    const std::string rebuilt = make("again.exe", again);
    const std::string fresh = make("fresh.exe", c.options);
    EXPECT_TRUE(rebuilt == fresh);
    EXPECT_EQ(PeImage(rig_part(rebuilt)).sections().size(), c.sections);
  }
  // --windowed alone changes the subsystem and nothing else of the rig.
  std::string windowed = rig_part(read_file(work / "fresh.exe"));
  ASSERT_EQ(windowed.size(), windows_rig.size());
  PeImage image(windowed);
  EXPECT_EQ(image.subsystem(), 2);
  windowed[image.checksum_offset() + 4] = 3;  // the subsystem's low byte
  EXPECT_TRUE(windowed == windows_rig);
}

// Every refused input: one line, status 1, OUT as it was or not made.
TEST_F(WindowsResources, BadInputsLeaveOutAsItWas) {
  SKIP_UNLESS_WINDOWS_BUILT();
  const std::string icon = icons::ico(images);
  write_file(work / "cut.ico", icon.substr(0, icon.size() - 100));
  write_file(work / "none.ico", std::string("\0\0\1\0\0\0", 6));
  write_file(work / "image.ico", images[2].bytes);
  // A rig whose headers end where its section table ends.
  std::string full = read_file(windows_tool());
  {
    PeImage tool(full);
    uint32_t pe = tool.u32(0x3C);
    uint32_t table_end = pe + 24 + tool.u16(pe + 20) +
                         40 * (uint32_t)tool.sections().size();
    for (int i = 0; i < 4; i++)
      full[tool.checksum_offset() - 4 + i] = (char)(table_end >> 8 * i);
  }
  write_file(work / "full.exe", full);
  const std::string linux_tool =
      target().native_path(target().build_dir + "/wrapnik");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"--icon", "cut.ico", "app.exe", "main"},
       "Icon file 'cut.ico' is not a valid .ico file: image 3 lies outside "
       "the file."},
      {{"--icon", "none.ico", "app.exe", "main"},
       "Icon file 'none.ico' is not a valid .ico file: it holds no images."},
      {{"--icon", "image.ico", "app.exe", "main"},
       "Icon file 'image.ico' is not a valid .ico file: it does not begin "
       "with an icon header."},
      {{"--icon", "missing.ico", "app.exe", "main"},
       "Cannot read icon file 'missing.ico'."},
      {{"--version-info", "FileVersion", "app.exe", "main"},
       "Version information 'FileVersion' is not of the form KEY=VALUE."},
      {{"--version-info", "Comments=", "app.exe", "main"},
       "Version information 'Comments' has no value."},
      {{"--version-info", "FileVersion=1.2b", "app.exe", "main"},
       "Version '1.2b' of 'FileVersion' is not 1 to 4 numbers from 0 to "
       "65535 joined by dots."},
      {{"--version-info", "ProductVersion=1.2.3.4.5", "app.exe", "main"},
       "Version '1.2.3.4.5' of 'ProductVersion' is not 1 to 4 numbers from "
       "0 to 65535 joined by dots."},
      {{"app.exe", "main", "--icon"}, "Option '--icon' needs a FILE."},
      {{"app.exe", "main", "--version-info"},
       "Option '--version-info' needs a KEY=VALUE."},
      {{"-r", "full.exe", "--icon", "app.ico", "app.exe", "main"},
       "Cannot add the Windows resources to 'full.exe': its headers have no "
       "room for another section."},
      {{"-r", linux_tool, "--windowed", "app.exe", "main"},
       "Option '--windowed' makes Windows programs only."},
      {{"-r", linux_tool, "--manifest-utf8", "--icon", "cut.ico", "app.exe",
        "main"},
       "Option '--manifest-utf8' makes Windows programs only."},
  };
  // Bytes that are no UTF-8 reach wrapnik.exe changed by the code pages.
  if (!target().is_windows())
    cases.push_back({{"--version-info", "ProductName=T\xF6ol", "app.exe",
                      "main"},
                     "Version information 'ProductName=T\xF6ol' is not "
                     "valid UTF-8."});
  const std::string old_program = "an old program";
  for (bool out_exists : {true, false}) {
    for (const Case &c : cases) {
      std::string line = "wrapnik";
      for (const std::string &arg : c.args) line += " [" + arg + "]";
      SCOPED_TRACE(line + (out_exists ? ", OUT exists" : ", no OUT"));
      if (out_exists) write_file(work / "app.exe", old_program);
      Result result = wrapnik(c.args);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, error_text(c.message));
      EXPECT_EQ(result.status, 1);
      if (out_exists)
        EXPECT_EQ(read_file(work / "app.exe"), old_program);
      else
        EXPECT_FALSE(file_exists(work / "app.exe"));
    }
    std::remove((work / "app.exe").c_str());
  }
  // The icon file is never OUT.
  Result result = wrapnik({"--icon", "app.ico", "app.ico", "main"});
  EXPECT_EQ(result.err,
            error_text("Output file 'app.ico' is the icon file 'app.ico'."));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_file(work / "app.ico") == icon);
}

// --- Under Wine --------------------------------------------------------------

// With the UTF-8 code page, file names and arguments of any script reach
// the program as UTF-8; without it, in the ANSI code page.
RUNS_ONLY("WindowsResources.ManifestUtf8GivesUtf8NamesAndArguments", on_windows,
          "Windows programs only");
TEST_F(WindowsResources, ManifestUtf8GivesUtf8NamesAndArguments) {
  write_file(work / "names.lua",
             "local f = assert(io.open('\xC3\xA9-\xE4\xB8\xAD.txt', 'w'))\n"
             "f:close()\n"
             "print(#arg[1], arg[1])\n");
  const std::string argument = "\xC3\xA9\xE4\xB8\xAD";  // two letters
  const std::string utf8_name = work / "\xC3\xA9-\xE4\xB8\xAD.txt";
  ASSERT_EQ(wrapnik({"--manifest-utf8", "utf8.exe", "names"}).status, 0);
  ASSERT_EQ(wrapnik({"ansi.exe", "names"}).status, 0);

  Result result = run("utf8.exe", {argument});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, target().text("5\t" + argument + "\n"));
  EXPECT_TRUE(file_exists(utf8_name));
  std::remove(utf8_name.c_str());

  result = run("ansi.exe", {argument});
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out, target().text("5\t" + argument + "\n"));
  EXPECT_FALSE(file_exists(utf8_name));
}

// The programs whose errors are followed: a main module that raises, and
// a module whose error the rig reports with its prefix.
class WindowedErrors : public WindowsResources {
 protected:
  void SetUp() override {
    WindowsResources::SetUp();
    write_file(work / "boom.lua", "error('boom', 0)\n");
    write_file(work / "bad.lua", "error('bad util', 0)\n");
  }
  struct Program {
    std::string name;  // in 'work'
    std::string text;  // what it reports, without the final line feed
    std::string directory;  // where it runs; empty: 'work'
  };
  std::vector<Program> programs(bool windowed) {
    std::string suffix = windowed ? "-windowed.exe" : "-console.exe";
    std::vector<std::string> option;
    if (windowed) option.push_back("--windowed");
    std::vector<std::string> args = option;
    args.insert(args.end(), {"boom" + suffix, "boom"});
    EXPECT_EQ(wrapnik(args).status, 0);
    args = option;
    args.insert(args.end(), {"bad" + suffix, "main", "bad"});
    EXPECT_EQ(wrapnik(args).status, 0);
    return {{"boom" + suffix, "boom", ""},
            {"bad" + suffix,
             "Wrapnik error: Error while running module 'bad';\nbad util",
             ""}};
  }
};

RUNS_ONLY("WindowedErrors.*", on_windows,
          "windowed Windows programs");
TEST_F(WindowedErrors, RedirectedStandardErrorGetsTheText) {
  for (const Program &p : programs(true)) {
    SCOPED_TRACE(p.name);
    Result result = run(p.name, {});  // standard error is a pipe
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, target().text(p.text + "\n"));
    EXPECT_EQ(result.status, 1);
    // Redirected by the command processor to a file.
    RunOptions options;
    options.directory = work.path();
    result = target().run("cmd", {"/c", p.name + " 2>err.txt"}, options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(work / "err.txt"), target().text(p.text + "\n"));
  }
}

// Without a standard error handle the rig loads user32.dll and shows the
// text in a message box titled with the program's name; with one, it
// loads nothing. Wine's relay trace, kept to the two calls, shows what
// the rig called: a headless Wine fails to open the box (MessageBoxW
// returns at once), so the program still ends with status 1.
TEST_F(WindowedErrors, WithoutStandardErrorTheTextGoesToAMessageBox) {
  const std::string key = "HKCU\\Software\\Wine\\Debug";
  RunOptions quiet;
  ASSERT_EQ(target()
                .run("reg", {"add", key, "/v", "RelayInclude", "/t", "REG_SZ",
                             "/d", "user32.MessageBoxW;kernel32.LoadLibraryA",
                             "/f"},
                     quiet)
                .status,
            0);
  const std::string launcher = target().fixture("without_stderr.exe");
  RunOptions traced;
  traced.set = {{"WINEDEBUG", "+relay"}};
  std::vector<Program> all = programs(true);
  for (const Program &p : programs(false)) all.push_back(p);
  // The failure hook of the delay-load helper, where no Lua53.dll can be
  // written or found: the program's own directory has none, and the
  // current one holds a directory of that name.
  make_directory(work / "bin");
  make_directory(work / "run");
  const std::string library = target().library_file(work / "run");
  remove_tree(library);
  make_directory(library);
  const RemovedAtEnd shared_library{
      target().writes_library_here() ? "" : library};
  write_file(work / "bin/boom.exe", read_file(work / "boom-windowed.exe"));
  all.push_back({"bin/boom.exe",
                 "Wrapnik error: Cannot load the interpreter library "
                 "'Lua53.dll'.",
                 work / "run"});
  for (const Program &p : all) {
    SCOPED_TRACE(p.name);
    // The text as the trace shows it: line feeds as \n.
    std::string shown = p.text;
    for (size_t at = shown.find('\n'); at != std::string::npos;
         at = shown.find('\n', at))
      shown.replace(at, 1, "\\n");
    RunOptions options = traced;
    options.directory = p.directory.empty() ? work.path() : p.directory;
    Result result = target().run(work / p.name, {}, options);
    if (result.err.find("Call KERNEL32.LoadLibraryA(") == std::string::npos)
      GTEST_SKIP() << "this Wine writes no relay trace";
    EXPECT_NE(result.err.find(target().text(p.text + "\n")),
              std::string::npos);
    EXPECT_EQ(result.err.find("\"user32.dll\")"), std::string::npos);
    EXPECT_EQ(result.err.find("Call user32.MessageBoxW"), std::string::npos);
    EXPECT_EQ(result.status, 1);

    result = target().run(launcher, {target().native_path(work / p.name)},
                          options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("\"user32.dll\")"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Call user32.MessageBoxW(00000000,"),
              std::string::npos);
    EXPECT_NE(result.err.find(" L\"" + shown + "\","), std::string::npos)
        << result.err;
    std::string title = p.name.substr(p.name.rfind('/') + 1);
    EXPECT_NE(result.err.find(" L\"" + title + "\",00000010)"),
              std::string::npos);
    EXPECT_EQ(result.err.find(target().text(p.text + "\n")),
              std::string::npos);
  }
  target().run("reg", {"delete", key, "/v", "RelayInclude", "/f"}, quiet);
}

}  // namespace
