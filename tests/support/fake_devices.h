// Network interfaces and DRM cards on a fake machine, laid out as the
// kernel does: the entry under /sys/class is a link into /sys/devices, and
// the device link inside it points at the device (a PCI function such as
// pci0000:00/0000:00:1c.0/0000:03:00.0, or a virtio device below one).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/fake_machine.h"

// Interface ifname of the device at /sys/devices/<device>, with a speed
// file holding speed (none if speed is empty).
void fake_netdev(FakeMachine& m, const std::string& ifname, const std::string& device,
                 const std::string& speed);

// An interface without a device (loopback, bridge, tunnel).
void fake_virtual_netdev(FakeMachine& m, const std::string& ifname);

struct FakeConnector {
  std::string name;                   // such as HDMI-A-1
  std::optional<std::string> status;  // status file content; none: no file
};

// DRM card (card0, card1, ...) of the device at /sys/devices/<device>, with
// its connectors and, unless empty, a mem_info_vram_total file.
void fake_drm_card(FakeMachine& m, const std::string& card, const std::string& device,
                   const std::vector<FakeConnector>& connectors,
                   const std::string& vram_bytes = "");
