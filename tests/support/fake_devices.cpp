/*
 * Builds the sysfs entries of network and graphics devices in the fake machine's tree. Each device
 * gets a folder under /sys/devices, and a relative link under /sys/class leads to it, so the links
 * hold wherever the tree is rooted.
 */
#include "support/fake_devices.h"

namespace {

std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

void fake_netdev(FakeMachine& m, const std::string& ifname, const std::string& device,
                 const std::string& speed) {
  const std::string net = "/sys/devices/" + device + "/net/" + ifname;
  // Three steps up from net/eno1 leave the device's own folder, so its last component must follow:
  // for eno1 on 0000:3b:00.0 the link is ../../../0000:3b:00.0.
  m.symlink(net + "/device", "../../../" + last_component(device));
  if (!speed.empty()) m.file(net + "/speed", speed);
  m.symlink("/sys/class/net/" + ifname, "../../devices/" + device + "/net/" + ifname);
}

void fake_virtual_netdev(FakeMachine& m, const std::string& ifname) {
  const std::string net = "/sys/devices/virtual/net/" + ifname;
  m.file(net + "/address", "00:00:00:00:00:00\n");
  m.symlink("/sys/class/net/" + ifname, "../../devices/virtual/net/" + ifname);
}

void fake_drm_card(FakeMachine& m, const std::string& card, const std::string& device,
                   const std::vector<FakeConnector>& connectors, const std::string& vram_bytes) {
  const std::string drm = "devices/" + device + "/drm/" + card;
  m.symlink("/sys/" + drm + "/device", "../../../" + last_component(device));
  m.file("/sys/" + drm + "/dev", "226:0\n");
  m.symlink("/sys/class/drm/" + card, "../../" + drm);
  // Sits in the device's folder, so it is reached through the card's device link.
  if (!vram_bytes.empty()) m.file("/sys/devices/" + device + "/mem_info_vram_total", vram_bytes);
  for (const FakeConnector& c : connectors) {
    const std::string entry = card + "-" + c.name;
    m.dir("/sys/" + drm + "/" + entry);
    // An unset status leaves the connector's folder without a status file.
    if (c.status) m.file("/sys/" + drm + "/" + entry + "/status", *c.status);
    m.symlink("/sys/class/drm/" + entry, "../../" + drm + "/" + entry);
  }
}
