// The line protocol: one request line per connection, split on 0x01; the
// reply is "OK", rows and "END", or one "ERR " line. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

constexpr size_t kMaxRequestBytes = 1048576;  // before the line feed

constexpr std::string_view kOkLine = "OK\n";
constexpr std::string_view kEndLine = "END\n";

// The request line held in received bytes that contain a line feed: the
// bytes before the first one, without one trailing carriage return.
std::string_view request_line(std::string_view received);

// Cuts line at every 0x01 and keeps every piece, empty ones included (a
// trailing separator gives an empty last field; an empty line one empty
// field).
void split_fields(std::string_view line, std::vector<std::string_view>& fields);

// "ERR " + message + "\n". Bytes that would break the line (line feed,
// carriage return and the other control bytes) are written as \xNN.
std::string err_reply(std::string_view message);
