// Synthetic lsblk JSON in the layout lsblk prints for
// "lsblk -J -o NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,MOUNTPOINTS".
#pragma once

#include <cstddef>
#include <string>

// disks whole disks (NVMe and SATA in turn), each with partitions children,
// then one loop device and one optical drive.
std::string lsblk_json(size_t disks, size_t partitions);
