// Standard output and the standard descriptors as every command uses them.
#pragma once

#include <string_view>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no socket, pipe or file takes one of their numbers.
void open_standard_descriptors();

// Writes text to standard output.
void write_out(std::string_view text);

// Looks whether writing to standard output has failed since the last look
// and keeps the first reason: the C library drops what it could not write
// and forgets why.
void note_output_errors();

// Flushes standard output. After a write failure other than a closed pipe,
// reports it on one "error: " line and returns 1; otherwise returns status.
int finish_output(int status);
