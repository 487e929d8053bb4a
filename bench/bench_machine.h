// The fake machine of the whole-process discovery benchmarks, a two-socket
// box: every tool discovery runs answers at once from canned output, and the
// /sys, /proc and /run trees describe memory, processors, disks, NICs and GPUs.
#pragma once

#include <string>
#include <vector>

#include "support/fake_machine.h"
#include "support/lsblk_json.h"

// Installs canned_tool (the bench_canned_tool executable) as every fake tool
// and writes the canned outputs and files into fm.
void furnish_bench_machine(FakeMachine& fm, const std::string& canned_tool);

// The machine's block devices: disks whole disks (NVMe and SATA in turn, each
// with three partitions), then a loop device and an optical drive.
std::vector<BlockDev> bench_block_devices(int disks);
