/*
 * Writes link and address listings as JSON text by joining strings. link_members gives the part
 * both listings share, without braces, so that each caller can wrap it and ip_addr_json can add
 * the addresses inside the same object.
 */
#include "support/ip_json.h"

namespace {

// Returns text with its quotes. Quote, backslash, newline and tab are escaped; other bytes are
// copied as they are.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The members ip prints for a link before its addresses; index counts
// from 1 in listing order.
std::string link_members(const IpLink& l, int index, bool with_linkmode) {
  // The link type decides this, not the name. It sets the flags, the MTU, the broadcast address
  // and the state: a loopback link reports UNKNOWN whether it is up or down.
  const bool loopback = l.link_type == "loopback";
  std::string flags = loopback ? R"("LOOPBACK")" : R"("BROADCAST","MULTICAST")";
  if (l.up) flags += R"(,"UP","LOWER_UP")";
  std::string out = "\"ifindex\":" + std::to_string(index) + ",\"ifname\":" + json_string(l.name) +
                    ",\"flags\":[" + flags + "],\"mtu\":" + (loopback ? "65536" : "1500") +
                    ",\"qdisc\":\"" + (l.up ? "fq_codel" : "noop") + "\",\"operstate\":\"" +
                    (loopback ? "UNKNOWN" : l.up ? "UP" : "DOWN") + "\",";
  // ip_link_json asks for this member and ip_addr_json does not.
  if (with_linkmode) out += "\"linkmode\":\"DEFAULT\",";
  out += "\"group\":\"default\",\"txqlen\":1000,\"link_type\":" + json_string(l.link_type) +
         ",\"address\":" + json_string(l.address) + ",\"broadcast\":" +
         (loopback ? "\"00:00:00:00:00:00\"" : "\"ff:ff:ff:ff:ff:ff\"");
  return out;
}

std::string addr_info(const IpLink& link, const IpAddr& a) {
  std::string out = "{\"family\":\"" + a.family + "\",\"local\":" + json_string(a.local) +
                    ",\"prefixlen\":" + std::to_string(a.prefixlen) + ",\"scope\":\"" +
                    a.scope + "\"";
  if (a.dynamic) out += ",\"dynamic\":true";
  // Only IPv4 entries carry a label, which is the link's name.
  if (a.family == "inet") out += ",\"label\":" + json_string(link.name);
  // Both lifetimes get the same value: a fixed finite one for a dynamic address, the largest
  // unsigned 32-bit number for others.
  const char* lifetime = a.dynamic ? "85936" : "4294967295";
  return out + ",\"valid_life_time\":" + lifetime + ",\"preferred_life_time\":" + lifetime + "}";
}

}  // namespace

std::string ip_link_json(const std::vector<IpLink>& links) {
  std::string out = "[";
  for (size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out += ",";
    out += "{" + link_members(links[i], static_cast<int>(i + 1), true) + "}";
  }
  return out + "]\n";
}

std::string ip_addr_json(const IpLink& link) {
  // The index is 2 whatever the link's place in a list given to ip_link_json.
  std::string out = "[{" + link_members(link, 2, false) + ",\"addr_info\":[";
  for (size_t i = 0; i < link.addrs.size(); ++i) {
    if (i > 0) out += ",";
    out += addr_info(link, link.addrs[i]);
  }
  return out + "]}]\n";
}

// Must equal the tool's arguments joined by single spaces, as tool_cases compares them: for eth0,
// "-j addr show dev eth0".
std::string ip_addr_args(const std::string& name) { return "-j addr show dev " + name; }
