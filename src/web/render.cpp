// The web view's answers by route and form, and what both forms share.
#include "web/render.h"

#include <algorithm>
#include <iterator>


namespace {

// Other types show this many fields on their line.
constexpr size_t kOtherSummaryFields = 6;

}  // namespace

PartSummary summary_of(const WebPart& part) {
  std::vector<FieldPair> pairs;
  decode_fields(part.fields, pairs);
  return summary_of(part, pairs);
}

// With a section and a stored serial, the pairs are copied with that serial slotted in and go to
// summarize_part. For other types the line is built here as "key=value" pieces, so a part with no
// fields and no given serial ends with an empty title.
PartSummary summary_of(const WebPart& part, const std::vector<FieldPair>& pairs) {
  if (section_of(part.type) != nullptr) {
    // The tree is drawn from discovered fields, where the serial is one of
    // them.
    if (part.serial.empty()) return summarize_part(part.type, pairs);
    std::vector<FieldPair> fields;
    fields.reserve(pairs.size() + 1);
    // The three inserts keep the order of the fields: those before the position found, then the
    // serial, then the rest. The new pair views part.serial, so part must outlive the call below.
    auto at = field_position(pairs, "serial");
    fields.insert(fields.end(), pairs.begin(), at);
    fields.emplace_back("serial", part.serial);
    fields.insert(fields.end(), at, pairs.end());
    return summarize_part(part.type, fields);
  }
  PartSummary r;
  size_t shown = 0;
  for (const FieldPair& p : pairs) {
    // Six pairs pass with shown at 0 to 5; a seventh finds it at 6 and leaves only the ellipsis.
    // Exactly six pairs get none.
    if (shown++ == kOtherSummaryFields) {
      r.title += "  …";
      break;
    }
    if (!r.title.empty()) r.title += "  ";
    r.title.append(p.first).append("=");
    if (is_list(p.first, p.second)) {
      std::vector<std::string_view> items = list_items(p.second);
      for (size_t i = 0; i < items.size(); ++i) r.title.append(i ? ", " : "").append(items[i]);
    } else {
      r.title.append(p.second);
    }
  }
  if (is_given(part.serial))
    r.title.append(r.title.empty() ? "" : "  ").append("s/n: ").append(part.serial);
  return r;
}

bool is_list(std::string_view key, std::string_view value) {
  // The key test is needed for a list of one item, whose value has no separator.
  return value.find('\x02') != std::string_view::npos ||
         std::find(kListFields.begin(), kListFields.end(), key) != kListFields.end();
}

std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> items;
  size_t start = 0;
  // "a\x02b\x02" gives "a" and "b", then start equals the size of 4 and the loop ends. Empty items
  // elsewhere are kept. The items are views into value.
  while (start < value.size()) {
    const size_t sep = value.find('\x02', start);
    if (sep == std::string_view::npos) {
      items.push_back(value.substr(start));
      break;
    }
    items.push_back(value.substr(start, sep - start));
    start = sep + 1;
  }
  return items;
}

std::string_view status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad request";
    case 404: return "Not found";
    case 405: return "Method not allowed";
    case 414: return "Request target too long";
    case 500: return "Storage error";
    case 503: return "Stopping";
    default: return "Error";
  }
}

WebResponse render_web(const WebRoute& route, const WebData& data, const Metrics* metrics) {
  auto error = [&route](int status, std::string_view message) {
    return web_error(status, route.json, message);
  };
  // Metrics come before the checks of data, so a failed read still gets an answer with the
  // counters.
  if (route.kind == WebRoute::kMetrics) {
    if (metrics == nullptr) return error(404, "no such page: /metrics");
    return render_metrics(*metrics, data);
  }
  // A failed read outranks the other two, since nothing can be said about what exists after it.
  if (!data.failure.empty()) return error(500, data.failure);
  if (!data.missing.empty()) return error(404, data.missing);
  if (!data.bad.empty()) return error(400, data.bad);
  return route.json ? render_json(route, data) : render_html(route, data);
}

WebResponse web_error(int status, bool json, std::string_view message) {
  return json ? json_error(status, message) : html_error(status, message);
}
