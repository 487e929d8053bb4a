/*
 * Turns a server reply into the text and exit status expected of the client. The reply is cut at
 * newlines, its first line decides between success and error, and the later lines up to END are
 * cut at \x01 and laid out by reference_row according to the verb. A sync reply carries one extra
 * row of counts, which reference_sync_reply takes out before passing the rest on as an ordinary
 * reply. Text is appended to out and err, so what the caller already has there stays.
 */
#include "support/reference_reply.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>

namespace {

// A separator ends a piece, and what follows the last one counts only when it is not empty:
// "a\x01" gives one field, "a\x01\x01" gives two, the second empty, and empty text gives none.
std::vector<std::string> pieces(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c == sep) {
      out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

// Seconds since 1970 in field as format has them in UTC, else the field as
// sent.
std::string utc(const std::string& field, const char* format) {
  const char* begin = field.c_str();
  char* end = nullptr;
  errno = 0;
  const long long secs = std::strtoll(begin, &end, 10);
  // No digits, or a number beyond long long. Text after the digits is ignored, so "12x" is taken
  // as 12.
  if (end == begin || errno == ERANGE) return field;
  const auto t = static_cast<time_t>(secs);
  struct tm tm {};
  // gmtime_r returns null when the year does not fit its int.
  if (gmtime_r(&t, &tm) == nullptr) return field;
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return n == 0 ? field : std::string(buf, n);
}

std::string updated(const std::string& field) {
  if (field.empty() || field == "0") return "unknown";
  return utc(field, "%Y-%m-%d %H:%M UTC");
}

// A change's time, to the second.
std::string change_time(const std::string& field) { return utc(field, "%Y-%m-%d %H:%M:%S UTC"); }

// Reads up to f[8] unchecked; reference_row lets only rows of nine or more fields through.
std::string change_row(const std::vector<std::string>& f) {
  std::string out = "#" + f[1] + " " + change_time(f[2]);
  // f[4] wins over f[3] when both are set; the last label is for rows where both are "0".
  if (f[4] != "0")
    out += " [" + f[4] + "] " + f[5];
  else if (f[3] != "0")
    out += " [server " + f[3] + "]";
  else
    out += " [part type] " + f[5];
  out += " " + f[6];
  // From field 9 on come triples of key, old value and new value. The last triple may lack its new
  // value, because pieces drops an empty last field: with 11 fields, f[9] is the key, f[10] the
  // old value and the new one is taken as empty.
  for (size_t i = 9; i + 1 < f.size(); i += 3) {
    const std::string& from = f[i + 1];
    const std::string to = i + 2 < f.size() ? f[i + 2] : "";
    out += (i == 9 ? "  " : "; ") + f[i] + ": " +
           (f[6] == "added" ? to : f[6] == "removed" ? from : from + " \u2192 " + to);
  }
  return out + "  (" + f[7] + " from " + f[8] + ")\n";
}

std::string list(const std::string& value) {
  const std::vector<std::string> items = pieces(value, '\x02');
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out;
}

}  // namespace

std::string reference_row(const std::string& verb, const std::vector<std::string>& f) {
  static const std::set<std::string> list_keys = {"ip_addresses",  "partition_ids",
                                                  "partition_sizes_gb", "vm_hostnames",
                                                  "vm_server_ids", "display_outputs"};
  const bool server = verb == "LIST_SERVERS" || verb == "ADD_SERVER";
  const bool part_type = verb == "LIST_PART_TYPES" || verb == "ADD_PART_TYPE";
  const bool part = verb == "LIST_PARTS" || verb == "ADD_PART" || verb == "UPSERT_PART" ||
                    verb == "GET_PART";
  const bool change = verb == "LIST_CHANGES";
  // The fewest fields each layout reads without a check. Verbs not named here get 0, so their rows
  // are never too short.
  const size_t minimum = server || part ? 5 : part_type ? 3 : change ? 9 : 0;
  if (f.size() < minimum) {
    std::string out;
    for (const std::string& field : f) out += field + " ";
    return out + "\n";
  }
  if (server) return "[" + f[0] + "] " + f[1] + "  (" + f[2] + ")  loc: " + f[3] + "\n      " + f[4] + "\n";
  if (part_type) return "[" + f[0] + "] " + f[1] + "  \u2014  " + f[2] + "\n";
  if (change) return change_row(f);
  if (part) {
    const std::string serial = f[3].empty() || f[3] == "NULL" ? "(none)" : f[3];
    std::string out = "[" + f[1] + "] " + f[0] + "  server:#" + f[2] + "  serial: " + serial +
                      "  updated: " + updated(f[4]) + "\n";
    // Key and value pairs follow the five fixed fields. When the line ends in a key with an empty
    // value, pieces has dropped that value, so the key is not printed either.
    for (size_t i = 5; i + 1 < f.size(); i += 2)
      out += "  " + f[i] + ": " + (list_keys.count(f[i]) ? list(f[i + 1]) : f[i + 1]) + "\n";
    return out;
  }
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) out += (i > 0 ? "  " : "") + f[i];
  return out + "\n";
}

int reference_reply(const std::string& verb, const std::string& reply, std::string& out,
                    std::string& err) {
  std::vector<std::string> lines = pieces(reply, '\n');
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  if (reply.empty()) {
    err += "error: empty response from server\n";
    return 1;
  }
  // lines[0] exists here: even a reply of a lone newline gives one empty piece.
  const std::string& status = lines[0];
  if (status != "OK") {
    // Skips "ERR" and the character after it: "ERR no such part" leaves "no such part", a bare
    // "ERR" an empty message.
    if (status.size() > 2 && status.compare(0, 3, "ERR") == 0)
      err += "server error: " + (status.size() >= 5 ? status.substr(4) : "") + "\n";
    else
      err += "error: unexpected response: " + status + "\n";
    return 1;
  }
  size_t rows = 0;
  for (size_t i = 1; i < lines.size() && lines[i] != "END"; ++i, ++rows)
    out += reference_row(verb, pieces(lines[i], '\x01'));
  static const std::set<std::string> silent = {"EDIT_SERVER",      "REMOVE_SERVER",
                                               "EDIT_PART_TYPE",   "REMOVE_PART_TYPE",
                                               "EDIT_PART",        "REMOVE_PART"};
  static const std::set<std::string> listing = {"LIST_SERVERS", "LIST_PARTS", "LIST_PART_TYPES",
                                                "LIST_CHANGES"};
  if (silent.count(verb))
    out += "Done.\n";
  else if (rows == 0 && listing.count(verb))
    out += "(none)\n";
  return 0;
}

int reference_sync_reply(const std::string& reply, std::string& out, std::string& err,
                         long long (&counts)[6]) {
  std::vector<std::string> lines = pieces(reply, '\n');
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  // The empty reply is tested first because it has no lines[0]. counts stays untouched on this
  // path.
  if (reply.empty() || lines[0] != "OK") return reference_reply("SYNC_MACHINE", reply, out, err);
  // The line after the status line, as the reply has it.
  const size_t first = reply.find('\n');
  std::string row;
  std::string rest;
  if (first != std::string::npos) {
    const size_t second = reply.find('\n', first + 1);
    row = reply.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (!row.empty() && row.back() == '\r') row.pop_back();
    if (second != std::string::npos) rest = reply.substr(second + 1);
  }
  const std::vector<std::string> f = pieces(row, '\x01');
  const char* names[] = {"added", "updated", "unchanged", "moved", "retired", "revived"};
  // "sync" and six pairs make 13 fields, with name i at 2i+1 and its count at 2i+2, so the last
  // pair is at 11 and 12. The size is tested first to keep these indexes in range. A mismatch ends
  // the loop, leaving the later counts unset.
  bool good = f.size() == 13 && f[0] == "sync";
  for (size_t i = 0; good && i < 6; ++i) {
    const std::string& n = f[2 * i + 2];
    char* end = nullptr;
    counts[i] = std::strtoll(n.c_str(), &end, 10);
    good = f[2 * i + 1] == names[i] && !n.empty() && *end == '\0';
  }
  if (!good) {
    err += "error: unexpected response: OK without the sync counts (" + row + ")\n";
    return 1;
  }
  // The remaining rows have the layout of parts. UPSERT_PART is neither silent nor listing, so no
  // "Done." or "(none)" follows them.
  return reference_reply("UPSERT_PART", "OK\n" + rest, out, err);
}
