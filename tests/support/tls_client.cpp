/*
 * Opens a TLS session in connect() and uses it in exchange(), so a test can act between the two.
 * Handles are stored as soon as they are made, which lets the destructor release whatever a failed
 * connect() left.
 */
#include "support/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/server_process.h"

namespace {

// Takes the oldest queued error and drops the rest, so a later failure does not report a stale
// one.
std::string last_error() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// The descriptor is closed separately because SSL_set_fd does not hand over its ownership.
TlsTestClient::~TlsTestClient() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

bool TlsTestClient::connect(uint16_t port, const std::string& ca, const std::string& cert,
                            const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1 ||
      (!cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
                         SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1))) {
    error_ = "files: " + last_error();
    return false;
  }
  fd_ = connect_loopback(port);
  if (fd_ < 0) {
    error_ = "connect failed";
    return false;
  }
  // Set before SSL_connect so that the handshake's reads and writes are bounded too.
  timeval limit{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) {
    error_ = "handshake: " + last_error();
    return false;
  }
  return true;
}

bool TlsTestClient::exchange(const std::string& bytes, std::string& reply) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (ssl == nullptr || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
    error_ = "write: " + last_error();
    return false;
  }
  char buf[4096];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    // SSL_ERROR_ZERO_RETURN means the server sent its closing alert. Any other end, a timeout
    // included, succeeds only if reply holds data; as reply is appended to, pass it in empty.
    ended_cleanly_ = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    if (ended_cleanly_ || !reply.empty()) return true;
    error_ = "read: " + last_error();
    return false;
  }
}
