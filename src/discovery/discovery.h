// Local hardware discovery: turns tool output and system files into a flat
// list of parts.
#pragma once

#include <map>
#include <string>
#include <vector>

struct DiscoveredPart {
  std::string type;                           // memory_stick, cpu, disk, ...
  std::map<std::string, std::string> fields;  // iterated in byte order
};

class Discovery {
 public:
  // One dmidecode structure: field name to value; "__type__" holds the title
  // or list lines.
  using DmiRecord = std::map<std::string, std::string>;

  std::vector<DiscoveredPart> discover(const std::string& type);
  std::vector<DiscoveredPart> discover_all();

  std::vector<DiscoveredPart> discover_memory_sticks();
  std::vector<DiscoveredPart> discover_memory_slots();
  std::vector<DiscoveredPart> discover_cpus();
  std::vector<DiscoveredPart> discover_cpu_slots();
  std::vector<DiscoveredPart> discover_disks();
  std::vector<DiscoveredPart> discover_nics();
  std::vector<DiscoveredPart> discover_gpus();

  // Runs command through the shell and returns its standard output, capped
  // and with trailing white space removed.
  static std::string run_cmd(const std::string& command);

  // Runs dmidecode for one structure type and cuts its output into records.
  static std::vector<DmiRecord> parse_dmi(const std::string& type);
};
