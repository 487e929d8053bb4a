// Text for the web view: stored bytes into HTML and JSON, and the pieces of
// a request target. Stored values are outside input and need not be UTF-8:
// a byte that does not belong to a well-formed UTF-8 sequence is shown as
// U+FFFD in HTML and JSON alike (each such byte one U+FFFD), so both stay
// valid UTF-8 whatever was stored. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The length of the well-formed UTF-8 sequence at the start of text (1 to
// 4), or 0 when its first byte starts none (stray continuation byte,
// overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8_sequence(std::string_view text);

// Text for HTML element content and quoted attribute values: & < > " '
// escaped; control bytes other than tab, and ill-formed UTF-8, as U+FFFD.
void append_html(std::string& out, std::string_view bytes);
std::string html(std::string_view bytes);

// A JSON string with its quotes: " and \ escaped, control characters as
// \n, \t, ... or \u00XX, < > & and U+2028, U+2029 as \u escapes (the text
// stays inert wherever it is pasted), ill-formed UTF-8 as U+FFFD.
void append_json(std::string& out, std::string_view bytes);

// A label value of the metrics' text format: backslash, double quote and
// line feed written \\, \" and \n; ill-formed UTF-8 as U+FFFD.
void append_label(std::string& out, std::string_view bytes);

// Query strings: application/x-www-form-urlencoded, as forms send them.
// percent_decode turns + into a blank and %XX into its byte; false for a
// % not followed by two hex digits.
bool percent_decode(std::string_view text, std::string& out);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view bytes);

using QueryParam = std::pair<std::string, std::string>;
// "a=1&b=2" into decoded pairs in order ("a" alone gives an empty value;
// empty pieces between & are skipped). On failure error says why.
bool parse_query(std::string_view query, std::vector<QueryParam>& params, std::string& error);

// Seconds since 1970 as UTC, "2024-05-01 12:34 UTC" (as rosterctl shows
// updated times), and as "2024-05-01T12:34:56Z" for datetime attributes.
std::string utc_minutes(int64_t seconds);
std::string utc_iso(int64_t seconds);
