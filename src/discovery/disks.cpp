// Disk discovery: one lsblk run in JSON mode, read with the text scanners.
#include "discovery/disks.h"

#include <charconv>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "discovery/devices.h"
#include "discovery/internal.h"
#include "discovery/json_scan.h"

namespace {

const char kLsblk[] =
    "lsblk -J -o NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,MOUNTPOINTS "
    "2>/dev/null";
// lsblk before util-linux 2.37 has no MOUNTPOINTS column and rejects the
// whole line above, printing nothing.
const char kLsblkSingleMount[] =
    "lsblk -J -o NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,MOUNTPOINT "
    "2>/dev/null";

// Nominal link speed by transport; the first entry the lower-cased
// transport contains wins, so the order matters.
const struct {
  const char* transport;
  const char* mbps;
} kTransportSpeeds[] = {{"nvme", "3500"}, {"sata", "600"}, {"usb", "480"}, {"sas", "1200"}};

// Gigabytes per unit, by the unit's first letter (lower case).
const struct {
  char unit;
  double gb;
} kUnits[] = {{'e', 1024.0 * 1024 * 1024}, {'p', 1024.0 * 1024}, {'t', 1024.0}, {'g', 1.0},
              {'m', 1.0 / 1024}, {'k', 1.0 / (1024 * 1024)}};

constexpr double kBytesPerDecimalGb = 1e9;
constexpr double kUint64Limit = 18446744073709551616.0;  // 2^64

const char* transport_speed(const std::string& transport_lc) {
  for (const auto& t : kTransportSpeeds) {
    if (discovery_detail::contains(transport_lc, t.transport)) return t.mbps;
  }
  return "0";
}

// Finds the first disk whose serial currently equals a text without walking
// the list for every disk: a listing near the capture cap holds tens of
// thousands of devices.
class SerialIndex {
 public:
  size_t first(const std::string& serial) const {
    auto it = holders_.find(serial);
    return it == holders_.end() || it->second.empty() ? kNone : *it->second.begin();
  }
  void add(const std::string& serial, size_t disk) { holders_[serial].insert(disk); }
  void change(size_t disk, const std::string& from, const std::string& to) {
    holders_[from].erase(disk);
    add(to, disk);
  }
  static constexpr size_t kNone = static_cast<size_t>(-1);

 private:
  std::unordered_map<std::string, std::set<size_t>> holders_;
};

// Two disks reporting the same serial get ":" and their names appended: the
// new disk always, the first earlier one with that serial if it has a name.
void tell_apart(std::vector<DiscoveredPart>& disks, SerialIndex& index, DiscoveredPart& disk,
                const std::string& name) {
  std::string& serial = disk.fields["serial"];
  size_t earlier = index.first(serial);
  if (earlier == SerialIndex::kNone) return;
  auto& fields = disks[earlier].fields;
  auto device = fields.find("device_name");
  if (device != fields.end() && !device->second.empty()) {
    std::string& old_serial = fields["serial"];
    std::string renamed = old_serial + ":" + device->second;
    index.change(earlier, old_serial, renamed);
    old_serial = renamed;
  }
  serial += ":" + name;
}

}  // namespace

namespace discovery_detail {

uint64_t size_to_gb(const std::string& text) {
  size_t run = 0;
  while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == '.')) ++run;
  double value = 0;
  // from_chars reads the longest number at the start (1.2.3 reads 1.2) and
  // fails on a run without a digit or out of a double's range.
  if (run == 0 || std::from_chars(text.data(), text.data() + run, value).ec != std::errc()) {
    return 0;
  }
  size_t unit = run;
  while (unit < text.size() && is_space(text[unit])) ++unit;
  double gb = value / kBytesPerDecimalGb;
  if (unit < text.size()) {
    char letter = lower_ascii(text[unit]);
    for (const auto& u : kUnits) {
      if (u.unit == letter) gb = value * u.gb;
    }
  }
  return gb < kUint64Limit ? static_cast<uint64_t>(gb) : 0;
}

std::vector<DiscoveredPart> parse_lsblk(const std::string& json) {
  std::vector<DiscoveredPart> disks;
  SerialIndex serials;
  for (const std::string& device : json_array_objects(json, "blockdevices")) {
    if (json_str(device, "type") != "disk") continue;
    const std::string name = json_str(device, "name");
    const std::string serial = json_str(device, "serial");
    const std::string model = trim(json_str(device, "model"));
    const std::string vendor = trim(json_str(device, "vendor"));
    const std::string rota = json_str(device, "rota");
    const std::string transport = json_str(device, "tran");
    const std::string transport_lc = lower_ascii(transport);

    DiscoveredPart disk{"disk", {}};
    auto& f = disk.fields;
    if (!serial.empty() && serial != "null") f["serial"] = serial;
    if (!model.empty()) f["model"] = model;
    if (!vendor.empty()) f["manufacturer"] = vendor;
    // Current lsblk writes rota as a JSON boolean, older ones as "0"/"1".
    if (contains(transport_lc, "nvme")) f["disk_type"] = "nvme";
    else if (rota == "0" || rota == "false") f["disk_type"] = "ssd";
    else f["disk_type"] = "hdd";
    f["connection_type"] = transport.empty() ? "unknown" : transport;
    f["connection_speed_mbps"] = transport_speed(transport_lc);
    f["disk_speed_mbps"] = "0";
    f["disk_size_gb"] = std::to_string(size_to_gb(json_str(device, "size")));
    f["age_years"] = "-1";

    // Only direct children that are partitions count; volumes nested
    // deeper stay inside the child's text.
    std::vector<std::string> part_names, part_sizes;
    for (const std::string& child : json_array_objects(device, "children")) {
      if (json_str(child, "type") != "part") continue;
      part_names.push_back(json_str(child, "name"));
      part_sizes.push_back(std::to_string(size_to_gb(json_str(child, "size"))));
    }
    if (!part_names.empty()) {
      f["partition_ids"] = join_list(part_names);
      f["partition_sizes_gb"] = join_list(part_sizes);
    }
    f["vm_hostnames"] = "";
    f["vm_server_ids"] = "";

    if (!name.empty()) {
      f["device_name"] = name;
      if (f.count("serial")) tell_apart(disks, serials, disk, name);
    }
    if (f.count("serial")) serials.add(f["serial"], disks.size());
    disks.push_back(std::move(disk));
  }
  return disks;
}

// The source is the lsblk run whose output is read.
std::vector<DiscoveredPart> disks(SourceCheck* check) {
  ToolRun run = run_tool(kLsblk);
  if (run.output.empty()) run = run_tool(kLsblkSingleMount);
  note_source(check, tool_failure("lsblk", run));
  if (run.output.empty()) {
    std::fputs("warning: lsblk returned no data\n", stderr);
    return {};
  }
  return parse_lsblk(run.output);
}

}  // namespace discovery_detail

std::vector<DiscoveredPart> Discovery::discover_disks() { return discovery_detail::disks(nullptr); }
