// The web view's HTTP listener, on libmicrohttpd: its own socket and event
// threads beside the line protocol's listener, the same --allow check on
// every peer, limits on connections, request heads and time. The reads of
// each request and its page run as a job on the store's readers (the
// connection waits suspended meanwhile, holding no thread). It never writes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/listener.h"
#include "server/options.h"

class Store;

// The line protocol's limits and --allow networks, and the web view's own.
struct HttpSettings : ListenerSettings {
  int threads = 4;  // event threads
  // Requests read and rendered on the store's readers at once; others wait
  // their turn, so that the line protocol always has a reader.
  int max_jobs = 3;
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
