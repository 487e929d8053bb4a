// The web view without the network: targets to answers over a database of
// each backend, filled through the server's own request handling.
#include "web/web.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "main/tree.h"
#include "hwrosterd/hwrosterd.h"
#include "support/exposition.h"
#include "support/html_text.h"
#include "support/json_value.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"
#include "version/version.h"

namespace {

using Strings = std::vector<std::string>;

// On each backend: SQLite in memory, a new PostgreSQL database.
class WebView : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    std::string error;
    inventory_ = open_local_inventory(GetParam(), db_, error);
    ASSERT_NE(inventory_, nullptr) << error;
  }

  // A request over the line protocol; its reply must be OK.
  std::string ok(const Strings& fields) {
    std::string line;
    for (const std::string& f : fields) line += (line.empty() ? "" : "\x01") + f;
    const std::string reply = inventory_->request(line + "\n");
    EXPECT_EQ(reply.substr(0, 3), "OK\n") << line << " -> " << reply;
    return reply;
  }
  void add_server(const std::string& name, const std::string& host = "h",
                  const std::string& location = "l") {
    ok({"ADD_SERVER", name, host, location, "d"});
  }
  void add_part(const std::string& type, const std::string& server, const Strings& pairs) {
    Strings fields = {"ADD_PART", type, server};
    fields.insert(fields.end(), pairs.begin(), pairs.end());
    ok(fields);
  }

  WebResponse get(const std::string& target, const std::string& method = "GET") {
    return inventory_->web(method, target);
  }
  // A JSON document that must parse.
  JsonValue json(const std::string& target, int status = 200) {
    WebResponse r = get(target);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    EXPECT_EQ(r.content_type, "application/json") << target;
    std::string error;
    std::optional<JsonValue> v = parse_json(r.body, error);
    EXPECT_TRUE(v) << target << ": " << error << "\n" << r.body;
    return v ? *v : JsonValue();
  }

  std::unique_ptr<PgDatabase> db_;
  std::unique_ptr<LocalInventory> inventory_;
};

TEST_P(WebView, ErrorsSayWhyWithTheirStatus) {
  add_server("s1");
  const struct {
    std::string method, target;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/", 405, "method POST not allowed: this view only reads (GET and HEAD)"},
      {"DELETE", "/api/servers/1", 405, "method DELETE not allowed"},
      {"GET", "/nowhere", 404, "no such page: /nowhere"},
      {"GET", "/servers/", 400, "invalid server id '' (expected a decimal number from 1 to "
                                "9223372036854775807)"},
      {"GET", "/servers/1/", 400, "invalid server id '1/'"},
      {"GET", "/servers/0", 400, "invalid server id '0'"},
      {"GET", "/servers/-1", 400, "invalid server id '-1'"},
      {"GET", "/servers/9223372036854775808", 400, "invalid server id '9223372036854775808'"},
      {"GET", "/parts/x%00", 400, "invalid part id 'x%00'"},
      {"GET", "/servers/2", 404, "no such server: 2"},
      {"GET", "/api/servers/2", 404, "no such server: 2"},
      {"GET", "/parts/1", 404, "no such part: 1"},
      {"GET", "/api", 404, "no such page: /api"},
      {"GET", "/?colour=red", 400, "unknown parameter 'colour' (allowed: sort, page)"},
      {"GET", "/servers/1?x", 400, "unknown parameter 'x' (this page takes none)"},
      {"GET", "/?page=1&page=2", 400, "parameter 'page' given more than once"},
      {"GET", "/?page=0", 400, "invalid page '0' (expected a number from 1)"},
      {"GET", "/?page=2", 400, "no page 2 (there are 1)"},
      {"GET", "/?sort=colour", 400, "unknown sort key 'colour'"},
      {"GET", "/?sort=count-99", 400, "no part type 99 to sort by"},
      {"GET", "/search?q=%zz", 400, "malformed percent escape in the query"},
      {"GET", "/search?q=" + std::string(257, 'x'), 400, "search text of 257 bytes (at most 256)"},
      {"GET", "/api/search", 400, "no search text: give ?q=TEXT"},
      {"GET", "/api/search?q=", 400, "no search text"},
      {"GET", "/" + std::string(4096, 'x'), 414, "request target of 4097 bytes (at most 4096)"},
  };
  for (const auto& c : cases) {
    WebResponse r = get(c.target, c.method);
    const std::string what = c.method + " " + c.target.substr(0, 60);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.allow_header, c.status == 405) << what;
    if (c.target.compare(0, 4, "/api") == 0) {
      std::string error;
      std::optional<JsonValue> v = parse_json(r.body, error);
      ASSERT_TRUE(v) << what << ": " << error;
      EXPECT_EQ((*v)["error"].text.substr(0, c.message.size()), c.message) << what;
      EXPECT_EQ((*v)["status"].number(), c.status) << what;
    } else {
      EXPECT_EQ(r.content_type, "text/html; charset=utf-8") << what;
      const Strings errors = element_texts(r.body, "p", "error");
      ASSERT_EQ(errors.size(), 1u) << what;
      EXPECT_EQ(errors[0].substr(0, c.message.size()), c.message) << what;
    }
  }
  // What needs no database.
  WebResponse css = get("/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
  EXPECT_NE(css.body.find(".stale-mark"), std::string::npos);
  EXPECT_EQ(get("/style.css", "HEAD").status, 200);
  EXPECT_EQ(get("/search").status, 200);  // the form alone
}

TEST_P(WebView, ServerListCountsSortsAndPages) {
  add_server("beta", "b.example", "rack 2");
  add_server("alpha", "a.example", "rack 9");
  add_server("gamma", "g.example", "rack 1");
  add_part("cpu", "1", {"socket_designation", "CPU1"});
  add_part("cpu", "1", {"socket_designation", "CPU2"});
  add_part("disk", "1", {"device_name", "sda"});
  add_part("disk", "3", {"device_name", "sda"});
  ok({"ADD_PART_TYPE", "psu", "Power supply"});
  add_part("psu", "3", {"watts", "750"});

  JsonValue list = json("/api/servers");
  EXPECT_EQ(list["total"].number(), 3);
  EXPECT_EQ(list["pages"].number(), 1);
  EXPECT_EQ(list["sort"].text, "name");
  ASSERT_EQ(list["servers"].size(), 3u);
  const JsonValue& beta = list["servers"][1];
  EXPECT_EQ(beta["name"].text, "beta");
  EXPECT_EQ(beta["hostname"].text, "b.example");
  EXPECT_EQ(beta["parts"].number(), 3);
  EXPECT_EQ(beta["counts"]["cpu"].number(), 2);
  EXPECT_EQ(beta["counts"]["disk"].number(), 1);
  EXPECT_EQ(beta["counts"]["gpu"].number(), 0);
  EXPECT_GT(beta["newest_update"].number(), 1700000000);
  EXPECT_EQ(list["servers"][0]["newest_update"].kind, JsonValue::kNull);  // alpha: no parts
  // Columns: the discovery types in tree order, then the others.
  EXPECT_EQ(beta["counts"].keys, (Strings{"cpu", "cpu_slot", "memory_stick", "memory_slot", "disk", "nic",
                              "gpu", "psu"}));

  auto names = [this](const std::string& query) {
    Strings out;
    JsonValue v = json("/api/servers" + query);
    for (const JsonValue& s : v["servers"].items) out.push_back(s["name"].text);
    return out;
  };
  EXPECT_EQ(names(""), (Strings{"alpha", "beta", "gamma"}));
  EXPECT_EQ(names("?sort=-name"), (Strings{"gamma", "beta", "alpha"}));
  EXPECT_EQ(names("?sort=id"), (Strings{"beta", "alpha", "gamma"}));
  EXPECT_EQ(names("?sort=-id"), (Strings{"gamma", "alpha", "beta"}));
  EXPECT_EQ(names("?sort=location"), (Strings{"gamma", "beta", "alpha"}));
  EXPECT_EQ(names("?sort=-parts"), (Strings{"beta", "gamma", "alpha"}));
  EXPECT_EQ(names("?sort=-count-8"), (Strings{"gamma", "beta", "alpha"}));  // psu, then by id
  EXPECT_EQ(names("?sort=updated"), (Strings{"alpha", "beta", "gamma"}));

  // The page: the same rows, and links that sort the other way.
  WebResponse page = get("/?sort=-parts");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(element_texts(page.body, "p", "count"), Strings{"3 servers"});
  Strings heads = element_texts(page.body, "th");
  ASSERT_GE(heads.size(), 14u);
  EXPECT_EQ(heads[4], "CPUs");
  EXPECT_EQ(heads[11], "psu");
  EXPECT_EQ(heads[12], "Parts ▼");
  std::vector<std::string> links = start_tags(page.body, "a");
  bool flips = false;
  for (const std::string& a : links) flips |= attribute(a, "href") == "/?sort=parts";
  EXPECT_TRUE(flips);
  Strings first_row = element_texts(page.body, "td");
  ASSERT_GE(first_row.size(), 14u);
  EXPECT_EQ(Strings(first_row.begin(), first_row.begin() + 13),
            (Strings{"1", "beta", "b.example", "rack 2", "2", "0", "0", "0", "1", "0", "0", "0",
                     "3"}));
}

TEST_P(WebView, PagesPastTwoHundredServers) {
  for (int i = 0; i < 201; ++i) add_server("s" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i));
  JsonValue first = json("/api/servers");
  EXPECT_EQ(first["total"].number(), 201);
  EXPECT_EQ(first["pages"].number(), 2);
  EXPECT_EQ(first["servers"].size(), 200u);
  JsonValue second = json("/api/servers?page=2&sort=name");
  ASSERT_EQ(second["servers"].size(), 1u);
  EXPECT_EQ(second["servers"][0]["name"].text, "s200");
  WebResponse page = get("/?page=2");
  EXPECT_EQ(element_texts(page.body, "p", "count"), Strings{"201 servers · page 2 of 2"});
  std::string prev;
  for (const std::string& a : start_tags(page.body, "a"))
    if (attribute(a, "rel") == "prev") prev = attribute(a, "href");
  EXPECT_EQ(prev, "/");
  EXPECT_EQ(element_texts(get("/?sort=-id").body, "nav", "pager"), Strings{"Page 1 of 2 Next →"});
}

// The lines of a tree after the host line.
Strings tree_lines(const std::string& tree) {
  Strings lines;
  for (size_t pos = tree.find('\n') + 1; pos < tree.size();) {
    const size_t end = tree.find('\n', pos);
    lines.push_back(tree.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The parts of a small machine as discovery reports them, in its order.
std::vector<DiscoveredPart> machine_parts() {
  return {
      {"disk", {{"device_name", "sda"}, {"disk_size_gb", "447.13"}, {"disk_type", "ssd"},
                {"model", "INTEL SSDSC2KB480G8"}, {"serial", "PHYF9163021H480BGN"},
                {"partition_ids", "sda1\x02sda2"}}},
      {"memory_stick", {{"locator", "A1"}, {"size_mb", "32768"}, {"memory_type", "DDR4"},
                        {"speed_mhz", "2933"}, {"serial", "12345678"}}},
      {"cpu", {{"socket_designation", "CPU1"}, {"name", "Example CPU @ 2.40GHz"},
               {"cores", "8"}, {"threads", "16"}, {"socket_type", "LGA3647"},
               {"cache_l2_kb", "8192"}}},
      {"nic", {{"name", "eno1"}, {"mac_address", "3c:ec:ef:5a:10:0a"},
               {"ip_addresses", "10.40.12.7/24"}, {"connection_speed_mbps", "10000"}}},
      {"memory_stick", {{"locator", "B1"}, {"size_mb", "32768"}, {"serial", "87654321"}}},
      {"gpu", {{"manufacturer", "ASPEED"}, {"model", "Graphics Family"},
               {"serial", "0000:03:00.0"}}},
      {"psu", {{"watts", "750"}, {"model", "PWS-1K"}, {"serial", "P1"}}},
  };
}

TEST_P(WebView, MachineIsTheDiscoverOnlyTree) {
  add_server("node07");
  ok({"ADD_PART_TYPE", "psu", "Power supply"});
  for (const DiscoveredPart& p : machine_parts()) {
    Strings pairs;
    for (const auto& [k, v] : p.fields) pairs.insert(pairs.end(), {k, v});
    add_part(p.type, "1", pairs);
  }
  WebResponse page = get("/servers/1");
  ASSERT_EQ(page.status, 200) << page.body;

  // The lines of the tree that discover-only prints, less their branches.
  std::vector<DiscoveredPart> discovered = machine_parts();
  discovered.pop_back();  // the tree knows the discovery types only
  const std::string tree = render_tree("node07", discovered);
  Strings sections, titles, details;
  for (const std::string& line : tree_lines(tree)) {
    const std::string text = line.substr(line.find_first_not_of("\xE2\x94\x82\x9C\x80 "));
    const bool branch = line.find("── ") != std::string::npos;
    if (branch && text.size() + std::string("├── ").size() == line.size()) sections.push_back(text);
    else if (branch) titles.push_back(text);
    else details.push_back(text);
  }
  sections.push_back("psu (1)");
  sections.push_back("Latest changes");  // below the tree
  titles.push_back("model=PWS-1K  watts=750  s/n: P1");
  EXPECT_EQ(element_texts(page.body, "h2"), sections);
  EXPECT_EQ(element_texts(page.body, "span", "title"), titles);
  EXPECT_EQ(element_texts(page.body, "span", "detail"), details);
  // Nothing is stale on a machine discovered at once.
  EXPECT_TRUE(element_texts(page.body, "span", "stale-mark").empty());

  // Each part's fields one click away, lists as lists.
  EXPECT_EQ(start_tags(page.body, "details").size(), 7u);
  Strings items = element_texts(page.body, "ul", "list");
  EXPECT_EQ(items, (Strings{"sda1sda2", "10.40.12.7/24"}));

  JsonValue doc = json("/api/servers/1");
  ASSERT_EQ(doc["parts"].size(), 7u);
  const JsonValue& disk = doc["parts"][0];
  EXPECT_EQ(disk["type"].text, "disk");
  EXPECT_EQ(disk["serial"].text, "PHYF9163021H480BGN");
  EXPECT_EQ(disk["summary"].text, titles[3]);
  EXPECT_EQ(disk["fields"]["disk_size_gb"].text, "447.13");  // numbers as stored
  EXPECT_EQ(disk["fields"]["partition_ids"].size(), 2u);
  EXPECT_EQ(disk["fields"]["partition_ids"][1].text, "sda2");
  EXPECT_EQ(doc["parts"][3]["fields"]["ip_addresses"].kind, JsonValue::kArray);
  EXPECT_FALSE(disk["stale"].boolean);

  JsonValue part = json("/api/parts/3");
  EXPECT_EQ(part["type"].text, "cpu");
  EXPECT_EQ(part["server_name"].text, "node07");
  EXPECT_EQ(part["details"].size(), 2u);
  WebResponse part_page = get("/parts/3");
  EXPECT_EQ(element_texts(part_page.body, "h1"), Strings{"cpu 3"});
  EXPECT_EQ(element_texts(part_page.body, "span", "title"), Strings{titles[0]});
}

TEST_P(WebView, OldPartsAreMarkedStale) {
  WebRoute route;
  route.kind = WebRoute::kServer;
  WebData data;
  data.servers.push_back({1, "n", "h", "l", "d", {}, 3, 1000000});
  data.parts.push_back({1, 1, "disk", "S1", 1000000 - 86400, "device_name\x01sda", {}});
  data.parts.push_back({2, 1, "disk", "S2", 1000000 - 86401, "device_name\x01sdb", {}});
  data.parts.push_back({3, 1, "disk", "S3", 1000000, "device_name\x01sdc", {}});
  WebResponse page = render_web(route, data);
  Strings classes;
  for (const std::string& li : start_tags(page.body, "li", "part")) classes.push_back(attribute(li, "class"));
  EXPECT_EQ(classes, (Strings{"part", "part stale", "part"}));
  const Strings marks = element_texts(page.body, "span", "stale-mark");
  EXPECT_EQ(marks, (Strings{"stale", "stale"}));  // the note, and the part
  EXPECT_EQ(element_texts(page.body, "p", "stale-note"),
            Strings{"stale 1 part was last updated more than a day before the newest part of this "
                    "server: discovery no longer reports it."});
  std::string title;
  for (const std::string& span : start_tags(page.body, "span", "stale-mark")) title = attribute(span, "title");
  EXPECT_EQ(title, "last updated 1970-01-11 13:46 UTC, 1 day before the newest part of this "
                   "server: discovery no longer reports it");
  route.json = true;
  std::string error;
  std::optional<JsonValue> doc = parse_json(render_web(route, data).body, error);
  ASSERT_TRUE(doc) << error;
  EXPECT_FALSE((*doc)["parts"][0]["stale"].boolean);
  EXPECT_TRUE((*doc)["parts"][1]["stale"].boolean);
}

TEST_P(WebView, StoredMarkupStaysText) {
  const Strings hostile = {
      "<script>document.title='pwned'</script>",
      "\"><img src=x onerror=alert(1)>",
      "javascript:alert(document.domain)",
      "' onmouseover='alert(1)",
      "</textarea></title><svg onload=alert(1)>",
      "bad \xFF\xFE utf-8 \xC3",
  };
  for (size_t i = 0; i < hostile.size(); ++i)
    add_server(hostile[i] + std::to_string(i), hostile[i], hostile[i]);
  ok({"ADD_PART_TYPE", "<b>type</b>", "x"});
  for (const std::string& h : hostile) {
    add_part("nic", "1", {"name", h, "mac_address", h, "ip_addresses", h + "\x02" + h, h, h});
    add_part("<b>type</b>", "1", {"model", h, "serial", h});
  }
  std::vector<std::string> targets = {"/", "/?sort=-name", "/servers/1", "/parts/1", "/parts/2",
                                      "/search?q=" + std::string("%3Cscript"),
                                      "/search?q=javascript%3A",
                                      "/search?q=%22%20autofocus%20onfocus%3D%22alert(1)"};
  for (const std::string& t : targets) {
    WebResponse r = get(t);
    ASSERT_EQ(r.status, 200) << t;
    // The pages hold no element or attribute that a value could have
    // brought in.
    EXPECT_EQ(foreign_markup(r.body), "") << t;
    for (const std::string& a : start_tags(r.body, "a"))
      EXPECT_EQ(attribute(a, "href").front(), '/') << t << ": " << a;
    EXPECT_EQ(r.body.find("\xFF"), std::string::npos) << t;
  }
  WebResponse search = get("/search?q=%3Cscript");
  EXPECT_EQ(element_texts(search.body, "td").at(0), hostile[0] + "0");

  // Every document parses, and gives the values back (ill-formed bytes as
  // U+FFFD).
  for (std::string t : targets) {
    if (t == "/?sort=-name") continue;
    t = t == "/" ? "/api/servers" : "/api" + t;
    json(t);
  }
  JsonValue part = json("/api/parts/1");
  EXPECT_EQ(part["fields"]["name"].text, hostile[0]);
  EXPECT_EQ(part["fields"]["ip_addresses"][1].text, hostile[0]);
  EXPECT_EQ(part["fields"][hostile[0]].text, hostile[0]);
  EXPECT_EQ(json("/api/parts/11")["fields"]["name"].text,
            "bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8 \xEF\xBF\xBD");
}

TEST_P(WebView, SearchLooksInTheNamedFieldsOnly) {
  add_server("web-needle", "web01.example", "rack 1");
  add_server("db01", "needle.example", "rack 2");
  add_server("other", "other.example", "needle rack");  // location is not searched
  add_part("disk", "3", {"device_name", "sda", "serial", "S-needle-1"});
  add_part("nic", "3", {"name", "eth0", "mac_address", "aa:needle"});
  add_part("memory_stick", "3", {"locator", "needle A1"});
  add_part("gpu", "3", {"model", "Needle 9000"});  // capitals count
  add_part("gpu", "3", {"model", "needle 9000", "vendor", "needle"});
  add_part("disk", "3", {"device_name", "sdb", "firmware", "needle"});  // not a searched field

  JsonValue found = json("/api/search?q=needle");
  EXPECT_EQ(found["query"].text, "needle");
  EXPECT_EQ(found["servers_total"].number(), 2);
  ASSERT_EQ(found["servers"].size(), 2u);
  EXPECT_EQ(found["servers"][0]["name"].text, "web-needle");
  EXPECT_EQ(found["servers"][1]["name"].text, "db01");
  EXPECT_EQ(found["parts_total"].number(), 4);
  Strings matched;
  for (const JsonValue& p : found["parts"].items) {
    EXPECT_EQ(p["server_name"].text, "other");
    std::string m = p["type"].text + ":";
    for (const JsonValue& f : p["matched"].items) m += " " + f.text;
    matched.push_back(m);
  }
  EXPECT_EQ(matched, (Strings{"disk: serial", "nic: mac_address", "memory_stick: locator",
                              "gpu: model"}));

  WebResponse page = get("/search?q=needle");
  EXPECT_EQ(element_texts(page.body, "p", "count"),
            Strings{"2 servers and 4 parts hold “needle”."});
  Strings links;
  for (const std::string& a : start_tags(page.body, "a")) links.push_back(attribute(a, "href"));
  for (const char* want : {"/servers/1", "/servers/2", "/parts/1", "/parts/2", "/parts/3",
                           "/parts/5", "/servers/3", "/api/search?q=needle"})
    EXPECT_NE(std::find(links.begin(), links.end(), want), links.end()) << want;
  EXPECT_EQ(json("/api/search?q=nothing-like-it")["parts"].size(), 0u);
}

TEST_P(WebView, SearchResultsAreCapped) {
  add_server("s");
  for (int i = 0; i < 205; ++i) add_part("disk", "1", {"serial", "X" + std::to_string(i)});
  JsonValue found = json("/api/search?q=X");
  EXPECT_EQ(found["parts_total"].number(), 205);
  EXPECT_TRUE(found["parts_total_exact"].boolean);
  EXPECT_EQ(found["parts"].size(), kMaxSearchResults);
  EXPECT_EQ(element_texts(get("/search?q=X").body, "h2"), Strings{"Parts (205, the first 200 shown)"});

  // Counted up to a thousand, then "more than".
  for (int i = 205; i <= 1000; ++i) add_part("disk", "1", {"serial", "X" + std::to_string(i)});
  found = json("/api/search?q=X");
  EXPECT_EQ(found["parts_total"].number(), 1000);
  EXPECT_FALSE(found["parts_total_exact"].boolean);
  EXPECT_EQ(found["parts"].size(), kMaxSearchResults);
  EXPECT_EQ(found["parts"][199]["serial"].text, "X199");
  WebResponse page = get("/search?q=X");
  EXPECT_EQ(element_texts(page.body, "h2"),
            Strings{"Parts (more than 1000, the first 200 shown)"});
  EXPECT_EQ(element_texts(page.body, "p", "count"),
            Strings{"0 servers and more than 1000 parts hold “X”."});
  EXPECT_EQ(json("/api/search?q=X100")["parts_total"].number(), 2);  // X100, X1000
}

TEST_P(WebView, MetricsShowTheInventorysFiguresAndBuild) {
  add_server("s1");
  add_server("s2");
  add_part("disk", "1", {"device_name", "sda"});
  add_part("disk", "2", {"device_name", "sda"});
  add_part("nic", "1", {"name", "eth0"});
  ok({"ADD_PART_TYPE", "p\"s\\u", "Power supply"});
  add_part("p\"s\\u", "1", {"watts", "750"});
  const WebResponse r = get("/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
  std::string error;
  const std::optional<MetricsDocument> doc = parse_metrics(r.body, error);
  ASSERT_TRUE(doc) << error << "\n" << r.body;
  EXPECT_EQ(doc->value("hwroster_servers"), 2);
  EXPECT_EQ(doc->value("hwroster_parts", {{"type_id", "5"}, {"type", "disk"}}), 2);
  EXPECT_EQ(doc->value("hwroster_parts", {{"type_id", "6"}, {"type", "nic"}}), 1);
  EXPECT_EQ(doc->value("hwroster_parts", {{"type_id", "7"}, {"type", "gpu"}}), 0);
  EXPECT_EQ(doc->value("hwroster_parts", {{"type_id", "8"}, {"type", "p\"s\\u"}}), 1);
  EXPECT_GT(doc->value("hwroster_database_size_bytes").value_or(0), 0);
  EXPECT_EQ(doc->value("hwroster_build_info", {{"version", std::string(project_version())},
                                               {"commit", std::string(build_commit())}}),
            1);
  const std::pair<std::string, int> others[] = {
      {"/metrics?name=x", 400}, {"/metrics/", 404}, {"/api/metrics", 404}};
  for (const auto& [target, status] : others) EXPECT_EQ(get(target).status, status) << target;
  EXPECT_EQ(get("/metrics", "POST").status, 405);
  EXPECT_EQ(get("/metrics", "HEAD").status, 200);
}

INSTANTIATE_FOR_BACKENDS(WebView);

// A sync retires a disk and changes a module: the machine page lists the
// retired disk apart with since when, and the latest changes newest first;
// the part pages say so; the JSON documents carry the same.
TEST_P(WebView, RetiredPartsAndChangesOnTheMachineAndPartPages) {
  add_server("node07");
  ok(sync_request("1", "disk,memory_stick",
                  {{"disk", {"device_name", "sda", "serial", "WD-1"}},
                   {"disk", {"device_name", "sdb", "serial", "WD-2"}},
                   {"memory_stick", {"locator", "A1", "serial", "S1", "size_mb", "8192"}}}));
  ok(sync_request("1", "disk,memory_stick",
                  {{"disk", {"device_name", "sda", "serial", "WD-1"}},
                   {"memory_stick", {"locator", "A1", "serial", "S1", "size_mb", "16384"}}}));
  WebResponse page = get("/servers/1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(element_texts(page.body, "h2", ""),
            (Strings{"Memory Sticks (1)", "Disks (1)", "Retired (1)", "Latest changes"}));
  const Strings retired = element_texts(page.body, "li", "retired");
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].rfind("sdb", 0), 0u) << retired[0];
  EXPECT_NE(retired[0].find("retired since "), std::string::npos) << retired[0];
  // Newest first: the retirement and the module's change, then the adds.
  const Strings kinds = element_texts(page.body, "td", "kind");
  EXPECT_EQ(kinds, (Strings{"retired", "changed", "added", "added", "added", "added"}));
  EXPECT_EQ(element_texts(page.body, "td", "values")[1], "size_mb: 8192 → 16384");
  const Strings links = start_tags(page.body, "a");
  EXPECT_NE(std::find(links.begin(), links.end(), "<a href=\"/servers/1/history\">"), links.end());
  EXPECT_EQ(foreign_markup(page.body), "");

  JsonValue doc = json("/api/servers/1");
  ASSERT_EQ(doc["parts"].size(), 2u);
  EXPECT_EQ(doc["parts"][0]["retired"].kind, JsonValue::kNull);
  ASSERT_EQ(doc["retired_parts"].size(), 1u);
  EXPECT_EQ(doc["retired_parts"][0]["serial"].text, "WD-2");
  EXPECT_GT(doc["retired_parts"][0]["retired"].number(), 0);
  ASSERT_EQ(doc["changes"].size(), 6u);
  EXPECT_EQ(doc["changes"][1]["kind"].text, "changed");
  EXPECT_EQ(doc["changes"][1]["changes"][0]["old"].text, "8192");
  EXPECT_EQ(doc["history"].text, "/api/changes?server=1");

  WebResponse part = get("/parts/2");
  ASSERT_EQ(part.status, 200);
  EXPECT_EQ(element_texts(part.body, "p", "retired-note").size(), 1u);
  EXPECT_EQ(element_texts(part.body, "td", "kind"), (Strings{"retired", "added"}));
  EXPECT_EQ(json("/api/parts/2")["changes"].size(), 2u);
  EXPECT_GT(json("/api/parts/2")["retired"].number(), 0);
  EXPECT_TRUE(element_texts(get("/parts/1").body, "p", "retired-note").empty());
  // A retired part is still found, marked.
  EXPECT_EQ(element_texts(get("/search?q=WD-2").body, "span", "retired-mark").size(), 1u);
}

// The history page: newest first, 100 a page, older ones a link away, also
// for a server removed since; /api/changes oldest first from since.
TEST_P(WebView, HistoryPagesAndTheChangesDocument) {
  add_server("node07");
  SyncParts slots;
  for (int i = 0; i < 249; ++i) slots.push_back({"memory_slot", {"locator", "S" + std::to_string(i)}});
  ok(sync_request("1", "memory_slot", slots));  // changes 1 to 250
  WebResponse first = get("/servers/1/history");
  ASSERT_EQ(first.status, 200) << first.body;
  Strings ids = element_texts(first.body, "td", "num");
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), "250");
  EXPECT_EQ(ids.back(), "151");
  EXPECT_NE(first.body.find("<a rel=\"next\" href=\"/servers/1/history?before=151\">Older"),
            std::string::npos);
  WebResponse last = get("/servers/1/history?before=51");
  ids = element_texts(last.body, "td", "num");
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), "50");
  EXPECT_EQ(last.body.find("rel=\"next\""), std::string::npos);
  EXPECT_NE(last.body.find("\u2190 Newest"), std::string::npos);

  JsonValue page = json("/api/changes?server=1&since=240&limit=5");
  ASSERT_EQ(page["changes"].size(), 5u);
  EXPECT_EQ(page["changes"][0]["id"].number(), 241);
  EXPECT_EQ(page["changes"][0]["kind"].text, "added");
  EXPECT_EQ(page["changes"][0]["verb"].text, "SYNC_MACHINE");
  EXPECT_EQ(page["changes"][0]["peer"].text, "local");
  EXPECT_EQ(page["next"].number(), 245);
  EXPECT_EQ(json("/api/changes")["changes"].size(), 100u);
  EXPECT_EQ(json("/api/changes?limit=10000")["changes"].size(), 250u);
  for (const char* bad : {"/api/changes?limit=0", "/api/changes?limit=10001", "/api/changes?server=x",
                          "/api/changes?since=-1", "/api/changes?page=2"})
    EXPECT_EQ(json(bad, 400)["status"].number(), 400) << bad;
  EXPECT_EQ(get("/servers/1/history?before=0").status, 400);
  EXPECT_EQ(get("/servers/9/history").status, 404);

  ok({"REMOVE_SERVER", "1"});
  WebResponse gone = get("/servers/1/history");
  ASSERT_EQ(gone.status, 200);
  EXPECT_NE(gone.body.find("server 1 (removed)"), std::string::npos);
  EXPECT_EQ(element_texts(gone.body, "td", "kind").front(), "removed");
}

// A read that the store could not run says whether the database failed or
// could not be reached, as the line protocol does.
TEST(WebJobFailure, StorageErrorOrUnavailable) {
  struct Page : WebJob {
    void finish() override {}
  };
  for (const bool unreachable : {false, true}) {
    for (const std::string target : {"/servers/1", "/api/servers/1"}) {
      Page job;
      WebResponse unused;
      ASSERT_TRUE(route_request("GET", target, job.route, unused));
      if (unreachable) job.unavailable("connection refused");
      else job.fail("disk I/O error");
      WebResponse r = render_web(job.route, job.data);
      EXPECT_EQ(r.status, 500) << target;
      const std::string message = unreachable ? "storage unavailable: connection refused"
                                              : "storage error: disk I/O error";
      EXPECT_NE(r.body.find(message), std::string::npos) << target << ": " << r.body;
    }
  }
}

}  // namespace
