#include "support/html_text.h"

#include <cstdlib>

namespace {

void put_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool has_class(const std::string& start_tag, const std::string& cls) {
  if (cls.empty()) return true;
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
    if (after >= html.size() || (html[after] != ' ' && html[after] != '>')) {
      pos = after;
      continue;
    }
    const size_t end = html.find('>', after);
    if (end == std::string::npos) return;
    const std::string start_tag = html.substr(pos, end + 1 - pos);
    const size_t stop = html.find(close, end);
    if (has_class(start_tag, cls))
      found(start_tag, end + 1, stop == std::string::npos ? html.size() : stop);
    pos = end + 1;
  }
}

}  // namespace

std::string html_unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
    if (semi == std::string::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    const std::string name = text.substr(i + 1, semi - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "nbsp") out += "\xC2\xA0";
    else if (!name.empty() && name[0] == '#')
      put_utf8(out, name.size() > 1 && (name[1] == 'x' || name[1] == 'X')
                        ? std::strtoul(name.c_str() + 2, nullptr, 16)
                        : std::strtoul(name.c_str() + 1, nullptr, 10));
    else {
      out += text[i];
      continue;
    }
    i = semi;
  }
  return out;
}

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
  const std::string key = " " + name + "=\"";
  const size_t at = start_tag.find(key);
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size();
  const size_t end = start_tag.find('"', begin);
  return html_unescape(start_tag.substr(begin, end - begin));
}
