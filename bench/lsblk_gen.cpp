/*
 * Builds the JSON by plain string concatenation. lsblk_json renders a disk's partitions first,
 * then hands the joined text to device as the disk's children. device returns an object that
 * starts at its brace and ends without a line feed, so the caller places the indent before the
 * first sibling and the commas between them. The text depends on nothing but the two counts, so
 * equal arguments give equal bytes.
 */
#include "lsblk_gen.h"

namespace {

// Escapes nothing: a value must hold no quote, backslash or control character, or the JSON breaks.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string device(const std::string& indent, const std::string& name, const std::string& size,
                   const std::string& type, bool rota, const std::string& serial,
                   const std::string& model, const std::string& vendor, const std::string& tran,
                   const std::string& mountpoint, const std::string& children) {
  const std::string in = indent + "   ";
  // Siblings are joined as "},{", so the opening brace carries no indent.
  std::string o = "{\n";
  o += in + "\"name\": " + quoted(name) + ",\n";
  o += in + "\"size\": " + quoted(size) + ",\n";
  o += in + "\"type\": " + quoted(type) + ",\n";
  o += in + "\"rota\": " + (rota ? "true" : "false") + ",\n";
  // An empty string stands for a missing value here and in the fields below, and becomes a bare
  // null.
  o += in + "\"serial\": " + (serial.empty() ? "null" : quoted(serial)) + ",\n";
  o += in + "\"model\": " + (model.empty() ? "null" : quoted(model)) + ",\n";
  o += in + "\"vendor\": " + (vendor.empty() ? "null" : quoted(vendor)) + ",\n";
  o += in + "\"tran\": " + (tran.empty() ? "null" : quoted(tran)) + ",\n";
  o += in + "\"log-sec\": 512,\n";
  o += in + "\"phy-sec\": 4096,\n";
  o += in + "\"mountpoints\": [\n";
  o += in + "    " + (mountpoint.empty() ? "null" : quoted(mountpoint)) + "\n";
  o += in + "]";
  // The comma belongs to the optional key, so a device without children ends its last member
  // cleanly.
  if (!children.empty()) o += ",\n" + in + "\"children\": [\n" + children + "\n" + in + "]";
  o += "\n" + indent + "}";
  return o;
}

}  // namespace

std::string lsblk_json(size_t disks, size_t partitions) {
  const std::string top = "      ";
  std::string list;
  for (size_t d = 0; d < disks; ++d) {
    const bool nvme = d % 2 == 0;
    // d / 2 numbers each kind by itself: d = 0, 1, 2, 3 give nvme0n1, sda, nvme1n1, sdb. The
    // letter wraps after 26 SATA disks, so d = 53 is sda again.
    const std::string name =
        nvme ? "nvme" + std::to_string(d / 2) + "n1" : "sd" + std::string(1, char('a' + d / 2 % 26));
    std::string children;
    for (size_t p = 1; p <= partitions; ++p) {
      children += children.empty() ? top + "      " : ",";
      // An NVMe name ends in a digit, hence the p before the partition number: nvme0n1p2, but
      // sda2.
      const std::string part = nvme ? name + "p" + std::to_string(p) : name + std::to_string(p);
      children += device(top + "      ", part, p == 1 ? "512M" : std::to_string(100 * p) + "G",
                         "part", !nvme, "", "", "", "", p == 1 ? "/boot/efi" : "/srv/" + part,
                         "");
    }
    list += list.empty() ? top : ",";
    list += device(top, name, nvme ? "1.8T" : "931.5G", "disk", !nvme,
                   (nvme ? "S5GXNX0R" : "WD-WCC4N") + std::to_string(100000 + d),
                   nvme ? "Example NVMe SSD 2TB" : "EXAMPLE HDD 1TB", nvme ? "" : "ATA     ",
                   nvme ? "nvme" : "sata", "", children);
  }
  // With no disks the list is still empty, and loop0 is the first sibling.
  list += list.empty() ? top : ",";
  list += device(top, "loop0", "63.9M", "loop", false, "", "", "", "", "/snap/core20/2015", "");
  list += "," + device(top, "sr0", "1024M", "rom", true, "EX123", "Example DVD-ROM", "EXAMPLE ",
                       "sata", "", "");
  return "{\n   \"blockdevices\": [\n" + list + "\n   ]\n}\n";
}
