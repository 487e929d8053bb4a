// The pure pieces of the network and graphics steps over arbitrary tool
// output: lspci -mm lines and listings, lspci -s descriptions, nvidia-smi
// CSV, device link targets, interface names and DRM listings. The text up
// to the first NUL byte is also used as the card name and slot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "discovery/gpus.h"
#include "discovery/nics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace discovery_detail;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string head = input.substr(0, nul);
  const std::string text = nul == std::string::npos ? input : input.substr(nul + 1);

  for (const std::string& field : split_lspci_mm(text)) check(field.size() <= text.size());
  for (const PciFunction& f : parse_display_adapters(text)) check(f.slot.size() <= text.size());
  nvidia_vram_mb(text);
  card_matches(text, head);

  const std::string card = head.substr(0, 16);
  for (const ConnectorEntry& c : card_connectors(text, card)) {
    // Entries of this card only, named after it.
    check(c.entry.compare(0, card.size() + 1, card + "-") == 0);
    check(c.name == c.entry.substr(card.size() + 1));
  }

  const AdapterName name = parse_adapter_name(text);
  check(name.vendor.size() + name.model.size() <= text.size());
  check(device_address(text).size() <= text.size());
  const std::string type = nic_connection_type(text);
  check(type == "wifi" || type == "ethernet");
  return 0;
}
