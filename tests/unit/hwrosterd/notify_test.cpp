// $NOTIFY_SOCKET to a socket address: an absolute path or an abstract name.
#include "hwrosterd/notify.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

TEST(NotifyAddress, PathsAndAbstractNames) {
  // The slash and size - 2 letters leave exactly one byte of sun_path for the closing NUL.
  const std::string longest_path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'p');
  // An abstract name needs no closing NUL, and its "@" becomes the leading NUL, so it may fill
  // sun_path completely.
  const std::string longest_name = "@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'n');
  // Expected paths holding a NUL are built with an explicit length, since a plain literal would
  // stop there.
  const struct {
    std::string text;
    bool ok;
    std::string path;  // sun_path as sent, the NUL of a path included
  } cases[] = {
      {"/run/systemd/notify", true, std::string("/run/systemd/notify\0", 20)},
      {"@hwrosterd/ready", true, std::string("\0hwrosterd/ready", 16)},
      {longest_path, true, longest_path + std::string(1, '\0')},
      {longest_name, true, std::string(1, '\0') + longest_name.substr(1)},
      {longest_path + "p", false, ""},
      {longest_name + "n", false, ""},
      {"", false, ""},
      {"@", false, ""},
      {"/", false, ""},
      {"run/notify", false, ""},
      {"vsock:2:1234", false, ""},
  };
  for (const auto& c : cases) {
    sockaddr_un addr{};
    socklen_t len = 0;
    ASSERT_EQ(notify_address(c.text, addr, len), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    // The length must be exact: in an abstract name trailing zero bytes would count as part of the
    // name.
    ASSERT_EQ(len, offsetof(sockaddr_un, sun_path) + c.path.size()) << c.text;
    EXPECT_EQ(std::string(addr.sun_path, c.path.size()), c.path) << c.text;
  }
}

}  // namespace
