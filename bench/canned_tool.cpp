// A fake tool that answers at once: it copies the output canned for its name
// and its arguments to standard output, and prints nothing (status 1) for
// arguments it has no answer for. The executable is <base>/bin/<tool>; the
// answers are <base>/canned/<tool>/a<hex of the arguments joined by blanks>.
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof self)) return 2;
  const std::string exe(self, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  const std::string bin = exe.substr(0, slash);
  const std::string base = bin.substr(0, bin.rfind('/'));

  static const char kHex[] = "0123456789abcdef";
  std::string key = "a";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) key += "20";
    for (const char* p = argv[i]; *p; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      key += kHex[c >> 4];
      key += kHex[c & 15];
    }
  }
  const std::string path = base + "/canned/" + exe.substr(slash + 1) + "/" + key;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char buf[65536];
  for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < got;) {
      ssize_t w = write(1, buf + off, static_cast<size_t>(got - off));
      if (w <= 0) return 1;  // reader gone: stop quietly, like a tool on EPIPE
      off += w;
    }
  }
  close(fd);
  return 0;
}
