// Processor and processor socket discovery.
#include "discovery/cpu.h"

#include <cstdio>
#include <map>
#include <memory>

#include "discovery/internal.h"

namespace discovery_detail {

namespace {

// Compared with whole field values through dmi_value_except; a null result there leaves the key
// out of the part instead of storing this text.
constexpr char kNotSpecified[] = "Not Specified";
constexpr char kNoProcessorWarning[] =
    "warning: dmidecode returned no Processor data (may need root)\n";
// At most index0 to index7 are tried for one CPU; add_cpu_caches normally ends sooner, at the
// first index without a level file.
constexpr int kCacheIndexes = 8;

bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// A processor structure whose status passes accept_status; records without
// "Type" are not rejected for that.
template <typename StatusTest>
bool is_processor(const DmiRecord& record, StatusTest accept_status) {
  // A record without "Status" is refused before the caller's test runs, so accept_status is only
  // ever given a real value.
  const std::string* status = dmi_field(record, "Status");
  if (status == nullptr || !accept_status(*status)) return false;
  const std::string* type = dmi_field(record, "Type");
  return type == nullptr || contains(*type, "Central Processor");
}

// Megahertz text as gigahertz with three decimals; empty when not above 0.
std::string ghz_of(const std::string& mhz_text) {
  // Only the leading number counts, so "3600 MHz" gives "3.600". Text that yields 0 gives an empty
  // string, which set_ghz takes as no value.
  const uint64_t mhz = leading_uint(mhz_text);
  return mhz > 0 ? fixed(static_cast<double>(mhz) / 1000, 3) : std::string();
}

// Leaves the key unset when the record lacks the field or its speed is not above 0, so a part
// never carries an empty speed.
void set_ghz(const DmiRecord& record, const char* key, DiscoveredPart& part, const char* to) {
  if (const std::string* v = dmi_field(record, key)) {
    if (std::string ghz = ghz_of(*v); !ghz.empty()) part.fields[to] = ghz;
  }
}

// Copies what the record states and leaves out what it does not: an absent key means unknown.
// Cache sizes are not set here; add_cpu_caches adds them later.
DiscoveredPart make_cpu(const DmiRecord& record) {
  DiscoveredPart part{"cpu", {}};
  auto& f = part.fields;
  if (const std::string* v = dmi_value_except(record, "Version", {kNotSpecified})) f["name"] = *v;
  if (const std::string* v = dmi_value_except(record, "Manufacturer", {kNotSpecified}))
    f["manufacturer"] = *v;
  set_ghz(record, "Current Speed", part, "speed_ghz");
  if (const std::string* v = dmi_field(record, "Core Count")) f["cores"] = *v;
  if (const std::string* v = dmi_field(record, "Thread Count")) f["threads"] = *v;
  if (const std::string* v = dmi_value_except(record, "Socket Designation", {kNotSpecified}))
    f["socket_designation"] = *v;
  set_ghz(record, "Max Speed", part, "max_speed_ghz");
  if (const std::string* v = dmi_field(record, "External Clock")) {
    if (const uint64_t mhz = leading_uint(*v); mhz != 0) f["bus_speed_mhz"] = std::to_string(mhz);
  }
  if (const std::string* v = dmi_field(record, "Voltage")) {
    // "1.2 V", or a list such as "3.3 V 2.9 V" of which the first counts.
    std::string volts = *v;
    while (!volts.empty() && (volts.back() == 'V' || volts.back() == ' ')) volts.pop_back();
    if (!volts.empty()) {
      // "1.2 V" has been cut to "1.2"; "3.3 V 2.9 V" to "3.3 V 2.9", of which leading_double reads
      // 3.3. Text that is no number sets nothing.
      if (const std::optional<double> number = leading_double(volts)) f["voltage_v"] = fixed(*number, 1);
    }
  }
  if (const std::string* v = dmi_value_except(record, "Upgrade", {"Unknown", "Other"}))
    f["socket_type"] = *v;
  return part;
}

// Package number to the first logical CPU found in it.
std::map<int, int> first_cpu_of_packages(const std::string& cpu_root) {
  // CPU numbers are tried upwards from 0 until one has no readable package file, which also ends
  // the scan on a system without this tree.
  std::map<int, int> packages;
  std::string word;
  for (int cpu = 0; read_word(cpu_root + "/cpu" + std::to_string(cpu) +
                                  "/topology/physical_package_id", word);
       ++cpu) {
    const int package = leading_int(word).value_or(-1);
    // emplace does not replace an entry, so the lowest CPU number stays. With cpu0 and cpu1 in
    // package 0 and cpu2 in package 1, the map is 0 to 0 and 1 to 2. Ids that are negative or not
    // numbers are dropped.
    if (package >= 0) packages.emplace(package, cpu);
  }
  return packages;
}

// A cache size file: "32K", "8M" or a bare count of KB; 0 without digits.
uint32_t cache_kb(const std::string& word) {
  // Ends up at the first byte after the digits, where the unit stands.
  size_t end = 0;
  while (end < word.size() && word[end] >= '0' && word[end] <= '9') ++end;
  auto kb = static_cast<uint32_t>(leading_uint(word));
  // Megabytes become KB by a shift of 10 bits: "8M" gives 8192. "32K" and a bare "32" both stay
  // 32.
  if (end < word.size() && (word[end] == 'M' || word[end] == 'm')) kb <<= 10;
  return kb;
}

// Zero stands for "not known" and is not stored; a value already under the key is then left alone.
void set_nonzero(DiscoveredPart& part, const char* key, uint64_t value) {
  if (value != 0) part.fields[key] = std::to_string(value);
}

using CpuinfoRecord = std::map<std::string, std::string>;

DiscoveredPart make_package_cpu(int package, const CpuinfoRecord& info) {
  DiscoveredPart part{"cpu", {}};
  auto& f = part.fields;
  // Gives a pointer into info, or null for a missing key; info is const, so operator[] cannot be
  // used on it.
  auto get = [&info](const char* key) -> const std::string* {
    auto it = info.find(key);
    return it == info.end() ? nullptr : &it->second;
  };
  const std::string* name = get("model name");
  if (name != nullptr) f["name"] = *name;
  if (const std::string* v = get("cpu MHz")) {
    if (const std::optional<double> mhz = leading_double(*v)) f["speed_ghz"] = fixed(*mhz / 1000, 3);
  }
  if (const std::string* v = get("cpu cores")) f["cores"] = *v;
  if (const std::string* v = get("siblings")) f["threads"] = *v;
  if (const std::string* v = get("cache size")) set_nonzero(part, "cache_l3_kb", static_cast<uint32_t>(leading_uint(*v)));
  // Without a model name this is empty, neither maker matches and the manufacturer stays unset.
  const std::string lowered = lower_ascii(name != nullptr ? *name : std::string());
  if (contains(lowered, "intel")) f["manufacturer"] = "Intel";
  else if (contains(lowered, "amd")) f["manufacturer"] = "AMD";
  // Packages count from 0 and the labels from 1: package 0 is "Proc 1". The sum is made in 64 bits
  // because the largest int plus 1 would overflow.
  f["socket_designation"] = "Proc " + std::to_string(int64_t{package} + 1);
  return part;
}

}  // namespace

std::vector<DiscoveredPart> cpus_from_dmi(const std::vector<DmiRecord>& records) {
  std::vector<DiscoveredPart> parts;
  for (const DmiRecord& record : records) {
    // The test is case-sensitive, so "Unpopulated", with its small p, does not pass and empty
    // sockets give no part.
    if (is_processor(record, [](const std::string& s) { return contains(s, "Populated"); }))
      parts.push_back(make_cpu(record));
  }
  return parts;
}

// Matches parts to packages by position: part i takes the caches of the first logical CPU of
// package i, or of CPU number i when no such package was found. The order of parts therefore
// matters.
void add_cpu_caches(std::vector<DiscoveredPart>& parts, const std::string& cpu_root) {
  const std::map<int, int> packages = first_cpu_of_packages(cpu_root);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto it = packages.find(static_cast<int>(i));
    const std::string cpu = std::to_string(it != packages.end() ? it->second : static_cast<int64_t>(i));
    uint64_t l1 = 0, l2 = 0, l3 = 0;
    for (int j = 0; j < kCacheIndexes; ++j) {
      const std::string dir = cpu_root + "/cpu" + cpu + "/cache/index" + std::to_string(j);
      std::string level_word, type, size_word;
      // Cache directories are numbered without gaps, so a missing level file means there are no
      // more. An unreadable type or size only affects its own entry.
      if (!read_word(dir + "/level", level_word)) break;
      const int level = leading_int(level_word).value_or(0);
      if (!read_word(dir + "/type", type)) type.clear();
      if (!read_word(dir + "/size", size_word)) size_word.clear();
      const uint32_t kb = cache_kb(size_word);
      if (kb == 0) continue;
      // Level 1 instruction caches are left out; levels 2 and 3 count whatever their type. Entries
      // of 32K Data, 32K Instruction, 1M at level 2 and 8M at level 3 give 32, 1024 and 8192.
      // These are the caches one CPU sees, not a total over the cores.
      if (level == 1 && (type == "Data" || type == "Unified")) l1 += kb;
      else if (level == 2) l2 += kb;
      else if (level == 3) l3 += kb;
    }
    set_nonzero(parts[i], "cache_l1_kb", l1);
    set_nonzero(parts[i], "cache_l2_kb", l2);
    set_nonzero(parts[i], "cache_l3_kb", l3);
  }
}

std::vector<DiscoveredPart> cpus_from_cpuinfo(const std::string& text) {
  // A processor block is a run of non-empty lines. Each block's fields go to
  // the package its own "physical id" names; the first value of a key wins
  // across the blocks of one package.
  std::map<int, CpuinfoRecord> packages;
  CpuinfoRecord block;
  // Files the finished block under its package. Map insert skips keys already there, which is what
  // makes the first value win. A block without a usable "physical id" is dropped, and the block is
  // cleared either way so that nothing leaks into the next.
  auto end_block = [&packages, &block] {
    auto id = block.find("physical id");
    if (id != block.end()) {
      const std::optional<int> package = leading_int(id->second);
      if (package && *package >= 0) packages[*package].insert(block.begin(), block.end());
    }
    block.clear();
  };
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    // A last line without a newline runs to the end of the text; begin then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) {
      end_block();
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Split at the first colon, so a value may hold colons itself. The trim removes the padding
    // around the key, without which the lookups by name would fail.
    block[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  // The text may end without an empty line, which would leave the last block unfiled. On an empty
  // block this does nothing.
  end_block();
  std::vector<DiscoveredPart> parts;
  // The map is ordered, so parts come out by rising package number.
  for (const auto& [package, info] : packages) parts.push_back(make_package_cpu(package, info));
  return parts;
}

std::vector<DiscoveredPart> cpu_slots_from(const std::vector<DmiRecord>& records) {
  std::vector<DiscoveredPart> parts;
  for (const DmiRecord& record : records) {
    // "Unpopulated" does not contain "Populated", so both are tested.
    if (!is_processor(record, [](const std::string& s) {
          return contains(s, "Populated") || contains(s, "Unpopulated");
        }))
      continue;
    DiscoveredPart part{"cpu_slot", {}};
    const std::string* upgrade = dmi_field(record, "Upgrade");
    part.fields["form_factor"] = upgrade != nullptr ? *upgrade : "unknown";
    // The text "NULL", not a missing key, for populated and empty sockets alike.
    part.fields["installed_cpu_id"] = "NULL";
    if (const std::string* v = dmi_value_except(record, "Socket Designation", {kNotSpecified}))
      part.fields["socket_designation"] = *v;
    parts.push_back(std::move(part));
  }
  return parts;
}

namespace {

// Processor structures (type 4), with the run that gave them.
std::vector<DmiRecord> processor_records(ToolRun& run) {
  auto records = dmi_records("4", run);
  // The warning goes to stderr, apart from the failure that callers work out from run and pass to
  // note_source.
  if (records.empty()) std::fputs(kNoProcessorWarning, stderr);
  return records;
}

}  // namespace

// Covered when dmidecode gave processors, or else the /proc/cpuinfo
// fallback did.
std::vector<DiscoveredPart> cpus(SourceCheck* check) {
  ToolRun dmi;
  const auto records = processor_records(dmi);
  // With no records at all the result is empty and /proc/cpuinfo is not read; the fallback below
  // serves the case where records came but none was a populated processor.
  if (records.empty()) {
    note_source(check, dmi_failure(dmi));
    return {};
  }
  std::vector<DiscoveredPart> parts = cpus_from_dmi(records);
  if (!parts.empty()) {
    note_source(check, tool_failure("dmidecode", dmi));
    add_cpu_caches(parts, kSysCpuRoot);
    return parts;
  }
  const ToolRun cpuinfo = run_tool("cat /proc/cpuinfo 2>/dev/null");
  parts = cpus_from_cpuinfo(cpuinfo.output);
  std::string failure = tool_failure("cat /proc/cpuinfo", cpuinfo);
  // An empty failure means success. When cat worked but no package was found, dmidecode's own
  // failure is preferred as the reason, and the general text is used only if it has none.
  if (failure.empty() && parts.empty()) {
    failure = dmi_failure(dmi);
    if (failure.empty()) failure = "neither dmidecode nor /proc/cpuinfo gave processors";
  }
  note_source(check, failure);
  return parts;
}

std::vector<DiscoveredPart> cpu_slots(SourceCheck* check) {
  ToolRun run;
  std::vector<DiscoveredPart> parts = cpu_slots_from(processor_records(run));
  note_source(check, dmi_failure(run));
  return parts;
}

}  // namespace discovery_detail

std::vector<DiscoveredPart> Discovery::discover_cpus() { return discovery_detail::cpus(nullptr); }

std::vector<DiscoveredPart> Discovery::discover_cpu_slots() {
  return discovery_detail::cpu_slots(nullptr);
}
