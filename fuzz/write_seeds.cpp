// Writes seed inputs for the JSON and device targets from the listings the
// tests build for their fake tools, so the fuzzers start from the same
// shapes the steps are tested on.
//
//   write_seeds SEED_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ip_json.h"
#include "support/lsblk_json.h"
#include "support/pci_listings.h"

namespace {

// Creates missing parent directories first, since opening a stream does not, and replaces a file
// of the same name. A directory that cannot be created throws instead of returning false.
bool write(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// A fuzz_json input: the key length byte, the key, then the text.
std::string json_input(const std::string& key, const std::string& text) {
  // The key must stay within 15 bytes, because fuzz_json takes its length from the low four bits:
  // "blockdevices" gives 0x0c. Such a length also leaves the high bit clear, so the object scan
  // gets false as its stop flag.
  return std::string(1, static_cast<char>(key.size())) + key + text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_seeds SEED_DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::filesystem::path json = root / "fuzz_json", devices = root / "fuzz_devices";

  BlockDev disk{"nvme0n1", "953.9G", "disk"};
  disk.serial = "\"S4EWNX0R\"";
  disk.model = "\"Samsung SSD 980 PRO 1TB\"";
  disk.tran = "\"nvme\"";
  disk.children = {BlockDev{"nvme0n1p1", "512M", "part"}, BlockDev{"nvme0n1p2", "953.4G", "part"}};
  BlockDev hdd{"sda", "3.6T", "disk", "true"};
  hdd.serial = "\"WD-\\u00e9\\\"x\"";
  const std::string lsblk = lsblk_json({disk, hdd, BlockDev{"sr0", "1024M", "rom"}});

  IpLink eth{"eno1"};
  eth.addrs = {IpAddr{"inet", "192.168.1.20", 24, "global", true},
               IpAddr{"inet6", "fe80::1", 64, "link"}, IpAddr{"inet6", "2001:db8::5", 64}};
  IpLink wifi{"wlp2s0", "a4:c3:f0:00:11:22"};
  IpLink lo{"lo", "00:00:00:00:00:00", "loopback"};

  // The first failed write skips the rest. Device seeds put the card or slot before a NUL,
  // appended as a char because a literal would end there; lspci_mm starts with the NUL, so its
  // head is empty. In drm_ls the head "card1" fits card1-DP-2, while card10-HDMI-A-9 merely shares
  // its first letters.
  bool ok = write(json, "lsblk", json_input("blockdevices", lsblk)) &&
            write(json, "lsblk_children", json_input("children", lsblk)) &&
            write(json, "lsblk_size", json_input("size", lsblk)) &&
            write(json, "ip_link", json_input("ifname", ip_link_json({lo, eth, wifi}))) &&
            write(json, "ip_addr", json_input("addr_info", ip_addr_json(eth))) &&
            write(devices, "lspci_mm", std::string(1, '\0') + kWorkstationLspciMm) &&
            write(devices, "drm_ls",
                  std::string("card1") + '\0' +
                      "card0\ncard0-DP-1\ncard0-HDMI-A-1\ncard1\ncard1-DP-2\ncard10\ncard10-HDMI-A-9\n") &&
            write(devices, "nvidia_smi", std::string("0000:01:00.0") + '\0' + "8192 MiB\n24576 MiB\n") &&
            write(devices, "lspci_s",
                  std::string("../../../0000:03:00.0") + '\0' +
                      "03:00.0 Ethernet controller: Intel Corporation: Ethernet Controller I225-V (rev 03)\n");
  return ok ? 0 : 1;
}
