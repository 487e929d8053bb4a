// The terms of the SQLite backend's search indexes (FTS5 tables with the
// ascii tokenizer and prefix indexes of 2 and 4 characters): pure functions
// from values and search texts to terms, private to the backend and its
// tests.
//
// Every byte of a value starts one term: the three bytes from there, filled
// up with 0x01 past the value's end (no value holds 0x01), written in
// hexadecimal (so that the tokenizer sees letters and digits only, whatever
// the bytes). A text of three bytes or more is found in a value only if
// every three bytes of it are a term of that value; a text of two bytes
// only if it begins a term, which the prefix index of four hexadecimal
// characters finds. A text of one byte has no term of its own (a prefix
// index for it would double the index's cost for the rarest of searches):
// the rows are looked at in ascending id, which finds a common byte soon.
// Terms never span two values. The index narrows, the row decides:
// candidates are checked against the stored values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The terms of a row's values, separated by blanks.
std::string search_terms(const std::vector<std::string_view>& values);

// The terms whose rows hold text, as FTS5 query expressions: for two
// bytes, a prefix query that finds exactly the rows holding it; for more,
// each distinct three bytes of it, at most kMaxQueryTerms of them spread
// over the text from its first to its last, every one of which a row
// holding the text has; none for one byte or none.
constexpr size_t kMaxQueryTerms = 12;
std::vector<std::string> search_query_terms(std::string_view text);

// Query expressions that must all hold, as one FTS5 query.
std::string all_of(const std::vector<std::string>& terms);
