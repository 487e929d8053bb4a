#include "store/postgres/target.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kSecretParams[] = {"password", "sslpassword"};

size_t scheme_length(std::string_view db) {
  for (std::string_view s : kSchemes)
    if (db.substr(0, s.size()) == s) return s.size();
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a malformed one is kept as written (libpq refuses
// the URI then, and the secret is scrubbed in both spellings).
std::string decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A secret in a URI: the bytes of its parameter ("password=..." or the
// userinfo's ":password") and of its value within them.
struct Secret {
  size_t from, to, value_from, value_to;
  bool ssl;  // sslpassword
};

struct Secrets {
  size_t query = std::string_view::npos;  // the '?'
  std::vector<Secret> found;              // in order
};

// The secrets of a URI as libpq reads it: the userinfo is what comes
// before the first '@' that precedes any '/', the password what follows its
// first ':'; query parameters follow the first '?' after it, separated by
// '&'.
Secrets find_secrets(std::string_view uri) {
  Secrets out;
  const size_t start = scheme_length(uri);
  if (start == 0) return out;
  size_t rest = start;
  const size_t stop = uri.find_first_of("@/", start);
  if (stop != std::string_view::npos && uri[stop] == '@') {
    const size_t colon = uri.find(':', start);
    if (colon < stop) out.found.push_back({colon, stop, colon + 1, stop, false});
    rest = stop + 1;
  }
  out.query = uri.find('?', rest);
  if (out.query == std::string_view::npos) return out;
  for (size_t at = out.query + 1; at <= uri.size();) {
    size_t end = uri.find('&', at);
    if (end == std::string_view::npos) end = uri.size();
    const std::string_view param = uri.substr(at, end - at);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      const std::string key = decoded(param.substr(0, eq));
      for (std::string_view secret : kSecretParams)
        if (key == secret) out.found.push_back({at, end, at + eq + 1, end, secret == "sslpassword"});
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

bool is_postgres_uri(std::string_view db) { return scheme_length(db) > 0; }

PgTarget parse_pg_target(std::string_view uri) {
  PgTarget t;
  const Secrets secrets = find_secrets(uri);
  const size_t head_end = std::min(secrets.query, uri.size());
  size_t kept = 0;
  std::string params;
  for (const Secret& s : secrets.found) {
    const std::string_view raw = uri.substr(s.value_from, s.value_to - s.value_from);
    (s.ssl ? t.sslpassword : t.password) = decoded(raw);
    for (std::string form : {std::string(raw), decoded(raw)})
      if (!form.empty()) t.secrets.push_back(std::move(form));
    if (s.from < head_end) {  // the userinfo's
      t.uri.append(uri.substr(kept, s.from - kept));
      kept = s.to;
    }
  }
  t.uri.append(uri.substr(kept, head_end - kept));
  // The query without the secret parameters.
  for (size_t at = head_end + 1; at <= uri.size();) {
    size_t end = uri.find('&', at);
    if (end == std::string_view::npos) end = uri.size();
    bool secret = false;
    for (const Secret& s : secrets.found) secret = secret || s.from == at;
    if (!secret) params.append(params.empty() ? "" : "&").append(uri.substr(at, end - at));
    at = end + 1;
  }
  if (!params.empty()) t.uri.append("?").append(params);
  return t;
}

std::string scrubbed(std::string_view message, const PgTarget& target) {
  std::string text(message);
  for (const std::string& secret : target.secrets) {
    for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3)
      text.replace(at, secret.size(), "***");
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      size_t next = text.find_first_not_of(" \t\r\n", i);
      if (next == std::string::npos) break;
      out += "; ";
      i = next - 1;
    } else if (c == '\t' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void hide_uri_secrets(char* arg) {
  std::string_view text(arg);
  size_t offset = 0;
  if (text.substr(0, 5) == "--db=") offset = 5;
  for (const Secret& s : find_secrets(text.substr(offset)).found)
    std::memset(arg + offset + s.value_from, '*', s.value_to - s.value_from);
}
