// The web view in a real browser: hwrosterd --http on a database filled by
// the real rosterctl discover of a fake machine, each page loaded in
// headless Chromium, and the DOM it built checked against what
// discover-only prints for the same machine. Stored markup and script URLs
// must stay text and run nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/browser.h"
#include "support/fake_machine.h"
#include "support/html_text.h"
#include "support/http_client.h"
#include "support/json_value.h"
#include "support/lsblk_json.h"
#include "support/sample_machine.h"
#include "support/server_process.h"

namespace {

using Strings = std::vector<std::string>;

constexpr char kMachine[] = "rack4-node12";

// The tree of discover-only cut into its kinds of line, less the branches.
struct Tree {
  std::string root;
  Strings sections, titles, details;
};

Tree cut_tree(const std::string& text) {
  Tree t;
  size_t pos = text.find('\n');
  t.root = text.substr(0, pos);
  for (++pos; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::string rest = line.substr(line.find_first_not_of("\xE2\x94\x82\x9C\x80 "));
    const bool branch = line.find("── ") != std::string::npos;
    if (branch && line.size() == rest.size() + std::string("├── ").size()) t.sections.push_back(rest);
    else if (branch) t.titles.push_back(rest);
    else t.details.push_back(rest);
  }
  return t;
}

class WebBrowser : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_CHROMIUM();
    REQUIRE_FAKE_MACHINE();
    server_ = std::make_unique<ServerProcess>(ServerOptions{.args = {"--http", "127.0.0.1:0"}});
    START_SERVER(*server_);
    ASSERT_EQ(server_->rosterctl({"add-server", kMachine, std::string(kMachine) + ".example.com",
                                  "rack 4", "sample machine"}).status, 0);
    FakeMachine m;
    install_sample_machine(m);
    m.hostname(kMachine);
    RunResult discover = m.run({"--port", server_->port_text(), "discover", "1"});
    ASSERT_EQ(discover.status, 0) << discover.err;
    ASSERT_NE(discover.out.find("Discovered 14 parts, submitted 14 to server"), std::string::npos)
        << discover.out;
    RunResult tree = m.run({"discover-only"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    tree_ = cut_tree(tree.out);
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->http_port()) + target;
  }
  // The DOM of a page as the browser built it.
  std::string dom(const std::string& target) {
    RunResult r = browser_.dump_dom(url(target));
    EXPECT_EQ(r.status, 0) << target << ": " << r.err;
    EXPECT_NE(r.out.find("</html>"), std::string::npos) << target << ": " << r.out;
    return r.out;
  }
  // A screenshot of a page: a PNG that is not empty.
  void screenshot(const std::string& target, const std::string& png) {
    RunResult r = browser_.screenshot(url(target), png, 1100, 820);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = read_file(png);
    EXPECT_GT(bytes.size(), 5000u) << png;
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
  }
  // Sets a part's updated time back by seconds, as if discovery had stopped
  // reporting it that long ago.
  void age_part(int64_t id, int64_t seconds) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server_->db().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "UPDATE parts SET updated = updated - " + std::to_string(seconds) +
                            " WHERE id = " + std::to_string(id);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  }
  // The id of the part whose summary line is title.
  int64_t part_with_title(const std::string& title) {
    std::string error;
    HttpReply r = http_get(server_->http_port(), "/api/servers/1");
    std::optional<JsonValue> doc = parse_json(r.body, error);
    if (!doc) return 0;
    for (const JsonValue& p : (*doc)["parts"].items)
      if (p["summary"].text == title) return p["id"].number();
    return 0;
  }

  // The tree line that holds text.
  std::string title_with(const std::string& text) const {
    for (const std::string& t : tree_.titles)
      if (t.find(text) != std::string::npos) return t;
    ADD_FAILURE() << "no tree line holds " << text;
    return "";
  }

  std::unique_ptr<ServerProcess> server_;
  Browser browser_;
  Tree tree_;
};

TEST_F(WebBrowser, MachinePageShowsTheDiscoverOnlyTree) {
  const std::string page = dom("/servers/1");
  EXPECT_EQ(element_texts(page, "title"), Strings{std::string(kMachine) + " · hwroster"});
  EXPECT_EQ(element_texts(page, "p", "root"), Strings{tree_.root});
  Strings headings = tree_.sections;
  headings.push_back("Latest changes");  // below the tree
  EXPECT_EQ(element_texts(page, "h2"), headings);
  EXPECT_EQ(element_texts(page, "span", "title"), tree_.titles);
  EXPECT_EQ(element_texts(page, "span", "detail"), tree_.details);
  EXPECT_EQ(start_tags(page, "details").size(), 14u);
  EXPECT_TRUE(element_texts(page, "span", "stale-mark").empty());
  // Each part's full list of fields is one click away, with a link to it.
  const Strings rows = element_texts(page, "th");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "serial"), 14);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "socket_designation"), rows.end());
  screenshot("/servers/1", browser_.folder() + "/machine.png");

  // A part's own page has every field.
  const int64_t hdd = part_with_title(title_with("7HK2LRJN"));
  ASSERT_GT(hdd, 0) << title_with("7HK2LRJN");
  const std::string part = dom("/parts/" + std::to_string(hdd));
  screenshot("/parts/" + std::to_string(hdd), browser_.folder() + "/part.png");
  EXPECT_EQ(element_texts(part, "span", "title"), Strings{title_with("7HK2LRJN")});
  const Strings cells = element_texts(part, "td");
  EXPECT_NE(std::find(cells.begin(), cells.end(), "7HK2LRJN"), cells.end());
  EXPECT_NE(std::find(cells.begin(), cells.end(), "HUH721008AL5200"), cells.end());
}

TEST_F(WebBrowser, ServerListCountsEachTypeOfPart) {
  const std::string page = dom("/");
  screenshot("/", browser_.folder() + "/list.png");
  EXPECT_EQ(element_texts(page, "p", "count"), Strings{"1 server"});
  const Strings heads = element_texts(page, "th");
  const Strings cells = element_texts(page, "td");
  ASSERT_EQ(cells.size(), heads.size());
  EXPECT_EQ(cells[1], kMachine);
  // Each section of the tree, "CPUs (2)", is the count under its column.
  int total = 0;
  for (const std::string& section : tree_.sections) {
    const std::string title = section.substr(0, section.find(" ("));
    const std::string count = section.substr(title.size() + 2, section.size() - title.size() - 3);
    auto column = std::find(heads.begin(), heads.end(), title);
    ASSERT_NE(column, heads.end()) << title;
    EXPECT_EQ(cells[static_cast<size_t>(column - heads.begin())], count) << title;
    total += std::stoi(count);
  }
  EXPECT_EQ(total, 14);
  EXPECT_EQ(cells[heads.size() - 2], "14");
  EXPECT_NE(page.find("href=\"/servers/1\""), std::string::npos);
  // Sorting goes through links; the sorted column says so.
  const std::string sorted = dom("/?sort=-parts");
  bool descending = false;
  for (const std::string& th : start_tags(sorted, "th"))
    descending |= attribute(th, "aria-sort") == "descending";
  EXPECT_TRUE(descending);
}

TEST_F(WebBrowser, PartsDiscoveryNoLongerReportsAreMarkedStale) {
  // A memory module that was taken out two days ago (high enough on the
  // page for the README's picture).
  const int64_t module = part_with_title(title_with("[B1]  32 GB"));
  ASSERT_GT(module, 0);
  age_part(module, 2 * 86400);
  const std::string page = dom("/servers/1");
  Strings stale;
  for (const std::string& li : start_tags(page, "li", "stale")) stale.push_back(attribute(li, "id"));
  EXPECT_EQ(stale, Strings{"part-" + std::to_string(module)});
  EXPECT_EQ(element_texts(page, "span", "stale-mark"), (Strings{"stale", "stale"}));
  const Strings note = element_texts(page, "p", "stale-note");
  ASSERT_EQ(note.size(), 1u);
  EXPECT_NE(note[0].find("1 part was last updated more than a day before"), std::string::npos);
  // The summary lines stay those of the tree.
  EXPECT_EQ(element_texts(page, "span", "title"), tree_.titles);
  std::string error;
  std::optional<JsonValue> doc = parse_json(http_get(server_->http_port(), "/api/servers/1").body, error);
  ASSERT_TRUE(doc) << error;
  int flagged = 0;
  for (const JsonValue& p : (*doc)["parts"].items) flagged += p["stale"].boolean ? 1 : 0;
  EXPECT_EQ(flagged, 1);
  // The picture in the README: $ROSTERCTL_WEB_SCREENSHOT when set.
  const char* keep = std::getenv("ROSTERCTL_WEB_SCREENSHOT");
  screenshot("/servers/1", keep && *keep ? keep : browser_.folder() + "/stale.png");
}

// The machine synced with its HDD pulled: the page lists the disk as
// retired apart from the tree, the latest changes below it, newest first,
// the history page and the disk's own page the same.
TEST_F(WebBrowser, RetiredPartsAndTheHistory) {
  FakeMachine m;
  install_sample_machine(m);
  m.tool_cases("lsblk", {{kSampleLsblkArgs, lsblk_json({sample_disks("sda", "sdb")[0]})}});
  RunResult sync = m.run({"--port", server_->port_text(), "discover", "1", "--sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  ASSERT_NE(sync.out.find(", 1 retired, "), std::string::npos) << sync.out;
  std::string error;
  std::optional<JsonValue> doc = parse_json(http_get(server_->http_port(), "/api/servers/1").body, error);
  ASSERT_TRUE(doc) << error;
  ASSERT_EQ((*doc)["retired_parts"].size(), 1u);
  const std::string hdd = std::to_string((*doc)["retired_parts"][0]["id"].number());

  const std::string page = dom("/servers/1");
  const Strings headings = element_texts(page, "h2");
  ASSERT_GE(headings.size(), 2u);
  EXPECT_EQ(headings[headings.size() - 2], "Retired (1)");
  const Strings retired = element_texts(page, "li", "retired");
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_NE(retired[0].find("7HK2LRJN"), std::string::npos) << retired[0];
  EXPECT_NE(retired[0].find("retired since "), std::string::npos) << retired[0];
  // Its line leaves the tree for the retired section, below it.
  Strings titles = tree_.titles;
  const std::string line = title_with("7HK2LRJN");
  titles.erase(std::find(titles.begin(), titles.end(), line));
  titles.push_back(line);
  EXPECT_EQ(element_texts(page, "span", "title"), titles);
  // The server added, 14 parts added, the disk retired.
  Strings kinds = element_texts(page, "td", "kind");
  ASSERT_EQ(kinds.size(), 16u);
  EXPECT_EQ(kinds.front(), "retired");
  EXPECT_NE(page.find("href=\"/servers/1/history\""), std::string::npos);
  screenshot("/servers/1", browser_.folder() + "/retired.png");

  const std::string history = dom("/servers/1/history");
  EXPECT_EQ(element_texts(history, "h1"), Strings{std::string("History of ") + kMachine});
  kinds = element_texts(history, "td", "kind");
  ASSERT_EQ(kinds.size(), 16u);
  EXPECT_EQ(kinds.front(), "retired");
  EXPECT_EQ(kinds.back(), "added");
  const Strings by = element_texts(history, "td");
  EXPECT_NE(std::find(by.begin(), by.end(), "SYNC_MACHINE from 127.0.0.1"), by.end());

  const std::string part = dom("/parts/" + hdd);
  const Strings note = element_texts(part, "p", "retired-note");
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].rfind("Retired since ", 0), 0u) << note[0];
  EXPECT_EQ(element_texts(part, "td", "kind"), (Strings{"retired", "added"}));
}

TEST_F(WebBrowser, SearchFindsSerialsAndAddresses) {
  const int64_t hdd = part_with_title(title_with("7HK2LRJN"));
  std::string page = dom("/search?q=7HK2LRJN");
  screenshot("/search?q=7HK2LRJN", browser_.folder() + "/search.png");
  EXPECT_EQ(element_texts(page, "p", "count"), Strings{"0 servers and 1 part hold “7HK2LRJN”."});
  EXPECT_NE(page.find("href=\"/parts/" + std::to_string(hdd) + "\""), std::string::npos);
  for (const std::string& input : start_tags(page, "input"))
    EXPECT_EQ(attribute(input, "value"), "7HK2LRJN");

  page = dom("/search?q=3c%3Aec%3Aef");
  const Strings cells = element_texts(page, "td");
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0], title_with("eno1"));  // the NIC's line
  EXPECT_EQ(cells[1], "nic");
  EXPECT_EQ(cells[2], kMachine);
  EXPECT_EQ(cells[3], "mac_address");

  page = dom("/search?q=rack4");
  EXPECT_EQ(element_texts(page, "p", "count"), Strings{"1 server and 0 parts hold “rack4”."});
}

TEST_F(WebBrowser, UnknownPagesAndIdsAreNotFound) {
  for (const char* target : {"/servers/99", "/parts/12345", "/no/such/page"}) {
    const std::string page = dom(target);
    EXPECT_EQ(element_texts(page, "h1"), Strings{"Not found"}) << target;
    EXPECT_EQ(http_get(server_->http_port(), target).status, 404) << target;
  }
  EXPECT_EQ(element_texts(dom("/servers/99"), "p", "error"), Strings{"no such server: 99"});
  screenshot("/servers/99", browser_.folder() + "/missing.png");
  const std::string bad = dom("/servers/abc");
  EXPECT_EQ(element_texts(bad, "h1"), Strings{"Bad request"});
}

// Values that would be markup, script or a script URL if they were not
// escaped; each tries to mark the document if it ever runs.
const Strings kHostile = {
    "<script>document.documentElement.setAttribute('data-pwned','script')</script>",
    "\"><img src=x onerror=\"document.documentElement.setAttribute('data-pwned','img')\">",
    "javascript:document.documentElement.setAttribute('data-pwned','url')",
    "'><svg onload=\"document.documentElement.setAttribute('data-pwned','svg')\">",
    "</title><iframe src=\"javascript:parent.document.documentElement.setAttribute('data-pwned','frame')\">",
};

TEST_F(WebBrowser, StoredScriptsStayTextAndRunNothing) {
  ASSERT_EQ(server_->rosterctl({"add-server", kHostile[0], kHostile[1], kHostile[2], kHostile[4]}).status, 0);
  for (const std::string& h : kHostile) {
    RunResult r = server_->rosterctl({"upsert-part", "nic", "2", "name=" + h, "mac_address=" + h,
                                      "model=" + h, "ip_addresses=" + h, "ip_addresses=" + h,
                                      "serial=" + h});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(server_->rosterctl({"add-part-type", kHostile[3], kHostile[1]}).status, 0);
  ASSERT_EQ(server_->rosterctl({"add-part", kHostile[3], "2", "model=" + kHostile[4]}).status, 0);

  const Strings pages = {"/", "/?sort=-name", "/servers/2", "/parts/15", "/parts/20",
                         "/search?q=%3Cscript", "/search?q=javascript%3A",
                         "/search?q=%22%3E%3Cimg"};
  for (const std::string& target : pages) {
    const std::string page = dom(target);
    // Nothing ran, and no element came from a value.
    EXPECT_EQ(page.find(" data-pwned=\""), std::string::npos) << target;
    for (const char* tag : {"<script", "<img", "<svg", "<iframe"})
      EXPECT_EQ(page.find(tag), std::string::npos) << target << " holds " << tag;
    for (const std::string& a : start_tags(page, "a")) {
      const std::string href = attribute(a, "href");
      EXPECT_EQ(href.substr(0, 1), "/") << target << ": " << a;
    }
    EXPECT_EQ(element_texts(page, "title").size(), 1u) << target;
  }
  // The values are there to read, as they were stored.
  const std::string machine = dom("/servers/2");
  EXPECT_EQ(element_texts(machine, "h1"), Strings{kHostile[0]});
  const Strings cells = element_texts(machine, "td");
  for (const std::string& h : kHostile)
    EXPECT_NE(std::find(cells.begin(), cells.end(), h), cells.end()) << h;
  EXPECT_EQ(element_texts(dom("/search?q=%3Cscript"), "td").at(0), kHostile[0]);

  // And the documents stay valid JSON that gives them back.
  for (const char* target : {"/api/servers", "/api/servers/2", "/api/parts/15",
                                    "/api/parts/20", "/api/search?q=%3Cscript"}) {
    HttpReply r = http_get(server_->http_port(), target);
    ASSERT_EQ(r.status, 200) << target;
    std::string error;
    EXPECT_TRUE(parse_json(r.body, error)) << target << ": " << error;
  }
  std::string error;
  std::optional<JsonValue> part = parse_json(http_get(server_->http_port(), "/api/parts/15").body, error);
  ASSERT_TRUE(part) << error;
  EXPECT_EQ((*part)["fields"]["name"].text, kHostile[0]);
  EXPECT_EQ((*part)["fields"]["ip_addresses"][1].text, kHostile[0]);
  EXPECT_EQ((*part)["serial"].text, kHostile[0]);
}

}  // namespace
