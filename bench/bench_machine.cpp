/*
 * Fills a FakeMachine with canned tool output and /sys, /proc and /run files that describe one
 * two-socket box. Builders and constants hold the text a tool would print; CannedTools stores it
 * under a file name derived from the tool's arguments and puts the answering executable into the
 * machine's bin directory. furnish_bench_machine ties these together and writes the file trees.
 * The same hardware appears in several sources, so core counts, cache sizes, PCI addresses and
 * interface names have to be changed in all of them together. The block device list is built
 * separately because the JSON benchmark also uses it, with growing disk counts.
 */
#include "bench_machine.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "support/fake_devices.h"
#include "support/ip_json.h"
#include "support/lsblk_json.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSockets = 2;
constexpr int kCoresPerSocket = 16;
// Two threads per core: 2 * 16 * 2 gives 64. The cpuinfo text states its sibling and core counts
// as literals (32 and 16), which do not follow these constants.
constexpr int kLogicalCpus = kSockets * kCoresPerSocket * 2;
// The array record in dmi_memory_arrays states this count as a literal 16, so the two must change
// together.
constexpr int kDimmSlots = 16;

// Starts each of the three dmidecode answers, since each stands for a separate run of the tool.
// The blank line at its end separates it from the first record.
constexpr char kDmiPreamble[] =
    "# dmidecode 3.4\n"
    "Getting SMBIOS data from sysfs.\n"
    "SMBIOS 3.2.0 present.\n"
    "\n";

// Formats a record handle with at least four upper-case hex digits: 0x40 becomes "0x0040". Even an
// int of eight hex digits fits the buffer.
std::string handle(int number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", number);
  return buf;
}

// Builds one type 17 record per slot, each pointing at array handle 0x1000, the record
// dmi_memory_arrays describes. With 8 of 16 slots holding 32 GB, the total is 256 GB. Empty slots
// keep the same set of fields with placeholder values, apart from the voltage and technology
// lines, which are alike for both.
std::string dmi_memory_devices() {
  std::string out = kDmiPreamble;
  for (int i = 0; i < kDimmSlots; ++i) {
    // Every other slot holds a module.
    const bool populated = i % 2 == 0;
    const std::string n = std::to_string(i);
    // Slots pair up into channels and eight slots make a node. Slot 10 gets handle 0x110A, locator
    // DIMM_F1 ('A' + 5, 1 + 0), node 1 and channel 1 (10 % 8 / 2). The slot number also ends the
    // serial, which keeps the modules' serials distinct, and the part number carries trailing
    // blanks as padding.
    out += "Handle " + handle(0x1100 + i) + ", DMI type 17, 84 bytes\n" +
           "Memory Device\n"
           "\tArray Handle: 0x1000\n"
           "\tError Information Handle: Not Provided\n" +
           (populated ? "\tTotal Width: 72 bits\n"
                        "\tData Width: 64 bits\n"
                        "\tSize: 32 GB\n"
                      : "\tTotal Width: Unknown\n"
                        "\tData Width: Unknown\n"
                        "\tSize: No Module Installed\n") +
           "\tForm Factor: DIMM\n"
           "\tSet: None\n"
           "\tLocator: DIMM_" + std::string(1, char('A' + i / 2)) + std::to_string(1 + i % 2) +
           "\n"
           "\tBank Locator: NODE " + std::to_string(i / 8) + " CHANNEL " +
           std::to_string(i % 8 / 2) + "\n" +
           (populated ? "\tType: DDR4\n"
                        "\tType Detail: Synchronous Registered (Buffered)\n"
                        "\tSpeed: 3200 MT/s\n"
                        "\tManufacturer: ExampleMem\n"
                        "\tSerial Number: 1A2B3C" + n + "\n"
                        "\tAsset Tag: Not Specified\n"
                        "\tPart Number: EM4-32G-3200R      \n"
                        "\tRank: 2\n"
                        "\tConfigured Memory Speed: 2933 MT/s\n"
                      : "\tType: Unknown\n"
                        "\tType Detail: Synchronous\n"
                        "\tSpeed: Unknown\n"
                        "\tManufacturer: Not Specified\n"
                        "\tSerial Number: Not Specified\n"
                        "\tAsset Tag: Not Specified\n"
                        "\tPart Number: Not Specified\n"
                        "\tRank: Unknown\n"
                        "\tConfigured Memory Speed: Unknown\n") +
           "\tMinimum Voltage: 1.2 V\n"
           "\tMaximum Voltage: 1.2 V\n"
           "\tConfigured Voltage: 1.2 V\n"
           "\tMemory Technology: DRAM\n"
           "\tMemory Operating Mode Capability: Volatile memory\n"
           "\tFirmware Version: Not Specified\n"
           "\tModule Manufacturer ID: Unknown\n"
           "\tNon-Volatile Size: None\n" +
           (populated ? "\tVolatile Size: 32 GB\n" : "\tVolatile Size: None\n") +
           "\tCache Size: None\n"
           "\tLogical Size: None\n"
           "\n";
  }
  return out;
}

std::string dmi_memory_arrays() {
  return std::string(kDmiPreamble) +
         "Handle 0x1000, DMI type 16, 23 bytes\n"
         "Physical Memory Array\n"
         "\tLocation: System Board Or Motherboard\n"
         "\tUse: System Memory\n"
         "\tError Correction Type: Multi-bit ECC\n"
         "\tMaximum Capacity: 2 TB\n"
         "\tError Information Handle: Not Provided\n"
         "\tNumber Of Devices: 16\n\n";
}

std::string dmi_processors() {
  std::string out = kDmiPreamble;
  for (int socket = 0; socket < kSockets; ++socket) {
    // Sockets count from 0 in the handles but from 1 in the designation: socket 1 has handle
    // 0x0041, name CPU2 and L1 cache handle 0x0051. The thread count is per socket, 2 * 16 = 32.
    out += "Handle " + handle(0x40 + socket) + ", DMI type 4, 48 bytes\n" +
           "Processor Information\n"
           "\tSocket Designation: CPU" + std::to_string(socket + 1) + "\n" +
           "\tType: Central Processor\n"
           "\tFamily: Xeon\n"
           "\tManufacturer: Intel(R) Corporation\n"
           "\tID: 54 06 05 00 FF FB EB BF\n"
           "\tSignature: Type 0, Family 6, Model 85, Stepping 4\n"
           "\tFlags:\n"
           "\t\tFPU (Floating-point unit on-chip)\n"
           "\t\tVME (Virtual mode extension)\n"
           "\t\tDE (Debugging extension)\n"
           "\t\tPSE (Page size extension)\n"
           "\t\tTSC (Time stamp counter)\n"
           "\t\tMSR (Model specific registers)\n"
           "\tVersion: Example Xeon(R) Gold 6130 CPU @ 2.10GHz\n"
           "\tVoltage: 1.6 V\n"
           "\tExternal Clock: 100 MHz\n"
           "\tMax Speed: 4000 MHz\n"
           "\tCurrent Speed: 2100 MHz\n"
           "\tStatus: Populated, Enabled\n"
           "\tUpgrade: Socket LGA3647-1\n"
           "\tL1 Cache Handle: " + handle(0x50 + socket) + "\n" +
           "\tSerial Number: Not Specified\n"
           "\tAsset Tag: UNKNOWN\n"
           "\tPart Number: Not Specified\n"
           "\tCore Count: " + std::to_string(kCoresPerSocket) + "\n" +
           "\tCore Enabled: " + std::to_string(kCoresPerSocket) + "\n" +
           "\tThread Count: " + std::to_string(2 * kCoresPerSocket) + "\n" +
           "\tCharacteristics:\n"
           "\t\t64-bit capable\n"
           "\t\tMulti-Core\n"
           "\t\tHardware Thread\n"
           "\n";
  }
  return out;
}

}  // namespace

std::vector<BlockDev> bench_block_devices(int disks) {
  std::vector<BlockDev> devices;
  for (int d = 0; d < disks; ++d) {
    // Even indexes are NVMe and odd ones SATA, each kind numbered by d / 2: 0 to 3 give nvme0n1,
    // sda, nvme1n1 and sdb.
    const bool nvme = d % 2 == 0;
    const std::string name = nvme ? "nvme" + std::to_string(d / 2) + "n1"
                                  : "sd" + std::string(1, char('a' + d / 2 % 26)) +
                                        (d / 2 >= 26 ? std::to_string(d / 52) : "");
    // Serial, model, vendor and transport carry their own JSON quotes, which lets an NVMe disk's
    // vendor be a bare null.
    BlockDev disk{name, nvme ? "1.8T" : "931.5G", "disk", nvme ? "false" : "true",
                  "\"" + std::string(nvme ? "S5GXNX0R" : "WD-WCC4N") + std::to_string(100000 + d) + "\"",
                  nvme ? "\"Example NVMe SSD 2TB\"" : "\"EXAMPLE HDD 1TB\"",
                  nvme ? "null" : "\"ATA     \"", nvme ? "\"nvme\"" : "\"sata\""};
    for (int p = 1; p <= 3; ++p) {
      // An NVMe name ends in a digit, so its partition number needs a "p" before it: nvme0n1p2,
      // but sda2. The sizes for p = 1, 2, 3 are 512M, 200G and 300G.
      const std::string part = name + (nvme ? "p" : "") + std::to_string(p);
      disk.children.push_back(BlockDev{part, p == 1 ? "512M" : std::to_string(100 * p) + "G", "part",
                                       disk.rota});
      // The mount point is set on the element already stored in the vector, as the initializer
      // above stops at the rotational flag.
      disk.children.back().mounts = p == 1 ? "\"/boot/efi\"" : "\"/srv/" + part + "\"";
    }
    // Stores a copy, so the partitions have to be complete by now.
    devices.push_back(disk);
  }
  // These two follow even when disks is 0. Their types, loop and rom, let a reader that selects
  // "disk" pass over them.
  devices.push_back(BlockDev{"loop0", "63.9M", "loop"});
  devices.back().mounts = "\"/snap/core20/2015\"";
  devices.push_back(BlockDev{"sr0", "1024M", "rom", "true", "\"EX123\"", "\"Example DVD-ROM\"",
                             "\"EXAMPLE \"", "\"sata\""});
  return devices;
}

namespace {

// The network interfaces: two ports of one adapter (one link down, without
// addresses) and a bridge without a device.
const std::vector<IpLink>& links() {
  // Static because callers get a reference. The names must match the fake_netdev and
  // fake_virtual_netdev calls in furnish_bench_machine, which create the sysfs side of the same
  // interfaces.
  static const std::vector<IpLink> kLinks = {
      {"lo", "00:00:00:00:00:00", "loopback", true,
       {{"inet", "127.0.0.1", 8, "host"}, {"inet6", "::1", 128, "host"}}},
      {"eno1", "3c:ec:ef:10:00:01", "ether", true,
       {{"inet", "10.20.0.11", 24, "global", true},
        {"inet6", "2001:db8:20::11", 64},
        {"inet6", "fe80::3eec:efff:fe10:1", 64, "link"}}},
      {"eno2", "3c:ec:ef:10:00:02", "ether", false},
      {"docker0", "02:42:5e:00:00:01", "ether", true, {{"inet", "172.17.0.1", 16}}},
  };
  return kLinks;
}

// The whole-machine listing of lspci -mm. Slots 18:00.0 and 18:00.1 are the ports behind eno1 and
// eno2; 03:00.0 and 3b:00.0 are the devices behind DRM card0 and card1.
constexpr char kLspciMachine[] =
    "00:00.0 \"Host bridge\" \"Intel Corporation\" \"Sky Lake-E DMI3 Registers\" -r04 "
    "\"Example\" \"Device 0000\"\n"
    "00:14.0 \"USB controller\" \"Intel Corporation\" \"C620 Series Chipset Family USB 3.0 xHCI "
    "Controller\" -r09 -p30 \"Example\" \"Device 0000\"\n"
    "00:17.0 \"SATA controller\" \"Intel Corporation\" \"C620 Series Chipset Family SATA "
    "Controller [AHCI mode]\" -r09 -p01 \"Example\" \"Device 0000\"\n"
    "00:1f.0 \"ISA bridge\" \"Intel Corporation\" \"C621 Series Chipset LPC/eSPI Controller\" "
    "-r09 \"Example\" \"Device 0000\"\n"
    "03:00.0 \"VGA compatible controller\" \"ASPEED Technology, Inc.\" \"ASPEED Graphics "
    "Family\" -r41 \"Example\" \"Device 0000\"\n"
    "18:00.0 \"Ethernet controller\" \"Intel Corporation\" \"Ethernet Controller 10G X550T\" "
    "-r01 \"Example\" \"Device 0000\"\n"
    "18:00.1 \"Ethernet controller\" \"Intel Corporation\" \"Ethernet Controller 10G X550T\" "
    "-r01 \"Example\" \"Device 0000\"\n"
    "3b:00.0 \"3D controller\" \"NVIDIA Corporation\" \"GA100 [A100 PCIe 40GB]\" -ra1 "
    "\"NVIDIA Corporation\" \"Device 145f\"\n"
    "5e:00.0 \"Non-Volatile memory controller\" \"Samsung Electronics Co Ltd\" \"NVMe SSD "
    "Controller PM9A1/PM9A3/980PRO\" -p02 \"Samsung Electronics Co Ltd\" \"Device a801\"\n";

// The lines that are the same for each logical CPU; furnish_bench_machine puts the processor
// number before them and the topology after them. The cache size equals the level 3 size written
// to sysfs.
constexpr char kCpuinfoBlock[] =
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 85\n"
    "model name\t: Example Xeon(R) Gold 6130 CPU @ 2.10GHz\n"
    "stepping\t: 4\n"
    "cpu MHz\t\t: 2100.000\n"
    "cache size\t: 22528 KB\n";

// Creates the parent directories first, since an ofstream does not, and replaces a file that
// already exists.
void write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Canned answers of one tool, keyed by its arguments joined by blanks.
class CannedTools {
 public:
  // The answers go beside the bin directory because the canned tool looks for them at ../canned
  // relative to its own location. The FakeMachine is held by reference and must outlive this
  // object.
  CannedTools(FakeMachine& fm, std::string canned_tool)
      : fm_(fm), exe_(std::move(canned_tool)), dir_(fm.bin_dir() + "/../canned") {}

  // Encodes args in the way the canned tool encodes its argv, where it writes "20" between
  // arguments: "-t 17" becomes a2d74203137. Hex keeps slashes and blanks out of the file name. The
  // name has 2n + 1 characters for n bytes of arguments, so with the usual limit of 255 args may
  // have up to 127 bytes.
  void answer(const std::string& tool, const std::string& args, const std::string& output) {
    std::string key = "a";  // never empty, even for no arguments
    static const char kHex[] = "0123456789abcdef";
    // Unsigned, so that a byte above 0x7F does not give a negative index.
    for (unsigned char c : args) {
      key += kHex[c >> 4];
      key += kHex[c & 15];
    }
    write(dir_ + "/" + tool + "/" + key, output);
    const std::string bin = fm_.bin_dir() + "/" + tool;
    // A real copy is needed, as the tool learns its name from /proc/self/exe, which would resolve
    // a symbolic link to the original executable. Later answers for the same tool find the copy in
    // place; copying again would throw.
    if (!fs::exists(bin)) fs::copy_file(exe_, bin);
  }

 private:
  FakeMachine& fm_;
  std::string exe_, dir_;
};

}  // namespace

void furnish_bench_machine(FakeMachine& fm, const std::string& canned_tool) {
  fm.hostname("bench01");
  CannedTools tools(fm, canned_tool);

  // The argument strings here and below must equal, byte for byte, what the caller passes. Any
  // difference gives another key, and the tool then prints nothing and exits with status 1.
  tools.answer("dmidecode", "-t 17", dmi_memory_devices());
  tools.answer("dmidecode", "-t 16", dmi_memory_arrays());
  tools.answer("dmidecode", "-t 4", dmi_processors());

  for (int cpu = 0; cpu < kLogicalCpus; ++cpu) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
    // Numbers the first threads of all cores before the second threads, so CPU n and n + 32 share
    // a core. CPUs 0-15 and 32-47 fall in package 0, the others in package 1: 50 % 32 / 16 = 1.
    const int package = cpu % (kSockets * kCoresPerSocket) / kCoresPerSocket;
    fm.file(dir + "/topology/physical_package_id", std::to_string(package) + "\n");
    const std::vector<std::vector<std::string>> caches = {
        {"1", "Data", "32K"}, {"1", "Instruction", "32K"}, {"2", "Unified", "1024K"},
        {"3", "Unified", "22528K"}};
    for (size_t i = 0; i < caches.size(); ++i) {
      const std::string index = dir + "/cache/index" + std::to_string(i);
      fm.file(index + "/level", caches[i][0] + "\n");
      fm.file(index + "/type", caches[i][1] + "\n");
      fm.file(index + "/size", caches[i][2] + "\n");
    }
  }
  std::string cpuinfo;
  for (int cpu = 0; cpu < kLogicalCpus; ++cpu) {
    const int package = cpu % (kSockets * kCoresPerSocket) / kCoresPerSocket;
    // The core id restarts in each package: CPUs 18 and 50 both have package 1 and core 2. The
    // blank line ends the record.
    cpuinfo += "processor\t: " + std::to_string(cpu) + "\n" + kCpuinfoBlock +
               "physical id\t: " + std::to_string(package) + "\nsiblings\t: 32\n" +
               "core id\t\t: " + std::to_string(cpu % kCoresPerSocket) +
               "\ncpu cores\t: 16\n\n";
  }
  fm.file("/proc/cpuinfo", cpuinfo);

  tools.answer("lsblk", "-J -o NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,MOUNTPOINTS",
               lsblk_json(bench_block_devices(4)));

  tools.answer("ip", "-j link show", ip_link_json(links()));
  for (const IpLink& link : links()) tools.answer("ip", ip_addr_args(link.name), ip_addr_json(link));
  // Both ports share this path up to the function digit, which is appended to give 0000:18:00.0
  // and 0000:18:00.1. The speed of -1 belongs to eno2, whose link is down.
  constexpr char kAdapter[] = "pci0000:17/0000:17:00.0/0000:18:00.";
  fake_netdev(fm, "eno1", std::string(kAdapter) + "0", "10000\n");
  fake_netdev(fm, "eno2", std::string(kAdapter) + "1", "-1\n");
  fake_virtual_netdev(fm, "lo");
  fake_virtual_netdev(fm, "docker0");
  // The query names the slot with its PCI domain, but the answer leaves it out: function + 5 skips
  // "0000:".
  for (const char* function : {"0000:18:00.0", "0000:18:00.1"})
    tools.answer("lspci", std::string("-s ") + function,
                 std::string(function + 5) +
                     " Ethernet controller: Intel Corporation Ethernet Controller 10G X550T "
                     "(rev 01)\n");
  fm.file("/run/dhclient.eno1.pid", "1234\n");

  tools.answer("lspci", "-mm", kLspciMachine);
  tools.answer("nvidia-smi", "--query-gpu=index,name,memory.total --format=csv,noheader",
               "0, NVIDIA A100-PCIE-40GB, 40960 MiB\n");
  // The first card has a connected VGA output, the second no connectors at all. The last part of
  // each path is the card's slot in kLspciMachine.
  fake_drm_card(fm, "card0", "pci0000:00/0000:00:1c.0/0000:03:00.0", {{"VGA-1", "connected\n"}});
  fake_drm_card(fm, "card1", "pci0000:3a/0000:3a:00.0/0000:3b:00.0", {});
  // Entries of /sys/class/drm that are not cards, which a scan of that directory has to tell apart
  // from card0 and card1.
  fm.dir("/sys/class/drm/renderD128");
  fm.dir("/sys/class/drm/renderD129");
  fm.file("/sys/class/drm/version", "drm 1.1.0 20060810\n");
}
