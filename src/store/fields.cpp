/*
 * Holds the rules for part fields: the built-in types, the field that identifies a part of a type,
 * the fields a search looks at, and the flat string that fields are packed into. encode_fields
 * joins keys and values with kFieldSep and decode_fields splits them again; searched_values
 * decodes and then filters.
 */
#include "store/store.h"

#include <algorithm>

const std::array<std::pair<std::string_view, std::string_view>, 7> kBuiltinPartTypes = {{
    {"memory_stick", "A physical RAM module installed in a slot."},
    {"memory_slot", "A DIMM slot on the motherboard."},
    {"cpu", "A physical processor installed in a socket."},
    {"cpu_slot", "A CPU socket on the motherboard."},
    {"disk", "A storage device (HDD, SSD, NVMe, virtual disk)."},
    {"nic", "A physical network interface card."},
    {"gpu", "A graphics adapter."},
}};

const std::array<std::string_view, 4> kSearchedFields = {"locator", "mac_address", "model",
                                                         "name"};

void searched_values(std::string_view serial, std::string_view encoded,
                     std::vector<FieldPair>& out) {
  decode_fields(encoded, out);
  // Drops "serial" too if the encoded fields hold it, so the entry added below is the sole one.
  std::erase_if(out, [](const FieldPair& f) {
    return std::find(kSearchedFields.begin(), kSearchedFields.end(), f.first) ==
           kSearchedFields.end();
  });
  // Added even when serial is empty, so the first entry is always the serial.
  out.insert(out.begin(), FieldPair("serial", serial));
}

// An empty result means the type has no natural key, as with gpu and any type not listed here.
std::string_view natural_key_field(std::string_view type_name) {
  if (type_name == "memory_stick" || type_name == "memory_slot") return "locator";
  if (type_name == "cpu" || type_name == "cpu_slot") return "socket_designation";
  if (type_name == "disk") return "device_name";
  if (type_name == "nic") return "name";
  return {};
}

// The match is exact: "null" in lower case counts as given.
bool is_given(std::string_view value) { return !value.empty() && value != "NULL"; }

// Keys and values must not contain kFieldSep, since nothing here escapes it.
std::string encode_fields(const std::vector<FieldPair>& sorted_pairs) {
  size_t size = 0;
  // Two separators a pair is one more than needed: a=1, b=2 reserves 8 and uses 7.
  for (const FieldPair& p : sorted_pairs) size += p.first.size() + p.second.size() + 2;
  std::string out;
  out.reserve(size);
  for (const FieldPair& p : sorted_pairs) {
    if (!out.empty()) out += kFieldSep;
    out += p.first;
    out += kFieldSep;
    out += p.second;
  }
  return out;
}

void decode_fields(std::string_view encoded, std::vector<FieldPair>& pairs) {
  pairs.clear();
  if (encoded.empty()) return;
  size_t pos = 0;
  while (pos <= encoded.size()) {
    size_t key_end = encoded.find(kFieldSep, pos);
    if (key_end == std::string_view::npos) return;  // not written by encode_fields
    size_t value_end = encoded.find(kFieldSep, key_end + 1);
    if (value_end == std::string_view::npos) value_end = encoded.size();
    pairs.emplace_back(encoded.substr(pos, key_end - pos),
                       encoded.substr(key_end + 1, value_end - key_end - 1));
    // After the last value this is size + 1, which ends the loop.
    pos = value_end + 1;
  }
}
