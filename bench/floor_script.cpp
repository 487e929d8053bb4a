// Turns an strace record of a rosterctl run into its floor: a shell script
// that runs the same command lines, in the same order, each through sh -c,
// with nothing of rosterctl's own work around them.
//   bench_floor TRACE > floor.sh
// TRACE comes from: strace -f -qq -xx -s 1000000 -e trace=execve -o TRACE rosterctl ...
// The command lines are the arguments of every exec of argv "sh" "-c" LINE,
// which is how the shell runner starts each tool.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_machine.h"  // sh_quote

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one strace string literal starting at the opening quote at pos;
// returns false when there is none. Leaves pos after the closing quote.
bool read_literal(const std::string& line, size_t& pos, std::string& out) {
  out.clear();
  if (pos >= line.size() || line[pos] != '"') return false;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c != '\\' || pos + 1 >= line.size()) {
      out += c;
      continue;
    }
    char e = line[++pos];
    if (e == 'x' && pos + 2 < line.size() && hex_digit(line[pos + 1]) >= 0 &&
        hex_digit(line[pos + 2]) >= 0) {
      out += static_cast<char>(hex_digit(line[pos + 1]) * 16 + hex_digit(line[pos + 2]));
      pos += 2;
    } else if (e >= '0' && e <= '7') {
      int v = 0;
      for (int k = 0; k < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7'; ++k)
        v = v * 8 + (line[pos++] - '0');
      --pos;
      out += static_cast<char>(v);
    } else {
      const char* from = "ntrvf";
      const char* to = "\n\t\r\v\f";
      size_t k = 0;
      while (from[k] && from[k] != e) ++k;
      out += from[k] ? to[k] : e;
    }
  }
  return false;
}

// argv of an execve line, or empty when the line is no execve.
std::vector<std::string> exec_argv(const std::string& line) {
  std::vector<std::string> argv;
  size_t pos = line.find("execve(\"");
  if (pos == std::string::npos) return argv;
  pos += 7;
  std::string item;
  if (!read_literal(line, pos, item) || line.compare(pos, 3, ", [") != 0) return argv;
  pos += 3;
  while (read_literal(line, pos, item)) {
    argv.push_back(item);
    if (line.compare(pos, 2, ", ") != 0) break;
    pos += 2;
  }
  return argv;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STRACE_RECORD > floor.sh\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  std::string script =
      "#!/bin/sh\n"
      "# The command lines rosterctl ran, in its order, each through sh -c.\n";
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> a = exec_argv(line);
    if (a.size() == 3 && a[0] == "sh" && a[1] == "-c") {
      script += "/bin/sh -c " + sh_quote(a[2]) + " >/dev/null\n";
      ++lines;
    }
  }
  if (lines == 0) {
    std::fprintf(stderr, "%s: no shell command lines in %s\n", argv[0], argv[1]);
    return 1;
  }
  script += "exit 0\n";  // as rosterctl, whatever the last tool returned
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}
