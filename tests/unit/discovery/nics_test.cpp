/*
 * Checks the functions that turn the output of ip and lspci, device link targets and interface
 * names into adapter facts, and the quoting of a word for a shell command. Most tests walk a table
 * whose rows pair one input with its expected result, and print that input when a row fails. The
 * address tests build their JSON from shared fragments, so one set of addresses serves both the
 * listing and the DHCP checks. Only the quoting test starts a process: it lets /bin/sh read the
 * quoted word back.
 */
#include "discovery/nics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/devices.h"
#include "support/process.h"

using discovery_detail::Addresses;
using discovery_detail::AdapterName;
using discovery_detail::device_address;
using discovery_detail::nic_connection_type;
using discovery_detail::parse_adapter_name;
using discovery_detail::parse_addresses;
using discovery_detail::parse_links;
using discovery_detail::shell_word;

namespace {

using Strings = std::vector<std::string>;

// "ip -j addr show dev NAME" output around the given addr_info objects.
std::string addr_show(const std::string& infos) {
  // The fragments are pasted in as they are, so a caller joining several must supply the commas.
  // An empty string gives an empty addr_info array, which is still valid JSON.
  return R"([{"ifindex":2,"ifname":"enp3s0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],)"
         R"("mtu":1500,"qdisc":"fq_codel","operstate":"UP","group":"default","txqlen":1000,)"
         R"("link_type":"ether","address":"3c:ec:ef:12:34:56","broadcast":"ff:ff:ff:ff:ff:ff",)"
         R"("addr_info":[)" +
         infos + "]}]";
}

// The combination of family inet and a boolean "dynamic":true is what the DHCP test looks for.
const char kIpv4Dhcp[] =
    R"({"family":"inet","local":"192.168.1.23","prefixlen":24,"broadcast":"192.168.1.255",)"
    R"("scope":"global","dynamic":true,"noprefixroute":true,"label":"enp3s0",)"
    R"("valid_life_time":85936,"preferred_life_time":85936})";
// Has no "dynamic" key at all, so a missing key must read as false.
const char kIpv4Static[] =
    R"({"family":"inet","local":"10.0.0.5","prefixlen":16,"broadcast":"10.0.255.255",)"
    R"("scope":"global","label":"enp3s0","valid_life_time":4294967295,)"
    R"("preferred_life_time":4294967295})";
// Is dynamic too, but of family inet6, which must not count as DHCP for IPv4.
const char kIpv6Slaac[] =
    R"({"family":"inet6","local":"2001:db8:1:2:3eec:efff:fe12:3456","prefixlen":64,)"
    R"("scope":"global","dynamic":true,"mngtmpaddr":true,"noprefixroute":true,)"
    R"("valid_life_time":86392,"preferred_life_time":14392})";
// Must be dropped from the listed addresses wherever it stands in the array.
const char kIpv6LinkLocal[] =
    R"({"family":"inet6","local":"fe80::3eec:efff:fe12:3456","prefixlen":64,"scope":"link",)"
    R"("noprefixroute":true,"valid_life_time":4294967295,"preferred_life_time":4294967295})";

}  // namespace

TEST(ParseLinks, ReadsEveryLinkOfTheTopLevelArray) {
  // Six objects go in and five links come out, because the one with an empty ifname is skipped.
  // The nested linkinfo object and the altnames array must not be taken for links, and the name
  // with an escaped quote and backslash must come out unescaped.
  const std::string json =
      R"([{"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"mtu":65536,)"
      R"("qdisc":"noqueue","operstate":"UNKNOWN","linkmode":"DEFAULT","group":"default",)"
      R"("txqlen":1000,"link_type":"loopback","address":"00:00:00:00:00:00",)"
      R"("broadcast":"00:00:00:00:00:00"},)"
      R"({"ifindex":2,"ifname":"enp3s0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],)"
      R"("mtu":1500,"qdisc":"fq_codel","operstate":"UP","linkmode":"DEFAULT",)"
      R"("group":"default","txqlen":1000,"link_type":"ether","address":"3c:ec:ef:12:34:56",)"
      R"("broadcast":"ff:ff:ff:ff:ff:ff","altnames":["enx3cecef123456"]},)"
      R"({"ifindex":5,"ifname":"br0","flags":["BROADCAST","MULTICAST"],"mtu":1500,)"
      R"("link_type":"ether","address":"52:54:00:aa:bb:cc","broadcast":"ff:ff:ff:ff:ff:ff",)"
      R"("linkinfo":{"info_kind":"bridge","info_data":{"forward_delay":1500}}},)"
      R"({"ifindex":6,"ifname":"","link_type":"none"},)"
      R"({"ifindex":7,"ifname":"it\"s\\x","link_type":"none"},)"
      R"({"ifindex":8,"ifname":"wg0","flags":["POINTOPOINT","NOARP","UP","LOWER_UP"],)"
      R"("mtu":1420,"link_type":"none"}])";
  const auto links = parse_links(json);
  // This has to be an ASSERT: the loop below runs to links.size() and indexes expected with it, so
  // a sixth link would read past the array.
  ASSERT_EQ(links.size(), 5u);
  // The last two links have no "address" key, which reads as an empty string and not as a reason
  // to skip the link.
  const struct {
    const char *name, *address, *link_type;
  } expected[] = {{"lo", "00:00:00:00:00:00", "loopback"},
                  {"enp3s0", "3c:ec:ef:12:34:56", "ether"},
                  {"br0", "52:54:00:aa:bb:cc", "ether"},
                  {"it\"s\\x", "", "none"},
                  {"wg0", "", "none"}};
  for (size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(links[i].name, expected[i].name);
    EXPECT_EQ(links[i].address, expected[i].address) << links[i].name;
    EXPECT_EQ(links[i].link_type, expected[i].link_type) << links[i].name;
  }
  // No output at all is treated like an empty array: no links, no error.
  EXPECT_TRUE(parse_links("").empty());
  EXPECT_TRUE(parse_links("[]").empty());
}

TEST(DeviceAddress, KeepsWhatFollowsTheLastSlash) {
  // White space at the end goes while a blank inside the name stays, so "a b" survives. A target
  // without a slash is taken whole, and one that has only blanks after its last slash gives an
  // empty address.
  const std::pair<const char*, const char*> cases[] = {
      {"../../../0000:03:00.0", "0000:03:00.0"}, {"../../../virtio2", "virtio2"},
      {"0000:03:00.0 \t", "0000:03:00.0"},       {"", ""},
      {"../../x/ \n", ""},                       {"../../../a b", "a b"},
  };
  for (const auto& [target, address] : cases) EXPECT_EQ(device_address(target), address) << target;
}

TEST(ParseAdapterName, SplitsTheDescriptionOfLspci) {
  // The text after the first colon followed by a space is the description, and the next such pair
  // splits vendor from model. Later ones stay in the model, as in "ConnectX-6: Dx". The colon in
  // the slot "03:00.0" has no space after it and splits nothing; for the same reason the fourth
  // row yields two empty strings. Without a second separator the whole description becomes the
  // model.
  const struct {
    const char* out;
    const char *vendor, *model;
  } cases[] = {
      {"03:00.0 Ethernet controller: Intel Corporation I210 Gigabit Network Connection (rev 03)",
       "", "Intel Corporation I210 Gigabit Network Connection (rev 03)"},
      {"00:14.3 Network controller: Intel Corporation: Wi-Fi 6 AX201 (rev 20)\n\n",
       "Intel Corporation", "Wi-Fi 6 AX201 (rev 20)"},
      {"01:00.0 Ethernet controller: Mellanox: ConnectX-6: Dx", "Mellanox", "ConnectX-6: Dx"},
      {"03:00.0 Ethernet controller:Intel", "", ""},
      {"03:00.0 Ethernet controller: ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    AdapterName name = parse_adapter_name(c.out);
    EXPECT_EQ(name.vendor, c.vendor) << c.out;
    EXPECT_EQ(name.model, c.model) << c.out;
  }
}

TEST(NicConnectionType, WirelessByNameAnywhereInAnyCase) {
  // The names share "wl" or "wifi" in some mix of case. Position does not matter, so even "bowl0"
  // counts as wireless.
  for (const char* name : {"wlp2s0", "wlan0", "bowl0", "WLAN1", "my-WiFi", "wifi0"}) {
    EXPECT_EQ(nic_connection_type(name), "wifi") << name;
  }
  // A dash inside the letters breaks the match, and whatever does not match, the empty name
  // included, falls back to ethernet.
  for (const char* name : {"eth0", "enp3s0", "w-l0", "wi-fi", "eno1np0", ""}) {
    EXPECT_EQ(nic_connection_type(name), "ethernet") << name;
  }
}

TEST(ParseAddresses, ListsAddressesInOrderWithoutLinkLocal) {
  // Entries keep the order of the JSON, with IPv4 and IPv6 mixed. The "FE80::1" row has no scope,
  // so link-local must be recognised from the address itself, in either case. An object without
  // prefixlen gives the bare address, and one without local gives no entry.
  const struct {
    std::string json;
    Strings entries;
  } cases[] = {
      {addr_show(std::string(kIpv4Dhcp) + "," + kIpv6Slaac + "," + kIpv6LinkLocal),
       {"192.168.1.23/24", "2001:db8:1:2:3eec:efff:fe12:3456/64"}},
      {addr_show(std::string(kIpv6Slaac) + "," + kIpv4Static),
       {"2001:db8:1:2:3eec:efff:fe12:3456/64", "10.0.0.5/16"}},
      {addr_show(kIpv6LinkLocal), {}},
      {addr_show(R"({"family":"inet6","local":"FE80::1","prefixlen":64})"), {}},
      {addr_show(R"({"family":"inet","local":"10.1.1.1"},{"family":"inet","prefixlen":8})"),
       {"10.1.1.1"}},
      {addr_show(""), {}},
      {R"([{"ifindex":3,"ifname":"eth1","link_type":"ether"}])", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_addresses(c.json).entries, c.entries) << c.json;
}

TEST(ParseAddresses, DynamicIpv4AddressMeansDhcp) {
  // Only a JSON true on an inet address counts: the string "true" does not, nor does a dynamic
  // IPv6 address next to a static IPv4 one. The second row puts another address first, so looking
  // at the first object alone would fail.
  const std::pair<std::string, bool> cases[] = {
      {addr_show(kIpv4Dhcp), true},
      {addr_show(std::string(kIpv6LinkLocal) + "," + kIpv4Dhcp), true},
      {addr_show(std::string(kIpv4Static) + "," + kIpv6Slaac), false},
      {addr_show(R"({"family":"inet","local":"10.2.2.2","dynamic":"true"})"), false},
      {addr_show(R"({"family":"inet","local":"10.2.2.2","dynamic":false})"), false},
      {addr_show(kIpv6Slaac), false},
      {"", false},
  };
  for (const auto& [json, dynamic] : cases) {
    EXPECT_EQ(parse_addresses(json).dynamic_ipv4, dynamic) << json;
  }
}

TEST(ShellWord, QuotesSoTheShellPassesTheTextUnchanged) {
  EXPECT_EQ(shell_word("eth0"), "'eth0'");
  EXPECT_EQ(shell_word(""), "''");
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
  // Each text holds something the shell would expand, split or act on if the quoting let it
  // through.
  const std::string hostile[] = {"it's", "$(echo pwned)", "`echo pwned`", "a;echo pwned",
                                 "a b\tc", "'", "''", "\\'", "x'$(echo y)'z", "a\nb", "*",
                                 "$HOME", "\"q\"", "a|b&c>d"};
  for (const std::string& text : hostile) {
    // The bar after %s marks where the word ends, so lost blanks or newlines would show. It also
    // exposes splitting: printf repeats its format for each argument, so an unquoted "a b" would
    // print "a|b|" and not "a b|".
    RunResult r = run_process({"/bin/sh", "-c", "printf '%s|' " + shell_word(text)});
    EXPECT_EQ(r.out, text + "|") << text;
  }
}
