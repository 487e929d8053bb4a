// Graphics adapter discovery: adapters from lspci, memory from nvidia-smi or
// the DRM tree, connectors and their state from the DRM tree.
#include "discovery/gpus.h"

#include <cstdio>

#include "discovery/devices.h"
#include "discovery/discovery.h"
#include "discovery/internal.h"

namespace {

const char kSysDrm[] = "/sys/class/drm/";
const char* const kDisplayClasses[] = {"VGA compatible controller", "3D controller",
                                       "Display controller"};
const char kNvidiaSmi[] =
    "nvidia-smi --query-gpu=index,name,memory.total --format=csv,noheader 2>/dev/null";
// Cards searched for an adapter: card0 to card7.
constexpr int kCardsSearched = 8;

// Lines split at line feeds, each without one trailing carriage return.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The first of card0..card7 whose device resolves to the slot; empty if none.
std::string find_card(const std::string& slot) {
  for (int n = 0; n < kCardsSearched; ++n) {
    std::string card = "card" + std::to_string(n);
    std::string resolved =
        Discovery::run_cmd("readlink -f " + (kSysDrm + card) + "/device 2>/dev/null");
    if (!resolved.empty() && discovery_detail::card_matches(resolved, slot)) return card;
  }
  return {};
}

// Bytes of video memory from the card's DRM file; 0 if missing or unreadable.
unsigned long long drm_vram_bytes(const std::string& card) {
  // Read as a word, then as digits: a number that does not fit saturates
  // instead of being undefined, and a sign gives 0.
  std::string word;
  if (!discovery_detail::read_word(kSysDrm + card + "/device/mem_info_vram_total", word)) return 0;
  return discovery_detail::leading_uint(word);
}

// The first word of the connector's status file; "unknown" if it cannot be
// opened, empty if it holds nothing.
std::string connector_status(const std::string& entry) {
  std::string word;
  if (!discovery_detail::read_word(kSysDrm + entry + "/status", word)) return "unknown";
  return word;
}

}  // namespace

namespace discovery_detail {

std::vector<std::string> split_lspci_mm(const std::string& line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (true) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) break;
    size_t end;
    if (line[i] == '"') {
      end = line.find('"', i + 1);
      if (end == std::string::npos) end = line.size();
      fields.push_back(line.substr(i + 1, end - i - 1));
      i = end == line.size() ? end : end + 1;
    } else {
      end = i;
      while (end < line.size() && !is_space(line[end])) ++end;
      fields.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return fields;
}

std::vector<PciFunction> parse_display_adapters(const std::string& lspci_mm) {
  std::vector<PciFunction> adapters;
  for (const std::string& line : lines_of(lspci_mm)) {
    if (line.empty()) continue;
    std::vector<std::string> f = split_lspci_mm(line);
    if (f.size() < 4) continue;
    for (const char* display_class : kDisplayClasses) {
      if (contains(f[1], display_class)) {
        adapters.push_back({f[0], f[1], f[2], f[3]});
        break;
      }
    }
  }
  return adapters;
}

uint64_t nvidia_vram_mb(const std::string& smi_out) {
  for (const std::string& line : lines_of(smi_out)) {
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    uint64_t mb = leading_uint(trim(line.substr(comma + 1)));
    if (mb > 0) return mb;
  }
  return 0;
}

bool card_matches(const std::string& resolved, const std::string& slot) {
  if (contains(resolved, slot)) return true;
  return slot.size() > 5 && slot[4] == ':' && contains(resolved, slot.substr(5));
}

std::vector<ConnectorEntry> card_connectors(const std::string& ls_out, const std::string& card) {
  std::vector<ConnectorEntry> connectors;
  const std::string prefix = card + "-";
  size_t i = 0;
  while (i < ls_out.size()) {
    while (i < ls_out.size() && is_space(ls_out[i])) ++i;
    size_t end = i;
    while (end < ls_out.size() && !is_space(ls_out[end])) ++end;
    std::string word = ls_out.substr(i, end - i);
    if (word.size() >= prefix.size() && word.compare(0, prefix.size(), prefix) == 0) {
      connectors.push_back({word, word.substr(prefix.size())});
    }
    i = end;
  }
  return connectors;
}

}  // namespace discovery_detail

namespace discovery_detail {

// The source is lspci's listing, which names the adapters by their slots;
// the other tools only add fields.
std::vector<DiscoveredPart> gpus(SourceCheck* check) {
  const ToolRun run = run_tool("lspci -mm 2>/dev/null");
  note_source(check, tool_failure("lspci", run));
  const std::string& listing = run.output;
  if (listing.empty()) return {};
  std::vector<DiscoveredPart> found;
  for (const PciFunction& adapter : parse_display_adapters(listing)) {
    DiscoveredPart gpu{"gpu",
                       {{"manufacturer", adapter.vendor},
                        {"model", adapter.device},
                        {"serial", adapter.slot}}};
    auto& f = gpu.fields;
    // nvidia-smi lines are not matched to adapters: every NVIDIA adapter
    // takes the first line with a memory value.
    if (contains(lower_ascii(adapter.vendor), "nvidia")) {
      uint64_t mb = nvidia_vram_mb(Discovery::run_cmd(kNvidiaSmi));
      if (mb > 0) f["vram_mb"] = std::to_string(mb);
    }
    const std::string card = find_card(adapter.slot);
    if (!card.empty()) {
      if (!f.count("vram_mb")) {
        unsigned long long bytes = drm_vram_bytes(card);
        if (bytes != 0) f["vram_mb"] = std::to_string(bytes >> 20);
      }
      std::vector<std::string> outputs;
      const std::string entries = Discovery::run_cmd("ls /sys/class/drm/ 2>/dev/null");
      for (const ConnectorEntry& c : card_connectors(entries, card)) {
        outputs.push_back(c.name + ":" + connector_status(c.entry));
      }
      if (!outputs.empty()) f["display_outputs"] = join_list(outputs);
    }
    found.push_back(std::move(gpu));
  }
  return found;
}

}  // namespace discovery_detail

std::vector<DiscoveredPart> Discovery::discover_gpus() { return discovery_detail::gpus(nullptr); }
