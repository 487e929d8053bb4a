// A TLS client on OpenSSL for tests that need a connection held open
// between its handshake and its request: every wait bounded (10 s).
#pragma once

#include <cstdint>
#include <string>

class TlsTestClient {
 public:
  TlsTestClient() = default;
  ~TlsTestClient();
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  // Connects to 127.0.0.1:port and makes the handshake, verifying the
  // server against ca and presenting cert and key (none when empty).
  bool connect(uint16_t port, const std::string& ca, const std::string& cert,
               const std::string& key);
  // Sends bytes and reads the reply to the end of the session (true) or
  // of the connection (true when something arrived; ended_cleanly() then
  // says whether the server ended the session before it closed).
  bool exchange(const std::string& bytes, std::string& reply);
  bool ended_cleanly() const { return ended_cleanly_; }
  const std::string& error() const { return error_; }

 private:
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
  int fd_ = -1;
  std::string error_;
  bool ended_cleanly_ = false;
};
