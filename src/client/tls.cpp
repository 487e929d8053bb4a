// The client's TLS on OpenSSL: blocking I/O on the connected socket, the
// server verified and named by the host, the session kept for the next
// connection.
#include "client/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

const char ClientTls::kGroups[] = "X25519:P-256:P-384";

namespace {

// OpenSSL writes to the socket with write(): a server that has closed
// would raise SIGPIPE. It is held back while TLS writes and dropped after.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~NoSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec none{0, 0};
      while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// OpenSSL's reason for the last failure, from its error queue (the
// certificate check's own reason when that failed).
std::string openssl_reason(SSL* ssl, int rc) {
  std::string text;
  if (ssl != nullptr && SSL_get_verify_result(ssl) != X509_V_OK)
    text = X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  const unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_SYSTEM_ERROR(e) ? std::strerror(ERR_GET_REASON(e))
                                              : ERR_reason_error_string(e);
    const std::string r = reason ? reason : buf;
    text = text.empty() ? r : r + " (" + text + ")";
  }
  ERR_clear_error();
  if (text.empty() && ssl != nullptr) {
    const int kind = SSL_get_error(ssl, rc);
    if (kind == SSL_ERROR_SYSCALL)
      text = errno != 0 ? std::strerror(errno) : "the server closed the connection";
    else if (kind == SSL_ERROR_ZERO_RETURN)
      text = "the server ended the session";
  }
  return text.empty() ? "unknown failure" : text;
}

// After a call that returned rc: true when it must be made again once the
// socket is ready (waited for here), false when it failed or the time is up
// (timed_out set).
bool again(SSL* ssl, int rc, const ClientTls::WaitReady& wait, bool& timed_out) {
  const int kind = SSL_get_error(ssl, rc);
  if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return false;
  if (wait(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return true;
  timed_out = true;
  return false;
}

}  // namespace

struct ClientTls::Impl {
  SSL_CTX* ctx = nullptr;
  SSL_SESSION* session = nullptr;  // the latest the server gave, to resume

  ~Impl() {
    if (session) SSL_SESSION_free(session);
    if (ctx) SSL_CTX_free(ctx);
  }

  // A new session from the server (TLS 1.3 sends it after the handshake,
  // read with the reply): kept for the next connection.
  static int on_new_session(SSL* ssl, SSL_SESSION* s) {
    auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (self->session) SSL_SESSION_free(self->session);
    self->session = s;
    return 1;  // the reference is ours
  }
};

ClientTls::ClientTls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientTls::~ClientTls() = default;

std::unique_ptr<ClientTls> ClientTls::make(const TlsOptions& options, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (impl->ctx == nullptr) {
    error = "TLS: " + openssl_reason(nullptr, 0);
    return nullptr;
  }
  SSL_CTX* ctx = impl->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The key exchange on X25519 first, whatever the system's configuration
  // puts first: on P-384 a full handshake costs the server several times as
  // much.
  SSL_CTX_set1_groups_list(ctx, kGroups);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (options.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      error = "TLS: cannot load the system's authorities: " + openssl_reason(nullptr, 0);
      return nullptr;
    }
  } else if (SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) != 1) {
    error = "--tls-ca " + options.ca_file + ": " + openssl_reason(nullptr, 0);
    return nullptr;
  }
  if (!options.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1) {
      error = "--cert " + options.cert_file + ": " + openssl_reason(nullptr, 0);
      return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      error = "--key " + options.key_file + ": " + openssl_reason(nullptr, 0);
      return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      error = "--key " + options.key_file + " is not the key of --cert " + options.cert_file;
      ERR_clear_error();
      return nullptr;
    }
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, Impl::on_new_session);
  SSL_CTX_set_app_data(ctx, impl.get());
  return std::unique_ptr<ClientTls>(new ClientTls(std::move(impl)));
}

ClientTls::Result ClientTls::exchange(int fd, const std::string& host, const std::string& request,
                                      ReplyText& reply, const WaitReady& wait, std::string& error) {
  bool timed_out = false;
  NoSigpipe guard;
  SSL* ssl = SSL_new(impl_->ctx);
  if (ssl == nullptr) {
    error = "TLS: " + openssl_reason(nullptr, 0);
    return Result::kHandshakeFailed;
  }
  struct Free {
    SSL* s;
    ~Free() { SSL_free(s); }
  } free_ssl{ssl};
  SSL_set_fd(ssl, fd);
  // The handshake's last message and the request are written one after the
  // other: without this the request would wait for the server's delayed
  // acknowledgement of the first.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The server's certificate must name the host: an address in its IP
  // entries, a name in its DNS entries (sent as the server name too).
  in6_addr addr{};
  const bool is_ip = inet_pton(AF_INET, host.c_str(), &addr) == 1 ||
                     inet_pton(AF_INET6, host.c_str(), &addr) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  if (impl_->session != nullptr) SSL_set_session(ssl, impl_->session);
  ERR_clear_error();
  int hs;
  while ((hs = SSL_connect(ssl)) != 1 && again(ssl, hs, wait, timed_out)) {
  }
  if (timed_out) return Result::kTimedOut;
  if (hs != 1) {
    error = "TLS handshake with " + host + " failed: " + openssl_reason(ssl, hs);
    return Result::kHandshakeFailed;
  }
  ++connections_;
  if (SSL_session_reused(ssl)) ++resumed_;
  size_t off = 0;
  while (off < request.size()) {
    size_t n = 0;
    const int rc = SSL_write_ex(ssl, request.data() + off, request.size() - off, &n);
    if (rc != 1) {
      if (again(ssl, rc, wait, timed_out)) continue;
      if (timed_out) return Result::kTimedOut;
      error = "TLS: sending the request failed: " + openssl_reason(ssl, rc);
      return Result::kSendFailed;
    }
    off += n;
  }
  reply.clear();
  for (;;) {
    char* room = reply.room(64 * 1024 / 4);
    if (room == nullptr) {
      error = "TLS: out of memory for the reply";
      return Result::kRecvFailed;
    }
    size_t n = 0;
    const int rc = SSL_read_ex(ssl, room, reply.room_size(), &n);
    if (rc == 1) {
      reply.grow(n);
      continue;
    }
    if (SSL_get_error(ssl, rc) == SSL_ERROR_ZERO_RETURN) break;  // the end of the session
    if (again(ssl, rc, wait, timed_out)) continue;
    if (timed_out) return Result::kTimedOut;
    error = "TLS: reading the reply failed: " + openssl_reason(ssl, rc);
    return Result::kRecvFailed;
  }
  // Our close_notify: a session freed without one cannot be resumed.
  SSL_shutdown(ssl);
  return Result::kDone;
}
