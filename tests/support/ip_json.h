// Link and address listings as "ip -j link show" and "ip -j addr show dev
// NAME" (iproute2) print them, for fake ip tools.
#pragma once

#include <string>
#include <vector>

struct IpAddr {
  std::string family;  // inet or inet6
  std::string local;
  int prefixlen = 24;
  std::string scope = "global";
  bool dynamic = false;  // printed as "dynamic":true, as for a leased address
};

struct IpLink {
  std::string name;
  std::string address = "3c:ec:ef:12:34:56";
  std::string link_type = "ether";
  bool up = true;
  std::vector<IpAddr> addrs = {};
};

// The whole "ip -j link show" array.
std::string ip_link_json(const std::vector<IpLink>& links);

// "ip -j addr show dev NAME" of one link: a one-element array with its
// addr_info.
std::string ip_addr_json(const IpLink& link);

// The arguments the discovery passes to list one link's addresses, as a
// FakeMachine::tool_cases key.
std::string ip_addr_args(const std::string& name);
