// Plain HTTP/1.1 over a loopback socket for the web view's tests: the
// request bytes as given, the reply read until the server closes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct HttpReply {
  bool complete = false;  // a status line, header fields and the whole body
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // everything received
  bool timed_out = false;
};

// Reads the first reply in raw (status line, header fields, then a body of
// Content-Length bytes).
HttpReply parse_http_reply(const std::string& raw);

// Sends bytes on a new connection (from the loopback address from, when
// given) and reads until the server closes.
HttpReply http_exchange(uint16_t port, const std::string& bytes, int timeout_ms = 10000,
                        const char* from = nullptr);

// method target HTTP/1.1 with Host and "Connection: close". For HEAD,
// complete means header fields and no body.
HttpReply http_get(uint16_t port, const std::string& target, const std::string& method = "GET",
                   const char* from = nullptr);
