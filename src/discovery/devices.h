// Helpers shared by the disk, network and graphics steps.
#pragma once

#include <string>
#include <vector>

#include "discovery/internal.h"

namespace discovery_detail {

// Separates the items of a list value.
constexpr char kListSeparator = '\x02';

// Items joined with the list separator, which goes only between items.
std::string join_list(const std::vector<std::string>& items);

// Whether part occurs anywhere in text.
bool contains(const std::string& text, const std::string& part);

// text as one single-quoted shell word that the shell does not interpret
// (a single quote inside becomes '\'').
std::string shell_word(const std::string& text);

}  // namespace discovery_detail
