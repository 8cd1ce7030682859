// The bytecode cases: the builder's bytecode converter (builder/bytecode.lua,
// converted) on dumps of random valid chunks, run by the fuzz driver on
// the sanitized rig.
//
// A chunk is generated source: nested functions (named, anonymous,
// vararg), locals and upvalues, some with names of 255 bytes and more,
// constants of every type (nil, booleans, integers and floats at their
// edges, short strings, strings of 253 to 256 bytes where the dump's
// string length changes form, long strings), tables and loops; its chunk
// name is short or long. Its dumps, with and without debug information,
// converted to size_t of 4 bytes and back must give each dump exactly; a
// damaged dump (bytes flipped, set, inserted, deleted, an int field set to
// an edge value, in the header or anywhere, or the dump cut short or
// lengthened) must be refused with a reason or, where the walk still
// holds, converted so that it converts back exactly; never an error, a
// crash or a hang. A dump cut short or lengthened is always refused.

#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "fuzz.h"

namespace fuzz {

namespace {

struct Generator {
  Random &r;
  unsigned counter = 0;
  unsigned budget = 0;  // statements left for the whole chunk
};

struct Scope {
  std::vector<std::string> names;      // locals and upvalues in sight
  std::vector<std::string> functions;  // local functions in sight
  bool vararg = false;
  unsigned locals = 0;  // of the function being made
  unsigned level = 0;   // functions around it
};

std::string fresh_name(Generator &g, const char *prefix) {
  std::string name = prefix + std::to_string(g.counter++);
  if (g.r.chance(4)) name += std::string(250 + g.r.below(300), 'n');
  return name;
}

std::string string_constant(Generator &g) {
  Random &r = g.r;
  static const std::vector<size_t> lengths = {0, 1, 7, 40, 252, 253, 254,
                                              255, 256, 300, 1000, 5000};
  size_t length = r.chance(50) ? r.below(20) : r.pick(lengths);
  if (r.chance(30)) {
    // In a long bracket: any bytes but its closing.
    std::string text = "[==[";
    if (r.chance(30)) text += "\n";  // not part of the string
    for (size_t i = 0; i < length; i++) {
      char ch = (char)(' ' + r.below(95));
      text += ch == ']' ? '}' : ch;
    }
    return text + "]==]";
  }
  std::string text = "\"";
  for (size_t i = 0; i < length; i++) {
    unsigned ch = r.below(256);
    if (ch >= 'a' && ch <= 'z') text += (char)ch;
    else {
      char escape[8];
      snprintf(escape, sizeof escape, "\\%03u", ch);
      text += escape;
    }
  }
  return text + "\"";
}

std::string number_constant(Random &r) {
  static const std::vector<std::string> numbers = {
      "0", "1", "-1", "9223372036854775807", "-9223372036854775807",
      "0x7fffffffffffffff", "0xffffffffffffffff", "math.mininteger", "0.0",
      "-0.0", "1.5", "1e308", "-1e308", "4.9e-324", "0x1p-1074", "2^53",
      "2^63", "0.1", "3.0", "255", "256", "65536", "2147483647",
      "-2147483648", "4294967296"};
  if (r.chance(60)) return r.pick(numbers);
  if (r.chance(50)) return std::to_string((int64_t)r.next() >> r.below(63));
  char text[40];
  double value;
  uint64_t bits = r.next() & 0x7FEFFFFFFFFFFFFFULL;  // finite
  memcpy(&value, &bits, sizeof value);
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string block(Generator &g, Scope &scope, unsigned depth);

std::string function_body(Generator &g, const Scope &outer, unsigned depth,
                          std::vector<std::string> parameters, bool vararg) {
  Scope inner;
  inner.names = outer.names;  // upvalues once used
  inner.functions = outer.functions;
  for (const std::string &p : parameters) inner.names.push_back(p);
  inner.vararg = vararg;
  inner.locals = (unsigned)parameters.size();
  inner.level = outer.level + 1;
  std::string list = joined(parameters, ", ");
  if (vararg) list += list.empty() ? "..." : ", ...";
  return "(" + list + ")\n" + block(g, inner, depth + 1) + "end";
}

std::string expression(Generator &g, Scope &scope, unsigned depth) {
  Random &r = g.r;
  unsigned what = r.below(depth > 2 ? 50 : 100);
  if (what < 6) return "nil";
  if (what < 10) return r.chance(50) ? "true" : "false";
  if (what < 25) return number_constant(r);
  if (what < 40) return string_constant(g);
  if (what < 50) {
    if (!scope.names.empty()) return r.pick(scope.names);
    return "_ENV.x";
  }
  if (what < 58) return scope.vararg ? "..." : "select('#')";
  if (what < 66)
    return "{" + expression(g, scope, depth + 1) + ", k = " +
           expression(g, scope, depth + 1) + ", [ " +
           expression(g, scope, depth + 1) + " ] = " +
           expression(g, scope, depth + 1) + "}";
  if (what < 74)
    return "(" + expression(g, scope, depth + 1) + " .. " +
           expression(g, scope, depth + 1) + ")";
  if (what < 80)
    return "(" + expression(g, scope, depth + 1) + " + " +
           expression(g, scope, depth + 1) + ")";
  if (what < 88 && scope.level < 4) {
    std::vector<std::string> parameters;
    for (unsigned i = 0, n = r.below(4); i < n; i++)
      parameters.push_back(fresh_name(g, "p"));
    return "function" +
           function_body(g, scope, depth, parameters, r.chance(40));
  }
  if (!scope.functions.empty())
    return r.pick(scope.functions) + "(" + expression(g, scope, depth + 1) +
           ")";
  return "tostring(" + expression(g, scope, depth + 1) + ")";
}

std::string statement(Generator &g, Scope &scope, unsigned depth) {
  Random &r = g.r;
  unsigned what = r.below(100);
  if (what < 30 && scope.locals < 150) {
    unsigned n = 1 + r.below(3);
    std::vector<std::string> names, values;
    for (unsigned i = 0; i < n; i++) {
      names.push_back(fresh_name(g, "v"));
      values.push_back(expression(g, scope, 0));
    }
    scope.locals += n;
    scope.names.insert(scope.names.end(), names.begin(), names.end());
    return "local " + joined(names, ", ") + " = " + joined(values, ", ");
  }
  if (what < 42 && !scope.names.empty())
    return r.pick(scope.names) + " = " + expression(g, scope, 0);
  if (what < 50) return "g" + std::to_string(g.counter++) + " = " +
                        expression(g, scope, 0);
  if (what < 62 && scope.level < 4 && scope.locals < 150) {
    std::string name = fresh_name(g, "f");
    std::vector<std::string> parameters;
    for (unsigned i = 0, n = r.below(4); i < n; i++)
      parameters.push_back(fresh_name(g, "p"));
    scope.locals++;
    std::string text = "local function " + name +
                       function_body(g, scope, depth, parameters,
                                     r.chance(40));
    scope.functions.push_back(name);
    scope.names.push_back(name);
    return text;
  }
  if (what < 70 && depth < 5) {
    Scope inner = scope;
    return "do\n" + block(g, inner, depth + 1) + "end";
  }
  if (what < 78 && depth < 5) {
    Scope a = scope, b = scope;
    return "if " + expression(g, scope, 0) + " then\n" +
           block(g, a, depth + 1) + "else\n" + block(g, b, depth + 1) + "end";
  }
  if (what < 86 && depth < 5 && scope.locals < 150) {
    Scope inner = scope;
    std::string i = fresh_name(g, "i");
    inner.names.push_back(i);
    inner.locals += 4;
    return "for " + i + " = 1, 3 do\n" + block(g, inner, depth + 1) + "end";
  }
  if (what < 92 && depth < 5) {
    Scope inner = scope;
    return "while false do\n" + block(g, inner, depth + 1) + "end";
  }
  return "local _ = " + expression(g, scope, 0);
}

std::string block(Generator &g, Scope &scope, unsigned depth) {
  std::string text;
  unsigned n = g.r.below(depth == 0 ? 12 : 5);
  for (unsigned i = 0; i < n && g.budget > 0; i++, g.budget--)
    text += statement(g, scope, depth) + "\n";
  if (g.r.chance(40)) text += "return " + expression(g, scope, 0) + "\n";
  return text;
}

std::string chunk_name(Random &r) {
  static const std::vector<std::string> names = {"=fuzz", "@chunk.lua",
                                                 "=(load)"};
  if (r.chance(70)) return r.pick(names);
  static const std::vector<size_t> lengths = {252, 253, 254, 255, 300, 2000};
  return (r.chance(50) ? "@" : "=") + std::string(r.pick(lengths), 'c');
}

// A damage for the driver: the dump's width, and its ops; whether it must
// be refused.
std::string damage(Random &r, bool &refused) {
  std::string text = r.chance(50) ? "8" : "4";
  text += r.chance(50) ? " 0" : " 1";
  refused = false;
  auto at = [&r]() {
    if (r.chance(20)) return "@" + std::to_string(1 + r.below(40));
    return std::to_string(r.below(1000000));
  };
  unsigned what = r.below(100);
  if (what < 15) {
    refused = true;
    return text + " cut:" + at();
  }
  if (what < 25) {
    refused = true;
    std::string bytes;
    for (unsigned i = 0, n = 1 + r.below(8); i < n; i++)
      bytes += hex("%02X", r.below(256));
    return text + " add:" + bytes;
  }
  static const std::vector<int64_t> ints = {
      -1, 0, 1, 2, 255, 256, 0x7FFFFFFF, -2147483647 - 1, 1000000, -100, 3};
  for (unsigned i = 0, n = 1 + r.below(4); i < n; i++) {
    switch (r.below(5)) {
      case 0: text += " flip:" + at() + ":" + std::to_string(r.below(8)); break;
      case 1: text += " set:" + at() + ":" + std::to_string(r.below(256)); break;
      case 2: text += " int:" + at() + ":" + std::to_string(r.pick(ints)); break;
      case 3: text += " ins:" + at() + ":" + std::to_string(r.below(256)); break;
      default: text += " del:" + at(); break;
    }
  }
  return text;
}

}  // namespace

Result bytecode_case(const Context &ctx, Random &r, uint64_t index) {
  Generator g{r};
  g.budget = r.chance(10) ? 400 : 60;
  Scope scope;
  scope.vararg = true;
  std::string source = block(g, scope, 0);
  std::string name = chunk_name(r);
  bool refused;
  std::string spec = damage(r, refused);
  std::string input = ctx.slot + "/chunk";
  write_whole(input, name + "\n" + spec + "\n" + source, 0644);
  Command command;
  command.argv = {ctx.driver_path, "bytecode", input};
  command.directory = ctx.slot;
  command.environment = ctx.environment;
  Outcome o = run(command, ctx.timeout);

  Result result;
  result.kind = "bytecode";
  result.note = "chunk name " + quoted(name.substr(0, 40)) + " (" +
                std::to_string(name.size()) + " bytes), damage " + spec +
                "\nstatus " + std::to_string(o.status) + ", out " +
                quoted(o.out) + ", err " + quoted(o.err) + "\n";
  result.failure = broken_end(o, ctx.timeout);
  const std::string exact =
      "dump: round trip exact\nstripped: round trip exact\n";
  std::string damaged = o.out.compare(0, exact.size(), exact) == 0
                            ? o.out.substr(exact.size())
                            : "";
  const std::string refusal = "damaged: refused: ";
  bool was_refused = damaged.compare(0, refusal.size(), refusal) == 0 &&
                     damaged.size() > refusal.size() + 1 &&
                     damaged.find('\n') == damaged.size() - 1;
  bool accepted = damaged == "damaged: accepted, round trip exact\n";
  if (!result.failure.empty()) {
  } else if (o.status != 0 || !o.err.empty() || damaged.empty()) {
    result.failure = "a dump that does not convert back exactly";
  } else if (!was_refused && !accepted) {
    result.failure = "a damaged dump neither refused nor converted back";
  } else if (refused && !was_refused) {
    result.failure = "a dump cut short or lengthened was converted";
  } else if (was_refused) {
    result.end = "damaged dump refused: " +
                 damaged.substr(refusal.size(),
                                damaged.size() - refusal.size() - 1);
  } else {
    result.end = "damaged dump converted, and back exactly";
  }
  if (!result.failure.empty())
    keep_failure(ctx, index, result, {{"chunk", name + "\n" + spec + "\n" + source}});
  return result;
}

}  // namespace fuzz
