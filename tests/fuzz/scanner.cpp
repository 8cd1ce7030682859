// The scan cases: the builder's require scanner (builder/scan.lua,
// requires) on generated source texts, run by the fuzz driver on
// the sanitized rig.
//
// A known text is made of pieces whose names are known: calls of require
// with one literal argument in every form (quoted either way, long
// brackets of any level with or without a first line break, in
// parentheses, in pcall(require, ...), as a field of _G, across line
// breaks), beside code that names no module to the scanner (fields and
// methods named require, longer names, non-literal and concatenated
// arguments, strings with escapes, names that no record could carry), and
// comments and strings that hide calls (line comments, long comments and
// strings of levels, quoted strings with escaped quotes, backslashes and
// line breaks, \z, huge strings and deep levels), separated by white space
// with CR, LF and CR LF line ends, after a byte-order mark and a '#' first
// line. Its list of names must come back exactly, in order.
//
// A pathological text (runs of "quire", brackets and quotes never closed,
// deep levels, random bytes of Lua's syntax, pieces of relative requires
// in any order, a known text cut and spliced at random) has no known list:
// it must end within the timeout with a list whose names each have 1 to
// 127 bytes, no white space, and stand in the text. The driver scans every
// text a second time as a module with a name, which evaluates relative
// requires; that scan must end too, with names of 1 to 127 bytes without
// white space.

#include <cstring>

#include <string>
#include <vector>

#include "fuzz.h"

namespace fuzz {

namespace {

struct Text {
  std::string text;
  std::vector<std::string> names;
};

const char name_bytes[] =
    "abcdefghijklmnopqrstuvwxyz0123456789._-/ABCXYZ+@\xC3\xA4";

// A module name as it may stand in a string literal (no quote, backslash,
// bracket or line break), and whether a record could carry it.
std::string random_name(Random &r, bool &carried) {
  unsigned what = r.below(100);
  std::string name;
  carried = true;
  if (what < 4) {
    carried = false;
    return "";
  }
  if (what < 7) return std::string(127, 'n');
  if (what < 10) {
    carried = false;
    return std::string(128 + r.below(3), 'n');
  }
  unsigned length = 1 + r.below(r.chance(20) ? 60 : 12);
  for (unsigned i = 0; i < length; i++)
    name += name_bytes[r.below(sizeof name_bytes - 1)];
  if (what < 16) {
    name.insert(r.below(name.size() + 1), 1, r.chance(70) ? ' ' : '\t');
    carried = false;
  }
  return name;
}

std::string spaces(Random &r, bool line_breaks = true) {
  static const std::vector<std::string> runs = {
      "", "", " ", " ", "  ", "\t", "\n", "\r\n", "\r", " \n\t"};
  std::string run = r.pick(runs);
  if (!line_breaks && run.find_first_of("\r\n") != std::string::npos)
    run = " ";
  return run;
}

std::string line_end(Random &r) {
  static const std::vector<std::string> ends = {"\n", "\r\n", "\r", "\n\r"};
  return r.pick(ends);
}

std::string equals(Random &r) {
  unsigned n = r.chance(70) ? r.below(3) : r.chance(90) ? r.below(40)
                                                        : 1000 + r.below(5000);
  return std::string(n, '=');
}

// 'name' as a literal: quoted either way, or in long brackets.
std::string literal(Random &r, const std::string &name, bool &carried) {
  unsigned what = r.below(10);
  if (what < 4) return "\"" + name + "\"";
  if (what < 7) return "'" + name + "'";
  std::string level = equals(r);
  // The line break right after the opening bracket is not part of the
  // string; one more would be.
  static const std::vector<std::string> first = {"", "", "\n", "\r", "\r\n",
                                                 "\n\r"};
  std::string line_break = r.pick(first);
  std::string text = "[" + level + "[" + line_break;
  if (line_break.find('\n') != std::string::npos && r.chance(20)) {
    text += "\n";
    carried = false;
  }
  return text + name + "]" + level + "]";
}

// A call of require with one literal argument.
Text call(Random &r) {
  bool carried;
  std::string name = random_name(r, carried);
  std::string arg = literal(r, name, carried);
  std::string s1 = spaces(r), s2 = spaces(r), s3 = spaces(r);
  std::string text;
  switch (r.below(7)) {
    case 0: text = "require" + s1 + arg; break;
    case 1:
    case 2: text = "require" + s1 + "(" + s2 + arg + s3 + ")"; break;
    case 3:
      text = "pcall" + s1 + "(" + s2 + "require" + s3 + "," + spaces(r) +
             arg + spaces(r) + ")";
      break;
    case 4: text = "_G.require" + s1 + "(" + s2 + arg + s3 + ")"; break;
    case 5: text = "_G.require" + s1 + arg; break;
    default: text = "require" + s1 + arg + s2 + ".x"; break;
  }
  static const std::vector<std::string> before = {
      "", "", "local m = ", "m = ", "local ok, v = ", "return ", "t[1] = ",
      "x = #", "s = 'a'..", "s = 'a' .. ", "f(", "t = {", "("};
  std::string lead = r.pick(before);
  std::string close = lead == "f(" || lead == "(" ? ")" : lead == "t = {" ? "}" : "";
  Text t{lead + text + close, {}};
  if (carried) t.names.push_back(name);
  return t;
}

// Code that names no module to the scanner.
Text no_call(Random &r) {
  bool carried;
  std::string name = random_name(r, carried);
  std::string arg = "\"" + name + "\"";
  static const std::vector<std::string> forms = {
      "obj.require(%)", "obj:require(%)", "obj.require %", "myrequire(%)",
      "require_all(%)", "requirex %", "x.require(%)", "require(name)",
      "require(% .. x)", "require(x .. %)", "require(%, 2)", "f(require, %)",
      "pcall(require, %, 2)", "pcall(f, require, %)", "require((%))",
      "require \"a\\110b\"", "require 'it\\'s'", "require(\"a\\\\b\")",
      "require \"\\z  x\"", "local require = 1", "x = quire", "require"};
  std::string text = r.pick(forms);
  size_t at = text.find('%');
  if (at != std::string::npos) text.replace(at, 1, arg);
  if (text == "require") text += " = nil";
  return {text, {}};
}

// A text that stands inside a quoted string or a comment: calls and
// words, never the string's end.
std::string inside(Random &r, char quote) {
  std::string text;
  unsigned n = 1 + r.below(4);
  for (unsigned i = 0; i < n; i++) {
    switch (r.below(7)) {
      case 0: text += "require 'no'"; break;
      case 1: text += "require(\"no\")"; break;
      case 2: text += "require [[no]]"; break;
      case 3: text += "pcall(require, 'no')"; break;
      case 4: text += " words -- "; break;
      default: text += " [=[ ]] "; break;
    }
  }
  if (quote == 0) return text;
  // The other quote only, as a literal would hold it.
  for (char &ch : text)
    if (ch == quote) ch = quote == '"' ? '\'' : '"';
  return text;
}

// A quoted string that holds calls and escapes of every kind.
std::string quoted_string(Random &r) {
  char quote = r.chance(50) ? '"' : '\'';
  std::string text(1, quote);
  unsigned n = 1 + r.below(5);
  for (unsigned i = 0; i < n; i++) {
    switch (r.below(8)) {
      case 0: text += std::string("\\") + quote; break;
      case 1: text += "\\\\"; break;
      case 2: text += "\\" + line_end(r); break;
      case 3: text += "\\z" + spaces(r) + spaces(r); break;
      case 4: text += "\\n\\t\\065\\x41\\u{48}"; break;
      case 5:
        if (r.chance(10)) {
          text += std::string(100000 + r.below(2000000), 'q');
          break;
        }
        // fall through
      default: text += inside(r, quote); break;
    }
  }
  return text + quote;
}

// What a long bracket of 'level' holds: calls and closings of other
// levels, never its own.
std::string bracketed(Random &r, const std::string &level) {
  std::string text;
  unsigned n = 1 + r.below(4);
  for (unsigned i = 0; i < n; i++) {
    switch (r.below(5)) {
      case 0: text += "]" + level + "=]"; break;
      case 1: text += "]]"; break;
      case 2: text += line_end(r); break;
      case 3: text += "\"'\\"; break;
      default: text += inside(r, 0); break;
    }
  }
  if (text.find("]" + level + "]") != std::string::npos)
    for (char &ch : text)
      if (ch == ']') ch = ')';
  return text;
}

std::string long_bracket(Random &r) {
  std::string level = equals(r);
  return "[" + level + "[" + bracketed(r, level) + "]" + level + "]";
}

// A comment or a string that hides calls.
Text hidden(Random &r) {
  switch (r.below(7)) {
    case 0:
      return {"--" + inside(r, 0) + line_end(r), {}};
    case 1:
      return {"--[=" + inside(r, 0) + line_end(r), {}};  // a line comment
    case 2:
      return {"--" + long_bracket(r), {}};
    case 3:
      return {"s = " + long_bracket(r), {}};
    default:
      return {"s = " + quoted_string(r), {}};
  }
}

Text piece(Random &r) {
  unsigned what = r.below(100);
  if (what < 40) return call(r);
  if (what < 60) return no_call(r);
  return hidden(r);
}

std::string separator(Random &r) {
  static const std::vector<std::string> runs = {
      " ", "\n", "\r\n", "\r", "\t", ";", " ; ", "\n\n", "\f", "\v", "\n\r"};
  return r.pick(runs);
}

Text known_text(Random &r) {
  Text t;
  if (r.chance(15)) t.text += "\xEF\xBB\xBF";
  if (r.chance(20)) {
    // A first line that begins with '#' ends at the first LF.
    t.text += "#" + std::string(r.chance(50) ? "!/usr/bin/lua " : "") +
              inside(r, 0) + (r.chance(30) ? "\rrequire 'no'" : "") +
              (r.chance(50) ? "\n" : "\r\n");
  }
  unsigned n = r.below(r.chance(10) ? 200 : 12);
  for (unsigned i = 0; i < n; i++) {
    Text p = piece(r);
    t.text += p.text + separator(r);
    t.names.insert(t.names.end(), p.names.begin(), p.names.end());
  }
  unsigned end = r.below(100);
  if (end < 8) {
    // Never closed: the rest is a comment or a string.
    std::string level = equals(r);
    t.text += (r.chance(50) ? "--[" : "s = [") + level + "[" +
              bracketed(r, level) + " require 'no'";
  } else if (end < 12) {
    // Bytecode has no names.
    t.text = (r.chance(30) ? "\xEF\xBB\xBF" : "") + std::string("\x1bLua") +
             t.text;
    t.names.clear();
  }
  return t;
}

// Text that no rule gives a list for.
std::string pathological_text(Random &r) {
  std::string text;
  switch (r.below(7)) {
    case 0: {
      static const std::vector<std::string> runs = {
          "quire", "requirequire", "rerequire", "require ", "require(",
          "require\"", "require[[", "pcall(require,", "_G.require"};
      std::string unit = r.pick(runs);
      for (unsigned i = 0, n = 1000 + r.below(200000); i < n; i++)
        text += unit;
      break;
    }
    case 1: {
      // Openings never closed, of many levels.
      for (unsigned i = 0, n = 1 + r.below(2000); i < n; i++)
        text += "[" + std::string(r.below(50), '=') +
                (r.chance(50) ? "[" : "") + (r.chance(30) ? "--" : "") +
                (r.chance(30) ? "require 'x' " : "");
      break;
    }
    case 2: {
      // One level deeper than any closing.
      std::string level(10000 + r.below(100000), '=');
      text = "--[" + level + "[ require 'x' ]" + level.substr(1) +
             "] require 'x'";
      break;
    }
    case 3: {
      static const char syntax[] = "\"'[]=-\\\n\r ()requiz_G.pcal,\t\x1b#";
      for (unsigned i = 0, n = r.below(200000); i < n; i++)
        text += syntax[r.below(sizeof syntax - 1)];
      break;
    }
    case 4: {
      // Quotes and escapes that never end.
      for (unsigned i = 0, n = 1 + r.below(50000); i < n; i++)
        text += r.pick(std::vector<std::string>{"\"", "\\", "\\z", "'",
                                                 "\\\n", "require '", " "});
      break;
    }
    case 5: {
      // Pieces of relative requires, which the driver's scan with a module
      // name evaluates, in any order and nesting.
      static const std::vector<std::string> pieces = {
          "local p = ", "local q = p .. ", "p = 1 ", "(...)", "...", "....",
          ":gsub(", ":match(", ":sub(", "string.gsub(", "string.match(",
          "\"%.init$\"", "\"(.-)[^%.]+$\"", "\"(.-)(.-)\"", "\"%\"",
          "\"\"", "\".x\"", ", ", ")", "(", " .. ", "..", "1", "-2",
          "require(p .. \".y\")", "require(q)", "require(", "pcall(require, ",
          "p", "q", "function(...) ", "function f(p) ", " end ", "do ", "\n",
          "--", "[[", "]]", "'", "\"", "local ", "=", " or ", "{", "[1]"};
      if (r.chance(25)) {
        // One local in a great many computed requires.
        text = r.chance(50) ? "local p = ...\n" : "local p = 'a.'\n";
        for (unsigned i = 0, n = 1000 + r.below(100000); i < n; i++)
          text += "require(p .. x) ";
        break;
      }
      for (unsigned i = 0, n = 1 + r.below(30000); i < n; i++)
        text += r.pick(pieces);
      break;
    }
    default: {
      // A known text cut and spliced.
      Text t = known_text(r);
      text = t.text;
      for (unsigned i = 0, n = 1 + r.below(8); i < n && !text.empty(); i++) {
        size_t at = r.below(text.size());
        if (r.chance(50)) text.erase(at, r.below(40));
        else text.insert(at, known_text(r).text.substr(0, r.below(60)));
      }
      break;
    }
  }
  return text;
}

// The driver's output for a list of names.
std::string listing(const std::vector<std::string> &names) {
  std::string text = std::to_string(names.size()) + " names\n";
  for (const std::string &n : names)
    text += std::to_string(n.size()) + " " + n + "\n";
  return text;
}

// The names of a listing that the driver wrote, or false when it is not
// one.
bool parse_listing(const std::string &out, std::vector<std::string> &names) {
  size_t at = out.find(" names\n");
  if (at == std::string::npos || at == 0) return false;
  unsigned long count = strtoul(out.substr(0, at).c_str(), nullptr, 10);
  at += 7;
  while (at < out.size()) {
    size_t space = out.find(' ', at);
    if (space == std::string::npos || space == at) return false;
    size_t length = strtoul(out.substr(at, space - at).c_str(), nullptr, 10);
    if (space + 1 + length + 1 > out.size() || out[space + 1 + length] != '\n')
      return false;
    names.push_back(out.substr(space + 1, length));
    at = space + 1 + length + 1;
  }
  return names.size() == count;
}

}  // namespace

Result scan_case(const Context &ctx, Random &r, uint64_t index) {
  bool known = r.chance(75);
  Text t;
  if (known) t = known_text(r);
  else t.text = pathological_text(r);
  std::string input = ctx.slot + "/scanned";
  write_whole(input, t.text, 0644);
  Command command;
  command.argv = {ctx.driver_path, "scan", input};
  command.directory = ctx.slot;
  command.environment = ctx.environment;
  Outcome o = run(command, ctx.timeout);

  Result result;
  result.kind = known ? "scan, known names" : "scan, pathological text";
  result.note = "text of " + std::to_string(t.text.size()) + " bytes\n" +
                (known ? "expected:\n" + listing(t.names) : "") +
                "status " + std::to_string(o.status) + ", err " +
                quoted(o.err) + "\nout:\n" + o.out.substr(0, 100000) + "\n";
  result.failure = broken_end(o, ctx.timeout);
  std::vector<std::string> names;
  if (!result.failure.empty()) {
  } else if (o.status != 0 || !o.err.empty() || !parse_listing(o.out, names)) {
    result.failure = "the driver did not list names";
  } else if (known) {
    if (names != t.names) result.failure = "other names than the text's";
    result.end = names.empty() ? "no names" : "names as expected";
  } else {
    for (const std::string &n : names)
      if (n.empty() || n.size() > 127 || holds_white_space(n) ||
          t.text.find(n) == std::string::npos)
        result.failure = "a name that is no name of the text: " + quoted(n);
    result.end = names.empty() ? "ended, no names" : "ended, names";
  }
  if (!result.failure.empty())
    keep_failure(ctx, index, result, {{"text.lua", t.text}});
  return result;
}

}  // namespace fuzz
