/*
 * Parses strict JSON by recursive descent. parse_json runs a Reader over the text, where value()
 * picks a method by the first byte and objects and arrays call value() again one level deeper. The
 * methods share pos_, moving it past what they accept, and return false on failure, which each
 * caller passes up at once. Lookups on the result do not fail but fall back to a shared null
 * value.
 */
#include "support/json_value.h"

#include <cctype>

namespace {

// Both lookups return a reference to this when nothing matches, so it must outlive every caller.
// It also lets lookups be chained: v["a"]["b"] works when "a" is absent.
const JsonValue kNullValue;

class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}

  bool document(JsonValue& v) {
    space();
    if (!value(v, 0)) return false;
    space();
    return pos_ == s_.size() || fail("text after the value");
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what) {
    // Keeps the first message, which is nearest the cause. When hex4 fails on a low surrogate, its
    // own message survives the "bad low surrogate" that follows.
    if (error_.empty()) error_ = what + " at byte " + std::to_string(pos_);
    return false;
  }
  void space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                                s_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(const char* word) {
    const std::string w = word;
    // If less text is left than the word needs, as with "tru", compare reports a difference and
    // reads nothing past the end.
    if (s_.compare(pos_, w.size(), w) != 0) return fail("bad literal");
    pos_ += w.size();
    return true;
  }
  bool value(JsonValue& v, int depth) {
    // Bounds the recursion so that deep nesting cannot exhaust the stack. The outermost value has
    // depth 0; one at depth 101 is refused.
    if (depth > 100) return fail("nested too deep");
    // The methods called below read s_[pos_] without checking it again, so they rely on this test.
    if (pos_ >= s_.size()) return fail("end of text");
    const char c = s_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = JsonValue::kString;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.kind = JsonValue::kBool;
      v.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    // null leaves v as constructed, which works because callers pass a fresh JsonValue.
    if (c == 'n') return literal("null");
    // Any other first byte ends up here and is refused as "bad number" unless it starts one.
    return number(v);
  }
  bool object(JsonValue& v, int depth) {
    v.kind = JsonValue::kObject;
    ++pos_;
    space();
    // The empty object is handled before the loop, so inside it a key is required after each comma
    // and {"a":1,} fails.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      space();
      std::string key;
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
      if (!string(key)) return false;
      space();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      space();
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      // Key and value are added together, once the value has been read, so keys[i] always belongs
      // to items[i]. Repeated keys are all kept.
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(member));
      space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }
  bool array(JsonValue& v, int depth) {
    v.kind = JsonValue::kArray;
    ++pos_;
    space();
    // As with objects, only an empty array may close here. In [1,] the bracket after the comma
    // reaches number() and fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      space();
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }
  bool digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool number(JsonValue& v) {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone. In "01" the number ends after the 0 and the caller then fails
    // on the 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("bad number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail("bad fraction");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("bad exponent");
    }
    v.kind = JsonValue::kNumber;
    // The number is kept as written, so large integers and long fractions lose no digits.
    v.text = s_.substr(start, pos_ - start);
    return true;
  }
  bool hex4(unsigned long& cp) {
    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
    // Checked by hand because stoul would accept a sign, leading spaces or a 0x prefix, and throws
    // when it finds no digits.
    for (size_t i = 0; i < 4; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(s_[pos_ + i]))) return fail("bad \\u escape");
    cp = std::stoul(s_.substr(pos_, 4), nullptr, 16);
    pos_ += 4;
    return true;
  }
  // The well-formed UTF-8 sequence at pos_, copied to out.
  bool utf8(std::string& out) {
    const auto b = [this](size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
    const unsigned char c = b(0);
    // The first byte gives the length: 0xC3 means 2, 0xE2 means 3, while 0x80 and 0xC1 cannot
    // start a sequence and give 0. Bytes above 0xF4 get 3 here and are refused on the next line.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (n == 0 || c > 0xF4 || pos_ + n > s_.size()) return fail("ill-formed UTF-8");
    for (size_t i = 1; i < n; ++i)
      if ((b(i) & 0xC0) != 0x80) return fail("ill-formed UTF-8");
    // These first bytes allow only part of the usual range for the second. The limits rule out
    // overlong forms (E0 80 80), surrogates (ED A0 80) and code points above U+10FFFF (F4 90 80
    // 80).
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F) || (c == 0xF0 && b(1) < 0x90) ||
        (c == 0xF4 && b(1) > 0x8F))
      return fail("ill-formed UTF-8");
    out.append(s_, pos_, n);
    pos_ += n;
    return true;
  }
  bool string(std::string& out) {
    ++pos_;
    while (true) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // A raw newline or tab must be written as an escape inside a string.
      if (c < 0x20) return fail("control character in a string");
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        // utf8() has already moved pos_ past the sequence.
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return fail("unterminated escape");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned long cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned long low = 0;
            if (s_.compare(pos_, 2, "\\u") != 0) return fail("lone high surrogate");
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("bad low surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone low surrogate");
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
  }

  // A reference, not a copy: the text must live as long as the Reader.
  const std::string& s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

void append_utf8(std::string& out, unsigned long cp) {
  // The lead byte takes the top bits and each further byte the next 6. For 0xE9 that is 0xC0 | 3
  // and 0x80 | 0x29, giving C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
  // The first of several equal keys wins. Values that are not objects have no keys and give the
  // null value.
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return items[i];
  return kNullValue;
}

const JsonValue& JsonValue::operator[](size_t index) const {
  // Objects store their values in items too, so the kind is checked to keep an index from reaching
  // them.
  return kind == kArray && index < items.size() ? items[index] : kNullValue;
}

std::optional<JsonValue> parse_json(const std::string& text, std::string& error) {
  Reader r(text);
  JsonValue v;
  if (!r.document(v)) {
    // error is written only on failure; after a success it still holds what the caller had in it.
    error = r.error();
    return std::nullopt;
  }
  return v;
}
