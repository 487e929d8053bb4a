#include "main/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int g_write_error = 0;  // errno of the first failed write to standard output

}  // namespace

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: fd itself, the lower ones being open.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);
  }
}

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  note_output_errors();
}

void note_output_errors() {
  if (g_write_error == 0 && std::ferror(stdout)) g_write_error = errno != 0 ? errno : EIO;
}

int finish_output(int status) {
  note_output_errors();
  if (std::fflush(stdout) != 0 && g_write_error == 0) g_write_error = errno != 0 ? errno : EIO;
  // A reader that has gone away wants nothing more: that is no failure.
  if (g_write_error == 0 || g_write_error == EPIPE) return status;
  std::fprintf(stderr, "error: cannot write to standard output: %s\n",
               std::strerror(g_write_error));
  return 1;
}
