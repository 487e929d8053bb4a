// The line-protocol server: one request line per connection, its verbs run
// as jobs on a store, the reply written back by one event-loop thread.
// Uses the store and the listening sockets of net; knows nothing of the web
// view.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/net.h"
#include "store/store.h"

class Listener;

class LineServer {
 public:
  // Binds and listens; the store must outlive the server. On failure error
  // says why, naming the address.
  static std::unique_ptr<LineServer> open(const Endpoint& at, const std::string& at_text,
                                          const ListenerSettings& settings, Store& store,
                                          std::string& error);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // The bound address with its real port, e.g. "127.0.0.1:40123".
  std::string address() const;

  // Serves until a signal arrives on signal_fd (a signalfd); then stops
  // accepting, closes the connections whose request is not complete, writes
  // the replies of the requests in flight and returns.
  void run(int signal_fd);

 private:
  LineServer(std::unique_ptr<Listener> listener, Store& store);
  std::unique_ptr<Listener> listener_;
  Store& store_;
};

// The peer of a request without a network, as the history records it.
constexpr std::string_view kLocalPeer = "local";

// One request on a store that runs jobs on the calling thread (StoreOptions
// without threads): received holds the bytes as they arrive on a
// connection; the request is the line before the first line feed, without
// one trailing carriage return. Returns the whole reply.
std::string answer_request(Store& store, std::string_view received);
