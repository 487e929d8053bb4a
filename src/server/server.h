// hwrosterd, the inventory server: its entry point and a synchronous way
// into the verbs for tests and fuzzing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Runs the server with the arguments after the program name; returns the
// exit status.
int run_hwrosterd(const std::vector<std::string>& args);
