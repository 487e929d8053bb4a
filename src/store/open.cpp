// The backend that --db names.
#include "store/store.h"

#include <algorithm>

#include "store/postgres/postgres.h"
#include "store/postgres/target.h"
#include "store/sqlite/sqlite.h"

// Picks the backend from the form of the db string: a PostgreSQL URI gets a connection pool,
// anything else goes to SQLite. The same test decides the shown name and the worker count, so all
// three agree.
std::unique_ptr<Store> open_store(const std::string& db, const StoreOptions& options,
                                  std::string& error) {
  if (is_postgres_uri(db)) {
    PgOptions po;
    po.connections = options.threads ? options.connections : 0;
    po.schema_version = options.schema_version;
    po.commit_groups = options.commit_groups;
    if (options.search_batch > 0) {
      // A batch of 100 settles once 25 servers wait; batches below 12 stay at 2.
      po.settle_servers = std::max<int64_t>(2, options.search_batch / 4);
      po.settle_every = 1;
    }
    return open_pg_store(db, po, error);
  }
  SqliteOptions so;
  so.readers = options.threads ? options.readers : 0;
  so.schema_version = options.schema_version;
  so.commit_groups = options.commit_groups;
  if (options.search_batch > 0) so.take_in_batch = options.search_batch;
  return open_sqlite_store(db, so, error);
}

std::string shown_db(const std::string& db) {
  // The parsed URI keeps the password apart, so it can be shown.
  return is_postgres_uri(db) ? parse_pg_target(db).uri : db;
}

StoreWorkers store_workers(const std::string& db, const StoreOptions& options) {
  // Matches open_store, which passes 0 connections or readers when threads are off.
  if (!options.threads) return {0, "threads"};
  if (is_postgres_uri(db)) return {options.connections, "database connections"};
  return {sqlite_readers(db, options.readers), "readers"};
}
