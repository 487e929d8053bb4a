// The PostgreSQL backend: a pool of connections, each with a thread that
// runs one job at a time in a transaction of its own, so that concurrent
// writes commit side by side. Several servers may share one database:
// every change to a server's parts holds that server's row lock until its
// commit, names are unique by index, and the schema is made or upgraded
// under an advisory lock. OK goes out after COMMIT returned.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

struct PgOptions {
  // Connections, each with its own thread. 0: one connection and no
  // threads; submit() runs each job on the calling thread (tests).
  int connections = 16;
  int schema_version = kSchemaVersion;  // see StoreOptions
  Histogram* commit_groups = nullptr;  // each commit of a write, when given
  // The counts of the server list take in the servers the writes named
  // once this many wait, tried by a connection after every settle_every of
  // its writes; until then every read counts those servers itself.
  int64_t settle_servers = 128;
  int settle_every = 32;
};

// Connects to the database of a postgresql:// or postgres:// URI, creates
// or checks its schema and starts the threads. On failure returns nothing
// and error says why, naming the database without its password.
std::unique_ptr<Store> open_pg_store(const std::string& uri, const PgOptions& options,
                                     std::string& error);
