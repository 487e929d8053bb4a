// The line protocol: one request line per connection, split on 0x01; the
// reply is "OK", rows and "END", or one "ERR " line. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t kMaxRequestBytes = 1048576;  // before the line feed
constexpr char kFieldSep = '\x01';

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

// A value for a message: control bytes and bytes from 0x7f up written as
// \xNN, cut after 64 bytes with "...".
std::string shown(std::string_view value);

// Decimal text of n appended to out.
void append_number(std::string& out, int64_t n);
