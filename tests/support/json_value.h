// A strict JSON reader for tests: the whole text must be one JSON value
// (RFC 8259: no trailing commas, no bare control characters in strings,
// valid UTF-8, escapes decoded, surrogate pairs joined).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  std::string text;  // kNumber: as written; kString: decoded UTF-8
  std::vector<JsonValue> items;  // kArray: the items; kObject: the members' values
  std::vector<std::string> keys;  // kObject: the members' keys, in order

  // The member with that key; a null value when there is none.
  const JsonValue& operator[](const std::string& key) const;
  const JsonValue& operator[](size_t index) const;
  size_t size() const { return items.size(); }
  long long number() const { return std::stoll(text); }
};

// The value of text, or nothing with error saying where it goes wrong.
std::optional<JsonValue> parse_json(const std::string& text, std::string& error);

// Appends code point cp as UTF-8.
void append_utf8(std::string& out, unsigned long cp);
