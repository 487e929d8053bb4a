/*
 * Builds lsblk JSON text from BlockDev trees. lsblk_json() wraps the devices in the head and tail
 * constants, and lsblk_device_json() writes one object and calls itself for children, passing down
 * a deeper indent.
 */
#include "support/lsblk_json.h"

const char kLsblkHead[] = "{\n   \"blockdevices\": [\n";
const char kLsblkSeparator[] = ",";
const char kLsblkTail[] = "\n   ]\n}\n";
const char kLsblkDeviceIndent[] = "      ";

std::string lsblk_device_json(const BlockDev& d, const std::string& indent) {
  const std::string in = indent + "   ";
  std::string out = "{\n";
  // Name, size and type get their quotes here and nothing is escaped; from rota on, text values
  // must bring their own.
  out += in + "\"name\": \"" + d.name + "\",\n";
  out += in + "\"size\": \"" + d.size + "\",\n";
  out += in + "\"type\": \"" + d.type + "\",\n";
  out += in + "\"rota\": " + d.rota + ",\n";
  out += in + "\"serial\": " + d.serial + ",\n";
  out += in + "\"model\": " + d.model + ",\n";
  out += in + "\"vendor\": " + d.vendor + ",\n";
  out += in + "\"tran\": " + d.tran + ",\n";
  out += in + "\"log-sec\": 512,\n";
  out += in + "\"phy-sec\": 4096,\n";
  out += in + "\"mountpoints\": [\n" + in + "    " + d.mounts + "\n" + in + "]";
  if (!d.children.empty()) {
    out += ",\n" + in + "\"children\": [\n" + in + "   ";
    for (size_t i = 0; i < d.children.size(); ++i) {
      if (i > 0) out += kLsblkSeparator;
      // With an indent of 6 spaces, members sit at 9 and a child's closing brace at 12.
      out += lsblk_device_json(d.children[i], in + "   ");
    }
    out += "\n" + in + "]";
  }
  return out + "\n" + indent + "}";
}

std::string lsblk_json(const std::vector<BlockDev>& devices) {
  std::string out = std::string(kLsblkHead) + kLsblkDeviceIndent;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += kLsblkSeparator;
    out += lsblk_device_json(devices[i], kLsblkDeviceIndent);
  }
  return out + kLsblkTail;
}
