#include "server/pg_target.h"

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

// A secret in a URI: the bytes to cut from it (cut_from, cut_to) and the
// secret's own bytes within them (value_from, value_to).
struct Secret {
  size_t cut_from, cut_to, value_from, value_to;
  bool ssl;  // sslpassword
};

// The secrets of a URI, in order, as libpq reads it: the userinfo is what
// comes before the first '@' that precedes any '/', the password what
// follows its first ':'; query parameters follow the first '?' after it,
// separated by '&'.
std::vector<Secret> find_secrets(std::string_view uri) {
  std::vector<Secret> out;
  const size_t start = scheme_length(uri);
  if (start == 0) return out;
  size_t rest = start;
  const size_t stop = uri.find_first_of("@/", start);
  if (stop != std::string_view::npos && uri[stop] == '@') {
    const size_t colon = uri.find(':', start);
    if (colon < stop) out.push_back({colon, stop, colon + 1, stop, false});
    rest = stop + 1;
  }
  const size_t query = uri.find('?', rest);
  if (query == std::string_view::npos) return out;
  size_t at = query + 1;
  while (at <= uri.size()) {
    size_t end = uri.find('&', at);
    if (end == std::string_view::npos) end = uri.size();
    const std::string_view param = uri.substr(at, end - at);
    const size_t eq = param.find('=');
    const std::string key = decoded(param.substr(0, eq));
    for (std::string_view secret : kSecretParams) {
      if (eq == std::string_view::npos || key != secret) continue;
      // The parameter goes with the separator before it ('?' is kept when
      // it is the first: then the one after it goes).
      size_t cut_from = at, cut_to = end;
      if (at > query + 1) cut_from = at - 1;
      else if (end < uri.size()) cut_to = end + 1;
      out.push_back({cut_from, cut_to, at + eq + 1, end, secret == "sslpassword"});
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

bool is_postgres_uri(std::string_view db) { return scheme_length(db) > 0; }

PgTarget parse_pg_target(std::string_view uri) {
  PgTarget t;
  size_t kept = 0;
  for (const Secret& s : find_secrets(uri)) {
    const std::string_view raw = uri.substr(s.value_from, s.value_to - s.value_from);
    (s.ssl ? t.sslpassword : t.password) = decoded(raw);
    for (std::string form : {std::string(raw), decoded(raw)})
      if (!form.empty()) t.secrets.push_back(std::move(form));
    t.uri.append(uri.substr(kept, s.cut_from - kept));
    kept = s.cut_to;
  }
  t.uri.append(uri.substr(kept));
  // A lone '?' left behind by the last parameter going.
  if (!t.uri.empty() && t.uri.back() == '?') t.uri.pop_back();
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
  for (const Secret& s : find_secrets(text.substr(offset)))
    std::memset(arg + offset + s.value_from, '*', s.value_to - s.value_from);
}
