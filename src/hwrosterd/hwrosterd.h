// hwrosterd, the inventory server: the program that composes the store,
// the line-protocol server and the web view; and the same request handling
// on a database without the network, for tests and fuzzing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "web/web.h"

class Store;

// Runs the server with the arguments after the program name; returns the
// exit status.
int run_hwrosterd(const std::vector<std::string>& args);

// This build's version and commit, for the metrics.
BuildInfo build_info();

// Overwrites the passwords of database URIs among the arguments in place,
// so that the process list shows none once they have been read.
void hide_secrets(int argc, char** argv);

// The server's request handling on a database as --db names it (a SQLite
// file, ":memory:", or a PostgreSQL URI), one request at a time on the
// calling thread.
class LocalInventory {
 public:
  // On failure returns nothing and error says why.
  static std::unique_ptr<LocalInventory> open(const std::string& path, std::string& error);
  ~LocalInventory();

  // received: the bytes of a request as they arrive on a connection; the
  // request is the line before the first line feed, without one trailing
  // carriage return. Returns the whole reply.
  std::string request(std::string_view received);

  // A request of the web view: its method and raw target ("/servers/1").
  WebResponse web(std::string_view method, std::string_view target);

 private:
  explicit LocalInventory(std::unique_ptr<Store> store);
  std::unique_ptr<Store> store_;
  Metrics metrics_;  // counts nothing: /metrics shows the inventory's figures
};
