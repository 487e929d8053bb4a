// The SQLite backend: one writer connection on its own thread, which commits
// every write waiting at that moment in one transaction (each write in its
// own savepoint), and reader connections on reader threads; WAL, so reads
// never wait for the writer. synchronous=FULL: a commit is durable when it
// returns, and only then are the group's replies handed back.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

struct SqliteOptions {
  // Reader threads, each with its own connection. 0: no threads at all;
  // submit() runs each job on the calling thread (tests, fuzzing, and the
  // only way for ":memory:").
  int readers = 4;
  int writer_cache_kib = 8192;  // page cache of the writer connection
  // Rows written (or changed) before the search indexes take them in; a
  // search looks at as many one by one (see sqlite/indexes.h).
  int64_t take_in_batch = 512;
  int reader_cache_kib = 2048;  // of each reader connection
  int schema_version = kSchemaVersion;  // see StoreOptions
  Histogram* commit_groups = nullptr;  // writes per commit, when given
};

// The reader threads open_sqlite_store starts on path when asked for
// readers: none on ":memory:", which no other connection can see.
int sqlite_readers(const std::string& path, int readers);

// Opens (creating when absent) the database at path, creates or checks its
// schema and starts the threads. On failure returns nothing and error says
// why, naming the path.
std::unique_ptr<Store> open_sqlite_store(const std::string& path, const SqliteOptions& options,
                                         std::string& error);
