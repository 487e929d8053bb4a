// What both programs say of their build: the project's version and, for a
// build from a git checkout, its commit. Uses nothing of the project.
#pragma once

#include <string>
#include <string_view>

// "0.2.0", from the project's CMake version.
std::string_view project_version();

// "g" and the short hash of the commit built ("g1a2b3c4"); empty when the
// build was not made from a git checkout.
std::string_view build_commit();

// The --version line without its line feed: "rosterctl 0.2.0 (g1a2b3c4)",
// or "rosterctl 0.2.0" without a commit.
std::string version_line(std::string_view program);
