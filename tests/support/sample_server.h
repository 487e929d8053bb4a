// A small two-socket server for discovery tests: dmidecode output for types
// 17, 16 and 4 (two of four memory slots filled), and the kernel's topology
// and cache files for its two packages.
#pragma once

#include <string>

#include "support/fake_machine.h"

extern const char kSampleDmiPreamble[];
extern const char kSampleDmiType17[];  // structures only, without preamble
extern const char kSampleDmiType16[];
extern const char kSampleDmiType4[];

// The tree lines of the processors, processor sockets and memory modules,
// as discover-only prints them when further sections follow.
extern const char kSampleTreeFirstSections[];

// Installs dmidecode (answering "-t 17", "-t 16" and "-t 4") and the
// /sys/devices/system/cpu files on m.
void install_sample_server(FakeMachine& m);
