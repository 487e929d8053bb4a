// Pure helpers of the discovery module, shared by its steps and exposed to
// its tests. Not part of the module's public interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"

namespace discovery_detail {

// One run of a tool through the shell: what run_cmd returns, and how the
// command ended.
struct ToolRun {
  std::string output;
  bool started = false;
  bool stopped = false;  // by the time limit
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
};
ToolRun run_tool(const std::string& command);

// Why a run of tool does not count as working ("lsblk not found", "lsblk
// failed (exit status 1)"); empty when it worked.
std::string tool_failure(const std::string& tool, const ToolRun& run);

// Records the verdict on a type's source in check, when there is one.
void note_source(SourceCheck* check, const std::string& failure);

// dmidecode for one structure type: its records, and the run in run.
std::vector<DmiRecord> dmi_records(const std::string& type, ToolRun& run);
// Whether dmidecode's output holds a structure (a "Handle" line), not only
// its own header and messages.
bool has_dmi_structures(const std::string& output);
// The verdict on a dmidecode run for the types that need its structures.
std::string dmi_failure(const ToolRun& run);

// The steps, each noting its sources' verdict in check when given.
std::vector<DiscoveredPart> memory_sticks(SourceCheck* check);
std::vector<DiscoveredPart> memory_slots(SourceCheck* check);
std::vector<DiscoveredPart> cpus(SourceCheck* check);
std::vector<DiscoveredPart> cpu_slots(SourceCheck* check);
std::vector<DiscoveredPart> disks(SourceCheck* check);
std::vector<DiscoveredPart> nics(SourceCheck* check);
std::vector<DiscoveredPart> gpus(SourceCheck* check);

// run_cmd stops reading a command's output once it has read more than this
// many bytes.
constexpr size_t kCaptureThreshold = 16777215;
// A command still running this long after its start is stopped.
constexpr std::chrono::seconds kCommandTimeLimit{60};

// Blank, tab, newline, vertical tab, form feed, carriage return.
bool is_space(char c);
std::string trim(const std::string& text);
// The first word (at most 31 characters) of a file; false when it cannot be
// opened. An empty or blank file, or one whose read fails, gives an empty
// word.
bool read_word(const std::string& path, std::string& word);
// Value of the decimal digits at the very start (0 if none), saturating.
uint64_t leading_uint(const std::string& text);
// text with A-Z turned into a-z.
char lower_ascii(char c);
std::string lower_ascii(std::string text);
// text without its trailing white space.
std::string trim_end(std::string text);

// A signed decimal int at the start (after white space and an optional
// sign); nothing when there is no digit or the number does not fit.
std::optional<int> leading_int(const std::string& text);
// The longest decimal floating-point prefix (after white space: sign,
// digits, point, digits, exponent; no hex, no inf or nan); nothing when
// there is none or it is out of the range of a double.
std::optional<double> leading_double(const std::string& text);
// value in fixed notation with the given number of decimals, at most 31
// characters.
std::string fixed(double value, int decimals);

}  // namespace discovery_detail
