// Request targets to routes: paths, ids and query parameters.
#include <algorithm>
#include <initializer_list>

#include "web/web.h"
#include "web/text.h"

namespace {

constexpr std::string_view kApi = "/api";

// The sort keys of the server list besides "count-N", in ServerOrder's order.
constexpr std::string_view kSortKeys[] = {"id", "name", "hostname", "location", "parts",
                                          "updated"};

// The id after prefix in path ("/servers/" + id): true with id set; false
// with the 400 answer in response when the rest is not an id.
bool id_after(std::string_view path, std::string_view prefix, std::string_view label, bool json,
              int64_t& id, WebResponse& response) {
  std::string_view text = path.substr(prefix.size());
  if (parse_id(text, id)) return true;
  response = web_error(400, json, invalid_id(label, text));
  return false;
}

// Every parameter must be one of allowed, and given once.
bool check_params(const std::vector<QueryParam>& params,
                  std::initializer_list<std::string_view> allowed, bool json,
                  WebResponse& response) {
  // The loop ends early on long queries: with two names allowed, a third parameter is either
  // unknown or a repeat, so the nested scan stays short.
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& name = params[i].first;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      std::string list;
      for (std::string_view a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
      response = web_error(400, json,
                           "unknown parameter '" + shown(name) + "'" +
                               (list.empty() ? " (this page takes none)"
                                             : " (allowed: " + list + ")"));
      return false;
    }
    // By now the name is known to be one of the allowed ones, so the message can quote it without
    // shown().
    for (size_t j = 0; j < i; ++j) {
      if (params[j].first == name) {
        response = web_error(400, json, "parameter '" + name + "' given more than once");
        return false;
      }
    }
  }
  return true;
}

// Fills sort, descending and page. check_params has ruled out repeats and other names, so the else
// branch can only be "page". A parameter that is not given leaves the field as WebRoute() set it.
bool index_params(const std::vector<QueryParam>& params, WebRoute& route,
                  WebResponse& response) {
  if (!check_params(params, {"sort", "page"}, route.json, response)) return false;
  for (const auto& [name, value] : params) {
    if (name == "sort") {
      std::string_view key = value;
      // "-name" sets descending and leaves "name" to be checked and stored. A lone "-" or an empty
      // value leaves an empty key, which matches no sort key and gets a 400.
      route.descending = !key.empty() && key.front() == '-';
      if (route.descending) key.remove_prefix(1);
      if (!parse_sort_key(key)) {
        response = web_error(400, route.json,
                             "unknown sort key '" + shown(value) +
                                 "' (id, name, hostname, location, parts, updated or count-N "
                                 "for part type N; a leading - sorts descending)");
        return false;
      }
      route.sort = std::string(key);
    } else {
      int64_t page = 0;
      if (!parse_id(value, page)) {
        response = web_error(400, route.json,
                             "invalid page '" + shown(value) + "' (expected a number from 1)");
        return false;
      }
      route.page = static_cast<size_t>(page);
    }
  }
  return true;
}

bool search_params(const std::vector<QueryParam>& params, WebRoute& route,
                   WebResponse& response) {
  if (!check_params(params, {"q"}, route.json, response)) return false;
  for (const auto& [name, value] : params) {
    // The value is already percent-decoded, so the limit counts decoded bytes: "%41" counts as
    // one, not three.
    if (value.size() > kMaxQueryBytes) {
      response = web_error(400, route.json,
                           "search text of " + std::to_string(value.size()) +
                               " bytes (at most " + std::to_string(kMaxQueryBytes) + ")");
      return false;
    }
    route.query = value;
  }
  // Runs after the loop to catch both a missing q and an empty one. Only the JSON form refuses
  // these; the HTML form goes on with an empty query.
  if (route.json && route.query.empty()) {
    response = web_error(400, route.json, "no search text: give ?q=TEXT");
    return false;
  }
  return true;
}

bool history_params(const std::vector<QueryParam>& params, WebRoute& route,
                    WebResponse& response) {
  if (!check_params(params, {"before"}, route.json, response)) return false;
  for (const auto& [name, value] : params) {
    // Parsed straight into the route; without the parameter, before keeps its default.
    if (!parse_id(value, route.before)) {
      response = web_error(400, route.json, invalid_id("change id", value));
      return false;
    }
  }
  return true;
}

bool changes_params(const std::vector<QueryParam>& params, WebRoute& route,
                    WebResponse& response) {
  if (!check_params(params, {"server", "since", "limit"}, route.json, response)) return false;
  for (const auto& [name, value] : params) {
    // Each name has its own target and upper bound, and "server" lands in route.id. Zero is a
    // meaningful value for server and since, but limit needs the extra test because parse_number
    // is given no lower bound.
    bool ok = false;
    if (name == "server") ok = parse_number(value, INT64_MAX, route.id);
    else if (name == "since") ok = parse_number(value, INT64_MAX, route.since);
    else ok = parse_number(value, kMaxApiChanges, route.limit) && route.limit > 0;
    if (!ok) {
      response = web_error(
          400, route.json,
          "invalid " + name + " '" + shown(value) + "' (expected " +
              (name == "limit" ? "a number from 1 to " + std::to_string(kMaxApiChanges)
                               : name == "server" ? std::string("0 for every server, or a server id")
                                                  : std::string("0, or the id of a change")) +
              ")");
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<ServerOrder> parse_sort_key(std::string_view text) {
  ServerOrder key;
  // Tested before the table because the number is part of the key: "count-12" passes "12" to
  // parse_id, which fills type_id. The other keys leave type_id at its default.
  if (text.starts_with("count-")) {
    if (!parse_id(text.substr(6), key.type_id)) return std::nullopt;
    key.column = ServerOrder::kCount;
    return key;
  }
  const auto* at = std::find(std::begin(kSortKeys), std::end(kSortKeys), text);
  if (at == std::end(kSortKeys)) return std::nullopt;
  // The position in kSortKeys becomes the enum value, so "hostname" gives 2. Adding or moving a
  // key on one side alone would silently sort by another column.
  key.column = static_cast<ServerOrder::Column>(at - std::begin(kSortKeys));
  return key;
}

bool is_api_target(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  // The slash in the second test keeps "/apix" out, while "/api" alone still counts and so gets
  // its errors as JSON.
  return path == kApi || path.starts_with("/api/");
}

// True means route is ready to be read and rendered. False means response already holds the final
// answer, which need not be an error: the stylesheet is sent this way too.
bool route_request(std::string_view method, std::string_view target, WebRoute& route,
                   WebResponse& response) {
  const size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  // Clears whatever an earlier request left in route. The form is set right after, before any
  // check can fail, because each error below is written in that form.
  route = WebRoute();
  route.json = is_api_target(path);
  if (method != "GET" && method != "HEAD") {
    response = web_error(405, route.json,
                         "method " + shown(method) + " not allowed: this view only reads "
                         "(GET and HEAD)");
    // HTTP requires an Allow header with a 405 answer.
    response.allow_header = true;
    return false;
  }
  // Counts the whole target, query included, and comes before the query is split and decoded, so
  // an overlong one costs no more work.
  if (target.size() > kMaxTargetBytes) {
    response = web_error(414, route.json,
                         "request target of " + std::to_string(target.size()) +
                             " bytes (at most " + std::to_string(kMaxTargetBytes) + ")");
    return false;
  }
  std::vector<QueryParam> params;
  std::string error;
  if (!parse_query(query, params, error)) {
    response = web_error(400, route.json, error);
    return false;
  }
  // Dropping "/api" lets both forms share the comparisons below: "/api/parts/7" and "/parts/7"
  // both give "/parts/7". A bare "/api" leaves an empty rest, matches nothing and ends in the 404.
  const std::string_view rest = route.json ? path.substr(kApi.size()) : path;
  if (!route.json && path == "/style.css") {
    // With no names allowed, any query parameter turns the stylesheet request into a 400.
    if (!check_params(params, {}, false, response)) return false;
    response = web_stylesheet();
    return false;
  }
  if (!route.json && path == "/metrics") {
    route.kind = WebRoute::kMetrics;
    return check_params(params, {}, false, response);
  }
  // The list has a different path in each form. "/servers" without the prefix is no page, and
  // neither is "/api/".
  if (rest == (route.json ? "/servers" : "/")) {
    route.kind = WebRoute::kIndex;
    return index_params(params, route, response);
  }
  if (rest == "/search") {
    route.kind = WebRoute::kSearch;
    return search_params(params, route, response);
  }
  if (route.json && rest == "/changes") {
    route.kind = WebRoute::kChanges;
    return changes_params(params, route, response);
  }
  // History has to be tested before the plain server page, whose prefix it shares; there
  // "42/history" would be taken as the id.
  constexpr std::string_view kHistorySuffix = "/history";
  if (!route.json && rest.starts_with("/servers/") && rest.ends_with(kHistorySuffix)) {
    route.kind = WebRoute::kHistory;
    return id_after(rest.substr(0, rest.size() - kHistorySuffix.size()), "/servers/", "server id",
                    false, route.id, response) &&
           history_params(params, route, response);
  }
  if (rest.starts_with("/servers/")) {
    route.kind = WebRoute::kServer;
    // The && stops at the first failure, so a bad id is reported ahead of a bad parameter and its
    // response is not overwritten.
    return id_after(rest, "/servers/", "server id", route.json, route.id, response) &&
           check_params(params, {}, route.json, response);
  }
  if (rest.starts_with("/parts/")) {
    route.kind = WebRoute::kPart;
    return id_after(rest, "/parts/", "part id", route.json, route.id, response) &&
           check_params(params, {}, route.json, response);
  }
  response = web_error(404, route.json, "no such page: " + shown(path));
  return false;
}
