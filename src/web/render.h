// What the HTML pages and the JSON documents of the web view share: how a
// stored part is summed up and how its values split into lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parts/parts.h"
#include "web/web.h"

// A part's summary: for the discovery types the line and detail lines of the
// discover-only tree; for other types its fields, a few of them, on one
// line.
// fields: the part's decoded fields (see decode_fields).
PartSummary summary_of(const WebPart& part);
PartSummary summary_of(const WebPart& part,
                       const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// A value that holds a list: one of the list keys, or holding 0x02.
bool is_list(std::string_view key, std::string_view value);
// The items of a list value, cut at 0x02 as rosterctl cuts them: empty text
// gives none, a separator at the very end no empty last item.
std::vector<std::string_view> list_items(std::string_view value);

// A part is stale when its server's newest part is more than a day newer.
inline bool is_stale(int64_t updated, int64_t newest) {
  return newest - updated > kStaleSeconds;
}

// "Not found" and the like, for pages and logs.
std::string_view status_text(int status);

// The renderers of the two forms, by route.
WebResponse render_html(const WebRoute& route, const WebData& data);
WebResponse render_json(const WebRoute& route, const WebData& data);
WebResponse html_error(int status, std::string_view message);
WebResponse json_error(int status, std::string_view message);
// The metrics' text: the counters, and the figures of data unless its read
// failed.
WebResponse render_metrics(const Metrics& metrics, const WebData& data);

// An answer of that status and type.
inline WebResponse web_answer(int status, std::string_view type, std::string body) {
  WebResponse r;
  r.status = status;
  r.content_type = type;
  r.body = std::move(body);
  return r;
}

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kCssType = "text/css; charset=utf-8";
