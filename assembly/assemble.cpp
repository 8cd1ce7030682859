// assemble: joins a rig image and module files into one wrapnik program.
//
//   assemble OUT RIG [NAME=]FILE...
//
// OUT is written as the rig image unchanged, then one module record per
// FILE in the order given (the first is the main module), then the
// end-of-payload marker that holds the rig image's size. A module is named
// NAME, or by default after its file without directory and ".lua".
// This is how the first tool file comes about: the tool itself cannot make
// a program before one exists.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

static bool read_file(const std::string &path, std::string &bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  return !in.bad();
}

static std::string module_name(const std::string &argument,
                               std::string &path) {
  std::string::size_type equals = argument.find('=');
  if (equals != std::string::npos) {
    path = argument.substr(equals + 1);
    return argument.substr(0, equals);
  }
  path = argument;
  std::string name = argument.substr(argument.find_last_of('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0)
    name.resize(name.size() - 4);
  return name;
}

static std::string hex8(unsigned long value) {
  char digits[16];
  snprintf(digits, sizeof digits, "%08lX", value);
  return digits;
}

int main(int argc, char *argv[]) {
  if (argc < 4) {
    fputs("usage: assemble OUT RIG [NAME=]FILE...\n", stderr);
    return 2;
  }
  std::string program;
  if (!read_file(argv[2], program)) {
    fprintf(stderr, "assemble: cannot read rig image '%s'\n", argv[2]);
    return 1;
  }
  unsigned long rig_size = program.size();
  for (int i = 3; i < argc; i++) {
    std::string path, body;
    std::string name = module_name(argv[i], path);
    if (!read_file(path, body)) {
      fprintf(stderr, "assemble: cannot read module file '%s'\n",
              path.c_str());
      return 1;
    }
    program += "\r\n-- " + name + " " + hex8(body.size()) + "\r\n" + body;
  }
  program += "\r\n-- wrapnik " + hex8(rig_size) + "\r\n";

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(program.data(), (std::streamsize)program.size());
  out.close();
  if (!out) {
    fprintf(stderr, "assemble: cannot write '%s'\n", argv[1]);
    return 1;
  }
  chmod(argv[1], 0755);
  return 0;
}
