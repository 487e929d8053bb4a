/*
 * Writes stored values and search texts as the same kind of hexadecimal terms. search_terms()
 * makes what the index stores, search_query_terms() picks what to ask for, and all_of() joins that
 * into one query; both sides must spell a byte alike, or nothing matches.
 */
#include "store/sqlite/search.h"

#include <algorithm>

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kFill = '\x01';

void append_hex(std::string& out, unsigned char c) {
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string quoted(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() + 2);
  out += '"';
  out += hex;
  out += '"';
  return out;
}

}  // namespace

std::string search_terms(const std::vector<std::string_view>& values) {
  std::string out;
  size_t bytes = 0;
  for (std::string_view v : values) bytes += v.size();
  // Each byte starts a term of six digits, with a blank between terms: "abc" gives 616263 626301
  // 630101.
  out.reserve(bytes * 7);
  for (std::string_view v : values) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (!out.empty()) out += ' ';
      for (size_t j = i; j < i + 3; ++j)
        append_hex(out, static_cast<unsigned char>(j < v.size() ? v[j] : kFill));
    }
  }
  return out;
}

std::vector<std::string> search_query_terms(std::string_view text) {
  std::vector<std::string> terms;
  if (text.size() < 2) return terms;
  if (text.size() == 2) {
    std::string hex;
    for (char c : text) append_hex(hex, static_cast<unsigned char>(c));
    terms.push_back(quoted(hex) + "*");
    return terms;
  }
  const size_t starts = text.size() - 2;
  const size_t wanted = std::min(starts, kMaxQueryTerms);
  // A text of 30 bytes has 28 starts, of which 12 are taken: k * 27 / 11 gives 0, 2, 4, 7 and so
  // on up to 27.
  for (size_t k = 0; k < wanted; ++k) {
    // Positions spread evenly from the first to the last three bytes.
    const size_t i = wanted == 1 ? 0 : k * (starts - 1) / (wanted - 1);
    std::string hex;
    for (size_t j = i; j < i + 3; ++j) append_hex(hex, static_cast<unsigned char>(text[j]));
    std::string term = quoted(hex);
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
  }
  return terms;
}

std::string all_of(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& t : terms) {
    if (!out.empty()) out += " AND ";
    out += t;
  }
  return out;
}
