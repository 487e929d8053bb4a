// A fake two-socket server for whole-process discovery benchmarks: every
// tool discovery runs answers at once from canned output, and the /sys,
// /proc and /run trees describe memory, processors, disks, NICs and GPUs.
#pragma once

#include <string>
#include <vector>

#include "support/fake_machine.h"
#include "support/lsblk_json.h"

// Installs canned_tool (the bench_canned_tool executable) as every fake tool
// and writes the canned outputs and files into fm.
void furnish_server(FakeMachine& fm, const std::string& canned_tool);

// The server's block devices: disks whole disks (NVMe and SATA in turn, each
// with three partitions), then a loop device and an optical drive.
std::vector<BlockDev> server_block_devices(int disks);
