// Synthetic inventory replies shared by the micro-benchmarks and the
// benchmark server, so both measure the same bytes.
#pragma once

#include <cstddef>
#include <string>

// A whole "OK" reply to LIST_PARTS with the given number of part rows
// (memory sticks, disks and NICs in turn, list-valued fields included),
// ended by "END".
std::string list_parts_reply(size_t rows);
