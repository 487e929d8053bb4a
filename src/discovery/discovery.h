// Local hardware discovery: turns tool output and system files into a flat
// list of parts.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct DiscoveredPart {
  std::string type;                           // memory_stick, cpu, disk, ...
  std::map<std::string, std::string> fields;  // iterated in byte order
};

// One dmidecode structure: an ordered map from field name to value, keys
// unique and in byte order; "__type__" holds the title or list lines. Kept
// as one sorted array: a dump holds hundreds of records of a dozen or more
// fields each, and a node per field made allocation most of the parsing.
class DmiRecord {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  DmiRecord() = default;
  // Later pairs with the same key replace earlier ones.
  DmiRecord(std::initializer_list<value_type> pairs);
  // From pairs already in ascending key order with unique keys.
  static DmiRecord from_sorted(std::vector<value_type> pairs);

  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.end(); }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  const_iterator find(std::string_view key) const;
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  // The value of key, inserted empty in its place when absent.
  std::string& operator[](std::string_view key);
  bool operator==(const DmiRecord& other) const = default;

 private:
  std::vector<value_type> pairs_;
};

// Whether the sources of a part type worked in one run: the tools that list
// its parts and give them their identity, each found, exited 0 and not
// stopped by the time limit (dmidecode also printing structures of its
// own). A run whose sources did not all work may have missed parts.
struct SourceCheck {
  std::string type;
  bool worked = false;
  std::string reason;  // when it did not: "lsblk not found"
};

class Discovery {
 public:
  using DmiRecord = ::DmiRecord;

  std::vector<DiscoveredPart> discover(const std::string& type);
  std::vector<DiscoveredPart> discover_all();
  // The same runs, printing and finding the same, with the check of each
  // type that ran appended to checks (nothing for an unknown type).
  std::vector<DiscoveredPart> discover(const std::string& type, std::vector<SourceCheck>& checks);
  std::vector<DiscoveredPart> discover_all(std::vector<SourceCheck>& checks);

  std::vector<DiscoveredPart> discover_memory_sticks();
  std::vector<DiscoveredPart> discover_memory_slots();
  std::vector<DiscoveredPart> discover_cpus();
  std::vector<DiscoveredPart> discover_cpu_slots();
  std::vector<DiscoveredPart> discover_disks();
  std::vector<DiscoveredPart> discover_nics();
  std::vector<DiscoveredPart> discover_gpus();

  // Runs command through the shell, in the C locale and for at most a minute
  // (then it is stopped with a warning), and returns its standard output,
  // capped and with trailing white space removed.
  static std::string run_cmd(const std::string& command);

  // Runs dmidecode for one structure type and cuts its output into records.
  static std::vector<DmiRecord> parse_dmi(const std::string& type);
};
