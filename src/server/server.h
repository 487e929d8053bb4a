// The line-protocol server: one request line per connection, its verbs run
// as jobs on a store, the reply written back by one event-loop thread.
// Uses the store and the listening sockets of net; knows nothing of the web
// view.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"
#include "store/store.h"

class Listener;
class Metrics;
class TlsContext;

// The line protocol's limits and --allow networks, and its own settings.
struct LineSettings : ListenerSettings {
  bool log_writes = false;  // a log line for every write request
  // Where its requests and connections are counted; null: nowhere.
  Metrics* metrics = nullptr;
};

// Who may connect and what they may do.
struct Access {
  // Every connection speaks TLS with this context (none: plain TCP); it
  // must outlive the server.
  const TlsContext* tls = nullptr;
  // With client certificates: the identities that may do everything; any
  // other certificate may read, and change its own server's parts.
  std::vector<std::string> admins;
};

class LineServer {
 public:
  // Binds and listens; the store must outlive the server. On failure error
  // says why, naming the address.
  static std::unique_ptr<LineServer> open(const Endpoint& at, const std::string& at_text,
                                          const LineSettings& settings, const Access& access,
                                          Store& store, std::string& error);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // The bound address with its real port, e.g. "127.0.0.1:40123".
  std::string address() const;

  // Serves until SIGTERM or SIGINT arrives on signal_fd (a signalfd); then
  // calls stopping (when given), stops accepting, closes the connections
  // whose request is not complete, writes the replies of the requests in
  // flight and returns. SIGHUP calls on_hangup and serves on.
  void run(int signal_fd, const std::function<void()>& on_hangup,
           const std::function<void()>& stopping = {});

 private:
  LineServer(std::unique_ptr<Listener> listener, const Access& access, Store& store);
  std::unique_ptr<Listener> listener_;
  Access access_;
  Store& store_;
};

// The peer of a request without a network, as the history records it.
constexpr std::string_view kLocalPeer = "local";

// The names of the verbs, in the order in which the line protocol counts
// them (RequestMetrics).
std::vector<std::string> line_verbs();

// One request on a store that runs jobs on the calling thread (StoreOptions
// without threads): received holds the bytes as they arrive on a
// connection; the request is the line before the first line feed, without
// one trailing carriage return. Returns the whole reply.
std::string answer_request(Store& store, std::string_view received);
