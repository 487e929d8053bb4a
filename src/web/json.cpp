// The JSON documents of the API: the pages' content for scripts. Ids,
// counts and times are numbers; every stored value is a string as stored
// (numbers too), a list value an array of strings.

#include "web/render.h"
#include "web/text.h"

namespace {

// Writes one document; commas come by themselves.
class Json {
 public:
  // The separator belongs to the enclosing level, so comma() runs before the new level is pushed.
  // The true pushed here means that nothing has been written inside this bracket yet.
  Json& open(char bracket) {
    comma();
    out_ += bracket;
    first_.push_back(true);
    return *this;
  }
  // The bracket has to match the last open(), which is not checked here, and a level must be open:
  // pop_back() on an empty first_ is undefined. open() has already marked the parent as non-empty,
  // so a sibling that follows gets its comma.
  Json& close(char bracket) {
    out_ += bracket;
    first_.pop_back();
    return *this;
  }
  // A value or an open() must follow: after_key_ makes the next comma() write nothing, so the
  // value comes straight after the colon. open('{'), key("a"), number(1), key("b"), number(2),
  // close('}') gives {"a":1,"b":2}.
  Json& key(std::string_view k) {
    comma();
    append_json(out_, k);
    out_ += ':';
    after_key_ = true;
    return *this;
  }
  Json& string(std::string_view v) {
    comma();
    append_json(out_, v);
    return *this;
  }
  Json& number(int64_t n) {
    comma();
    append_number(out_, n);
    return *this;
  }
  void reserve(size_t n) { out_.reserve(n); }
  Json& boolean(bool b) {
    comma();
    out_ += b ? "true" : "false";
    return *this;
  }
  Json& time(int64_t seconds) {  // 0: no time
    // number() calls comma() itself, so the call below serves the null alone. Were it made before
    // this test, it would use up after_key_ and number() would add a comma after the colon, as in
    // "retired":,5.
    if (seconds != 0) return number(seconds);
    comma();
    out_ += "null";
    return *this;
  }
  // Empties the writer, so it must be the last call on it. A plain return of the member out_ would
  // copy the whole document.
  std::string finish() {
    out_ += '\n';
    return std::move(out_);
  }

 private:
  // Runs ahead of each key, value and opening bracket. Nothing is written straight after a key or
  // outside all brackets; elsewhere a comma is, except before the first entry of a level.
  void comma() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }

  std::string out_;
  // One entry per open bracket, the innermost last: true until something is written in it.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Writes members without braces, so that the caller owns the object and can add members of its own
// after these.
void server_members(Json& j, const WebServer& s) {
  j.key("id").number(s.id);
  j.key("name").string(s.name);
  j.key("hostname").string(s.hostname);
  j.key("location").string(s.location);
  j.key("description").string(s.description);
}

void fields_member(Json& j, const std::vector<FieldPair>& pairs) {
  j.key("fields").open('{');
  for (const FieldPair& f : pairs) {
    j.key(f.first);
    if (!is_list(f.first, f.second)) {
      j.string(f.second);
      continue;
    }
    j.open('[');
    for (std::string_view item : list_items(f.second)) j.string(item);
    j.close(']');
  }
  j.close('}');
}

void summary_members(Json& j, const WebPart& p, const std::vector<FieldPair>& pairs) {
  const PartSummary s = summary_of(p, pairs);
  j.key("summary").string(s.title);
  j.key("details").open('[');
  for (const std::string& line : s.details) j.string(line);
  j.close(']');
}

void part_members(Json& j, const WebPart& p) {
  j.key("id").number(p.id);
  j.key("type").string(p.type);
  j.key("server_id").number(p.server_id);
  j.key("serial").string(p.serial);
  j.key("updated").number(p.updated);
  // 0 marks a part that is not retired, and comes out as null.
  j.key("retired").time(p.retired);
}

// One change: the event, and each changed key with its old and new value.
void change_object(Json& j, const WebChange& c) {
  j.open('{');
  j.key("id").number(c.id);
  j.key("time").number(c.time);
  j.key("server_id").number(c.server_id);
  j.key("part_id").number(c.part_id);
  j.key("type").string(c.type);
  j.key("kind").string(c.kind);
  // Present for moves alone, so a script must not expect this member in other kinds of change.
  if (c.kind == "moved") j.key("from_server").number(c.from_server);
  j.key("verb").string(c.verb);
  j.key("peer").string(c.peer);
  j.key("changes").open('[');
  for (const auto& [key, from, to] : c.keys) {
    j.open('{');
    j.key("key").string(key);
    j.key("old").string(from);
    j.key("new").string(to);
    j.close('}');
  }
  j.close(']').close('}');
}

void changes_member(Json& j, const std::vector<WebChange>& changes) {
  j.key("changes").open('[');
  for (const WebChange& c : changes) change_object(j, c);
  j.close(']');
}

std::string index_doc(const WebRoute& route, const WebData& data) {
  Json j;
  j.open('{');
  j.key("total").number(static_cast<int64_t>(data.total));
  j.key("page").number(static_cast<int64_t>(route.page));
  j.key("pages").number(static_cast<int64_t>(data.pages));
  j.key("per_page").number(static_cast<int64_t>(kServersPerPage));
  // Written with a leading minus when descending: a sort key k becomes -k.
  j.key("sort").string((route.descending ? "-" : "") + route.sort);
  j.key("servers").open('[');
  for (const WebServer& s : data.servers) {
    j.open('{');
    server_members(j, s);
    j.key("parts").number(s.parts);
    j.key("counts").open('{');
    // counts runs parallel to data.types, so counts[i] belongs to types[i]. read_index sizes it to
    // match; a shorter one would be read past its end.
    for (size_t i = 0; i < data.types.size(); ++i)
      j.key(data.types[i].second).number(s.counts[i]);
    j.close('}');
    j.key("newest_update").time(s.newest);
    j.close('}');
  }
  j.close(']').close('}');
  return j.finish();
}

std::string machine_doc(const WebData& data) {
  // The server must have been found: read_machine leaves servers empty and sets data.missing
  // otherwise, and front() of an empty vector is undefined.
  const WebServer& s = data.servers.front();
  Json j;
  // An estimate to spare reallocations, not a limit. Two parts with 300 and 500 bytes of fields
  // give 1024 + 812 + 1012 = 2848; retired parts and changes are not counted, and the string grows
  // if they need more.
  size_t size = 1024;
  for (const WebPart& p : data.parts) size += p.fields.size() + 512;
  j.reserve(size);
  j.open('{');
  server_members(j, s);
  j.key("newest_update").time(s.newest);
  j.key("parts").open('[');
  std::vector<FieldPair> pairs;
  for (const WebPart& p : data.parts) {
    decode_fields(p.fields, pairs);
    j.open('{');
    part_members(j, p);
    // Measured against the newest update among the parts in use. Retired parts below get no such
    // member, as read_machine leaves them out of newest.
    j.key("stale").boolean(is_stale(p.updated, s.newest));
    summary_members(j, p, pairs);
    fields_member(j, pairs);
    j.close('}');
  }
  j.close(']');
  j.key("retired_parts").open('[');
  for (const WebPart& p : data.retired) {
    decode_fields(p.fields, pairs);
    j.open('{');
    part_members(j, p);
    summary_members(j, p, pairs);
    fields_member(j, pairs);
    j.close('}');
  }
  j.close(']');
  // The latest changes, newest first; all of them at /api/changes.
  changes_member(j, data.changes);
  j.key("history").string("/api/changes?server=" + std::to_string(s.id));
  j.close('}');
  return j.finish();
}

std::string part_doc(const WebData& data) {
  // Needs the part to have been found, as read_part adds none when it sets data.missing.
  const WebPart& p = data.parts.front();
  std::vector<FieldPair> pairs;
  decode_fields(p.fields, pairs);
  Json j;
  j.open('{');
  part_members(j, p);
  // The server's row may not have been found, which gives an empty name. The temporary string
  // lives until the end of the statement, by when string() has copied it out.
  j.key("server_name").string(data.servers.empty() ? "" : data.servers.front().name);
  summary_members(j, p, pairs);
  fields_member(j, pairs);
  changes_member(j, data.changes);
  j.close('}');
  return j.finish();
}

// The changes asked for, oldest first; next is the since of the page after.
std::string changes_doc(const WebRoute& route, const WebData& data) {
  Json j;
  j.open('{');
  j.key("server").number(route.id);
  j.key("since").number(route.since);
  j.key("limit").number(route.limit);
  changes_member(j, data.changes);
  // Changes come oldest first, so the last id is where the next page starts. With since 40 and
  // changes 41 and 45, next is 45; with no changes it stays 40, and a script can ask again from
  // there.
  j.key("next").number(data.changes.empty() ? route.since : data.changes.back().id);
  j.close('}');
  return j.finish();
}

std::string search_doc(const WebRoute& route, const WebData& data) {
  Json j;
  j.open('{');
  j.key("query").string(route.query);
  // Counted up to kMaxSearchCount: exact below, "more than" (not exact) at it.
  j.key("servers_total").number(static_cast<int64_t>(std::min(data.total, kMaxSearchCount)));
  // read_search asks for a count of up to kMaxSearchCount + 1, and that one extra tells a total of
  // just kMaxSearchCount, which is exact, from a larger one, which is cut to it above.
  j.key("servers_total_exact").boolean(data.total <= kMaxSearchCount);
  j.key("servers").open('[');
  for (const WebServer& s : data.servers) {
    j.open('{');
    server_members(j, s);
    j.close('}');
  }
  j.close(']');
  j.key("parts_total").number(static_cast<int64_t>(std::min(data.total_parts, kMaxSearchCount)));
  j.key("parts_total_exact").boolean(data.total_parts <= kMaxSearchCount);
  j.key("parts").open('[');
  for (const WebPart& p : data.parts) {
    j.open('{');
    part_members(j, p);
    // read_search leaves out servers whose row it did not find, so a missing entry is normal and
    // gives an empty name.
    auto name = data.server_names.find(p.server_id);
    j.key("server_name").string(name == data.server_names.end() ? "" : name->second);
    j.key("summary").string(summary_of(p).title);
    j.key("matched").open('[');
    for (const std::string& m : p.matched) j.string(m);
    j.close(']').close('}');
  }
  j.close(']').close('}');
  return j.finish();
}

WebResponse json(std::string body, int status = 200) {
  return web_answer(status, kJsonType, std::move(body));
}

}  // namespace

// data must come from read_web_data for this same route, with neither missing, bad nor failure
// set: the documents trust what that kind of read fills in and do not look at those members.
WebResponse render_json(const WebRoute& route, const WebData& data) {
  switch (route.kind) {
    case WebRoute::kIndex: return json(index_doc(route, data));
    case WebRoute::kServer: return json(machine_doc(data));
    case WebRoute::kPart: return json(part_doc(data));
    case WebRoute::kSearch: return json(search_doc(route, data));
    case WebRoute::kChanges: return json(changes_doc(route, data));
    case WebRoute::kHistory: break;  // the changes are at /api/changes
    case WebRoute::kMetrics: break;  // text of its own (render_metrics)
  }
  return json_error(404, "no such document");
}

// The status goes into the body as well as the answer, so a script that sees the text alone can
// still tell errors apart.
WebResponse json_error(int status, std::string_view message) {
  Json j;
  j.open('{');
  j.key("error").string(message);
  j.key("status").number(status);
  j.close('}');
  return json(j.finish(), status);
}
