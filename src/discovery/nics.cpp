// Network interface discovery: links from ip, the physical test and the
// adapter name from sysfs and lspci, addresses from ip, DHCP use from the
// client files and the addresses, link speed from sysfs.
#include "discovery/nics.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "discovery/devices.h"
#include "discovery/discovery.h"
#include "discovery/internal.h"
#include "discovery/json_scan.h"

namespace {

const char kSysNet[] = "/sys/class/net/";

// Files whose presence shows a DHCP client serving the interface, tested
// in order: prefix and suffix around the interface name.
const struct {
  const char* prefix;
  const char* suffix;
} kDhcpFiles[] = {{"/run/dhclient.", ".pid"},
                  {"/run/dhcp-lease-", ""},
                  {"/var/lib/dhcp/dhclient.", ".leases"}};

std::string strip_trailing_space(std::string text) {
  while (!text.empty() && discovery_detail::is_space(text.back())) text.pop_back();
  return text;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool uses_dhcp_client_files(const std::string& name) {
  for (const auto& f : kDhcpFiles) {
    if (exists(f.prefix + name + f.suffix)) return true;
  }
  return false;
}

// Megabits per second from the speed file; 0 for a missing file, a link
// that is down (the read fails) or the kernel's -1 for unknown.
int link_speed(const std::string& name) {
  // Read as a word, then as a number: one that does not fit an int counts as
  // unreadable instead of being undefined.
  std::string word;
  if (!discovery_detail::read_word(kSysNet + name + "/speed", word)) return 0;
  const std::optional<int> speed = discovery_detail::leading_int(word);
  return speed && *speed > 0 ? *speed : 0;
}

}  // namespace

namespace discovery_detail {

std::vector<Link> parse_links(const std::string& json) {
  std::vector<Link> links;
  // ip prints a bare top-level array: every object in the text is a link.
  for (const std::string& object : scan_objects(json, 0, false)) {
    Link link{json_str(object, "ifname"), json_str(object, "address"),
              json_str(object, "link_type")};
    if (!link.name.empty()) links.push_back(std::move(link));
  }
  return links;
}

std::string device_address(const std::string& link_target) {
  size_t slash = link_target.rfind('/');
  return strip_trailing_space(slash == std::string::npos ? link_target
                                                         : link_target.substr(slash + 1));
}

AdapterName parse_adapter_name(const std::string& lspci_out) {
  size_t sep = lspci_out.find(": ");
  if (sep == std::string::npos) return {};
  std::string description = strip_trailing_space(lspci_out.substr(sep + 2));
  size_t vendor_end = description.find(": ");
  if (vendor_end == std::string::npos) return {"", description};
  return {description.substr(0, vendor_end), description.substr(vendor_end + 2)};
}

std::string nic_connection_type(const std::string& name) {
  std::string lc = lower_ascii(name);
  return contains(lc, "wl") || contains(lc, "wifi") ? "wifi" : "ethernet";
}

Addresses parse_addresses(const std::string& json) {
  Addresses result;
  for (const std::string& info : json_array_objects(json, "addr_info")) {
    // Only IPv4 counts: SLAAC makes IPv6 addresses dynamic without DHCP.
    if (json_str(info, "family") == "inet" && json_bare(info, "dynamic") == "true") {
      result.dynamic_ipv4 = true;
    }
    std::string local = json_str(info, "local");
    if (local.empty() || lower_ascii(local).rfind("fe80", 0) == 0) continue;
    std::string prefix = json_str(info, "prefixlen");
    result.entries.push_back(prefix.empty() ? local : local + "/" + prefix);
  }
  return result;
}

}  // namespace discovery_detail

namespace discovery_detail {

// The source is the listing of the links, which names them; the other
// tools only add fields.
std::vector<DiscoveredPart> nics(SourceCheck* check) {
  const ToolRun listing = run_tool("ip -j link show 2>/dev/null");
  note_source(check, tool_failure("ip", listing));
  const std::string& links = listing.output;
  if (links.empty()) {
    std::fputs("warning: ip -j link show failed\n", stderr);
    return {};
  }
  std::vector<DiscoveredPart> found;
  for (const Link& link : parse_links(links)) {
    // Only interfaces backed by a device have the device link; loopback,
    // bridges and tunnels do not.
    const std::string device_link = kSysNet + link.name + "/device";
    struct stat st;
    if (lstat(device_link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;

    AdapterName adapter;
    std::string address =
        device_address(Discovery::run_cmd("readlink " + shell_word(device_link) + " 2>/dev/null"));
    if (!address.empty()) {
      adapter = parse_adapter_name(Discovery::run_cmd("lspci -s " + shell_word(address) + " 2>/dev/null"));
    }

    DiscoveredPart nic{"nic", {}};
    auto& f = nic.fields;
    f["name"] = link.name;
    f["mac_address"] = link.address;
    f["model"] = adapter.model.empty() ? link.link_type : adapter.model;
    if (!adapter.vendor.empty()) f["manufacturer"] = adapter.vendor;
    f["connection_type"] = nic_connection_type(link.name);

    // "dev" keeps a name that is an ip keyword (up, to, label) from
    // changing what is listed.
    Addresses addresses =
        parse_addresses(Discovery::run_cmd("ip -j addr show dev " + shell_word(link.name) + " 2>/dev/null"));
    if (!addresses.entries.empty()) f["ip_addresses"] = join_list(addresses.entries);
    bool dhcp = uses_dhcp_client_files(link.name) || addresses.dynamic_ipv4;
    f["dhcp"] = dhcp ? "true" : "false";
    f["connection_speed_mbps"] = std::to_string(link_speed(link.name));
    f["age_years"] = "-1";
    found.push_back(std::move(nic));
  }
  return found;
}

}  // namespace discovery_detail

std::vector<DiscoveredPart> Discovery::discover_nics() { return discovery_detail::nics(nullptr); }
