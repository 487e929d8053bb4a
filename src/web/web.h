// The read-only web view and its JSON API: a request target becomes a route
// (or an answer that needs no database), a route's reads run in one read
// transaction on the store and fill a WebData, and WebData becomes the HTML
// page or the JSON document; HttpServer serves them over HTTP. Uses the
// store and the listening sockets of net, nothing of the line protocol.
//
//   /                  servers with counts per part type and the newest
//                      update; ?sort=KEY or ?sort=-KEY, ?page=N (200 a page)
//   /servers/ID        the machine as a tree of parts, like discover-only,
//                      its retired parts and its latest changes
//   /servers/ID/history  every change of the server, newest first, 100 a
//                      page (?before=N: those older than change N)
//   /parts/ID          every field of one part, and its changes
//   /search?q=TEXT     servers and parts whose name, hostname, serial, MAC
//                      address, model or locator holds TEXT
//   /style.css         the stylesheet
//   /api/servers, /api/servers/ID, /api/parts/ID, /api/search?q=TEXT,
//   /api/changes?server=ID&since=N&limit=L (oldest first)
//   /metrics           the server's counters and the inventory's figures in
//                      the text exposition format (version 0.0.4)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net.h"
#include "store/store.h"

class Metrics;
class TlsContext;

constexpr size_t kServersPerPage = 200;
constexpr size_t kMaxSearchResults = 200;  // of servers, and of parts, listed
constexpr size_t kMaxSearchCount = 1000;   // of each, counted; beyond: "more than"
constexpr size_t kMaxQueryBytes = 256;     // of the search text
constexpr size_t kMaxTargetBytes = 4096;   // of the request target
constexpr int64_t kStaleSeconds = 86400;   // older than the newest part by more: stale
constexpr size_t kMachineChanges = 50;     // the latest changes on a machine's page
constexpr size_t kChangesPerPage = 100;    // of the history page, and of a part's page
constexpr int64_t kDefaultApiChanges = 100;
constexpr int64_t kMaxApiChanges = 10000;

struct WebResponse {
  int status = 200;
  std::string_view content_type;
  std::string body;
  bool allow_header = false;  // 405: "Allow: GET, HEAD"
  bool cacheable = false;     // the stylesheet
};

struct WebRoute {
  enum Kind { kIndex, kServer, kPart, kSearch, kHistory, kChanges, kMetrics };
  Kind kind = kIndex;
  bool json = false;
  int64_t id = 0;  // kServer, kPart, kHistory; kChanges: the server, 0 for all
  // kHistory: changes older than this one (0: the newest); kChanges: newer
  // than this one, at most limit.
  int64_t before = 0;
  int64_t since = 0;
  int64_t limit = kDefaultApiChanges;
  // kIndex: the column and direction; "name" unless given.
  std::string sort = "name";
  bool descending = false;
  size_t page = 1;
  // kSearch: the text (empty: the form alone).
  std::string query;
};

// A sort key of the server list: one of its columns, or "count-N", the
// count of part type N. The key of sort text without its leading "-" (the
// order ascending); nothing when it is none.
std::optional<ServerOrder> parse_sort_key(std::string_view text);

// Whether a request target (path and query) is one of the JSON API's: its
// answers, errors included, are JSON documents.
bool is_api_target(std::string_view target);

// Reads the method and the raw request target (path and query, as sent).
// Returns true with route filled when the answer needs the database; false
// with response filled otherwise (the stylesheet, 400, 404, 405).
bool route_request(std::string_view method, std::string_view target, WebRoute& route,
                   WebResponse& response);

// What a route shows, copied out of the transaction.
struct WebServer {
  int64_t id = 0;
  std::string name, hostname, location, description;
  std::vector<int64_t> counts;  // by index into WebData::types
  int64_t parts = 0;
  int64_t newest = 0;  // the newest updated time of its parts; 0 with none
};

struct WebPart {
  int64_t id = 0;
  int64_t server_id = 0;
  std::string type;
  std::string serial;
  int64_t updated = 0;
  std::string fields;            // encoded as stored (see encode_fields)
  std::vector<std::string> matched;  // kSearch: the fields that hold the text
  int64_t retired = 0;           // when a sync retired it; 0 while present
};

// One recorded change (see ChangeRow), copied out.
struct WebChange {
  int64_t id = 0, time = 0, server_id = 0, part_id = 0, from_server = 0;
  std::string type, kind, verb, peer;
  // Each changed key: key, old value, new value.
  std::vector<std::array<std::string, 3>> keys;
};

struct WebData {
  // Not found (404) when set: what is missing.
  std::string missing;
  // A parameter that the data refutes (400) when set: why.
  std::string bad;
  // A storage failure (500 with this reason) when set.
  std::string failure;
  std::vector<std::pair<int64_t, std::string>> types;  // id, name: the columns of kIndex
  // kIndex: the servers of the page; kServer and kPart: the one; kSearch:
  // the matches.
  std::vector<WebServer> servers;
  // kIndex: servers in all; kSearch: matching servers, up to kMaxSearchCount
  // + 1 (above kMaxSearchCount: more than that many).
  size_t total = 0;
  size_t pages = 1;  // kIndex
  // kServer: its parts, ascending id; kPart: the one; kSearch: the matches.
  std::vector<WebPart> parts;
  size_t total_parts = 0;  // kSearch: matching parts, as total
  // kSearch: the names of the servers of the matching parts.
  std::map<int64_t, std::string> server_names;
  // kServer: its retired parts, ascending id.
  std::vector<WebPart> retired;
  // kServer, kPart, kHistory: the latest changes, newest first; kChanges:
  // those asked for, oldest first.
  std::vector<WebChange> changes;
  // kServer, kPart, kHistory: older changes than those shown exist.
  bool more_changes = false;
  // kMetrics: the database's size, the number of servers, and the parts of
  // each type (by index into types, which holds every type).
  int64_t database_bytes = 0;
  int64_t server_count = 0;
  std::vector<int64_t> type_parts;
};

// Runs the reads of a route in a read transaction.
void read_web_data(const WebRoute& route, Tx& tx, WebData& data);

// The page or the JSON document of a route; kMetrics renders metrics's
// counters with the data's figures (404 without metrics).
WebResponse render_web(const WebRoute& route, const WebData& data,
                       const Metrics* metrics = nullptr);

// An error page (json: an {"error": message} document) with that status.
WebResponse web_error(int status, bool json, std::string_view message);

// The stylesheet every page links.
WebResponse web_stylesheet();

// A request of the web view as a Store job: reads in run(); finish() is
// left to the caller's subclass, which renders where it likes.
class WebJob : public Job {
 public:
  WebRoute route;
  WebData data;

  bool writes() const override { return false; }
  bool run(Tx& tx) override;
  void fail(std::string_view reason) override;
  void unavailable(std::string_view reason) override;
};

// The web view's HTTP listener, on libmicrohttpd: its own socket and event
// threads beside the line protocol's listener, the same --allow check on
// every peer, limits on connections, request heads and time. The reads of
// each request and its page run as a job on the store's readers (the
// connection waits suspended meanwhile, holding no thread). It never writes.

// The line protocol's limits and --allow networks, and the web view's own.
struct HttpSettings : ListenerSettings {
  int threads = 4;  // event threads
  // Requests read and rendered on the store's readers at once; others wait
  // their turn, so that the line protocol always has a reader.
  int max_jobs = 3;
  // The counters /metrics serves, this listener's connections among them;
  // null: no /metrics (404) and nothing counted.
  Metrics* metrics = nullptr;
  // HTTPS with the line protocol's certificate (none: HTTP); with client
  // certificates every request must come with a good one. Must outlive the
  // server.
  const TlsContext* tls = nullptr;
};

// The memory of one connection, which its request head (request line and
// header fields) must fit in; a larger head is refused (414 or 431).
constexpr size_t kConnectionMemoryBytes = 32768;

class HttpServer {
 public:
  // Binds and starts serving; the store must outlive the server. On failure
  // error says why, naming the address.
  static std::unique_ptr<HttpServer> open(const Endpoint& at, const std::string& at_text,
                                          const HttpSettings& settings, Store& store,
                                          std::string& error);
  ~HttpServer();  // stop()s
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address with its real port, e.g. "127.0.0.1:40123".
  std::string address() const;

  // Stops accepting, answers the requests in flight (new ones on open
  // connections get 503), then closes every connection. The store must
  // still run.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Descriptors the HTTP listener needs besides its connections.
int http_spare_descriptors(const HttpSettings& settings);
