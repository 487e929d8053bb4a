/*
 * Formats a printf-style message, puts the level word before it, escapes its control bytes and
 * sends the finished line to standard error. No state is kept between calls.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

// Indexed by the value of LogLevel, so the order must follow the enum.
constexpr std::string_view kLevelWords[] = {"info: ", "warning: ", "error: "};

// Most lines fit; a longer one is formatted again into a string of its size.
constexpr size_t kLineBytes = 1024;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report it
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string log_text(LogLevel level, std::string_view message) {
  static const char kHex[] = "0123456789abcdef";
  std::string line(kLevelWords[static_cast<size_t>(level)]);
  line.reserve(line.size() + message.size() + 1);
  for (char ch : message) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole. A line feed, 0x0a, becomes
    // \x0a.
    if (c < 0x20 || c == 0x7f) {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 15];
    } else {
      line += ch;
    }
  }
  line += '\n';
  return line;
}

void log_line(LogLevel level, const char* format, ...) {
  char buf[kLineBytes];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::string message;
  if (n < 0) {
    message = format;  // an encoding error: the format at least says what
  } else if (static_cast<size_t>(n) < sizeof buf) {
    message.assign(buf, static_cast<size_t>(n));
  } else {
    // The extra byte holds the NUL that vsnprintf writes; the next resize cuts it off.
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), format, again);
    message.resize(static_cast<size_t>(n));
  }
  va_end(again);
  write_all(STDERR_FILENO, log_text(level, message));
}
