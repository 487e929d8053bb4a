/*
 * Picks elements, attributes and text out of markup by plain string search, without building a
 * tree. each_element() is the shared scan behind element_texts() and start_tags(), with
 * has_class() as its filter, and attribute() reads values out of the start tags found.
 * foreign_markup() works separately: it walks the tags and checks names against the two sets
 * below. A page that gains a new element or attribute needs it added there, or the check reports
 * it.
 */
#include "support/html_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "support/json_value.h"

namespace {

// The elements and attributes of the web view's pages.
const std::set<std::string> kPageTags = {
    "html", "head", "meta", "title", "link", "body", "header", "a", "form", "input", "button",
    "main", "footer", "h1", "h2", "p", "div", "table", "thead", "tbody", "tr", "th", "td", "nav",
    "span", "time", "dl", "dt", "dd", "section", "ul", "li", "details", "summary", "code", "del",
    "ins", "br"};
const std::set<std::string> kPageAttributes = {
    "lang", "charset", "name", "content", "rel", "href", "class", "action", "method", "role",
    "type", "value", "maxlength", "placeholder", "aria-label", "aria-sort", "scope", "id",
    "datetime", "title"};

// The cast matters for bytes above 0x7F: a negative char passed to isalpha is undefined behaviour.
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool has_class(const std::string& start_tag, const std::string& cls) {
  if (cls.empty()) return true;
  // Spaces around both sides make this a whole-word match: "row" is found in "row odd" but not in
  // "row-odd".
  const std::string value = " " + attribute(start_tag, "class") + " ";
  return value.find(" " + cls + " ") != std::string::npos;
}

// Calls found(start, content_begin, content_end) for each matching element.
template <class Found>
void each_element(const std::string& html, const std::string& tag, const std::string& cls,
                  Found found) {
  const std::string open = "<" + tag;
  const std::string close = "</" + tag + ">";
  size_t pos = 0;
  while ((pos = html.find(open, pos)) != std::string::npos) {
    const size_t after = pos + open.size();
    // The name must end here, with a space or '>'. Otherwise a search for "th" would also stop at
    // "<thead>".
    if (after >= html.size() || (html[after] != ' ' && html[after] != '>')) {
      pos = after;
      continue;
    }
    const size_t end = html.find('>', after);
    if (end == std::string::npos) return;
    const std::string start_tag = html.substr(pos, end + 1 - pos);
    // Takes the nearest closing tag. An element without one runs to the end of the text.
    const size_t stop = html.find(close, end);
    if (has_class(start_tag, cls))
      found(start_tag, end + 1, stop == std::string::npos ? html.size() : stop);
    // Continues right after the start tag and not after the element, so a matching tag inside the
    // content is visited too.
    pos = end + 1;
  }
}

// &amp; &lt; &gt; &quot; &#39; &nbsp; and numeric references decoded.
std::string html_unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
    // A reference counts only if its ';' is at most 10 characters after the '&'; otherwise the '&'
    // is ordinary text.
    if (semi == std::string::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    // The name is what stands between '&' and ';'. For "&#x27;" it is "#x27", and the digits "27"
    // read as hex give 39, an apostrophe.
    const std::string name = text.substr(i + 1, semi - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "nbsp") out += "\xC2\xA0";
    else if (!name.empty() && name[0] == '#')
      append_utf8(out, name.size() > 1 && (name[1] == 'x' || name[1] == 'X')
                        ? std::strtoul(name.c_str() + 2, nullptr, 16)
                        : std::strtoul(name.c_str() + 1, nullptr, 10));
    else {
      // An unknown name keeps its '&', and the scan goes on with the next character, so the
      // reference comes out unchanged.
      out += text[i];
      continue;
    }
    // Jumps past the reference so its result is not decoded again: "&amp;lt;" becomes "&lt;", not
    // "<".
    i = semi;
  }
  return out;
}

}  // namespace

std::vector<std::string> element_texts(const std::string& html, const std::string& tag,
                                       const std::string& cls) {
  std::vector<std::string> texts;
  each_element(html, tag, cls, [&](const std::string&, size_t begin, size_t end) {
    std::string text;
    bool in_tag = false;
    for (size_t i = begin; i < end; ++i) {
      if (html[i] == '<') in_tag = true;
      else if (html[i] == '>') in_tag = false;
      else if (!in_tag) text += html[i];
    }
    // Decoding waits until the tags are gone. Done earlier, an escaped "&lt;b&gt;" would look like
    // a tag and be dropped.
    texts.push_back(html_unescape(text));
  });
  return texts;
}

std::vector<std::string> start_tags(const std::string& html, const std::string& tag,
                                    const std::string& cls) {
  std::vector<std::string> tags;
  each_element(html, tag, cls, [&](const std::string& start, size_t, size_t) { tags.push_back(start); });
  return tags;
}

std::string attribute(const std::string& start_tag, const std::string& name) {
  // The leading space keeps "name" from matching inside "data-name". Only values in double quotes
  // are found.
  const std::string key = " " + name + "=\"";
  const size_t at = start_tag.find(key);
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size();
  const size_t end = start_tag.find('"', begin);
  return html_unescape(start_tag.substr(begin, end - begin));
}

std::string foreign_markup(const std::string& html) {
  // Resumes one character after the last '<', so a raw '<' inside an attribute value is examined
  // as well.
  for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    // Closing tags and "<!DOCTYPE" are passed over, since no letter follows their '<'.
    if (i + 1 >= html.size() || !is_alpha(html[i + 1])) continue;
    size_t j = i + 1;
    while (j < html.size() && is_alnum(html[j])) ++j;
    const std::string tag = html.substr(i + 1, j - i - 1);
    if (kPageTags.count(tag) == 0) return "<" + tag;
    while (j < html.size() && html[j] != '>') {
      if (html[j] == ' ') {
        ++j;
        continue;
      }
      // A name ends at '=', a space or '>'. A stray '=' or the '/' of "<br/>" gives a name that is
      // not in the set and is reported, so the loop cannot stall.
      const size_t name_end = std::min(html.find_first_of("= >", j), html.size());
      const std::string name = html.substr(j, name_end - j);
      if (kPageAttributes.count(name) == 0) return "<" + tag + " " + name;
      j = name_end;
      if (j < html.size() && html[j] == '=') {
        // Values are quoted; an unquoted one is foreign too.
        if (j + 1 >= html.size() || html[j + 1] != '"') return "<" + tag + " " + name + "=";
        // Skips to the closing quote, so a space or '>' within the value does not end the
        // attribute or the tag.
        const size_t close = html.find('"', j + 2);
        if (close == std::string::npos) return "<" + tag + " " + name + "=\"";
        j = close + 1;
      }
    }
  }
  return "";
}
