// The real binary on one whole fake machine with every tool at once: the
// two-socket server's dmidecode and CPU files, lsblk with SATA, SAS and NVMe
// disks, ip with two physical NICs, lspci answering both the NIC look-ups
// and the adapter listing, nvidia-smi and DRM cards with connectors. The
// tree, the dry run and the requests the server receives are checked whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_devices.h"
#include "support/fake_machine.h"
#include "support/ip_json.h"
#include "support/lsblk_json.h"
#include "support/sample_server.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;

const char kHost[] = "rack4-node12";

// A boot SSD with an EFI partition and an LVM volume inside its second
// partition, a SAS data disk, an NVMe scratch disk; a loop device and the
// BMC's virtual CD drive are no disks.
std::vector<BlockDev> server_disks() {
  return {
      {.name = "loop0", .size = "63.9M", .type = "loop", .rota = "false",
       .mounts = "\"/snap/core20/2105\""},
      {.name = "sda", .size = "447.1G", .type = "disk", .serial = "\"PHYF9163021H480BGN\"",
       .model = "\"INTEL SSDSC2KB480G8\"", .vendor = "\"ATA     \"", .tran = "\"sata\"",
       .children = {{.name = "sda1", .size = "512M", .type = "part", .mounts = "\"/boot/efi\""},
                    {.name = "sda2", .size = "446.6G", .type = "part",
                     .children = {{.name = "vg0-root", .size = "400G", .type = "lvm",
                                   .mounts = "\"/\""}}}}},
      {.name = "sdb", .size = "7.3T", .type = "disk", .rota = "true", .serial = "\"7HK2LRJN\"",
       .model = "\"HUH721008AL5200\"", .vendor = "\"HGST    \"", .tran = "\"sas\""},
      {.name = "sr0", .size = "1024M", .type = "rom", .rota = "true",
       .model = "\"Virtual CDROM0\"", .vendor = "\"AMI     \"", .tran = "\"usb\""},
      {.name = "nvme0n1", .size = "1.7T", .type = "disk", .serial = "\"S64GNE0R701234\"",
       .model = "\"SAMSUNG MZQL21T9HCJR-00A07\"", .tran = "\"nvme\"",
       .children = {{.name = "nvme0n1p1", .size = "1.7T", .type = "part",
                     .mounts = "\"/scratch\""}}},
  };
}

// Loopback and a container bridge (no device link), two onboard ports:
// eno1 with IPv4, a global and a link-local IPv6 address, eno2 configured by
// dhclient (its lease file) with a link-local address that is dropped.
std::vector<IpLink> server_links() {
  return {
      {.name = "lo", .address = "00:00:00:00:00:00", .link_type = "loopback",
       .addrs = {{.family = "inet", .local = "127.0.0.1", .prefixlen = 8, .scope = "host"}}},
      {.name = "eno1", .address = "3c:ec:ef:5a:10:0a",
       .addrs = {{.family = "inet", .local = "10.40.12.7", .prefixlen = 24},
                 {.family = "inet6", .local = "2001:db8:40:12::7", .prefixlen = 64},
                 {.family = "inet6", .local = "fe80::3eec:efff:fe5a:100a", .prefixlen = 64,
                  .scope = "link"}}},
      {.name = "eno2", .address = "3c:ec:ef:5a:10:0b",
       .addrs = {{.family = "inet", .local = "10.40.13.21", .prefixlen = 23},
                 {.family = "inet6", .local = "fe80::3eec:efff:fe5a:100b", .prefixlen = 64,
                  .scope = "link"}}},
      {.name = "docker0", .address = "02:42:6b:1c:9e:01", .up = false,
       .addrs = {{.family = "inet", .local = "172.17.0.1", .prefixlen = 16}}},
  };
}

// The adapter listing: a BMC's VGA function and a data-centre GPU among
// bridges, audio and the network functions.
const char kServerLspciMm[] =
    "00:00.0 \"Host bridge\" \"Intel Corporation\" \"Sky Lake-E DMI3 Registers\" -r07 "
    "\"Super Micro Computer Inc\" \"Device 097b\"\n"
    "00:1f.3 \"Audio device\" \"Intel Corporation\" \"C620 Series Chipset HD Audio\" -r09 "
    "\"Super Micro Computer Inc\" \"Device 097b\"\n"
    "03:00.0 \"VGA compatible controller\" \"ASPEED Technology, Inc.\" \"ASPEED Graphics "
    "Family\" -r52 \"Super Micro Computer Inc\" \"Device 097b\"\n"
    "19:00.0 \"Ethernet controller\" \"Broadcom Inc. and subsidiaries\" \"NetXtreme BCM5720 "
    "Gigabit Ethernet PCIe\" \"Super Micro Computer Inc\" \"Device 097b\"\n"
    "3b:00.0 \"Ethernet controller\" \"Intel Corporation\" \"Ethernet Controller X710 for 10GbE "
    "SFP+\" -r02 \"Intel Corporation\" \"Ethernet Converged Network Adapter X710-2\"\n"
    "af:00.0 \"3D controller\" \"NVIDIA Corporation\" \"GA100 [A100 PCIe 40GB]\" -ra1 "
    "\"NVIDIA Corporation\" \"Device 145f\"\n";

void install_disks(FakeMachine& m, const std::vector<BlockDev>& disks) {
  m.tool_cases("lsblk", {{"-J -o NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,"
                          "MOUNTPOINTS",
                          lsblk_json(disks)}});
}

// ip answering the link listing and each link's address listing; lspci
// answering the NIC look-ups by address and the adapter listing.
void install_links(FakeMachine& m, const std::vector<IpLink>& links) {
  std::vector<std::pair<std::string, std::string>> cases = {{"-j link show", ip_link_json(links)}};
  for (const IpLink& l : links) cases.push_back({ip_addr_args(l.name), ip_addr_json(l)});
  m.tool_cases("ip", cases);
}

void install_whole_machine(FakeMachine& m) {
  m.hostname(kHost);
  install_sample_server(m);
  install_disks(m, server_disks());
  install_links(m, server_links());
  fake_virtual_netdev(m, "lo");
  fake_virtual_netdev(m, "docker0");
  fake_netdev(m, "eno1", "pci0000:3a/0000:3a:00.0/0000:3b:00.0", "10000\n");
  fake_netdev(m, "eno2", "pci0000:17/0000:17:00.0/0000:19:00.0", "1000\n");
  m.file("/var/lib/dhcp/dhclient.eno2.leases", "lease {\n  interface \"eno2\";\n}\n");
  m.tool_cases(
      "lspci",
      {{"-s 0000:3b:00.0",
        "3b:00.0 Ethernet controller: Intel Corporation Ethernet Controller X710 for 10GbE SFP+ "
        "(rev 02)\n"},
       {"-s 0000:19:00.0",
        "19:00.0 Ethernet controller: Broadcom Inc. and subsidiaries NetXtreme BCM5720 Gigabit "
        "Ethernet PCIe\n"},
       {"-mm", kServerLspciMm}});
  m.tool_output("nvidia-smi", "0, NVIDIA A100-PCIE-40GB, 40960 MiB\n");
  fake_drm_card(m, "card0", "pci0000:00/0000:00:1c.0/0000:02:00.0/0000:03:00.0",
                {{"DP-1", "disconnected\n"}, {"VGA-1", "connected\n"}});
  fake_drm_card(m, "card1", "pci0000:ae/0000:ae:00.0/0000:af:00.0", {});
  m.dir("/sys/class/drm/renderD128");
  m.file("/sys/class/drm/version", "drm 1.1.0 20060810\n");
}

// Every tool call of a full discovery, in order (readlink and ls are the
// real tools and not logged).
const Strings kFullDiscoveryCalls = {
    "dmidecode [-t] [17]",
    "dmidecode [-t] [17]",
    "dmidecode [-t] [16]",
    "dmidecode [-t] [4]",
    "dmidecode [-t] [4]",
    "lsblk [-J] [-o] [NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,MOUNTPOINTS]",
    "ip [-j] [link] [show]",
    "lspci [-s] [0000:3b:00.0]",
    "ip [-j] [addr] [show] [dev] [eno1]",
    "lspci [-s] [0000:19:00.0]",
    "ip [-j] [addr] [show] [dev] [eno2]",
    "lspci [-mm]",
    "nvidia-smi [--query-gpu=index,name,memory.total] [--format=csv,noheader]",
};

const std::string kWholeTree =
    std::string("rack4-node12\n") + kSampleTreeFirstSections +
    "├── Memory Slots (4)\n"
    "│   ├── [A1]  up to 128 GB  @ 2666 MHz\n"
    "│   ├── [A2]  up to 128 GB\n"
    "│   ├── [B1]  up to 128 GB  @ 2666 MHz\n"
    "│   └── [B2]  up to 128 GB\n"
    "├── Disks (3)\n"
    "│   ├── sda  447.0 GB  (ssd)  INTEL SSDSC2KB480G8  s/n: PHYF9163021H480BGN\n"
    "│   ├── sdb  7475.0 GB  (hdd)  HUH721008AL5200  s/n: 7HK2LRJN\n"
    "│   └── nvme0n1  1740.0 GB  (nvme)  SAMSUNG MZQL21T9HCJR-00A07  s/n: S64GNE0R701234\n"
    "├── NICs (2)\n"
    "│   ├── eno1  Intel Corporation Ethernet Controller X710 for 10GbE SFP+ (rev 02)  3c:ec:ef:5a:10:0a  10.40.12.7/24, 2001:db8:40:12::7/64  10000 Mbps\n"
    "│   └── eno2  Broadcom Inc. and subsidiaries NetXtreme BCM5720 Gigabit Ethernet PCIe  3c:ec:ef:5a:10:0b  10.40.13.21/23  1000 Mbps\n"
    "└── GPUs (2)\n"
    "    ├── ASPEED Technology, Inc.  ASPEED Graphics Family  [03:00.0]\n"
    "    │         Outputs: DP-1:disconnected, VGA-1:connected\n"
    "    └── NVIDIA Corporation  GA100 [A100 PCIe 40GB]  [af:00.0]  40960 MB VRAM\n"
    "              Outputs: (none)\n";

// The device parts of the dry run, after the memory and processor parts.
const char kDeviceDryRun[] =
    "[dry-run] type: disk  serial: PHYF9163021H480BGN\n"
    "  age_years: -1\n"
    "  connection_speed_mbps: 600\n"
    "  connection_type: sata\n"
    "  device_name: sda\n"
    "  disk_size_gb: 447\n"
    "  disk_speed_mbps: 0\n"
    "  disk_type: ssd\n"
    "  manufacturer: ATA\n"
    "  model: INTEL SSDSC2KB480G8\n"
    "  partition_ids: sda1\x02sda2\n"
    "  partition_sizes_gb: 0\x02" "446\n"
    "  serial: PHYF9163021H480BGN\n"
    "  vm_hostnames: \n"
    "  vm_server_ids: \n"
    "[dry-run] type: disk  serial: 7HK2LRJN\n"
    "  age_years: -1\n"
    "  connection_speed_mbps: 1200\n"
    "  connection_type: sas\n"
    "  device_name: sdb\n"
    "  disk_size_gb: 7475\n"
    "  disk_speed_mbps: 0\n"
    "  disk_type: hdd\n"
    "  manufacturer: HGST\n"
    "  model: HUH721008AL5200\n"
    "  serial: 7HK2LRJN\n"
    "  vm_hostnames: \n"
    "  vm_server_ids: \n"
    "[dry-run] type: disk  serial: S64GNE0R701234\n"
    "  age_years: -1\n"
    "  connection_speed_mbps: 3500\n"
    "  connection_type: nvme\n"
    "  device_name: nvme0n1\n"
    "  disk_size_gb: 1740\n"
    "  disk_speed_mbps: 0\n"
    "  disk_type: nvme\n"
    "  model: SAMSUNG MZQL21T9HCJR-00A07\n"
    "  partition_ids: nvme0n1p1\n"
    "  partition_sizes_gb: 1740\n"
    "  serial: S64GNE0R701234\n"
    "  vm_hostnames: \n"
    "  vm_server_ids: \n"
    "[dry-run] type: nic\n"
    "  age_years: -1\n"
    "  connection_speed_mbps: 10000\n"
    "  connection_type: ethernet\n"
    "  dhcp: false\n"
    "  ip_addresses: 10.40.12.7/24\x02" "2001:db8:40:12::7/64\n"
    "  mac_address: 3c:ec:ef:5a:10:0a\n"
    "  model: Intel Corporation Ethernet Controller X710 for 10GbE SFP+ (rev 02)\n"
    "  name: eno1\n"
    "[dry-run] type: nic\n"
    "  age_years: -1\n"
    "  connection_speed_mbps: 1000\n"
    "  connection_type: ethernet\n"
    "  dhcp: true\n"
    "  ip_addresses: 10.40.13.21/23\n"
    "  mac_address: 3c:ec:ef:5a:10:0b\n"
    "  model: Broadcom Inc. and subsidiaries NetXtreme BCM5720 Gigabit Ethernet PCIe\n"
    "  name: eno2\n"
    "[dry-run] type: gpu  serial: 03:00.0\n"
    "  display_outputs: DP-1:disconnected\x02VGA-1:connected\n"
    "  manufacturer: ASPEED Technology, Inc.\n"
    "  model: ASPEED Graphics Family\n"
    "  serial: 03:00.0\n"
    "[dry-run] type: gpu  serial: af:00.0\n"
    "  manufacturer: NVIDIA Corporation\n"
    "  model: GA100 [A100 PCIe 40GB]\n"
    "  serial: af:00.0\n"
    "  vram_mb: 40960\n"
    "Discovered 17 parts\n";

// The part types of a full discovery, in discovery order.
const Strings kPartTypes = {"memory_stick", "memory_stick", "memory_slot", "memory_slot",
                            "memory_slot",  "memory_slot",  "cpu",         "cpu",
                            "cpu_slot",     "cpu_slot",     "disk",        "disk",
                            "disk",         "nic",          "nic",         "gpu",
                            "gpu"};

// The part type of a request line as received (its second field).
std::string request_type(const std::string& line) {
  const size_t start = line.find('\x01') + 1;
  return line.substr(start, line.find('\x01', start) - start);
}

Strings request_types(const Strings& requests) {
  Strings types;
  for (const std::string& r : requests) types.push_back(request_type(r));
  return types;
}

class WholeMachine : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FAKE_MACHINE();
    install_whole_machine(m_);
  }

  // ls lists the DRM entries in the locale's order; the texts here use
  // byte order.
  RunResult run(const Strings& args) {
    RunOptions options;
    options.env = {"LC_ALL=C"};
    return m_.run(args, options);
  }

  RunResult discover(const TestServer& server) {
    return run({"--port", server.port_text(), "discover", "7"});
  }

  // The tool calls logged since the machine had logged `before` calls.
  Strings calls_after(size_t before) const {
    const Strings all = m_.calls();
    return Strings(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                   all.end());
  }

  FakeMachine m_;
};

}  // namespace

TEST_F(WholeMachine, TreeShowsEverySectionInOrder) {
  const RunResult r = run({"discover-only"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kWholeTree);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(m_.calls(), kFullDiscoveryCalls);
}

TEST_F(WholeMachine, TypeFilterShowsThatSectionAlone) {
  const struct {
    const char* type;
    const char* tree;
    Strings calls;
  } cases[] = {
      {"disk",
       "rack4-node12\n"
       "└── Disks (3)\n"
       "    ├── sda  447.0 GB  (ssd)  INTEL SSDSC2KB480G8  s/n: PHYF9163021H480BGN\n"
       "    ├── sdb  7475.0 GB  (hdd)  HUH721008AL5200  s/n: 7HK2LRJN\n"
       "    └── nvme0n1  1740.0 GB  (nvme)  SAMSUNG MZQL21T9HCJR-00A07  s/n: S64GNE0R701234\n",
       {kFullDiscoveryCalls[5]}},
      {"nic",
       "rack4-node12\n"
       "└── NICs (2)\n"
       "    ├── eno1  Intel Corporation Ethernet Controller X710 for 10GbE SFP+ (rev 02)  3c:ec:ef:5a:10:0a  10.40.12.7/24, 2001:db8:40:12::7/64  10000 Mbps\n"
       "    └── eno2  Broadcom Inc. and subsidiaries NetXtreme BCM5720 Gigabit Ethernet PCIe  3c:ec:ef:5a:10:0b  10.40.13.21/23  1000 Mbps\n",
       Strings(kFullDiscoveryCalls.begin() + 6, kFullDiscoveryCalls.begin() + 11)},
      {"gpu",
       "rack4-node12\n"
       "└── GPUs (2)\n"
       "    ├── ASPEED Technology, Inc.  ASPEED Graphics Family  [03:00.0]\n"
       "    │         Outputs: DP-1:disconnected, VGA-1:connected\n"
       "    └── NVIDIA Corporation  GA100 [A100 PCIe 40GB]  [af:00.0]  40960 MB VRAM\n"
       "              Outputs: (none)\n",
       Strings(kFullDiscoveryCalls.begin() + 11, kFullDiscoveryCalls.end())},
  };
  for (const auto& c : cases) {
    const size_t before = m_.calls().size();
    const RunResult r = run({"discover-only", "--type", c.type});
    EXPECT_EQ(r.status, 0) << c.type;
    EXPECT_EQ(r.out, c.tree) << c.type;
    EXPECT_EQ(r.err, "") << c.type;
    EXPECT_EQ(calls_after(before), c.calls) << c.type;
  }
}

TEST_F(WholeMachine, DryRunListsEveryDevicePartAndContactsNobody) {
  TestServer server;
  const RunResult r = run({"--port", server.port_text(), "discover", "7", "--dry-run"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const size_t devices = r.out.find("[dry-run] type: disk");
  ASSERT_NE(devices, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(devices), kDeviceDryRun);
  // Ten memory and processor parts come first.
  size_t headers = 0;
  for (size_t at = r.out.find("[dry-run] type: "); at < devices;
       at = r.out.find("[dry-run] type: ", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, 10u);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(WholeMachine, SubmitsEveryPartAsOneRequestInDiscoveryOrder) {
  TestServer server;
  const RunResult r = discover(server);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Discovered 17 parts, submitted 17 to server\n");
  EXPECT_EQ(r.err, "");
  const Strings requests = server.requests();
  EXPECT_EQ(server.connections(), 17);
  EXPECT_EQ(request_types(requests), kPartTypes);
  ASSERT_EQ(requests.size(), kPartTypes.size());
  for (const std::string& line : requests) {
    EXPECT_EQ(line.rfind("UPSERT_PART\x01" + request_type(line) + "\x01" "7\x01", 0), 0u) << line;
  }
  // Keys in byte order, every field sent (empty ones too), lists joined
  // with 0x02.
  EXPECT_EQ(requests[10],
            request_line({"UPSERT_PART", "disk", "7", "age_years", "-1",
                          "connection_speed_mbps", "600", "connection_type", "sata",
                          "device_name", "sda", "disk_size_gb", "447", "disk_speed_mbps", "0",
                          "disk_type", "ssd", "manufacturer", "ATA", "model",
                          "INTEL SSDSC2KB480G8", "partition_ids", "sda1\x02sda2",
                          "partition_sizes_gb", "0\x02" "446", "serial", "PHYF9163021H480BGN",
                          "vm_hostnames", "", "vm_server_ids", ""}));
  EXPECT_EQ(requests[13],
            request_line({"UPSERT_PART", "nic", "7", "age_years", "-1", "connection_speed_mbps",
                          "10000", "connection_type", "ethernet", "dhcp", "false",
                          "ip_addresses", "10.40.12.7/24\x02" "2001:db8:40:12::7/64",
                          "mac_address", "3c:ec:ef:5a:10:0a", "model",
                          "Intel Corporation Ethernet Controller X710 for 10GbE SFP+ (rev 02)",
                          "name", "eno1"}));
  EXPECT_EQ(requests[15],
            request_line({"UPSERT_PART", "gpu", "7", "display_outputs",
                          "DP-1:disconnected\x02VGA-1:connected", "manufacturer",
                          "ASPEED Technology, Inc.", "model", "ASPEED Graphics Family", "serial",
                          "03:00.0"}));
}

TEST_F(WholeMachine, ARejectedPartIsNotCountedAndTheRestAreSent) {
  TestServer server;
  server.handler([](const std::string& request) {
    const bool refused = request.find("\x01name\x01" "eno2\n") != std::string::npos;
    return TestServer::Reply{refused ? "ERR interface eno2 is locked\n" : "OK\nEND\n"};
  });
  const RunResult r = discover(server);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Discovered 17 parts, submitted 16 to server\n");
  EXPECT_EQ(r.err, "server error: interface eno2 is locked\n");
  EXPECT_EQ(request_types(server.requests()), kPartTypes);
}

// Under the restrictions of the discovery service (its unit's [Service]
// section, reproduced without systemd by tests/support/unit_sandbox.sh:
// read-only system, private /tmp, no capabilities, no new privileges, its
// own /proc and /dev, ...) discovery finds the same parts and still reaches
// the server. The binary and the fake machine's tools, which PrivateTmp
// would hide in a build tree or a fake machine under /tmp, are shown
// read-only.
TEST(WholeMachineAsAService, TheServiceRestrictionsChangeNothing) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  install_whole_machine(m);

  const std::string source = ROSTERCTL_SOURCE_DIR;
  namespace fs = std::filesystem;
  const Strings sandbox = {"/bin/bash", source + "/tests/support/unit_sandbox.sh",
                           "--bind-ro", fs::path(rosterctl_path()).parent_path().string(),
                           "--bind-ro", fs::path(m.bin_dir()).parent_path().string(),
                           source + "/contrib/systemd/rosterctl-discover.service.in",
                           rosterctl_path()};
  RunOptions options;
  options.env = {"LC_ALL=C"};
  auto restricted = [&](const Strings& args) {
    Strings argv = sandbox;
    argv.insert(argv.end(), args.begin(), args.end());
    return m.run_program(argv, options);
  };
  const RunResult tree = restricted({"discover-only"});
  EXPECT_EQ(tree.status, 0);
  EXPECT_EQ(tree.out, kWholeTree);
  EXPECT_EQ(tree.err, "");
  // The fake tools ran (the tree holds what they print) on a read-only
  // system: their call log stayed empty.
  EXPECT_EQ(m.calls(), Strings{});

  TestServer server;
  const RunResult sent = restricted({"--port", server.port_text(), "discover", "7"});
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.out, "Discovered 17 parts, submitted 17 to server\n");
  EXPECT_EQ(sent.err, "");
  EXPECT_EQ(request_types(server.requests()), kPartTypes);
}

// Tool output is outside input: a field that would end the request line
// early or split a field must not reach the server as a second request.
TEST_F(WholeMachine, FieldsThatWouldBreakTheFramingAreNotSent) {
  // What the server receives from the machine without these devices.
  TestServer plain;
  ASSERT_EQ(discover(plain).out, "Discovered 17 parts, submitted 17 to server\n");

  // A USB stick whose serial and a disk whose model hold an escaped line
  // feed, which the JSON reader decodes into a real one.
  std::vector<BlockDev> disks = server_disks();
  disks.push_back({.name = "sdc", .size = "14.9G", .type = "disk", .rota = "true",
                   .serial = "\"4C530001\\nREMOVE_SERVER 7\"", .model = "\"Ultra Fit\"",
                   .vendor = "\"SanDisk \"", .tran = "\"usb\""});
  disks.push_back({.name = "sdd", .size = "3.6T", .type = "disk", .rota = "true",
                   .model = "\"ST4000NM000A\\nREMOVE_SERVER 8\"", .tran = "\"sata\""});
  install_disks(m_, disks);
  // An interface name holding 0x01, which ip prints unescaped.
  const std::string odd_name = "usb0\x01REMOVE_SERVER";
  std::vector<IpLink> links = server_links();
  links.push_back({.name = odd_name, .address = "02:1a:2b:3c:4d:5e"});
  install_links(m_, links);
  fake_netdev(m_, odd_name, "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "");

  TestServer server;
  const RunResult r = discover(server);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Discovered 20 parts, submitted 17 to server\n");
  EXPECT_EQ(r.err,
            "error: request field 23 contains a line feed or 0x01 byte; nothing sent\n"
            "error: request field 19 contains a line feed or 0x01 byte; nothing sent\n"
            "error: request field 17 contains a line feed or 0x01 byte; nothing sent\n");
  // The other parts went out unchanged, and nothing else did.
  EXPECT_EQ(server.requests(), plain.requests());
  EXPECT_EQ(server.connections(), 17);
  // The refused fields hold real line feeds, decoded from the JSON escapes.
  const RunResult dry = run({"discover", "7", "--dry-run", "--type", "disk"});
  EXPECT_NE(dry.out.find("  serial: 4C530001\nREMOVE_SERVER 7\n"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("  model: ST4000NM000A\nREMOVE_SERVER 8\n"), std::string::npos)
      << dry.out;
}
