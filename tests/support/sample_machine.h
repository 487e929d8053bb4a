// The sample two-socket server (sample_server.h) as a whole machine: two
// disks, a NIC and a graphics adapter besides its memory and processors.
#pragma once

#include <string>
#include <vector>

#include "support/fake_machine.h"
#include "support/lsblk_json.h"

// The arguments discovery runs lsblk with.
extern const char kSampleLsblkArgs[];

// Its SSD and HDD under the given device names.
std::vector<BlockDev> sample_disks(const std::string& ssd_name, const std::string& hdd_name);

// Installs the whole machine on m: 14 parts, the disks as sda and sdb.
void install_sample_machine(FakeMachine& m);

// What a discover run printed, as "<its summary line> / <the ids of its
// part rows, each followed by a blank>".
std::string summary_and_ids(const std::string& out);
