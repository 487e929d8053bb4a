// TLS for the client's connections, on OpenSSL: the server is verified
// against the system's authorities or one given, and must be named by the
// host the client was given; a client certificate is presented when
// given. The later connections of the same Client resume a session an
// earlier one got, each its own (a session ticket is used once). Private
// to the client module.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "client/client.h"

struct ssl_st;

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
  enum class Result { kDone, kHandshakeFailed, kSendFailed, kRecvFailed, kTimedOut, kWaiting };
  Result exchange(int fd, const std::string& host, const std::string& request, ReplyText& reply,
                  const WaitReady& wait, std::string& error);

  // The same in two steps (a connection may be opened ahead of its
  // request): the handshake, and then the request on its session. hold:
  // the request follows at once, and the handshake's last messages leave
  // with it.
  class Session;
  Result handshake(int fd, const std::string& host, bool hold, const WaitReady& wait,
                   std::unique_ptr<Session>& session, std::string& error);
  // The handshake in steps that never wait, for a connection driven while
  // another one waits: begin() makes the session, each advance() goes as
  // far as it can: kDone once the handshake is made, kWaiting (want set to
  // POLLIN or POLLOUT) until the socket is ready for it.
  Result begin(int fd, const std::string& host, bool hold, std::unique_ptr<Session>& session,
               std::string& error);
  Result advance(Session& session, short& want, std::string& error);
  Result request(Session& session, const std::string& request, ReplyText& reply,
                 const WaitReady& wait, std::string& error);

  // The key exchange groups offered, in order.
  static const char kGroups[];

  // Drops the sessions kept from the server: the next connection makes a
  // full handshake.
  void forget_session();

  // Whether a session is kept for the next connection to resume.
  bool has_session() const;

  // Connections so far, and how many of them resumed an earlier session.
  int connections() const { return connections_; }
  int resumed() const { return resumed_; }

  struct Impl;

 private:
  explicit ClientTls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<int> connections_{0};
  std::atomic<int> resumed_{0};
};

// One connection's TLS: its SSL object, and whether its socket is corked
// (the object's app data points at the flag while the handshake's last
// messages wait for the request).
class ClientTls::Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  friend class ClientTls;
  Session(ssl_st* ssl, int fd, std::string host);
  void uncork();

  ssl_st* ssl_;
  int fd_;
  std::string host_;  // the server's name, for messages
  bool corked_ = false;
};
