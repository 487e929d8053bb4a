// Reading the web view's markup in tests, as the server writes it and as a
// browser serialises its DOM: the text of elements found by tag and class.
// Good for the flat elements the pages use (no element of the same tag
// nested inside), not for HTML at large.
#pragma once

#include <string>
#include <vector>

// The decoded text content (tags inside removed) of every <tag ...> whose
// class attribute holds cls as a word ("" for any), in document order.
std::vector<std::string> element_texts(const std::string& html, const std::string& tag,
                                       const std::string& cls = "");

// The start tags of every <tag ...> with class cls, as written.
std::vector<std::string> start_tags(const std::string& html, const std::string& tag,
                                    const std::string& cls = "");

// The decoded value of attribute name in a start tag; "" when absent.
std::string attribute(const std::string& start_tag, const std::string& name);

// The first element or attribute in markup the server wrote that none of
// its pages has ("<img", "<a onclick"), or "" when there is none: what a
// stored value would bring in if it were not escaped. Reads the server's
// own markup (every attribute value quoted), not HTML at large.
std::string foreign_markup(const std::string& html);
