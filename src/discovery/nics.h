// Network interface discovery from ip, sysfs, lspci and DHCP client files:
// the pure part.
#pragma once

#include <string>
#include <vector>

namespace discovery_detail {

struct Link {
  std::string name, address, link_type;
};

// The links of "ip -j link show" output, in order; links without a name
// are left out.
std::vector<Link> parse_links(const std::string& json);

// What follows the last slash of a device link's target (the PCI address
// for a PCI device), trailing white space removed.
std::string device_address(const std::string& link_target);

struct AdapterName {
  std::string vendor, model;
};

// The description after the first ": " of "lspci -s" output, cut into
// vendor and model at a further ": " (else all of it is the model).
AdapterName parse_adapter_name(const std::string& lspci_out);

// "wifi" for names holding wl or wifi in any case, else "ethernet".
std::string nic_connection_type(const std::string& name);

struct Addresses {
  std::vector<std::string> entries;  // local/prefixlen, link-local IPv6 left out
  bool dynamic_ipv4 = false;         // an IPv4 address with a lease lifetime
};

// The addr_info objects of "ip -j addr show dev NAME" output.
Addresses parse_addresses(const std::string& json);

}  // namespace discovery_detail
