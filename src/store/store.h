// The storage of hwrosterd, below the line protocol and the web view. A
// backend offers two things: Tx, the data primitives the verbs use inside
// one transaction, and Store, which runs jobs on its own connections and
// decides how (SQLite: a writer thread that commits writes in groups and
// reader threads; PostgreSQL: a pool of connections). open_store picks the
// backend that --db names. What both front ends need to know of stored
// parts (their fields' stored form, natural keys, the built-in types) and
// of ids and values in messages is here too. The verbs, their checks and
// the reply rows sit above it in the server module and are the same for
// every backend.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parts/parts.h"

class Histogram;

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

// An order of the server list: by one of the servers' columns, by their
// count of parts, by their newest part's updated time, or by their count of
// one part type. Equal keys come in ascending id in either direction.
struct ServerOrder {
  enum Column { kId, kName, kHostname, kLocation, kParts, kNewest, kCount };
  Column column = kName;
  int64_t type_id = 0;  // kCount
  bool descending = false;
};

// A server's present parts: how many of each part type (every type, in
// ascending type id), in all, and the newest updated time among them (0
// with none).
struct ServerCounts {
  std::vector<std::pair<int64_t, int64_t>> by_type;  // type id, count
  int64_t parts = 0;
  int64_t newest = 0;
};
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
// other field is in fields (see encode_fields below).
struct PartRecord {
  int64_t id = 0;
  int64_t server_id = 0;
  int64_t type_id = 0;
  int64_t updated = 0;   // seconds since 1970 UTC
  std::string type_name;
  std::string serial;       // as given; "" when the part has none
  std::string natural_key;  // the natural key's value when given, else ""
  std::string fields;
  // 0 while the part is present; once a sync no longer found it, when it
  // was retired (seconds since 1970 UTC). Listings show present parts only.
  int64_t retired = 0;
};

// The same part while a listing runs: views valid during the callback only.
struct PartView {
  std::string_view type_name;
  int64_t id = 0;
  int64_t server_id = 0;
  std::string_view serial;
  int64_t updated = 0;
  std::string_view fields;
  int64_t retired = 0;
};

// A stored part as a view, valid while part lives unchanged.
inline PartView view_of(const PartRecord& part) {
  return {part.type_name, part.id, part.server_id, part.serial, part.updated, part.fields,
          part.retired};
}

// One recorded change: an event of a part, a server or a part type (see
// the server module's history). Views valid during the callback only.
struct ChangeRow {
  int64_t id = 0;
  int64_t time = 0;       // seconds since 1970 UTC, server clock
  int64_t server_id = 0;  // 0 for part types
  int64_t part_id = 0;    // 0 for servers and part types
  // moved: the server the part came from; its changes list the event too.
  int64_t from_server = 0;
  std::string_view type;  // the part's type name, a part type's own; "" for servers
  std::string_view kind;  // added, changed, moved, retired, revived, removed
  std::string_view verb, peer;
  // Changed keys: key, old value, new value, ... joined by 0x01.
  std::string_view detail;
};

// Which changes a listing reads, ascending from after or, with before set,
// descending from before.
struct ChangeQuery {
  int64_t server_id = 0;  // 0: every server
  // Set: the changes of that part (one that exists), newest first (before);
  // server_id is then 0.
  int64_t part_id = 0;
  int64_t after = 0;      // ids greater than this, oldest first
  int64_t before = 0;     // when not 0: ids less than this, newest first
  int64_t limit = 100;
};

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
  // A whole-machine sync's servers: its own (main) and those it takes parts
  // from (others). A backend with several writers locks their rows, always
  // in ascending id order: when others holds an id below one this
  // transaction already locked this way, it gives up those locks and takes
  // the whole set anew, and says so (retaken: what was read since the first
  // call may be stale; nothing may have been written since). exists: main
  // exists.
  struct ServerLocks {
    bool exists = false;
    bool retaken = false;
  };
  virtual ServerLocks lock_servers(int64_t main, const std::vector<int64_t>& others) = 0;
  virtual Change update_server(int64_t id, ServerColumn column, std::string_view value) = 0;
  virtual bool delete_server(int64_t id) = 0;  // its parts go with it
  virtual void list_servers(const std::function<void(const ServerRow&)>& row) = 0;
  // Whether a server has this hostname (byte for byte). A backend with
  // several writers holds every server's hostname unchanged from here until
  // the transaction ends, so that a server registered on the strength of
  // the answer is the only one with it.
  virtual bool hostname_in_use(std::string_view hostname) = 0;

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
  // The name and description of a part type, for a change to it.
  struct PartTypeRecord {
    std::string name, description;
  };
  virtual std::optional<PartTypeRecord> get_part_type(int64_t id) = 0;
  virtual Change update_part_type(int64_t id, PartTypeColumn column, std::string_view value) = 0;
  virtual int64_t count_parts_of_type(int64_t type_id) = 0;
  virtual bool delete_part_type(int64_t id) = 0;
  virtual void list_part_types(const std::function<void(const PartTypeRow&)>& row) = 0;

  // Parts. get_part answers present and retired parts alike; find_part
  // runs one lookup among a server's present parts of a type and gives the
  // lowest id among the matches (every member but type_name filled in).
  virtual bool get_part(int64_t id, PartRecord& out) = 0;
  virtual bool find_part(int64_t server_id, int64_t type_id, const Lookup& lookup,
                         PartRecord& out) = 0;
  // Fills in part.id; the part is present.
  virtual void insert_part(PartRecord& part) = 0;
  // Writes serial, natural_key, fields and updated of part.id, and with
  // placed (serial, natural_key, server_id or retired differ from the
  // stored ones) those columns too.
  virtual void update_part(const PartRecord& part, bool placed) = 0;
  virtual bool delete_part(int64_t id) = 0;
  // A server's present parts, ascending id; every type when type_id is
  // empty.
  virtual void list_parts(int64_t server_id, std::optional<int64_t> type_id,
                          const std::function<void(const PartView&)>& row) = 0;
  // Every part of a server, present and retired, ascending id, whole
  // (type_name included).
  virtual void server_parts(int64_t server_id, const std::function<void(PartRecord&&)>& part) = 0;
  // The parts of a type whose serial is serial, on every server, present
  // and retired, ascending id, whole.
  virtual void parts_with_serial(int64_t type_id, std::string_view serial,
                                 const std::function<void(PartRecord&&)>& part) = 0;
  // Every part of a type (id and fields), then set_natural_key for any of
  // them: for a type whose name, and so whose natural key, changes.
  virtual void parts_of_type(int64_t type_id,
                             const std::function<void(int64_t id, std::string_view fields)>& part) = 0;
  virtual void set_natural_key(int64_t part_id, std::string_view natural_key) = 0;

  // Reads of the web view.
  // The server with that id, if any.
  virtual bool get_server(int64_t id, const std::function<void(const ServerRow&)>& row) = 0;
  virtual int64_t count_servers() = 0;
  // The servers in order from offset on, at most limit of them, each with
  // its counts: read from what the writes keep up to date, so that a page
  // costs the same however many servers there are.
  virtual void list_servers_sorted(const ServerOrder& order, int64_t offset, int64_t limit,
                                   const std::function<void(const ServerRow&,
                                                            const ServerCounts&)>& row) = 0;
  // Servers whose name or hostname holds text, and parts, present and
  // retired, whose serial or a searched field (searched_values) holds it:
  // byte for byte, text not empty, ascending id. row() is called for the
  // first limit of them; the result is how many there are, counted up to
  // count_limit.
  virtual int64_t search_servers(std::string_view text, int64_t limit, int64_t count_limit,
                                 const std::function<void(const ServerRow&)>& row) = 0;
  virtual int64_t search_parts(std::string_view text, int64_t limit, int64_t count_limit,
                               const std::function<void(const PartView&)>& row) = 0;

  // History. insert_change ignores change.id (the database gives it).
  virtual void insert_change(const ChangeRow& change) = 0;
  // A server's changes are those with its server_id or from_server.
  virtual void list_changes(const ChangeQuery& query,
                            const std::function<void(const ChangeRow&)>& row) = 0;
  // Deletes the oldest changes, at most batch of them, as long as they are
  // older than time (in id order: it stops at the first newer one). Returns
  // how many it deleted.
  virtual int64_t delete_changes_before(int64_t time, int64_t batch) = 0;
  // Reads of the metrics.
  // The database's size in bytes: SQLite, its file and its write-ahead log
  // (in memory: its pages); PostgreSQL, pg_database_size.
  virtual int64_t database_bytes() = 0;
  // Every part type's id and the number of its present parts.
  virtual void part_counts(const std::function<void(int64_t type_id, int64_t count)>& row) = 0;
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

// The schema version this program writes; a database of a newer one is
// refused.
constexpr int kSchemaVersion = 3;

struct StoreOptions {
  // The schema version a new or older database is brought to (tests of an
  // upgrade make a database of an earlier version with it).
  int schema_version = kSchemaVersion;
  // false: no threads at all; submit() runs each job on the calling thread
  // (tests, fuzzing, and the only way for SQLite's ":memory:").
  bool threads = true;
  int readers = 4;       // SQLite: reader threads, each with its connection
  int connections = 16;  // PostgreSQL: connections, each with its thread
  // Where each commit of writes is counted with the number of writes it
  // committed (SQLite: a group; PostgreSQL: always one); null: nowhere.
  Histogram* commit_groups = nullptr;
  // Rows written before SQLite's search indexes take them in, and a quarter
  // as many servers before either backend's counts of the server list do
  // (0: their own defaults). Tests make it small to see both sides.
  int64_t search_batch = 0;
};

// Keeps the history to its last days days: a thread that deletes older
// changes at start and then every hour, in write jobs of at most
// kRetentionBatch changes each, so that no other write waits long behind
// one. Stops (after the job in flight) when destroyed, which must happen
// before the store stops.
constexpr int64_t kRetentionBatch = 1000;
constexpr int kRetentionPassSeconds = 3600;
class HistoryRetention {
 public:
  HistoryRetention(Store& store, int days);
  ~HistoryRetention();
  HistoryRetention(const HistoryRetention&) = delete;
  HistoryRetention& operator=(const HistoryRetention&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Opens the database that db names: a PostgreSQL URI (is_postgres_uri) or
// a SQLite file, created when absent; creates or checks its schema and
// starts the threads. On failure returns nothing and error says why, naming
// the database without its password.
std::unique_ptr<Store> open_store(const std::string& db, const StoreOptions& options,
                                  std::string& error);

// "postgresql://..." or "postgres://...": the PostgreSQL backend; anything
// else is a SQLite database path.
bool is_postgres_uri(std::string_view db);

// The database as logs and messages show it (a URI without its password).
std::string shown_db(const std::string& db);

// The threads open_store starts for db: how many, and what each serves
// ("readers", "database connections").
struct StoreWorkers {
  int count = 0;
  const char* what = "";
};
StoreWorkers store_workers(const std::string& db, const StoreOptions& options);

// Overwrites the password and sslpassword of a URI argument in place with
// '*' (so that ps shows no secret once the server has read its arguments);
// other arguments are left alone.
void hide_uri_secrets(char* arg);

// Stored parts.

using FieldPair = FieldView;

// Between a request's fields, and so between the keys and values of a
// stored part's fields.
constexpr char kFieldSep = '\x01';

// The field that names a part's position within its server: locator,
// socket_designation, device_name, name; empty for gpu and user-defined
// types.
std::string_view natural_key_field(std::string_view type_name);

// A serial or natural key counts when present, not empty and not "NULL".
bool is_given(std::string_view value);

// The stored form of a part's fields other than serial: key, value, key,
// value, ... joined by 0x01, keys ascending. No key or value can hold 0x01
// (requests are split on it), so a part row is the identity columns
// followed by this text as it is.
std::string encode_fields(const std::vector<FieldPair>& sorted_pairs);
void decode_fields(std::string_view encoded, std::vector<FieldPair>& pairs);

// What a search looks in: the fields of a part besides its serial.
extern const std::array<std::string_view, 4> kSearchedFields;
// The values of a stored part that a search looks in, named: its serial
// ("serial", even when empty), then the searched fields in stored order.
void searched_values(std::string_view serial, std::string_view encoded,
                     std::vector<FieldPair>& out);
// Whether a search for text can find anything: no stored value holds
// kFieldSep.
inline bool searchable(std::string_view text) {
  return !text.empty() && text.find(kFieldSep) == std::string_view::npos;
}

// The part types of a new database, with their descriptions.
extern const std::array<std::pair<std::string_view, std::string_view>, 7> kBuiltinPartTypes;

// Ids and values in replies and messages.

// Ids: decimal digits only, 1 to 2^63-1.
bool parse_id(std::string_view text, int64_t& id);
// Counts and the like: decimal digits only, 0 to max.
bool parse_number(std::string_view text, int64_t max, int64_t& value);
// The message for text that parse_id refuses as the id named label
// ("server id").
std::string invalid_id(std::string_view label, std::string_view text);

// A value for a message: control bytes and bytes from 0x7f up written as
// \xNN, cut after 64 bytes with "...".
std::string shown(std::string_view value);

// text on one line: control bytes (line feed and carriage return among
// them) written as \xNN.
std::string one_line(std::string_view text);

// Decimal text of n appended to out.
void append_number(std::string& out, int64_t n);
