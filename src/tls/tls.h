// TLS for hwrosterd's two listeners, on GnuTLS: the certificate, key,
// client authority and revocation list loaded from files (and loaded again
// on SIGHUP), one server session over a non-blocking socket for the line
// protocol's event loop, the check of a client's certificate that both
// listeners make, and the client's identity.
//
// Why GnuTLS: the web view's HTTPS is libmicrohttpd's, and libmicrohttpd
// speaks TLS through GnuTLS only. With the line protocol on GnuTLS too, one
// set of credentials serves both listeners, one function decides whether a
// client certificate is good (chain, dates, revocation, purpose) for both,
// and one reload replaces what both use. OpenSSL here would have meant a
// second loading of every file and a second verification that must agree
// with the first. (rosterctl, a client, uses OpenSSL.)
//
// Uses nothing of the project.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The files named by --tls-cert, --tls-key, --tls-client-ca and --tls-crl
// (the last two may be empty).
struct TlsFiles {
  std::string cert, key, client_ca, crl;
};

// What one load of the files made; shared by the sessions made with it, so
// that a reload replaces it for new connections only.
class TlsCredentials;

class TlsContext {
 public:
  // Loads the files; on failure returns nothing and error names the file
  // and the reason.
  static std::unique_ptr<TlsContext> load(const TlsFiles& files, std::string& error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Loads the files again. On failure keeps the credentials in use and
  // error says why. Thread-safe.
  bool reload(std::string& error);

  const TlsFiles& files() const { return files_; }
  // With a client authority: every client must present a good certificate.
  bool client_auth() const { return !files_.client_ca.empty(); }

  std::shared_ptr<const TlsCredentials> current() const;

  // For the web view's listener (libmicrohttpd): the current certificate
  // chain and key, for a handshake (valid until the context goes); and the
  // client authority's file as loaded, whose names it sends in its
  // certificate request.
  void certificate(gnutls_pcert_st** pcert, unsigned* pcert_length, gnutls_privkey_t* key) const;
  std::string client_ca_pem() const;

  // The TLS versions and ciphers: TLS 1.3 preferred, TLS 1.2 at least, as
  // GnuTLS priority text (libmicrohttpd takes the same).
  static const char kPriorities[];

 private:
  explicit TlsContext(TlsFiles files);

  TlsFiles files_;
  mutable std::mutex mu_;
  std::shared_ptr<const TlsCredentials> current_;
  // Every load made so far: libmicrohttpd's handshakes take the certificate
  // and key by pointer, without a hold on them, so none is freed before
  // the server stops. A reload is rare and small.
  std::vector<std::shared_ptr<const TlsCredentials>> loaded_;
  gnutls_priority_t priorities_ = nullptr;
  gnutls_datum_t ticket_key_{};  // session tickets, the same across reloads

  friend class TlsSession;
};

// Checks the certificate chain a client presented in session (after its
// handshake) against the client authority and revocation list of
// credentials: signed by the authority, within its dates, not revoked, for
// client authentication. On success identity is the certificate's subject
// common name; on failure why says what is wrong.
bool check_client_certificate(const TlsCredentials& credentials, gnutls_session_t session,
                              std::string& identity, std::string& why);

// A client's identity from the common names of its certificate's subject,
// as GnuTLS gives them (bytes): exactly one, 1 to 64 bytes, none of them a
// control byte (the identity appears in messages and is compared with
// stored hostnames). Nothing, with why set, otherwise.
std::optional<std::string> identity_from_common_names(const std::vector<std::string>& names,
                                                      std::string& why);

// One server-side TLS session over a connected non-blocking socket.
class TlsSession {
 public:
  enum class Io {
    kDone,       // finished (for recv and send: some bytes moved)
    kWantRead,   // call again once the socket is readable
    kWantWrite,  // call again once the socket is writable
    kClosed,     // the peer ended the session (recv)
    kFailed,     // error() says why
  };

  // A session for the socket fd with the context's current credentials;
  // nothing when GnuTLS cannot make one (error says why).
  static std::unique_ptr<TlsSession> start(const TlsContext& context, int fd, std::string& error);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Advances the handshake. With a client authority a client without a
  // good certificate fails here; on kDone identity() is set.
  Io handshake();
  Io recv(char* buffer, size_t size, size_t& got);
  // After kWantWrite, call again with the same bytes.
  Io send(const char* data, size_t size, size_t& sent);
  // Sends the end of the session (close_notify); the socket stays open.
  Io bye();

  const std::string& error() const { return error_; }
  const std::string& identity() const { return identity_; }
  bool resumed() const;

 private:
  TlsSession(std::shared_ptr<const TlsCredentials> credentials, gnutls_session_t session);
  Io result(int rc);
  void alert(gnutls_alert_description_t what);
  static int verify_peer(gnutls_session_t session);
  friend class TlsContext;

  std::shared_ptr<const TlsCredentials> credentials_;
  gnutls_session_t session_;
  std::string identity_, error_;
  gnutls_alert_description_t alert_ = GNUTLS_A_BAD_CERTIFICATE;
};

// "Key file FILE is readable by group or others (mode 0640)..." when the
// key file may be read by others than its owner; empty otherwise (or when
// it cannot be examined: loading it says why).
std::string key_file_warning(const std::string& path);
