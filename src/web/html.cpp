// The HTML pages. Every stored value goes through append_html, in text and
// in attributes alike; links are built from ids and fixed words only, so no
// stored value ever becomes a URL.
#include <algorithm>
#include <map>

#include "web/render.h"
#include "web/text.h"

namespace {

// Shown as the search box's placeholder and in the hint of the empty search page. Both write it
// unescaped, so it must hold no quotes or markup.
constexpr std::string_view kSearchHint = "name, hostname, serial, MAC, model or locator";

// Builds a page in one string: the constructor writes everything up to the opening main tag, the
// methods append to it, and finish() closes it and moves the string out, so nothing may be added
// afterwards. The methods return the page itself to allow chains. raw() is for markup, text() for
// values.
class Page {
 public:
  // reserve: about how long the page will be.
  explicit Page(std::string_view title, std::string_view query = {}, size_t reserve = 0) {
    // The extra 2048 bytes are for the frame around the content. A wrong guess costs a
    // reallocation or some memory, not correctness.
    out_.reserve(reserve + 2048);
    out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    text(title);
    out_ += " · hwroster</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n"
            "<body>\n<header>\n<a class=\"brand\" href=\"/\">hwroster</a>\n"
            "<form class=\"search\" action=\"/search\" method=\"get\" role=\"search\">"
            "<input type=\"search\" name=\"q\" value=\"";
    // Puts the query back into the search box. It stands inside a quoted attribute, so it must go
    // through text().
    text(query);
    out_ += "\" maxlength=\"256\" placeholder=\"";
    out_ += kSearchHint;
    out_ += "\" aria-label=\"Search\"><button type=\"submit\">Search</button></form>\n"
            "</header>\n<main>\n";
  }

  // Ends the page; api is the same content's JSON document ("" for none).
  std::string finish(std::string_view api) {
    out_ += "</main>\n<footer>A read-only view of the inventory";
    if (!api.empty()) {
      out_ += " · <a href=\"";
      append_html(out_, api);  // "&" between parameters
      out_ += "\">this page as JSON</a>";
    }
    out_ += "</footer>\n</body>\n</html>\n";
    return std::move(out_);
  }

  // Appends without escaping: pass only literals, numbers or text made here that cannot hold
  // markup. Anything stored or sent by a client belongs in text().
  Page& raw(std::string_view markup) {
    out_ += markup;
    return *this;
  }
  Page& text(std::string_view bytes) {
    append_html(out_, bytes);
    return *this;
  }
  Page& number(int64_t n) {
    append_number(out_, n);
    return *this;
  }
  Page& time(int64_t seconds) {
    // Zero means that there is no time. It leaves before the cache is consulted, so zero can also
    // mark the cache as empty.
    if (seconds == 0) return raw("–");
    // Parts discovered together share their second: it is formatted once.
    if (seconds != time_seconds_) {
      time_seconds_ = seconds;
      time_markup_ = "<time datetime=\"" + utc_iso(seconds) + "\">" + utc_minutes(seconds) + "</time>";
    }
    out_ += time_markup_;
    return *this;
  }
  Page& server_link(int64_t id, std::string_view name) {
    out_ += "<a href=\"/servers/";
    number(id).raw("\">");
    // An empty name would leave a link with nothing to click on.
    if (name.empty()) return raw("(no name)</a>");
    return text(name).raw("</a>");
  }
  Page& part_link(int64_t id, std::string_view label) {
    out_ += "<a href=\"/parts/";
    number(id).raw("\">");
    return text(label).raw("</a>");
  }
  // A value as text, or a list of its items.
  Page& value(std::string_view key, std::string_view value) {
    // The key takes part in deciding whether this is a list; any other value is written as plain
    // text.
    if (!is_list(key, value)) return text(value);
    std::vector<std::string_view> items = list_items(value);
    if (items.empty()) return raw("<span class=\"none\">(empty list)</span>");
    raw("<ul class=\"list\">");
    for (std::string_view item : items) raw("<li>").text(item).raw("</li>");
    return raw("</ul>");
  }
  // The summary line and detail lines of a part.
  Page& summary(const PartSummary& s) {
    raw("<span class=\"title\">").text(s.title).raw("</span>");
    for (const std::string& line : s.details) raw("<span class=\"detail\">").text(line).raw("</span>");
    return *this;
  }
  Page& stale_mark(int64_t updated, int64_t newest) {
    // Whole days, rounded down: a gap of 200000 seconds gives 2. A gap under 86400 would read "0
    // days", so callers mark only parts that is_stale picks out.
    const int64_t days = (newest - updated) / 86400;
    raw("<span class=\"stale-mark\" title=\"last updated ").raw(utc_minutes(updated));
    raw(", ").number(days).raw(days == 1 ? " day" : " days");
    return raw(" before the newest part of this server: discovery no longer reports it\">"
               "stale</span>");
  }
  // "retired since TIME".
  Page& retired_mark(int64_t retired) {
    raw("<span class=\"retired-mark\">retired since ").time(retired);
    return raw("</span>");
  }
  // Changes as rows of a table, newest first: when, what (linked when it
  // is a part of another page), the event, its keys and who.
  Page& changes(const std::vector<WebChange>& list, bool part_column) {
    raw("<div class=\"scroll\"><table class=\"changes\">\n<thead><tr><th scope=\"col\">#</th>"
        "<th scope=\"col\">When</th>");
    // Left out on a part's own page, where each row would name the same part. The cell in the rows
    // below is under the same condition, which keeps the columns aligned.
    if (part_column) raw("<th scope=\"col\">What</th>");
    raw("<th scope=\"col\">Event</th><th scope=\"col\">Values</th>"
        "<th scope=\"col\">By</th></tr></thead>\n<tbody>\n");
    for (const WebChange& c : list) {
      // The id makes each change reachable by a fragment such as #change-12, and the kind doubles
      // as a class for the style sheet.
      raw("<tr class=\"change ").text(c.kind).raw("\" id=\"change-").number(c.id).raw("\">");
      raw("<td class=\"num\">").number(c.id).raw("</td><td>").time(c.time).raw("</td>");
      if (part_column) {
        raw("<td>");
        // An id of 0 means none. The part is tested first because a change to a part can name its
        // server as well; a row with neither is about the part types.
        if (c.part_id != 0) part_link(c.part_id, c.type + " " + std::to_string(c.part_id));
        else if (c.server_id != 0) raw("the server");
        else raw("part types");
        raw("</td>");
      }
      raw("<td class=\"kind\">").text(c.kind);
      // from_server is 0 when the origin is not known; the row then says just "moved".
      if (c.kind == "moved" && c.from_server != 0) {
        raw(" from ");
        number_link("/servers/", c.from_server);
      }
      raw("</td><td class=\"values\">");
      // An added key has only a new value and a removed one only an old value; any other kind
      // shows both, old before new.
      const bool added = c.kind == "added", removed = c.kind == "removed";
      for (size_t i = 0; i < c.keys.size(); ++i) {
        const auto& [key, from, to] = c.keys[i];
        raw(i ? "<br>" : "").raw("<span class=\"key\">").text(key).raw("</span>: ");
        if (added) {
          text(to);
        } else if (removed) {
          raw("<del>").text(from).raw("</del>");
        } else {
          raw("<del>").text(from).raw("</del> → <ins>").text(to).raw("</ins>");
        }
      }
      raw("</td><td>").text(c.verb).raw(" from ").text(c.peer).raw("</td></tr>\n");
    }
    return raw("</tbody>\n</table></div>\n");
  }
  // A link made of a fixed path and a number: "/servers/" and 3.
  Page& number_link(std::string_view path, int64_t id) {
    raw("<a href=\"").raw(path).number(id).raw("\">").number(id);
    return raw("</a>");
  }
  // Every field of a part (decoded into pairs) as rows of a table, the
  // stored columns first.
  Page& field_rows(const WebPart& p, const std::vector<FieldPair>& pairs) {
    // Writes rows only, so the caller supplies the table tags and can put rows of its own first,
    // as part_page does with type and server.
    raw("<tr><th scope=\"row\">id</th><td>").part_link(p.id, std::to_string(p.id));
    raw("</td></tr>\n<tr><th scope=\"row\">serial</th><td>");
    if (p.serial.empty()) raw("<span class=\"none\">(none)</span>");
    else text(p.serial);
    raw("</td></tr>\n<tr><th scope=\"row\">updated</th><td>").time(p.updated).raw("</td></tr>\n");
    // Goes through value() and not text(), so that a field holding a list is shown as one.
    for (const FieldPair& f : pairs) {
      raw("<tr><th scope=\"row\">").text(f.first).raw("</th><td>").value(f.first, f.second);
      raw("</td></tr>\n");
    }
    return *this;
  }

 private:
  std::string out_;
  // The second that time_markup_ was made for. It starts at 0, which time() never looks up, so the
  // empty markup cannot be written by mistake.
  int64_t time_seconds_ = 0;
  std::string time_markup_;
};

WebResponse html(std::string body, int status = 200) {
  return web_answer(status, kHtmlType, std::move(body));
}

// The title of a part type's column and section.
std::string type_title(std::string_view type) {
  // A type without a section of its own is shown under its stored name.
  const PartSection* s = section_of(type);
  return std::string(s ? s->title : type);
}

// ?sort=...&page=... for the server list.
std::string index_link(bool json, std::string_view sort, bool descending, size_t page) {
  std::string link = json ? "/api/servers" : "/";
  // The default order stays out of the link, so the first page has a single plain address: name
  // ascending gives "/", and its page 2 gives "/?page=2".
  const bool default_sort = sort == "name" && !descending;
  if (!default_sort) link += "?sort=" + std::string(descending ? "-" : "") + std::string(sort);
  // The page is the first parameter when no sort was written and the second otherwise: parts
  // descending, page 3, gives "/?sort=-parts&page=3".
  if (page > 1) link += std::string(default_sort ? "?" : "&") + "page=" + std::to_string(page);
  return link;
}

// A column head that sorts by key, the other way round when it already does.
void sort_head(Page& page, const WebRoute& route, std::string_view key, std::string_view title,
               bool number) {
  const bool current = route.sort == key;
  page.raw(number ? "<th scope=\"col\" class=\"num\"" : "<th scope=\"col\"");
  if (current) page.raw(route.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"");
  page.raw("><a href=\"");
  // Only the column sorted ascending now links to descending; one sorted descending goes back to
  // ascending, and the others start ascending. The link leads to page 1, since the old page number
  // means nothing in a new order.
  page.text(index_link(false, key, current && !route.descending, 1)).raw("\">").text(title);
  if (current) page.raw(route.descending ? " ▼" : " ▲");
  page.raw("</a></th>");
}

std::string index_page(const WebRoute& route, const WebData& data) {
  Page page("Servers");
  page.raw("<h1>Servers</h1>\n");
  // Without servers there is no table and no pager, so the page ends here with the plain JSON
  // address.
  if (data.total == 0) {
    page.raw("<p class=\"empty\">No servers yet: add one with <code>rosterctl add-server</code>."
             "</p>\n");
    return page.finish("/api/servers");
  }
  page.raw("<p class=\"count\">").number(static_cast<int64_t>(data.total));
  page.raw(data.total == 1 ? " server" : " servers");
  if (data.pages > 1) {
    page.raw(" · page ").number(static_cast<int64_t>(route.page)).raw(" of ");
    page.number(static_cast<int64_t>(data.pages));
  }
  page.raw("</p>\n<div class=\"scroll\"><table class=\"servers\">\n<thead><tr>");
  sort_head(page, route, "id", "#", true);
  sort_head(page, route, "name", "Name", false);
  sort_head(page, route, "hostname", "Hostname", false);
  sort_head(page, route, "location", "Location", false);
  // One column for each part type, sorted by a key such as "count-3" for the type with id 3. The
  // rows print s.counts in the order it has, so that order must match data.types.
  for (const auto& [id, name] : data.types)
    sort_head(page, route, "count-" + std::to_string(id), type_title(name), true);
  sort_head(page, route, "parts", "Parts", true);
  sort_head(page, route, "updated", "Newest update", false);
  page.raw("</tr></thead>\n<tbody>\n");
  for (const WebServer& s : data.servers) {
    page.raw("<tr id=\"server-").number(s.id).raw("\"><td class=\"num\">").number(s.id);
    page.raw("</td><td>").server_link(s.id, s.name).raw("</td><td>").text(s.hostname);
    page.raw("</td><td>").text(s.location).raw("</td>");
    for (int64_t n : s.counts)
      page.raw(n == 0 ? "<td class=\"num zero\">" : "<td class=\"num\">").number(n).raw("</td>");
    page.raw("<td class=\"num\">").number(s.parts).raw("</td><td>").time(s.newest);
    page.raw("</td></tr>\n");
  }
  page.raw("</tbody>\n</table></div>\n");
  if (data.pages > 1) {
    page.raw("<nav class=\"pager\" aria-label=\"Pages\">");
    // Previous is missing on the first page and Next on the last, so neither leads outside 1 to
    // data.pages.
    if (route.page > 1) {
      page.raw("<a rel=\"prev\" href=\"");
      page.text(index_link(false, route.sort, route.descending, route.page - 1));
      page.raw("\">← Previous</a> ");
    }
    page.raw("<span>Page ").number(static_cast<int64_t>(route.page)).raw(" of ");
    page.number(static_cast<int64_t>(data.pages)).raw("</span>");
    if (route.page < data.pages) {
      page.raw(" <a rel=\"next\" href=\"");
      page.text(index_link(false, route.sort, route.descending, route.page + 1));
      page.raw("\">Next →</a>");
    }
    page.raw("</nav>\n");
  }
  // The JSON link keeps the sort and the page, so it lists the same servers as this table.
  return page.finish(index_link(true, route.sort, route.descending, route.page));
}

// A machine's retired parts, then its latest changes and the link to all.
void retired_and_changes(Page& page, const WebData& data) {
  // Needs data.servers to hold the machine. machine_page calls this on both of its ways out, so a
  // machine without current parts still shows its retired ones and its history.
  const WebServer& s = data.servers.front();
  if (!data.retired.empty()) {
    page.raw("<section class=\"retired\" id=\"retired\">\n<h2>Retired (");
    page.number(static_cast<int64_t>(data.retired.size()));
    page.raw(")</h2>\n<p class=\"hint\">A sync of this machine no longer found them; a later "
             "one that finds them again revives them.</p>\n<ul class=\"parts\">\n");
    for (const WebPart& p : data.retired) {
      page.raw("<li class=\"part retired\" id=\"part-").number(p.id).raw("\"><a href=\"/parts/");
      page.number(p.id).raw("\">").summary(summary_of(p)).raw("</a>").retired_mark(p.retired);
      page.raw("</li>\n");
    }
    page.raw("</ul>\n</section>\n");
  }
  page.raw("<section class=\"history\" id=\"history\">\n<h2>Latest changes</h2>\n");
  if (data.changes.empty()) {
    page.raw("<p class=\"empty\">None recorded.</p>\n");
  } else {
    page.changes(data.changes, true);
  }
  page.raw("<p><a href=\"/servers/").number(s.id).raw("/history\">Every change of ");
  page.text(s.name).raw("</a></p>\n</section>\n");
}

std::string machine_page(const WebData& data) {
  // front() needs a server in data, so the caller must have dealt with an unknown id before this.
  const WebServer& s = data.servers.front();
  // Markup adds about a kilobyte a part to its stored bytes.
  size_t reserve = 0;
  // Twice the stored bytes, because a value can appear in the summary and again in the table. 100
  // parts of 500 bytes reserve 100 * (1000 + 1024) = 202400 bytes.
  for (const WebPart& p : data.parts) reserve += 2 * p.fields.size() + 1024;
  Page page(s.name.empty() ? "(no name)" : s.name, {}, reserve);
  page.raw("<nav class=\"crumbs\"><a href=\"/\">Servers</a> › ").text(s.name).raw("</nav>\n");
  page.raw("<h1>").text(s.name).raw("</h1>\n<dl class=\"facts\">\n");
  page.raw("<dt>Id</dt><dd>").number(s.id).raw("</dd>\n");
  page.raw("<dt>Hostname</dt><dd>").text(s.hostname).raw("</dd>\n");
  page.raw("<dt>Location</dt><dd>").text(s.location).raw("</dd>\n");
  page.raw("<dt>Description</dt><dd>").text(s.description).raw("</dd>\n");
  page.raw("<dt>Parts</dt><dd>").number(s.parts).raw("</dd>\n");
  page.raw("<dt>Newest update</dt><dd>").time(s.newest).raw("</dd>\n</dl>\n");

  // Sections in tree order, then the other types by name; parts by id.
  std::map<std::string_view, std::vector<const WebPart*>> groups;
  // The groups hold views and pointers into data.parts and copy nothing, so data must stay
  // unchanged while the page is built. Parts keep the order they have in data within their group.
  for (const WebPart& p : data.parts) groups[p.type].push_back(&p);
  std::vector<std::pair<std::string, const std::vector<const WebPart*>*>> sections;
  // Walking the fixed table, not the map, gives the known sections their order; a type with no
  // parts here gets no section.
  for (const PartSection& sec : kPartSections) {
    auto it = groups.find(sec.type);
    if (it != groups.end()) sections.emplace_back(std::string(sec.title), &it->second);
  }
  // The map is sorted by type, so the types without a section of their own follow by name. The
  // pointers to its vectors stay valid because groups is not changed after this.
  for (const auto& [type, parts] : groups) {
    if (section_of(type) == nullptr) sections.emplace_back(std::string(type), &parts);
  }

  // Counted ahead of the tree because the note stands above it. The test is the same as for each
  // part below, so the number agrees with the marks.
  const auto stale = static_cast<size_t>(std::count_if(
      data.parts.begin(), data.parts.end(),
      [&s](const WebPart& p) { return is_stale(p.updated, s.newest); }));
  if (stale > 0) {
    page.raw("<p class=\"stale-note\"><span class=\"stale-mark\">stale</span> ");
    page.number(static_cast<int64_t>(stale));
    page.raw(stale == 1 ? " part was" : " parts were");
    page.raw(" last updated more than a day before the newest part of this server: discovery "
             "no longer reports ");
    page.raw(stale == 1 ? "it.</p>\n" : "them.</p>\n");
  }
  // Retired parts are not in data.parts, so a machine can end here and still list them.
  if (data.parts.empty()) {
    page.raw("<p class=\"empty\">No parts recorded yet: run <code>rosterctl discover ");
    page.number(s.id).raw("</code> on the machine.</p>\n");
    retired_and_changes(page, data);
    return page.finish("/api/servers/" + std::to_string(s.id));
  }
  page.raw("<div class=\"tree\">\n<p class=\"root\">").text(s.name).raw("</p>\n");
  // Declared outside the loops so that its storage can serve one part after another.
  std::vector<FieldPair> pairs;
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& [title, parts] = sections[i];
    // Numbered from 1 by place on the page, not by type id, so the same type can have another
    // number on another machine.
    page.raw("<section class=\"type\" id=\"section-").number(static_cast<int64_t>(i + 1));
    page.raw("\">\n<h2>").text(title).raw(" (").number(static_cast<int64_t>(parts->size()));
    page.raw(")</h2>\n<ul class=\"parts\">\n");
    for (const WebPart* p : *parts) {
      const bool old = is_stale(p->updated, s.newest);
      page.raw(old ? "<li class=\"part stale\" id=\"part-" : "<li class=\"part\" id=\"part-");
      // Decoded once for both uses: the summary line and the table of fields read the same pairs.
      decode_fields(p->fields, pairs);
      page.number(p->id).raw("\"><details><summary>").summary(summary_of(*p, pairs));
      if (old) page.stale_mark(p->updated, s.newest);
      page.raw("</summary>\n<table class=\"fields\">\n").field_rows(*p, pairs);
      page.raw("</table></details></li>\n");
    }
    page.raw("</ul>\n</section>\n");
  }
  page.raw("</div>\n");
  retired_and_changes(page, data);
  return page.finish("/api/servers/" + std::to_string(s.id));
}

std::string part_page(const WebData& data) {
  const WebPart& p = data.parts.front();
  const std::string label = p.type + " " + std::to_string(p.id);
  std::vector<FieldPair> pairs;
  decode_fields(p.fields, pairs);
  Page page(label);
  page.raw("<nav class=\"crumbs\"><a href=\"/\">Servers</a> › ");
  // The server may be missing from data. The breadcrumb then leaves it out, while the table below
  // still links to it by id as "(no name)".
  if (!data.servers.empty()) {
    page.server_link(p.server_id, data.servers.front().name).raw(" › ");
  }
  page.text(label).raw("</nav>\n<h1>").text(label).raw("</h1>\n");
  if (p.retired != 0) {
    page.raw("<p class=\"retired-note\">Retired since ").time(p.retired);
    page.raw(": the last sync of its server no longer found it.</p>\n");
  }
  page.raw("<p class=\"summary\">").summary(summary_of(p, pairs)).raw("</p>\n");
  page.raw("<table class=\"fields\">\n<tr><th scope=\"row\">type</th><td>").text(p.type);
  page.raw("</td></tr>\n<tr><th scope=\"row\">server</th><td>");
  // The choice makes a temporary std::string, which lives until the end of this statement;
  // server_link copies it into the page before that.
  page.server_link(p.server_id, data.servers.empty() ? "" : data.servers.front().name);
  page.raw("</td></tr>\n").field_rows(p, pairs).raw("</table>\n");
  page.raw("<section class=\"history\" id=\"history\">\n<h2>Changes</h2>\n");
  if (data.changes.empty()) page.raw("<p class=\"empty\">None recorded.</p>\n");
  else page.changes(data.changes, false);
  // Only the latest changes were loaded, so this points to the server's history, which can be
  // paged through.
  if (data.more_changes) {
    page.raw("<p class=\"hint\">The latest ").number(static_cast<int64_t>(data.changes.size()));
    page.raw(" are shown; <a href=\"/servers/").number(p.server_id);
    page.raw("/history\">the server's history</a> has the others.</p>\n");
  }
  page.raw("</section>\n");
  return page.finish("/api/parts/" + std::to_string(p.id));
}

// The number of search results found: "N", or "more than 1000" past the
// count's limit.
Page& found(Page& page, size_t total) {
  // Only a total above the limit is inexact; one exactly at the limit is printed as a plain
  // number.
  if (total > kMaxSearchCount) page.raw("more than ");
  return page.number(static_cast<int64_t>(std::min(total, kMaxSearchCount)));
}

// A server's changes, newest first, a page at a time.
std::string history_page(const WebRoute& route, const WebData& data) {
  const std::string id = std::to_string(route.id);
  // Changes can outlast their server. Without its row the title uses the id, as in "server 7", and
  // the breadcrumb says "(removed)" in place of a link.
  const std::string name = data.servers.empty() ? "server " + id : data.servers.front().name;
  Page page("History of " + name);
  page.raw("<nav class=\"crumbs\"><a href=\"/\">Servers</a> › ");
  if (data.servers.empty()) page.text(name).raw(" (removed)");
  else page.server_link(route.id, name);
  page.raw(" › History</nav>\n<h1>History of ").text(name).raw("</h1>\n");
  if (data.changes.empty()) {
    // before is the id of the change this page starts below, or 0 for the newest page; an empty
    // older page is worded differently from an empty history.
    page.raw("<p class=\"empty\">No changes").raw(route.before ? " before this one" : "");
    page.raw(".</p>\n");
  } else {
    page.changes(data.changes, true);
  }
  // The pager is needed on any page but the newest, and on the newest only if older changes
  // follow.
  if (route.before != 0 || data.more_changes) {
    page.raw("<nav class=\"pager\" aria-label=\"Pages\">");
    if (route.before != 0) page.raw("<a href=\"/servers/").raw(id).raw("/history\">← Newest</a>");
    if (data.more_changes) {
      page.raw(" <a rel=\"next\" href=\"/servers/").raw(id).raw("/history?before=");
      // The list runs from newest to oldest, so the last id shown is where the next page begins.
      // If changes 90 to 41 are shown, the link asks for those before 41, and changes recorded
      // meanwhile do not shift it.
      page.number(data.changes.back().id).raw("\">Older →</a>");
    }
    page.raw("</nav>\n");
  }
  return page.finish("/api/changes?server=" + id);
}

// "Servers (N)", or "Servers (N, the first 200 shown)".
void results_head(Page& page, std::string_view what, size_t total, size_t shown) {
  page.raw("<h2>").raw(what).raw(" (");
  found(page, total);
  // shown is the number of rows loaded. The note appears only when rows are left out, so a
  // complete list has just its total.
  if (shown < total) page.raw(", the first ").number(static_cast<int64_t>(shown)).raw(" shown");
  page.raw(")</h2>\n");
}

std::string search_page(const WebRoute& route, const WebData& data) {
  Page page(route.query.empty() ? std::string("Search") : "Search: " + route.query, route.query);
  page.raw("<h1>Search</h1>\n");
  // An empty query was not searched for, so the page explains the search and offers no JSON link.
  if (route.query.empty()) {
    page.raw("<p class=\"hint\">Finds servers and parts whose ").raw(kSearchHint);
    page.raw(" holds the text, byte for byte (capitals count).</p>\n");
    return page.finish("");
  }
  // raw() returns the page, so the opening tag is written before found() adds the number.
  found(page.raw("<p class=\"count\">"), data.total);
  page.raw(data.total == 1 ? " server and " : " servers and ");
  found(page, data.total_parts);
  page.raw(data.total_parts == 1 ? " part hold “" : " parts hold “").text(route.query);
  page.raw("”.</p>\n");
  // Each table appears only if it has rows; the count line above already tells of zero results.
  if (!data.servers.empty()) {
    page.raw("<section class=\"results\" id=\"server-results\">\n");
    results_head(page, "Servers", data.total, data.servers.size());
    page.raw("<table class=\"servers\">\n<thead><tr><th scope=\"col\">Name</th>"
             "<th scope=\"col\">Hostname</th><th scope=\"col\">Location</th></tr></thead>\n"
             "<tbody>\n");
    for (const WebServer& s : data.servers) {
      page.raw("<tr><td>").server_link(s.id, s.name).raw("</td><td>").text(s.hostname);
      page.raw("</td><td>").text(s.location).raw("</td></tr>\n");
    }
    page.raw("</tbody>\n</table>\n</section>\n");
  }
  if (!data.parts.empty()) {
    page.raw("<section class=\"results\" id=\"part-results\">\n");
    results_head(page, "Parts", data.total_parts, data.parts.size());
    page.raw("<table class=\"parts\">\n<thead><tr><th scope=\"col\">Part</th>"
             "<th scope=\"col\">Type</th><th scope=\"col\">Server</th>"
             "<th scope=\"col\">Found in</th></tr></thead>\n<tbody>\n");
    for (const WebPart& p : data.parts) {
      const PartSummary sum = summary_of(p);
      page.raw("<tr><td><a href=\"/parts/").number(p.id).raw("\"><span class=\"title\">");
      // Falls back to the type and id, so that a part with nothing to summarise still has a link
      // that can be seen.
      page.text(sum.title.empty() ? p.type + " " + std::to_string(p.id) : sum.title);
      page.raw("</span></a>");
      if (p.retired != 0) page.retired_mark(p.retired);
      page.raw("</td><td>").text(p.type).raw("</td><td>");
      // Looked up with find because a part's server may be missing from the map; the link then
      // reads "(no name)" but still leads to the id.
      auto name = data.server_names.find(p.server_id);
      page.server_link(p.server_id, name == data.server_names.end() ? "" : name->second);
      page.raw("</td><td>");
      // Names every place where the text was found, separated by commas, since one part can match
      // in several.
      for (size_t i = 0; i < p.matched.size(); ++i) page.raw(i ? ", " : "").text(p.matched[i]);
      page.raw("</td></tr>\n");
    }
    page.raw("</tbody>\n</table>\n</section>\n");
  }
  // Encoded twice for two layers: percent encoding here keeps "&" or "#" in the query from
  // splitting the URL, and finish() escapes the whole for the attribute.
  return page.finish("/api/search?q=" + percent_encode(route.query));
}

}  // namespace

WebResponse render_html(const WebRoute& route, const WebData& data) {
  // A kind that breaks out of the switch has no HTML page and gets the 404 below. The server and
  // part pages take the first entry of their lists, so data must hold it.
  switch (route.kind) {
    case WebRoute::kIndex: return html(index_page(route, data));
    case WebRoute::kServer: return html(machine_page(data));
    case WebRoute::kPart: return html(part_page(data));
    case WebRoute::kSearch: return html(search_page(route, data));
    case WebRoute::kHistory: return html(history_page(route, data));
    case WebRoute::kChanges: break;  // JSON only
    case WebRoute::kMetrics: break;  // text of its own (render_metrics)
  }
  return html_error(404, "no such page");
}

WebResponse html_error(int status, std::string_view message) {
  // The heading depends on the status alone and is written as it is, while message is escaped and
  // may hold any text. No JSON link is offered, and the status also goes into the response.
  const std::string_view title = status_text(status);
  Page page(title);
  page.raw("<h1>").raw(title).raw("</h1>\n<p class=\"error\">").text(message);
  page.raw("</p>\n<p><a href=\"/\">All servers</a></p>\n");
  return html(page.finish(""), status);
}
