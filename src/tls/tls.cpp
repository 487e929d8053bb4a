/*
 * Loads certificates and keys into GnuTLS credentials, runs server sessions with them and decides
 * whether a client's certificate is good. TlsContext::load makes the first credentials through
 * reload; later reloads swap in new ones under a mutex while running sessions keep theirs by
 * shared pointer. A session goes through start, then handshake until kDone, then recv and send,
 * then bye. GnuTLS calls verify_peer during a full handshake; after a resumed one, handshake makes
 * the same check itself. Both use check_chain, which remembers good chains in the credentials.
 */
#include "tls/tls.h"

#include <gnutls/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

namespace {

constexpr unsigned kMaxChain = 16;  // certificates in the server's file

bool read_file(const std::string& path, const char* what, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::string("cannot read the ") + what + " " + path;
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = std::string("cannot read the ") + what + " " + path;
    return false;
  }
  return true;
}

// Lends the string's bytes without copying, so the string must stay alive and unchanged while the
// datum is in use. The const_cast is needed because gnutls_datum_t holds a non-const pointer.
gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

std::string reason(int rc) { return gnutls_strerror(rc); }

// The certificate chain of a peer as GnuTLS certificates, freed with it.
class PeerChain {
 public:
  // The chain's certificates as sent (DER, one after another): the key of
  // the checks already made.
  static bool raw(gnutls_session_t session, std::string& der, std::string& why) {
    unsigned n = 0;
    const gnutls_datum_t* raw = gnutls_certificate_get_peers(session, &n);
    if (raw == nullptr || n == 0) {
      why = "no client certificate";
      return false;
    }
    der.clear();
    // DER carries its own length, so joined certificates stay distinct and different chains give
    // different keys. The limit is the same as in import, so the key covers just the certificates
    // that are verified.
    for (unsigned i = 0; i < n && i < kMaxChain; ++i)
      der.append(reinterpret_cast<const char*>(raw[i].data), raw[i].size);
    return true;
  }

  bool import(gnutls_session_t session, std::string& why) {
    unsigned n = 0;
    const gnutls_datum_t* raw = gnutls_certificate_get_peers(session, &n);
    if (raw == nullptr || n == 0) {
      why = "no client certificate";
      return false;
    }
    for (unsigned i = 0; i < n && i < kMaxChain; ++i) {
      gnutls_x509_crt_t crt = nullptr;
      if (gnutls_x509_crt_init(&crt) < 0) {
        why = "out of memory";
        return false;
      }
      // Stored before the import, so that the destructor frees it even when the bytes are
      // unreadable.
      crts_.push_back(crt);
      const int rc = gnutls_x509_crt_import(crt, &raw[i], GNUTLS_X509_FMT_DER);
      if (rc < 0) {
        why = "unreadable client certificate: " + reason(rc);
        return false;
      }
    }
    return true;
  }
  ~PeerChain() {
    for (gnutls_x509_crt_t c : crts_) gnutls_x509_crt_deinit(c);
  }
  gnutls_x509_crt_t* data() { return crts_.data(); }
  unsigned size() const { return static_cast<unsigned>(crts_.size()); }

 private:
  std::vector<gnutls_x509_crt_t> crts_;
};

std::vector<std::string> common_names(gnutls_x509_crt_t crt) {
  std::vector<std::string> names;
  // Two names are already enough for identity_from_common_names to refuse, so stopping at 8
  // changes no outcome.
  for (unsigned i = 0; i < 8; ++i) {
    char buf[512];
    size_t size = sizeof buf;
    const int rc = gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, i, 0, buf, &size);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    // A name too long for the buffer is refused as too long all the same.
    names.emplace_back(rc < 0 ? std::string(sizeof buf, 'x') : std::string(buf, size));
  }
  return names;
}

}  // namespace

// Holds the certificate and key twice: cred serves TlsSession, while pcerts and key are what
// TlsContext::certificate hands out. After loading, only verified changes, under verified_mu; both
// are mutable because sessions hold the credentials as const.
class TlsCredentials {
 public:
  TlsCredentials() = default;
  ~TlsCredentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
    for (unsigned i = 0; i < pcert_count; ++i) gnutls_pcert_deinit(&pcerts[i]);
    if (key) gnutls_privkey_deinit(key);
  }
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  bool load(const TlsFiles& files, std::string& error);

  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_pcert_st pcerts[kMaxChain] = {};
  unsigned pcert_count = 0;
  gnutls_privkey_t key = nullptr;
  std::string client_ca_pem;
  bool client_auth = false;

  // Client chains these credentials have found good, with the identity and
  // the validity dates of the client's certificate: a client that comes
  // again (each discover run resumes its session a dozen times) is not
  // verified again while its certificate is within its dates. A reload
  // makes new credentials, whose revocation list checks every chain anew.
  struct Verified {
    std::string identity;
    time_t not_before = 0, not_after = 0;
  };
  static constexpr size_t kMaxVerified = 4096;
  mutable std::mutex verified_mu;
  mutable std::unordered_map<std::string, Verified> verified;
};

// Runs once on an empty object. After a failure the object may be half filled and is fit only to
// be destroyed, as reload does.
bool TlsCredentials::load(const TlsFiles& files, std::string& error) {
  std::string cert_pem, key_pem, crl_pem;
  if (!read_file(files.cert, "certificate", cert_pem, error) ||
      !read_file(files.key, "key", key_pem, error))
    return false;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) {
    error = "cannot set up TLS: " + reason(rc);
    return false;
  }
  const gnutls_datum_t c = datum(cert_pem), k = datum(key_pem);
  rc = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) {
    error = "the certificate " + files.cert + " and key " + files.key + ": " + reason(rc);
    return false;
  }
  // The capacity of pcerts goes in and the number of certificates comes back. Setting it to 0 on
  // failure keeps the destructor away from entries that were not set up.
  pcert_count = kMaxChain;
  rc = gnutls_pcert_list_import_x509_raw(pcerts, &pcert_count, &c, GNUTLS_X509_FMT_PEM, 0);
  if (rc < 0) {
    pcert_count = 0;
    error = "the certificate " + files.cert + ": " + reason(rc);
    return false;
  }
  if ((rc = gnutls_privkey_init(&key)) < 0 ||
      (rc = gnutls_privkey_import_x509_raw(key, &k, GNUTLS_X509_FMT_PEM, nullptr, 0)) < 0) {
    error = "the key " + files.key + ": " + reason(rc);
    return false;
  }
  // Without a client authority the load ends here: client_auth stays false, and a revocation list
  // is not read even if one is named.
  if (files.client_ca.empty()) return true;
  client_auth = true;
  if (!read_file(files.client_ca, "client authority", client_ca_pem, error)) return false;
  const gnutls_datum_t ca = datum(client_ca_pem);
  rc = gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM);
  // The call returns how many certificates it added, so 0 means a file without any. That fails
  // too, since no client could then be verified.
  if (rc <= 0) {
    error = "the client authority " + files.client_ca + ": " +
            (rc < 0 ? reason(rc) : "no certificate in it");
    return false;
  }
  if (files.crl.empty()) return true;
  if (!read_file(files.crl, "revocation list", crl_pem, error)) return false;
  // Must follow the authority, because a list is accepted only if a certificate already trusted
  // has signed it.
  const gnutls_datum_t crl = datum(crl_pem);
  rc = gnutls_certificate_set_x509_crl_mem(cred, &crl, GNUTLS_X509_FMT_PEM);
  if (rc <= 0) {
    error = "the revocation list " + files.crl + ": " +
            (rc < 0 ? reason(rc) : "no revocation list signed by the client authority in it");
    return false;
  }
  return true;
}

// The server's order decides: X25519 first (the key exchange on the
// elliptic curves GnuTLS computes on its general arithmetic, P-384 among
// them, costs a full handshake several times as much), and AES-128-GCM with
// SHA-256 before AES-256-GCM with SHA-384, whose key schedule costs a
// resumed handshake more than its key exchange.
const char TlsContext::kPriorities[] =
    "NORMAL:%SERVER_PRECEDENCE:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305:+AES-256-GCM";

TlsContext::TlsContext(TlsFiles files) : files_(std::move(files)) {}

// A failed load may leave either member unset, hence the tests. The ticket key is wiped before its
// memory is released, with gnutls_memset because a compiler may drop a plain memset there.
TlsContext::~TlsContext() {
  if (priorities_) gnutls_priority_deinit(priorities_);
  if (ticket_key_.data) {
    gnutls_memset(ticket_key_.data, 0, ticket_key_.size);
    gnutls_free(ticket_key_.data);
  }
}

// The unique_ptr owns the context from the start, so an early return frees what was made so far. A
// context is returned only after a successful reload, so current_ is not null for its callers.
std::unique_ptr<TlsContext> TlsContext::load(const TlsFiles& files, std::string& error) {
  std::unique_ptr<TlsContext> ctx(new TlsContext(files));
  int rc = gnutls_priority_init(&ctx->priorities_, kPriorities, nullptr);
  if (rc < 0 || (rc = gnutls_session_ticket_key_generate(&ctx->ticket_key_)) < 0) {
    error = "cannot set up TLS: " + reason(rc);
    return nullptr;
  }
  if (!ctx->reload(error)) return nullptr;
  return ctx;
}

// Reads and parses outside the lock, so callers of current() do not wait for the disk, and a
// failure leaves current_ as it was. The verify function is set before the credentials are
// published, so that no session starts with credentials that lack it.
bool TlsContext::reload(std::string& error) {
  auto fresh = std::make_shared<TlsCredentials>();
  if (!fresh->load(files_, error)) return false;
  gnutls_certificate_set_verify_function(fresh->cred, TlsSession::verify_peer);
  std::lock_guard<std::mutex> lock(mu_);
  current_ = fresh;
  loaded_.push_back(std::move(fresh));
  return true;
}

std::shared_ptr<const TlsCredentials> TlsContext::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

std::string TlsContext::client_ca_pem() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_->client_ca_pem;
}

// The pointers still belong to the credentials, so the caller must not free them. All three come
// from one snapshot: a reload in between cannot pair a new key with an old certificate.
void TlsContext::certificate(gnutls_pcert_st** pcert, unsigned* pcert_length,
                             gnutls_privkey_t* key) const {
  std::shared_ptr<const TlsCredentials> now = current();
  // The credentials stay in loaded_ until the context goes.
  *pcert = const_cast<gnutls_pcert_st*>(now->pcerts);
  *pcert_length = now->pcert_count;
  *key = now->key;
}

// Refuses several names instead of choosing one. A returned name has at least one byte, and
// TlsSession::handshake relies on that: an empty identity there means that no check has succeeded
// yet.
std::optional<std::string> identity_from_common_names(const std::vector<std::string>& names,
                                                      std::string& why) {
  if (names.empty()) {
    why = "the client certificate's subject has no common name";
    return std::nullopt;
  }
  if (names.size() > 1) {
    why = "the client certificate's subject has more than one common name";
    return std::nullopt;
  }
  const std::string& name = names[0];
  // The limit counts bytes, not characters: 33 two-byte UTF-8 characters make 66 and are refused.
  // The 512 filler bytes from common_names fail here as well.
  if (name.empty() || name.size() > 64) {
    why = "the client certificate's common name is empty or longer than 64 bytes";
    return std::nullopt;
  }
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) {
      why = "the client certificate's common name holds a control byte";
      return std::nullopt;
    }
  }
  return name;
}

namespace {

// The alert that tells a client why its certificate failed the check.
gnutls_alert_description_t alert_for(unsigned status) {
  // The first match wins, so a certificate both revoked and expired is reported as revoked.
  if (status & GNUTLS_CERT_REVOKED) return GNUTLS_A_CERTIFICATE_REVOKED;
  if (status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) return GNUTLS_A_CERTIFICATE_EXPIRED;
  if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) return GNUTLS_A_UNKNOWN_CA;
  if (status & GNUTLS_CERT_PURPOSE_MISMATCH) return GNUTLS_A_UNSUPPORTED_CERTIFICATE;
  return GNUTLS_A_BAD_CERTIFICATE;
}

// Looks the chain up among those already found good, and parses and verifies it only on a miss.
// identity is written only on success. On failure why holds the reason and alert what to tell the
// client: bad certificate, unless the verification status gives something closer.
bool check_chain(const TlsCredentials& credentials, gnutls_session_t session,
                 std::string& identity, std::string& why,
                 gnutls_alert_description_t& alert) {
  alert = GNUTLS_A_BAD_CERTIFICATE;
  if (!credentials.client_auth) {
    why = "no client authority";
    return false;
  }
  std::string der;
  if (!PeerChain::raw(session, der, why)) return false;
  const time_t now = std::time(nullptr);
  {
    // Released before the verification, so other lookups do not wait for signature checks. Two
    // threads may then verify the same new chain at once; the second emplace changes nothing.
    std::lock_guard<std::mutex> lock(credentials.verified_mu);
    auto found = credentials.verified.find(der);
    if (found != credentials.verified.end() && found->second.not_before <= now &&
        now <= found->second.not_after) {
      identity = found->second.identity;
      return true;
    }
  }
  PeerChain chain;
  if (!chain.import(session, why)) return false;
  // The list belongs to cred and is not freed here.
  gnutls_x509_trust_list_t trust = nullptr;
  gnutls_certificate_get_trust_list(credentials.cred, &trust);
  gnutls_typed_vdata_st purpose{};
  // Asks for client authentication: a certificate whose extended key usage allows only servers
  // gets GNUTLS_CERT_PURPOSE_MISMATCH.
  purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
  purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT));
  unsigned status = 0;
  const int rc = gnutls_x509_trust_list_verify_crt2(trust, chain.data(), chain.size(), &purpose, 1,
                                                    0, &status, nullptr);
  // A negative rc means that the check itself could not be done; a bad chain shows as bits in
  // status with rc at 0.
  if (rc < 0) {
    why = "the client certificate cannot be checked: " + reason(rc);
    return false;
  }
  if (status != 0) {
    alert = alert_for(status);
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
      why = std::string(reinterpret_cast<const char*>(text.data), text.size);
      while (!why.empty() && why.back() == ' ') why.pop_back();
      gnutls_free(text.data);
    } else {
      why = "the client certificate is not trusted";
    }
    return false;
  }
  // Certificate 0 is the client's own, and import has made sure that it exists.
  std::optional<std::string> id = identity_from_common_names(common_names(chain.data()[0]), why);
  if (!id) return false;
  identity = std::move(*id);
  TlsCredentials::Verified v{identity, gnutls_x509_crt_get_activation_time(chain.data()[0]),
                             gnutls_x509_crt_get_expiration_time(chain.data()[0])};
  std::lock_guard<std::mutex> lock(credentials.verified_mu);
  // Bounds the memory without tracking age: with 4096 entries held, the next good chain empties
  // the map and becomes its only entry. The dropped chains are verified again when they return.
  if (credentials.verified.size() >= TlsCredentials::kMaxVerified) credentials.verified.clear();
  credentials.verified.emplace(std::move(der), std::move(v));
  return true;
}

}  // namespace

bool check_client_certificate(const TlsCredentials& credentials, gnutls_session_t session,
                              std::string& identity, std::string& why) {
  gnutls_alert_description_t alert;
  return check_chain(credentials, session, identity, why, alert);
}

// Takes over the GnuTLS session. The credentials are held because GnuTLS keeps only a pointer to
// them; the destructor's body runs before the members go, so the session ends first.
TlsSession::TlsSession(std::shared_ptr<const TlsCredentials> credentials, gnutls_session_t session)
    : credentials_(std::move(credentials)), session_(session) {}

TlsSession::~TlsSession() { gnutls_deinit(session_); }

std::unique_ptr<TlsSession> TlsSession::start(const TlsContext& context, int fd,
                                              std::string& error) {
  std::shared_ptr<const TlsCredentials> cred = context.current();
  gnutls_session_t s = nullptr;
  int rc = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  if (rc < 0) {
    error = reason(rc);
    return nullptr;
  }
  std::unique_ptr<TlsSession> session(new TlsSession(cred, s));
  if ((rc = gnutls_priority_set(s, context.priorities_)) < 0 ||
      (rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred->cred)) < 0 ||
      (rc = gnutls_session_ticket_enable_server(s, &context.ticket_key_)) < 0) {
    error = reason(rc);
    return nullptr;
  }
  if (cred->client_auth) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  // The listener bounds the whole exchange, the handshake included.
  gnutls_handshake_set_timeout(s, GNUTLS_INDEFINITE_TIMEOUT);
  gnutls_transport_set_int(s, fd);
  // verify_peer finds its object through this pointer, so it must be set before the first
  // handshake call, and the object must stay at this address.
  gnutls_session_set_ptr(s, session.get());
  return session;
}

// During a full handshake: a certificate that fails the check fails the
// handshake (GnuTLS then alerts the client).
int TlsSession::verify_peer(gnutls_session_t session) {
  auto* self = static_cast<TlsSession*>(gnutls_session_get_ptr(session));
  if (self == nullptr) return -1;
  return check_chain(*self->credentials_, session, self->identity_, self->error_, self->alert_)
             ? 0
             : -1;
}

TlsSession::Io TlsSession::result(int rc) {
  // The direction tells what the unfinished call was doing, 1 for writing and 0 for reading.
  // Waiting for the wrong one could stall the connection.
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED)
    return gnutls_record_get_direction(session_) == 1 ? Io::kWantWrite : Io::kWantRead;
  // A reason already set, such as the one from verify_peer, says more than GnuTLS's general text,
  // so it is kept.
  if (error_.empty()) error_ = reason(rc);
  return Io::kFailed;
}

TlsSession::Io TlsSession::handshake() {
  int rc;
  // Non-fatal results such as a warning alert are retried at once; GNUTLS_E_AGAIN is the one that
  // goes back to the event loop.
  do {
    rc = gnutls_handshake(session_);
  } while (rc < 0 && rc != GNUTLS_E_AGAIN && !gnutls_error_is_fatal(rc));
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return result(rc);
  if (rc == GNUTLS_E_NO_CERTIFICATE_FOUND || rc == GNUTLS_E_CERTIFICATE_REQUIRED) {
    error_ = "no client certificate";
    alert(GNUTLS_A_CERTIFICATE_REQUIRED);
    return Io::kFailed;
  }
  // verify_peer can only return failure to GnuTLS; the matching alert waits in alert_ and is sent
  // here.
  if (rc == GNUTLS_E_CERTIFICATE_ERROR || rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    alert(alert_);
    return result(rc);
  }
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    error_ = std::string("the client gave up: ") + gnutls_alert_get_name(gnutls_alert_get(session_));
    return Io::kFailed;
  }
  // Anything else (not TLS at all, among others) is answered with nothing.
  if (rc < 0) return result(rc);
  if (credentials_->client_auth && identity_.empty()) {
    // A resumed session skips the handshake's check: the certificate it was
    // made with is checked again, against today's revocation list.
    if (!check_chain(*credentials_, session_, identity_, error_, alert_)) {
      alert(alert_);
      return Io::kFailed;
    }
  }
  return Io::kDone;
}

void TlsSession::alert(gnutls_alert_description_t what) {
  gnutls_alert_send(session_, GNUTLS_AL_FATAL, what);  // best effort: it may not fit
}

// got is set only with kDone. An end without close_notify also gives kClosed, so the caller must
// tell from its own data whether a message was complete.
TlsSession::Io TlsSession::recv(char* buffer, size_t size, size_t& got) {
  for (;;) {
    const ssize_t n = gnutls_record_recv(session_, buffer, size);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return Io::kDone;
    }
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return Io::kClosed;
    const int rc = static_cast<int>(n);
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED && !gnutls_error_is_fatal(rc))
      continue;  // a warning alert, a ticket: read on
    return result(rc);
  }
}

// One call sends at most one record, so sent may be less than size: of 20000 bytes the first call
// takes at most 16384, and the caller must send the rest.
TlsSession::Io TlsSession::send(const char* data, size_t size, size_t& sent) {
  const ssize_t n = gnutls_record_send(session_, data, size);
  if (n >= 0) {
    sent = static_cast<size_t>(n);
    return Io::kDone;
  }
  return result(static_cast<int>(n));
}

// GNUTLS_SHUT_WR sends the close without waiting for the peer's. When the socket is full this
// gives kWantWrite, and bye must be called again.
TlsSession::Io TlsSession::bye() {
  const int rc = gnutls_bye(session_, GNUTLS_SHUT_WR);
  return rc == 0 ? Io::kDone : result(rc);
}

bool TlsSession::resumed() const { return gnutls_session_is_resumed(session_) != 0; }

std::string key_file_warning(const std::string& path) {
  struct stat st {};
  // One group or other bit is enough: 0640 & 0077 leaves 0040 and warns, while 0600 leaves 0 and
  // gives an empty string.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return "";
  char mode[8];
  // The mask drops the file type, so 0100640 prints as 0640; four digits and the terminator fit
  // the buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "the key file " + path + " may be read by group or others (mode " + mode +
         "): make it readable by its owner alone (chmod 600)";
}
