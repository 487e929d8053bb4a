// Network interface discovery on fake machines: fake ip and lspci, the
// /sys/class/net tree, DHCP client files; command lines checked through the
// fake tools' call log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_devices.h"
#include "support/fake_machine.h"
#include "support/ip_json.h"
#include "support/step_runner.h"

namespace {

using Strings = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;
using Cases = std::vector<std::pair<std::string, std::string>>;

// The call log writes a tool's name and then each argument in its own brackets, so a comparison
// with this text also checks how the command line was split into words.
const char kLinkCall[] = "ip [-j] [link] [show]";

// A name with spaces or quotes still sits inside the one last pair of brackets: "a b" gives "ip
// [-j] [addr] [show] [dev] [a b]".
std::string addr_call(const std::string& name) {
  return "ip [-j] [addr] [show] [dev] [" + name + "]";
}

// Fake ip answering the link listing and each link's address listing.
void fake_ip(FakeMachine& m, const std::vector<IpLink>& links) {
  // Each case pairs an argument string with the output printed for it. A link has its own address
  // case, so asking under a wrong name cannot return the right addresses.
  Cases cases = {{"-j link show", ip_link_json(links)}};
  for (const IpLink& l : links) cases.push_back({ip_addr_args(l.name), ip_addr_json(l)});
  m.tool_cases("ip", cases);
}

// Tests add this address to show that link scope is left out: a link holding nothing else must
// have no ip_addresses field at all.
const IpAddr kLinkLocal = {.family = "inet6", .local = "fe80::3eec:efff:fe12:3456",
                           .prefixlen = 64, .scope = "link"};

}  // namespace

TEST(NicDiscovery, WorkstationReportsPhysicalInterfacesOnly) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  const std::vector<IpLink> links = {
      {.name = "lo", .address = "00:00:00:00:00:00", .link_type = "loopback",
       .addrs = {{.family = "inet", .local = "127.0.0.1", .prefixlen = 8, .scope = "host"}}},
      {.name = "enp3s0",
       .addrs = {{.family = "inet", .local = "10.20.0.15", .prefixlen = 22},
                 {.family = "inet6", .local = "2001:db8:20::15", .prefixlen = 64},
                 kLinkLocal}},
      {.name = "wlp2s0", .address = "a4:c3:f0:85:12:9b",
       .addrs = {{.family = "inet", .local = "192.168.1.40", .dynamic = true},
                 {.family = "inet6", .local = "FE80::a6c3:f0ff:fe85:129b", .prefixlen = 64,
                  .scope = "link"}}},
      {.name = "docker0", .address = "02:42:6b:1c:9e:01", .up = false,
       .addrs = {{.family = "inet", .local = "172.17.0.1", .prefixlen = 16}}},
      {.name = "enx00e04c680001", .address = "00:e0:4c:68:00:01", .up = false},
      {.name = "ghost0", .address = "02:00:00:00:00:99"},
  };
  fake_ip(m, links);
  // The two descriptions differ in one colon. "Intel Corporation: Alder Lake-S" is split into
  // manufacturer and model, while the I225-LM text has no such colon, so all of it becomes the
  // model and no manufacturer is reported.
  m.tool_cases("lspci",
               {{"-s 0000:03:00.0",
                 "03:00.0 Ethernet controller: Intel Corporation Ethernet Controller I225-LM "
                 "(rev 03)\n"},
                {"-s 0000:00:14.3",
                 "00:14.3 Network controller: Intel Corporation: Alder Lake-S PCH CNVi WiFi "
                 "(rev 11)\n"}});
  fake_virtual_netdev(m, "lo");
  fake_netdev(m, "enp3s0", "pci0000:00/0000:00:1c.0/0000:03:00.0", "1000\n");
  fake_netdev(m, "wlp2s0", "pci0000:00/0000:00:14.3", "");
  fake_virtual_netdev(m, "docker0");
  // The last path component is what lspci is asked for, here 2-1:1.0, which matches neither of its
  // cases. The speed of -1 must come out as 0.
  fake_netdev(m, "enx00e04c680001", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0", "-1\n");
  // The addresses of enp3s0 are not marked dynamic, so its dhcp value of true rests on this file
  // alone. For wlp2s0 it rests on the dynamic IPv4 address.
  m.file("/run/dhclient.enp3s0.pid", "1234\n");

  StepResult r = run_step(m, "nic");
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(r.run.err, "");
  // This has to stop the test on a mismatch, because the checks below index the parts directly.
  ASSERT_EQ(r.parts.size(), 3u);
  for (const auto& p : r.parts) EXPECT_EQ(p.type, "nic");
  // Whole maps are compared, so an unexpected extra field fails as well as a missing one. The byte
  // 0x02 separates list values, and its literal is closed before "2001" because a hex escape would
  // otherwise take in the digits that follow.
  EXPECT_EQ(r.parts[0].fields,
            (Fields{{"age_years", "-1"},
                    {"connection_speed_mbps", "1000"},
                    {"connection_type", "ethernet"},
                    {"dhcp", "true"},
                    {"ip_addresses", "10.20.0.15/22\x02" "2001:db8:20::15/64"},
                    {"mac_address", "3c:ec:ef:12:34:56"},
                    {"model", "Intel Corporation Ethernet Controller I225-LM (rev 03)"},
                    {"name", "enp3s0"}}));
  EXPECT_EQ(r.parts[1].fields,
            (Fields{{"age_years", "-1"},
                    {"connection_speed_mbps", "0"},
                    {"connection_type", "wifi"},
                    {"dhcp", "true"},
                    {"ip_addresses", "192.168.1.40/24"},
                    {"mac_address", "a4:c3:f0:85:12:9b"},
                    {"manufacturer", "Intel Corporation"},
                    {"model", "Alder Lake-S PCH CNVi WiFi (rev 11)"},
                    {"name", "wlp2s0"}}));
  // A USB adapter: lspci does not know its address; the model is the link type.
  EXPECT_EQ(r.parts[2].fields,
            (Fields{{"age_years", "-1"},
                    {"connection_speed_mbps", "0"},
                    {"connection_type", "ethernet"},
                    {"dhcp", "false"},
                    {"mac_address", "00:e0:4c:68:00:01"},
                    {"model", "ether"},
                    {"name", "enx00e04c680001"}}));
  // For each physical link lspci is called before the address listing, in the order ip gave the
  // links. The skipped links cause no calls, which shows they are dropped before any further tool
  // is started.
  EXPECT_EQ(m.calls(), (Strings{kLinkCall, "lspci [-s] [0000:03:00.0]", addr_call("enp3s0"),
                                "lspci [-s] [0000:00:14.3]", addr_call("wlp2s0"),
                                "lspci [-s] [2-1:1.0]", addr_call("enx00e04c680001")}));
}

// The near misses matter as much as the hits: eth4 and eth5 have a suffix after an otherwise
// matching file name, eth9 has a lease file that does not name the interface, and eth7 has a
// dynamic address that is IPv6 only. In eth6 the leased address comes second, so looking at the
// first one would not be enough.
TEST(NicDiscovery, DhcpFromClientFilesOrALeasedIpv4Address) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  const IpAddr leased = {.family = "inet", .local = "10.0.0.9", .dynamic = true};
  const IpAddr fixed = {.family = "inet", .local = "10.0.0.10"};
  const IpAddr slaac = {.family = "inet6", .local = "2001:db8::9", .prefixlen = 64,
                        .dynamic = true};
  const struct {
    std::string name;
    std::vector<IpAddr> addrs;
    const char* file;  // created under the fake tree, or null
    const char* dhcp;
  } cases[] = {
      {"eth0", {fixed}, nullptr, "false"},
      {"eth1", {fixed}, "/run/dhclient.eth1.pid", "true"},
      {"eth2", {fixed}, "/run/dhcp-lease-eth2", "true"},
      {"eth3", {fixed}, "/var/lib/dhcp/dhclient.eth3.leases", "true"},
      {"eth4", {fixed}, "/run/dhcp-lease-eth4.old", "false"},
      {"eth5", {fixed}, "/run/dhclient.eth5.pid.bak", "false"},
      {"eth6", {fixed, leased}, nullptr, "true"},
      {"eth7", {slaac, kLinkLocal}, nullptr, "false"},
      {"eth8", {}, "/var/lib/dhcp/dhclient.eth8.leases", "true"},
      {"eth9", {}, "/var/lib/dhcp/dhclient.leases", "false"},
  };
  std::vector<IpLink> links;
  for (const auto& c : cases) {
    links.push_back({.name = c.name, .addrs = c.addrs});
    // Dropping the three letters "eth" leaves the digit, so eth4 sits on virtio4 and no two links
    // share a device.
    fake_netdev(m, c.name, "pci0000:00/0000:00:03.0/virtio" + c.name.substr(3), "");
    // The file is empty, so its existence alone must decide the result.
    if (c.file) m.file(c.file, "");
  }
  fake_ip(m, links);
  StepResult r = run_step(m, "nic");
  ASSERT_EQ(r.parts.size(), std::size(cases)) << r.run.err;
  for (size_t i = 0; i < r.parts.size(); ++i) {
    EXPECT_EQ(r.parts[i].fields.at("name"), cases[i].name);
    EXPECT_EQ(r.parts[i].fields.at("dhcp"), cases[i].dhcp) << cases[i].name;
  }
}

// Only a positive number that fits an int is reported as the speed. Text after the number is
// ignored, so "100 Mb/s" gives 100, while "fast", -1, 0, an oversized number and a missing file
// all give 0.
TEST(NicDiscovery, LinkSpeedAndAddresses) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  const struct {
    std::string name, speed;  // speed file content; empty: no file
    std::vector<IpAddr> addrs;
    // A null ip_addresses means the field must be absent, not present and empty.
    const char *mbps, *ip_addresses;
  } cases[] = {
      {"eno1", "1000\n", {{.family = "inet", .local = "10.1.0.2", .prefixlen = 16}},
       "1000", "10.1.0.2/16"},
      {"eno2", "25000\n", {kLinkLocal}, "25000", nullptr},
      {"eno3", "-1\n", {}, "0", nullptr},
      {"eno4", "", {}, "0", nullptr},
      {"eno5", "fast\n", {}, "0", nullptr},
      {"eno6", "0\n", {}, "0", nullptr},
      {"eno8", "99999999999\n", {}, "0", nullptr},  // does not fit an int
      {"eno7", "100 Mb/s", {{.family = "inet6", .local = "2001:db8::7", .prefixlen = 48},
                            {.family = "inet", .local = "10.7.0.1", .prefixlen = 8}},
       "100", "2001:db8::7/48\x02" "10.7.0.1/8"},
  };
  std::vector<IpLink> links;
  for (const auto& c : cases) {
    links.push_back({.name = c.name, .up = c.speed != "-1\n", .addrs = c.addrs});
    // The digit of the name goes into the bus number, so eno7 gets 0000:17:00.0 and each link has
    // its own address.
    fake_netdev(m, c.name, "pci0000:00/0000:00:1f.6/0000:1" + c.name.substr(3) + ":00.0",
                c.speed);
  }
  fake_ip(m, links);
  StepResult r = run_step(m, "nic");
  ASSERT_EQ(r.parts.size(), std::size(cases)) << r.run.err;
  for (size_t i = 0; i < r.parts.size(); ++i) {
    const auto& f = r.parts[i].fields;
    EXPECT_EQ(f.at("connection_speed_mbps"), cases[i].mbps) << cases[i].name;
    // Addresses keep the order in which ip lists them: eno7 has its IPv6 address first.
    if (cases[i].ip_addresses) EXPECT_EQ(f.at("ip_addresses"), cases[i].ip_addresses);
    else EXPECT_EQ(f.count("ip_addresses"), 0u) << cases[i].name;
  }
}

TEST(NicDiscovery, MissingOrFailingTools) {
  REQUIRE_FAKE_MACHINE();
  {
    FakeMachine m;  // no ip at all
    // The interface exists under /sys/class/net, yet no part is expected, because the names come
    // from the ip listing and not from this tree.
    fake_netdev(m, "eth0", "pci0000:00/0000:00:19.0", "1000\n");
    StepResult r = run_step(m, "nic");
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.run.err, "warning: ip -j link show failed\n");
    EXPECT_TRUE(r.parts.empty());
  }
  {
    FakeMachine m;  // ip lists links but no addresses; no lspci
    // With no case for the address call, the part must still be reported, without ip_addresses and
    // without a warning. The name has "wl" in the middle rather than at the start, and the
    // expected type is still wifi.
    m.tool_cases("ip", {{"-j link show", ip_link_json({{.name = "bowl0"}})}});
    fake_netdev(m, "bowl0", "pci0000:00/0000:00:19.0", "");
    StepResult r = run_step(m, "nic");
    EXPECT_EQ(r.run.err, "");
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].fields,
              (Fields{{"age_years", "-1"},
                      {"connection_speed_mbps", "0"},
                      {"connection_type", "wifi"},
                      {"dhcp", "false"},
                      {"mac_address", "3c:ec:ef:12:34:56"},
                      {"model", "ether"},
                      {"name", "bowl0"}}));
    // No fake lspci is installed here, so nothing can log a call to it and only the two ip calls
    // appear.
    EXPECT_EQ(m.calls(), (Strings{kLinkCall, addr_call("bowl0")}));
  }
  {
    FakeMachine m;  // a device entry that is a folder, not a link, is not physical
    fake_ip(m, {{.name = "eth0"}});
    m.dir("/sys/class/net/eth0/device");
    StepResult r = run_step(m, "nic");
    EXPECT_TRUE(r.parts.empty());
    // The link is dropped before its addresses are asked for, so the listing is the only call.
    EXPECT_EQ(m.calls(), Strings{kLinkCall});
  }
}

TEST(NicDiscovery, HostileNamesReachTheToolsAsOneWordAndRunNothing) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  // Running this tool is what an injected command would do.
  m.tool("pwned", "touch /run/pwned");
  // Besides shell syntax the list holds "up" and "-j", which ip could take for its own words, and
  // a lone quote, which would unbalance careless quoting. None contains a slash, as each name
  // becomes an entry under /sys/class/net.
  const Strings names = {"it's",       "$(pwned)",  "`pwned`",  "a;pwned",    "a b",
                         "x'$(pwned)'y", "a|pwned&",  "up",       "'",          "a\npwned",
                         "-j",          "*",         "\\'\\"};
  std::vector<IpLink> links;
  for (size_t i = 0; i < names.size(); ++i) {
    links.push_back({.name = names[i],
                     .addrs = {{.family = "inet", .local = "10.0.0." + std::to_string(i)}}});
    // The device address of the first link is hostile too.
    std::string device = i == 0 ? "pci0000:00/$(pwned);pwned'" : "pci0000:00/0000:00:1" +
                                                                   std::to_string(i) + ".0";
    fake_netdev(m, names[i], device, "");
  }
  fake_ip(m, links);
  // It prints nothing but has to exist, since the expected log includes one lspci call per link.
  m.tool("lspci", "exit 0");
  StepResult r = run_step(m, "nic");
  EXPECT_EQ(r.run.err, "");
  // Names must come back byte for byte and in listing order, the one with a line feed included.
  EXPECT_EQ(field_of_each(r.parts, "name"), names);
  Strings expected = {kLinkCall};
  for (size_t i = 0; i < names.size(); ++i) {
    expected.push_back(i == 0 ? "lspci [-s] [$(pwned);pwned']"
                              : "lspci [-s] [0000:00:1" + std::to_string(i) + ".0]");
    expected.push_back(addr_call(names[i]));
  }
  Strings calls = m.calls();
  // A name holding a line feed spreads its call over two log lines.
  Strings joined;
  for (const std::string& line : calls) {
    // For "a\npwned" the log has a line ending in "[a" and then "pwned]", which is glued back on.
    // A line that is exactly "pwned" would be the tool itself having run, so it stays a separate
    // entry and makes the comparison fail.
    if (!joined.empty() && line.rfind("ip [", 0) != 0 && line.rfind("lspci [", 0) != 0 &&
        line != "pwned") {
      joined.back() += "\n" + line;
    } else {
      joined.push_back(line);
    }
  }
  EXPECT_EQ(joined, expected);
  // This checks for the file the pwned tool creates, independently of the call log.
  EXPECT_NE(access(m.host_path("/run/pwned").c_str(), F_OK), 0) << "a name ran a command";
  // Each link's addresses were listed under its own name.
  for (size_t i = 0; i < r.parts.size(); ++i) {
    // The last number is the link's index, so an answer meant for another name would show. An
    // absent field reads as an empty string here and fails the comparison.
    EXPECT_EQ(r.parts[i].fields["ip_addresses"], "10.0.0." + std::to_string(i) + "/24");
  }
}
