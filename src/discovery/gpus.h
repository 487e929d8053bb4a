// Graphics adapter discovery from lspci, nvidia-smi and the DRM tree: the
// pure part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace discovery_detail {

// The fields of one "lspci -mm" line: blanks separate fields, a field
// starting with a double quote runs to the next one (quotes dropped, no
// escapes, unterminated runs to the end).
std::vector<std::string> split_lspci_mm(const std::string& line);

struct PciFunction {
  std::string slot, device_class, vendor, device;
};

// The VGA compatible, 3D and display controllers of "lspci -mm" output, in
// order; lines with fewer than four fields are skipped.
std::vector<PciFunction> parse_display_adapters(const std::string& lspci_mm);

// Mebibytes from the first nvidia-smi CSV line whose last column starts
// with a number above 0; 0 if there is none.
uint64_t nvidia_vram_mb(const std::string& smi_out);

// Whether a card's resolved device path belongs to the PCI slot, which may
// carry a four-digit domain the path lacks.
bool card_matches(const std::string& resolved, const std::string& slot);

struct ConnectorEntry {
  std::string entry;  // name under /sys/class/drm, such as card0-HDMI-A-1
  std::string name;   // connector name, such as HDMI-A-1
};

// The connectors of card among the names listed by ls, in listed order;
// card1 never takes card10's.
std::vector<ConnectorEntry> card_connectors(const std::string& ls_out, const std::string& card);

}  // namespace discovery_detail
