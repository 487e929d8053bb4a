// Tolerant scanners that pull values and objects straight out of the JSON
// text printed by lsblk and ip. They never validate, never fail and return
// empty results for anything missing or malformed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace discovery_detail {

// The value under key: the first string value written as "key":"..." or
// "key": "..." anywhere in text (escapes decoded); failing that, the first
// bare value (number, true, false) after "key": with any white space. null
// and every bare token starting with n give empty text.
std::string json_str(const std::string& text, const std::string& key);

// The bare-value half of json_str alone: a string value is never returned.
std::string json_bare(const std::string& text, const std::string& key);

// The raw text of each top-level object in the first array that starts at
// or after the first "key": in text.
std::vector<std::string> json_array_objects(const std::string& text, const std::string& key);

// The raw text of each top-level object from position from on. With
// stop_at_bracket, a closing square bracket outside every object ends the
// scan (the end of the array being scanned). Inside strings a backslash
// escapes exactly the next character; objects left open at the end of the
// text are dropped.
std::vector<std::string> scan_objects(const std::string& text, size_t from, bool stop_at_bracket);

}  // namespace discovery_detail
