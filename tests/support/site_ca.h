// A site's certificate authority for the TLS tests, made by the real
// hwroster-ca script in a scratch folder, and certificates the script does
// not make (dated in the past or the future) signed with the same
// authority through the openssl command.
#pragma once

#include <string>
#include <vector>

#include "support/server_process.h"  // TempDir

class SiteCa {
 public:
  // Makes the authority ("init"); ok() says whether it worked, why() why not.
  SiteCa();
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }

  std::string ca() const { return dir_ + "/ca.crt"; }
  std::string crl() const { return dir_ + "/crl.pem"; }
  std::string cert(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  // hwroster-ca server DIR NAME EXTRA..., issue DIR NAME, revoke DIR NAME,
  // bundle DIR NAME (password in the environment). False with why() set on
  // failure.
  bool server(const std::string& name, const std::vector<std::string>& extra);
  bool issue(const std::string& name);
  bool revoke(const std::string& name);
  bool bundle(const std::string& name, const std::string& password);
  // A client certificate valid from start to end (openssl's YYYYMMDDHHMMSSZ).
  bool issue_dated(const std::string& name, const std::string& start, const std::string& end);
  // A copy of NAME's certificate and key as NAME-kept.crt/.key, which
  // revoke does not remove.
  bool keep(const std::string& name);

  // rosterctl's options for a client presenting NAME's certificate.
  std::vector<std::string> client_args(const std::string& name) const;
  // hwrosterd's options for a server with NAME's certificate, the client
  // authority and its revocation list.
  std::vector<std::string> server_args(const std::string& name) const;

  // The path of the hwroster-ca script under test.
  static std::string script();

 private:
  bool run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

  TempDir tmp_;
  std::string dir_;
  bool ok_ = false;
  std::string why_;
};

#define MAKE_SITE_CA(ca)                  \
  SiteCa ca;                              \
  ASSERT_TRUE((ca).ok()) << (ca).why()
