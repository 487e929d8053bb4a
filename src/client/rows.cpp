// Rendering of reply rows: one layout per verb family, byte for byte.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "client/client.h"

constexpr std::array<std::string_view, 6> kListFields = {
    "ip_addresses", "partition_ids",  "partition_sizes_gb",
    "vm_hostnames", "vm_server_ids",  "display_outputs",
};

namespace {

bool is_list_field(const std::string& key) {
  for (std::string_view k : kListFields)
    if (k == key) return true;
  return false;
}

// The updated column: seconds since the epoch shown as UTC, "unknown" for an
// unset value, and the raw text when it is not a representable number.
std::string render_updated(const std::string& field) {
  if (field.empty() || field == "0") return "unknown";
  const char* begin = field.c_str();
  char* end = nullptr;
  errno = 0;
  long long secs = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return field;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return field;
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  if (n == 0) return field;
  return std::string(buf, n);
}

// The items of a list value joined by ", ": each separator becomes ", ",
// except one at the very end, which ends the last item (as split does).
void append_list(const std::string& value, std::string& out) {
  std::string_view items = value;
  if (!items.empty() && items.back() == '\x02') items.remove_suffix(1);
  for (char c : items) {
    if (c == '\x02')
      out += ", ";
    else
      out += c;
  }
}

// Appends each piece in turn: rows are rendered by the thousand, so no
// temporaries are built for them.
void append(std::string& out, std::initializer_list<std::string_view> pieces) {
  for (std::string_view p : pieces) out.append(p);
}

void server_layout(const std::vector<std::string>& f, std::string& out) {
  append(out, {"[", f[0], "] ", f[1], "  (", f[2], ")  loc: ", f[3], "\n      ", f[4], "\n"});
}

void part_type_layout(const std::vector<std::string>& f, std::string& out) {
  append(out, {"[", f[0], "] ", f[1], "  \u2014  ", f[2], "\n"});
}

void part_layout(const std::vector<std::string>& f, std::string& out) {
  const std::string_view serial =
      (f[3].empty() || f[3] == "NULL") ? std::string_view("(none)") : std::string_view(f[3]);
  append(out, {"[", f[1], "] ", f[0], "  server:#", f[2], "  serial: ", serial,
               "  updated: ", render_updated(f[4]), "\n"});
  for (size_t i = 5; i + 1 < f.size(); i += 2) {
    append(out, {"  ", f[i], ": "});
    if (is_list_field(f[i]))
      append_list(f[i + 1], out);
    else
      out += f[i + 1];
    out += '\n';
  }
}

void plain_layout(const std::vector<std::string>& f, std::string& out) {
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += "  ";
    out += f[i];
  }
  out += "\n";
}

// A row too short for its layout: every field followed by one blank.
void short_form(const std::vector<std::string>& f, std::string& out) {
  for (const std::string& field : f) {
    out += field;
    out += ' ';
  }
  out += '\n';
}

}  // namespace

void print_row(const std::string& verb, const std::vector<std::string>& fields,
               std::string& out) {
  void (*layout)(const std::vector<std::string>&, std::string&) = plain_layout;
  size_t minimum = 0;
  if (verb == "LIST_SERVERS" || verb == "ADD_SERVER") {
    layout = server_layout;
    minimum = 5;
  } else if (verb == "LIST_PART_TYPES" || verb == "ADD_PART_TYPE") {
    layout = part_type_layout;
    minimum = 3;
  } else if (verb == "LIST_PARTS" || verb == "ADD_PART" ||
             verb == "UPSERT_PART" || verb == "GET_PART") {
    layout = part_layout;
    minimum = 5;
  }
  // Room for the whole rendering up front: appending a huge field to a
  // full buffer would otherwise hold the old and the new buffer at once.
  size_t estimate = 64;
  for (const std::string& f : fields) estimate += f.size() + 8;
  out.reserve(out.size() + estimate);
  if (fields.size() < minimum)
    short_form(fields, out);
  else
    layout(fields, out);
}
