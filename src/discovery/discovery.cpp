// The discovery driver: one step by type name, or every step in order.
#include "discovery/discovery.h"

#include <cstdio>
#include <iterator>

#include "discovery/internal.h"

namespace {

using Step = std::vector<DiscoveredPart> (*)(SourceCheck* check);

// A row ties the type name callers ask for to the function that finds such parts; the same name
// labels the step's check.
struct NamedStep {
  const char* type;
  Step step;
};

// The order of this table is the order of a full discovery.
constexpr NamedStep kSteps[] = {
    {"memory_stick", &discovery_detail::memory_sticks},
    {"memory_slot", &discovery_detail::memory_slots},
    {"cpu", &discovery_detail::cpus},
    {"cpu_slot", &discovery_detail::cpu_slots},
    {"disk", &discovery_detail::disks},
    {"nic", &discovery_detail::nics},
    {"gpu", &discovery_detail::gpus},
};

// Runs one step, its check appended to checks when given.
std::vector<DiscoveredPart> run_step(const NamedStep& s, std::vector<SourceCheck>* checks) {
  // The null goes through to the step, so a step must accept running without a check.
  if (checks == nullptr) return s.step(nullptr);
  SourceCheck check;
  check.type = s.type;
  std::vector<DiscoveredPart> parts = s.step(&check);
  // Appended only after the step returns, so a step that throws leaves no entry behind.
  checks->push_back(std::move(check));
  return parts;
}

// Names match exactly, case included: "cpu" runs the third row, while "CPU" or an empty name runs
// nothing and leaves checks untouched.
std::vector<DiscoveredPart> discover_one(const std::string& type, std::vector<SourceCheck>* checks) {
  for (const NamedStep& s : kSteps) {
    if (type == s.type) return run_step(s, checks);
  }
  std::fprintf(stderr, "discover: unknown type '%s'\n", type.c_str());
  return {};
}

// With checks given, a step that finds no parts still adds its entry, so checks grows by one per
// table row.
std::vector<DiscoveredPart> discover_every(std::vector<SourceCheck>* checks) {
  std::vector<DiscoveredPart> all;
  for (const NamedStep& s : kSteps) {
    std::vector<DiscoveredPart> parts = run_step(s, checks);
    all.insert(all.end(), std::make_move_iterator(parts.begin()),
               std::make_move_iterator(parts.end()));
  }
  return all;
}

}  // namespace

std::vector<DiscoveredPart> Discovery::discover(const std::string& type) {
  return discover_one(type, nullptr);
}

std::vector<DiscoveredPart> Discovery::discover_all() { return discover_every(nullptr); }

// Entries already in checks stay, so a vector reused across runs accumulates them.
std::vector<DiscoveredPart> Discovery::discover(const std::string& type,
                                                std::vector<SourceCheck>& checks) {
  return discover_one(type, &checks);
}

std::vector<DiscoveredPart> Discovery::discover_all(std::vector<SourceCheck>& checks) {
  return discover_every(&checks);
}
