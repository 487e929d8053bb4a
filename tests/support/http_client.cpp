/*
 * Sends a request over a socket and splits the bytes that come back into status, header fields and
 * body. http_get() builds the request text, http_exchange() sends it and parse_http_reply() takes
 * the answer apart. A malformed or cut-off reply still yields a result, with complete left false
 * and raw holding what came.
 */
#include "support/http_client.h"

#include <cctype>
#include <cstdlib>

#include "support/server_process.h"

HttpReply parse_http_reply(const std::string& raw) {
  HttpReply r;
  r.raw = raw;
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 && raw.compare(0, 9, "HTTP/1.0 ") != 0) return r;
  if (head_end == std::string::npos) return r;
  // The prefix checked above is 9 characters long, so "HTTP/1.1 200 OK" is read from "200".
  r.status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    const size_t end = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t value = line.find_first_not_of(' ', colon + 1);
    // Spaces before the value are dropped. A repeated field keeps its last value.
    r.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  r.body = raw.substr(head_end + 4);
  auto length = r.headers.find("content-length");
  // Without Content-Length the body is kept, but nothing proves it whole, so complete stays false.
  if (length == r.headers.end()) return r;
  const size_t n = std::strtoul(length->second.c_str(), nullptr, 10);
  if (r.body.size() < n) return r;
  // Bytes beyond the stated length are cut from body and remain visible in raw.
  r.body.resize(n);
  r.complete = true;
  return r;
}

HttpReply http_exchange(uint16_t port, const std::string& bytes, int timeout_ms, const char* from) {
  Exchange ex = exchange(port, bytes, timeout_ms, from);
  HttpReply r = parse_http_reply(ex.reply);
  r.timed_out = ex.timed_out;
  return r;
}

HttpReply http_get(uint16_t port, const std::string& target, const std::string& method,
                   const char* from) {
  HttpReply r = http_exchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      10000, from);
  // A reply to HEAD has the header fields of the body it does not send.
  if (method == "HEAD" && r.status != 0) r.complete = r.body.empty();
  return r;
}
