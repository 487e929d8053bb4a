// The storage interface. A backend offers two things: Tx, the data
// primitives the verbs use inside one transaction, and Store, which runs
// jobs on its own connections and decides how (SQLite: a writer thread that
// commits writes in groups and reader threads; another database: a pool of
// connections). The verbs, their checks and the row layout sit above it in
// inventory.* and are the same for every backend.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// A failure of the database itself (disk full, read-only file, I/O error):
// the current job's changes are undone and it is answered
// "ERR storage error: " + what().
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database cannot be reached (connection lost, server shutting down or
// not up yet): the job is answered "ERR storage unavailable: " + what().
class StoreUnavailable : public StoreError {
 public:
  using StoreError::StoreError;
};

enum class ServerColumn { kName, kHostname, kLocation, kDescription };
enum class PartTypeColumn { kName, kDescription };

// Outcome of changing a row whose name must stay unique.
enum class Change { kDone, kMissing, kNameTaken };

struct ServerRow {
  int64_t id = 0;
  std::string_view name, hostname, location, description;
};

struct PartTypeRow {
  int64_t id = 0;
  std::string_view name, description;
};

// A part as stored: serial and natural_key have their own columns, every
// other field is in fields (see encode_fields in inventory.h).
struct PartRecord {
  int64_t id = 0;
  int64_t server_id = 0;
  int64_t type_id = 0;
  int64_t updated = 0;   // seconds since 1970 UTC
  std::string type_name;
  std::string serial;       // as given; "" when the part has none
  std::string natural_key;  // the natural key's value when given, else ""
  std::string fields;
};

// The same part while a listing runs: views valid during the callback only.
struct PartView {
  std::string_view type_name;
  int64_t id = 0;
  int64_t server_id = 0;
  std::string_view serial;
  int64_t updated = 0;
  std::string_view fields;
};

// A stored part as a view, valid while part lives unchanged.
inline PartView view_of(const PartRecord& part) {
  return {part.type_name, part.id, part.server_id, part.serial, part.updated, part.fields};
}

// One step of an upsert's matching plan, run within one server and type.
// "No serial" means the stored serial is empty or "NULL".
struct Lookup {
  enum Kind {
    kKeyAndSerial,  // natural_key = key and serial = serial
    kKeyNoSerial,   // natural_key = key and no serial
    kSerial,        // serial = serial
    kKey,           // natural_key = key
    kNeither,       // no natural key, no serial, and fields = fields
  };
  Kind kind = kNeither;
  std::string_view key, serial, fields;
  bool operator==(const Lookup&) const = default;
};

// The data primitives of one transaction. Every method throws StoreError on
// a database failure. Names are compared byte for byte.
class Tx {
 public:
  virtual ~Tx() = default;

  // Servers. Values in column order: name, hostname, location, description.
  // insert_server gives no id when the name is taken.
  virtual std::optional<int64_t> insert_server(const std::array<std::string_view, 4>& values) = 0;
  // for_write: the caller is about to change the server's parts; a backend
  // with several writers serialises them here.
  virtual bool server_exists(int64_t id, bool for_write) = 0;
  virtual Change update_server(int64_t id, ServerColumn column, std::string_view value) = 0;
  virtual bool delete_server(int64_t id) = 0;  // its parts go with it
  virtual void list_servers(const std::function<void(const ServerRow&)>& row) = 0;

  // The part type of that name and whether the server exists, for a change
  // to the server's parts (server_exists(server_id, true) when the type
  // exists). A backend may ask the database both at once.
  struct PartTarget {
    std::optional<int64_t> type_id;
    bool server_exists = false;
  };
  virtual PartTarget part_target(std::string_view type, int64_t server_id) {
    PartTarget t;
    t.type_id = part_type_id(type);
    if (t.type_id) t.server_exists = server_exists(server_id, true);
    return t;
  }

  // Part types.
  virtual std::optional<int64_t> insert_part_type(std::string_view name,
                                                  std::string_view description) = 0;
  virtual std::optional<int64_t> part_type_id(std::string_view name) = 0;
  virtual std::optional<std::string> part_type_name(int64_t id) = 0;
  virtual Change update_part_type(int64_t id, PartTypeColumn column, std::string_view value) = 0;
  virtual int64_t count_parts_of_type(int64_t type_id) = 0;
  virtual bool delete_part_type(int64_t id) = 0;
  virtual void list_part_types(const std::function<void(const PartTypeRow&)>& row) = 0;

  // Parts. find_part runs one lookup within a server and type and gives the
  // lowest id among the matches (every member but type_name filled in).
  virtual bool get_part(int64_t id, PartRecord& out) = 0;
  virtual bool find_part(int64_t server_id, int64_t type_id, const Lookup& lookup,
                         PartRecord& out) = 0;
  // Fills in part.id.
  virtual void insert_part(PartRecord& part) = 0;
  // Writes serial, natural_key, fields and updated of part.id; identity_changed
  // says whether serial or natural_key differ from the stored ones.
  virtual void update_part(const PartRecord& part, bool identity_changed) = 0;
  virtual bool delete_part(int64_t id) = 0;
  // Ascending id; every type when type_id is empty.
  virtual void list_parts(int64_t server_id, std::optional<int64_t> type_id,
                          const std::function<void(const PartView&)>& row) = 0;
  // Every part of a type (id and fields), then set_natural_key for any of
  // them: for a type whose name, and so whose natural key, changes.
  virtual void parts_of_type(int64_t type_id,
                             const std::function<void(int64_t id, std::string_view fields)>& part) = 0;
  virtual void set_natural_key(int64_t part_id, std::string_view natural_key) = 0;

  // Reads of the web view.
  // The server with that id, if any.
  virtual bool get_server(int64_t id, const std::function<void(const ServerRow&)>& row) = 0;
  // A server's parts per part type: how many, and the newest updated time.
  virtual void part_stats(int64_t server_id,
                          const std::function<void(int64_t type_id, int64_t count,
                                                   int64_t newest)>& stat) = 0;
  // Servers whose name or hostname contains text (bytes, not empty),
  // ascending id.
  virtual void search_servers(std::string_view text,
                              const std::function<void(const ServerRow&)>& row) = 0;
  // Parts whose serial or encoded fields contain text (bytes, not empty),
  // ascending id; the caller decides which fields count.
  virtual void search_parts(std::string_view text,
                            const std::function<void(const PartView&)>& row) = 0;
};

// One request's work, run by a Store inside a transaction.
class Job {
 public:
  virtual ~Job() = default;
  // Writes go to the backend's writers, the rest to its readers.
  virtual bool writes() const = 0;
  // Runs inside a transaction (a write inside its own savepoint, so that a
  // failing write does not undo the others of its group). Returns false when
  // its changes must be undone; the job's reply then says why. StoreError
  // (or any other exception) propagates to the store, which undoes the
  // changes and calls fail().
  virtual bool run(Tx& tx) = 0;
  // The job's changes are lost (a storage error in it or in its group's
  // commit): its reply becomes this error.
  virtual void fail(std::string_view reason) = 0;
  // The job could not reach the database (StoreUnavailable): its changes
  // are undone, or, when the connection broke during the commit, unknown.
  virtual void unavailable(std::string_view reason) { fail(reason); }
  // Called exactly once, after the job's changes are durable or undone; the
  // store lets go of the job afterwards.
  virtual void finish() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Runs the job, on the store's own threads or before returning.
  virtual void submit(std::unique_ptr<Job> job) = 0;
  // Runs every job submitted so far, then stops the store's threads.
  virtual void stop() = 0;
};
