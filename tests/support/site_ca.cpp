/*
 * Makes certificates by running the hwroster-ca script and the openssl command as child processes
 * on one scratch folder. The constructor creates the authority there, and the other operations
 * work on its files, so check ok() before using them. Commands pass through run(), which turns a
 * nonzero status into false and leaves the reason in why_.
 */
#include "support/site_ca.h"

#include <filesystem>

std::string SiteCa::script() { return std::string(ROSTERCTL_SOURCE_DIR) + "/contrib/hwroster-ca"; }

SiteCa::SiteCa() : dir_(tmp_.path() + "/ca") { ok_ = run({script(), "init", dir_}); }

// why_ names just the program and its first argument, then the status and standard error, so a
// password passed in env is not put there by this code. A later success does not clear it.
bool SiteCa::run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  RunOptions o;
  o.env = env;
  o.timeout_ms = 30000;
  RunResult r = run_process(argv, o);
  if (r.status == 0) return true;
  why_ = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": status " +
         std::to_string(r.status) + ": " + r.err;
  return false;
}

bool SiteCa::server(const std::string& name, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {script(), "server", dir_, name};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run(argv);
}

bool SiteCa::issue(const std::string& name) { return run({script(), "issue", dir_, name}); }
bool SiteCa::revoke(const std::string& name) { return run({script(), "revoke", dir_, name}); }
bool SiteCa::bundle(const std::string& name, const std::string& password) {
  return run({script(), "bundle", dir_, name}, {"HWROSTER_P12_PASSWORD=" + password});
}

// Makes a key, then a request for it, then signs that with the authority's own configuration. The
// && chain stops at the first failure, so why_ describes the command that broke.
bool SiteCa::issue_dated(const std::string& name, const std::string& start,
                         const std::string& end) {
  const std::string csr = dir_ + "/db/" + name + ".csr";
  return run({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
              "ec_paramgen_curve:P-256", "-out", key(name)}) &&
         run({"/usr/bin/openssl", "req", "-new", "-key", key(name), "-subj", "/CN=" + name, "-out",
              csr}) &&
         run({"/usr/bin/openssl", "ca", "-batch", "-notext", "-config", dir_ + "/db/openssl.cnf",
              "-extensions", "client_ext", "-startdate", start, "-enddate", end, "-in", csr, "-out",
              cert(name)},
             {"HWROSTER_SAN=DNS:unused"});
}

// The certificate is copied before the key, so a failure on the key leaves the kept certificate
// behind. Calling it again replaces earlier copies.
bool SiteCa::keep(const std::string& name) {
  std::error_code ec;
  for (const char* ext : {".crt", ".key"}) {
    std::filesystem::copy_file(dir_ + "/" + name + ext, dir_ + "/" + name + "-kept" + ext,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      why_ = "copy " + name + ext + ": " + ec.message();
      return false;
    }
  }
  return true;
}

std::vector<std::string> SiteCa::client_args(const std::string& name) const {
  return {"--tls-ca", ca(), "--cert", cert(name), "--key", key(name)};
}

std::vector<std::string> SiteCa::server_args(const std::string& name) const {
  return {"--tls-cert", cert(name), "--tls-key",  key(name),
          "--tls-client-ca", ca(),  "--tls-crl", crl()};
}
