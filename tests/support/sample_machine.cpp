/*
 * Puts together canned answers of lsblk, ip and lspci for one machine and installs them on a
 * FakeMachine, on top of what install_sample_server provides.
 */
#include "support/sample_machine.h"

#include "client/client.h"

#include "support/fake_devices.h"
#include "support/ip_json.h"
#include "support/sample_server.h"

const char kSampleLsblkArgs[] =
    "-J -o NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,MOUNTPOINTS";

// The partition's name follows the disk's: "sda" gets a child "sda1". Serial, model, transport and
// mount values carry their own quote marks, while names, sizes and types do not.
std::vector<BlockDev> sample_disks(const std::string& ssd_name, const std::string& hdd_name) {
  return {
      {.name = ssd_name, .size = "447.1G", .type = "disk", .serial = "\"PHYF9163021H480BGN\"",
       .model = "\"INTEL SSDSC2KB480G8\"", .tran = "\"sata\"",
       .children = {{.name = ssd_name + "1", .size = "446G", .type = "part", .mounts = "\"/\""}}},
      {.name = hdd_name, .size = "7.3T", .type = "disk", .rota = "true", .serial = "\"7HK2LRJN\"",
       .model = "\"HUH721008AL5200\"", .tran = "\"sas\""},
  };
}

void install_sample_machine(FakeMachine& m) {
  install_sample_server(m);
  m.tool_cases("lsblk", {{kSampleLsblkArgs, lsblk_json(sample_disks("sda", "sdb"))}});
  const IpLink eno1 = {.name = "eno1", .address = "3c:ec:ef:5a:10:0a",
                       .addrs = {{.family = "inet", .local = "10.40.12.7", .prefixlen = 24}}};
  m.tool_cases("ip", {{"-j link show", ip_link_json({eno1})},
                      {ip_addr_args("eno1"), ip_addr_json(eno1)}});
  // The PCI address at the end of this path, 0000:3b:00.0, is the one the lspci answer below is
  // keyed by; change both together.
  fake_netdev(m, "eno1", "pci0000:3a/0000:3a:00.0/0000:3b:00.0", "10000\n");
  m.tool_cases("lspci",
               {{"-s 0000:3b:00.0", "3b:00.0 Ethernet controller: Intel Corporation Ethernet "
                                    "Controller X710 for 10GbE SFP+ (rev 02)\n"},
                {"-mm", "03:00.0 \"VGA compatible controller\" \"ASPEED Technology, Inc.\" "
                        "\"ASPEED Graphics Family\" -r52 \"Super Micro Computer Inc\" \"Device "
                        "097b\"\n"}});
}

// Takes the text between the brackets of each line that starts with '[': "[a1] x\n[b2] y\n2
// parts\n" gives "2 parts / a1 b2 ". The summary has to be the last line printed.
std::string summary_and_ids(const std::string& out) {
  std::string ids;
  const std::vector<std::string> lines = split(out, '\n');
  for (const std::string& line : lines)
    if (line.size() > 1 && line[0] == '[') ids += line.substr(1, line.find(']') - 1) + " ";
  return (lines.empty() ? "" : lines.back()) + " / " + ids;
}
