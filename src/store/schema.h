// The schema of an inventory database: the steps that create or
// upgrade it at start, the same for every backend: a backend says how to
// read and write the version, lock the database against other starting
// servers and run its own DDL for each step.
#pragma once

#include <cstdint>
#include <string>

#include "store/store.h"

// One connection's view of the schema, for ensure_schema.
class SchemaSession {
 public:
  virtual ~SchemaSession() = default;
  // The stored version; 0 for a database without one.
  virtual int64_t version() = 0;
  // True when the database holds tables but no version (someone else's).
  virtual bool holds_other_tables() = 0;
  // Starts the transaction that creates or upgrades the schema, taking a
  // lock that another starting server waits for.
  virtual void begin_exclusive() = 0;
  // Runs the backend's DDL that takes version from to from + 1.
  virtual void migrate(int64_t from) = 0;
  virtual void set_version(int64_t version) = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;
  // The data primitives inside the same transaction (for the built-in part
  // types of a new database).
  virtual Tx& tx() = 0;
};

// Creates the schema of a new database or brings an older one up to date
// (to version target), in one transaction. Returns false with error set for
// a database this program must not touch (name: how messages call the
// database). Throws StoreError when the database fails.
bool ensure_schema(SchemaSession& session, const std::string& name, std::string& error,
                   int64_t target = kSchemaVersion);
