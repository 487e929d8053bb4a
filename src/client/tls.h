// TLS for the client's connections, on OpenSSL: the server is verified
// against the system's authorities or one given, and must be named by the
// host the client was given; a client certificate is presented when
// given. The session of the first connection is resumed by the later ones
// of the same Client. Private to the client module.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/client.h"

class ClientTls {
 public:
  // Reads the authority, certificate and key. On failure returns nothing
  // and error holds the message (without "error: ").
  static std::unique_ptr<ClientTls> make(const TlsOptions& options, std::string& error);
  ~ClientTls();
  ClientTls(const ClientTls&) = delete;
  ClientTls& operator=(const ClientTls&) = delete;

  // Waits until the socket is ready for events (POLLIN, POLLOUT); false
  // when the time for the exchange is up. Called only for a socket that
  // does not block.
  using WaitReady = std::function<bool(short events)>;

  // One exchange over the connected socket fd: handshake with the server
  // named host, write the request, read the reply to the end of the
  // session. On failure error holds the message (without "error: ").
  enum class Result { kDone, kHandshakeFailed, kSendFailed, kRecvFailed, kTimedOut };
  Result exchange(int fd, const std::string& host, const std::string& request, ReplyText& reply,
                  const WaitReady& wait, std::string& error);

  // The key exchange groups offered, in order.
  static const char kGroups[];

  // Connections so far, and how many of them resumed an earlier session.
  int connections() const { return connections_; }
  int resumed() const { return resumed_; }

  struct Impl;

 private:
  explicit ClientTls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int connections_ = 0;
  int resumed_ = 0;
};
