// Block device listings as current lsblk (util-linux 2.38) prints them in
// JSON mode with the discovery's columns, for fake lsblk tools and tables.
#pragma once

#include <string>
#include <vector>

// One block device; values are raw JSON (null, true, "text").
struct BlockDev {
  std::string name, size, type, rota = "false", serial = "null", model = "null",
                                vendor = "null", tran = "null";
  std::vector<BlockDev> children = {};
  std::string mounts = "null";  // the one item of the mountpoints array
};

// One device object from its opening brace; indent is that of the line the
// brace is on.
std::string lsblk_device_json(const BlockDev& device, const std::string& indent);

// A whole listing: the blockdevices array and its devices.
std::string lsblk_json(const std::vector<BlockDev>& devices);

// The text before the first device (followed by kLsblkDeviceIndent), the
// separator between two devices and the text after the last, for building
// very long listings piece by piece.
extern const char kLsblkHead[];
extern const char kLsblkSeparator[];
extern const char kLsblkTail[];
extern const char kLsblkDeviceIndent[];
