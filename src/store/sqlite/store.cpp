#include "store/sqlite/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "metrics/metrics.h"
#include "store/job_queue.h"
#include "store/schema.h"
#include "store/sqlite/indexes.h"
#include "store/sqlite/search.h"
#include "store/sqlite/statement.h"

namespace {

// Field bytes are stored as blobs, unchanged: not every value is UTF-8, and
// names compare byte for byte. "No serial" is an empty serial or "NULL";
// natural_key is "" when the part has none (see natural_key_of).
constexpr const char* kSchemaV1 = R"(
CREATE TABLE servers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name BLOB NOT NULL UNIQUE,
  hostname BLOB NOT NULL,
  location BLOB NOT NULL,
  description BLOB NOT NULL
);
CREATE TABLE part_types (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name BLOB NOT NULL UNIQUE,
  description BLOB NOT NULL
);
CREATE TABLE parts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  type_id INTEGER NOT NULL REFERENCES part_types(id),
  serial BLOB NOT NULL,
  natural_key BLOB NOT NULL,
  updated INTEGER NOT NULL,
  fields BLOB NOT NULL
);
CREATE INDEX parts_by_position ON parts(server_id, type_id, natural_key, serial);
CREATE INDEX parts_by_serial ON parts(type_id, server_id, serial);
)";

// Version 2: whole-machine sync and history. A part that a sync no longer
// finds is retired (retired: when; 0 while present) instead of removed. The
// serial index leads with the type, so that a sync finds a serial on every
// server. Every change is a row of changes; server_id and part_id are not
// references, so that the changes of what was removed stay. from_server is
// the server a moved part came from (0 otherwise): a server's changes are
// those with either id.
//
// changes grows at its end only, so a change costs its commit no page but
// the last ones. An index by server or part would cost one more page,
// wherever its server or part lies, for every change: as much again as the
// part's own row. So the keys are added in batches instead (index_changes):
// change_keys holds, for every change up to history_indexed.upto, its
// server's id and its from_server's (a batch touches a page per server, not
// per part); a lookup reads them and scans the changes after upto, a few
// thousand at most. A part's changes are found among those of its server,
// and before a move among those of the server it came from.
constexpr const char* kSchemaV2 = R"(
ALTER TABLE parts ADD COLUMN retired INTEGER NOT NULL DEFAULT 0;
DROP INDEX parts_by_serial;
CREATE INDEX parts_by_serial ON parts(type_id, serial, server_id);
CREATE TABLE changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time INTEGER NOT NULL,
  server_id INTEGER NOT NULL,
  part_id INTEGER NOT NULL,
  from_server INTEGER NOT NULL,
  type BLOB NOT NULL,
  kind BLOB NOT NULL,
  verb BLOB NOT NULL,
  peer BLOB NOT NULL,
  detail BLOB NOT NULL
);
CREATE TABLE change_keys (
  key INTEGER NOT NULL,
  id INTEGER NOT NULL,
  PRIMARY KEY (key, id)
) WITHOUT ROWID;
CREATE INDEX change_keys_by_id ON change_keys(id);
CREATE TABLE history_indexed (upto INTEGER NOT NULL);
INSERT INTO history_indexed VALUES (0);
)";

// The changes not yet in change_keys after which a group of writes adds
// them before its commit.
constexpr int64_t kUnindexedChanges = 2048;

// Version 3: what the web view reads without a scan (see sqlite/indexes.h).
//   - part_search and server_search: FTS5 tables (contentless: the rows
//     stay in parts and servers) of the terms of search_terms for the
//     values a search looks in (the serial and the searched fields of a
//     part; the name and hostname of a server), for the rows up to
//     search_marks; <table>_changes the rows below it changed since, with
//     the terms the FTS5 table holds for them.
//   - server_sort: every server's count of parts by part type, in all, and
//     its newest updated time, in arrays; server_stats_changes the servers
//     whose counts changed since the arrays last took them in;
//     server_total the number of servers.
//   - servers by hostname and by location, in both directions (ties by
//     ascending id either way).
constexpr const char* kSchemaV3 = R"(
CREATE VIRTUAL TABLE part_search USING fts5(terms, content='', columnsize=0, detail=none,
  prefix='4', tokenize='ascii');
CREATE VIRTUAL TABLE server_search USING fts5(terms, content='', columnsize=0, detail=none,
  prefix='4', tokenize='ascii');
-- Fewer, larger merges of the index's segments: less to write for the
-- rows it takes in, a few more segments for a search to look in.
INSERT INTO part_search(part_search, rank) VALUES ('automerge', 16);
INSERT INTO server_search(server_search, rank) VALUES ('automerge', 16);
CREATE TABLE part_search_changes (id INTEGER PRIMARY KEY, terms BLOB NOT NULL);
CREATE TABLE server_search_changes (id INTEGER PRIMARY KEY, terms BLOB NOT NULL);
CREATE TABLE search_marks (parts INTEGER NOT NULL, servers INTEGER NOT NULL);
INSERT INTO search_marks VALUES (0, 0);
CREATE INDEX servers_by_hostname ON servers(hostname);
CREATE INDEX servers_by_hostname_desc ON servers(hostname DESC);
CREATE INDEX servers_by_location ON servers(location);
CREATE INDEX servers_by_location_desc ON servers(location DESC);
CREATE TABLE server_total (servers INTEGER NOT NULL);
INSERT INTO server_total SELECT count(*) FROM servers;
CREATE TABLE server_stats_changes (server_id INTEGER PRIMARY KEY);
INSERT INTO server_stats_changes SELECT id FROM servers;
CREATE TABLE server_sort (
  kind INTEGER NOT NULL,
  chunk INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (kind, chunk)
) WITHOUT ROWID;
)";

// A new database gets pages of 2 KiB instead of SQLite's 4 KiB. A commit
// writes every page it changed to the WAL and syncs it, and an upsert
// changes a page or three wherever its part lies: the bytes of those pages
// are what the sync waits for, and a part (a few hundred bytes) fits a
// smaller page as well. A database made with another page size keeps it.
constexpr int kPageBytes = 2048;

// The writer copies the WAL back into the database once it holds this many
// pages (32 MiB; SQLite's default is 1000 pages). A checkpoint writes every
// page changed since the last one and syncs the database file, inside the
// commit that triggers it: fewer, larger checkpoints write a page changed
// again and again once instead of many times, and leave the syncs of the
// commits between them alone. The price is a longer pause at each one (tens
// of milliseconds; docs/performance.md has the figures).
constexpr int kCheckpointPages = 16000;

// Schema changes, one per version: kMigrations[v] takes a database from
// version v to v + 1 (see ensure_schema).
constexpr const char* kMigrations[] = {kSchemaV1, kSchemaV2, kSchemaV3};
constexpr int64_t kIndexesVersion = 3;  // the version that adds kSchemaV3
static_assert(std::size(kMigrations) == kSchemaVersion);

// The part lookups' columns, as find_one reads them, before their condition.
constexpr const char* kFindPart =
    "SELECT id, serial, natural_key, updated, fields FROM parts WHERE retired = 0 AND ";

// Every column of a part and its type's name, as whole_part reads them,
// before the condition.
constexpr const char* kWholePart =
    "SELECT p.id, p.server_id, p.type_id, t.name, p.serial, p.natural_key, p.updated, p.fields, "
    "p.retired FROM parts p JOIN part_types t ON t.id = p.type_id ";

// The columns of a change as change_row reads them.
#define CHANGE_COLUMNS "id, time, server_id, part_id, from_server, type, kind, verb, peer, detail"
#define CHANGE_COLUMNS_OF(t)                                                                    \
  t ".id, " t ".time, " t ".server_id, " t ".part_id, " t ".from_server, " t ".type, " t       \
  ".kind, " t ".verb, " t ".peer, " t ".detail"
// The changes of server ?1 (and, with part, of part ?4 among them) in id
// order from ?2, at most ?3: those of change_keys (KEYED), and those past
// history_indexed.upto (TAIL), which all come after them. Each is read in
// the order of its index, stopping at the limit, with no sort.
#define KEYED(cmp, order, part)                                                              \
  "SELECT " CHANGE_COLUMNS_OF("c") " FROM change_keys k JOIN changes c ON c.id = k.id "     \
  "WHERE k.key = ?1 AND k.id " cmp " ?2" part " ORDER BY k.id " order " LIMIT ?3"
// The tail's ids lie between ?5 and ?6 (upto and the query's bound, read
// first, so that SQLite seeks by id).
#define TAIL(order, part)                                                                    \
  "SELECT " CHANGE_COLUMNS " FROM changes WHERE id > ?5 AND id < ?6 AND (server_id = ?1 OR " \
  "from_server = ?1)" part " ORDER BY id " order " LIMIT ?3"
#define OF_PART " AND part_id = ?4"

class SqliteTx final : public Tx, public TxSession {
 public:
  explicit SqliteTx(sqlite3* db)
      : db_(db),
        begin_write_(db, "BEGIN IMMEDIATE"),
        begin_read_(db, "BEGIN"),
        commit_(db, "COMMIT"),
        savepoint_(db, "SAVEPOINT job"),
        release_(db, "RELEASE job"),
        rollback_to_(db, "ROLLBACK TO job"),
        insert_server_(db, "INSERT INTO servers(name, hostname, location, description) "
                           "VALUES (?1, ?2, ?3, ?4)"),
        server_exists_(db, "SELECT 1 FROM servers WHERE id = ?1"),
        hostname_in_use_(db, "SELECT 1 FROM servers WHERE hostname = ?1 LIMIT 1"),
        update_server_(prepare_each(db, "UPDATE servers SET %s = ?2 WHERE id = ?1",
                                    {"name", "hostname", "location", "description"})),
        delete_server_(db, "DELETE FROM servers WHERE id = ?1"),
        list_servers_(db, "SELECT id, name, hostname, location, description FROM servers "
                          "ORDER BY id"),
        insert_type_(db, "INSERT INTO part_types(name, description) VALUES (?1, ?2)"),
        type_id_(db, "SELECT id FROM part_types WHERE name = ?1"),
        type_row_(db, "SELECT name, description FROM part_types WHERE id = ?1"),
        update_type_(prepare_each(db, "UPDATE part_types SET %s = ?2 WHERE id = ?1",
                                  {"name", "description"})),
        count_type_(db, "SELECT count(*) FROM parts WHERE type_id = ?1"),
        delete_type_(db, "DELETE FROM part_types WHERE id = ?1"),
        list_types_(db, "SELECT id, name, description FROM part_types ORDER BY id"),
        get_part_(db, std::string(kWholePart) + "WHERE p.id = ?1"),
        // The lookups of find_one. Each is a seek in an index whose matches
        // come in id order, or the lowest id found in one: an IN list or an
        // ORDER BY that needs sorting costs SQLite a temporary b-tree per
        // lookup, a large part of an upsert. "No serial" has two spellings,
        // so kKeyNoSerial and kNeither run once for each (?4).
        find_by_key_and_serial_(db, std::string(kFindPart) +
                                        "server_id = ?1 AND type_id = ?2 AND natural_key = ?3 "
                                        "AND serial = ?4 ORDER BY id LIMIT 1"),
        find_by_serial_(db, std::string(kFindPart) +
                                "server_id = ?1 AND type_id = ?2 AND serial = ?4 "
                                "ORDER BY id LIMIT 1"),
        find_by_key_(db, std::string(kFindPart) +
                             "id = (SELECT min(id) FROM parts WHERE server_id = ?1 AND "
                             "type_id = ?2 AND natural_key = ?3 AND retired = 0)"),
        find_by_fields_(db, std::string(kFindPart) +
                                "server_id = ?1 AND type_id = ?2 AND natural_key = x'' "
                                "AND serial = ?4 AND fields = ?5 ORDER BY id LIMIT 1"),
        insert_part_(db, "INSERT INTO parts(server_id, type_id, serial, natural_key, updated, "
                         "fields) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
        update_part_(db, "UPDATE parts SET serial = ?2, natural_key = ?3, updated = ?4, "
                         "fields = ?5, server_id = ?6, retired = ?7 WHERE id = ?1"),
        touch_part_(db, "UPDATE parts SET updated = ?4, fields = ?5 WHERE id = ?1"),
        delete_part_(db, "DELETE FROM parts WHERE id = ?1"),
        list_parts_(db, "SELECT t.name, p.id, p.serial, p.updated, p.fields FROM parts p "
                        "JOIN part_types t ON t.id = p.type_id WHERE p.server_id = ?1 "
                        "AND p.retired = 0 ORDER BY p.id"),
        list_parts_of_type_(db, "SELECT t.name, p.id, p.serial, p.updated, p.fields "
                                "FROM parts p JOIN part_types t ON t.id = p.type_id "
                                "WHERE p.server_id = ?1 AND p.type_id = ?2 AND p.retired = 0 "
                                "ORDER BY p.id"),
        server_parts_(db, std::string(kWholePart) + "WHERE p.server_id = ?1 ORDER BY p.id"),
        parts_with_serial_(db, std::string(kWholePart) +
                                   "WHERE p.type_id = ?1 AND p.serial = ?2 ORDER BY p.id"),
        parts_of_type_(db, "SELECT id, fields FROM parts WHERE type_id = ?1"),
        set_key_(db, "UPDATE parts SET natural_key = ?2 WHERE id = ?1"),
        get_server_(db, "SELECT id, name, hostname, location, description FROM servers "
                        "WHERE id = ?1"),
        part_view_(db, "SELECT t.name, p.id, p.server_id, p.serial, p.updated, p.fields, "
                       "p.retired FROM parts p JOIN part_types t ON t.id = p.type_id "
                       "WHERE p.id = ?1"),
        part_values_(db, "SELECT serial, fields, updated, server_id, retired FROM parts "
                         "WHERE id = ?1"),
        server_part_values_(db, "SELECT id, serial, fields FROM parts WHERE server_id = ?1"),
        server_values_(db, "SELECT name, hostname FROM servers WHERE id = ?1"),
        insert_change_(db, "INSERT INTO changes(time, server_id, part_id, from_server, type, "
                           "kind, verb, peer, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
        all_changes_after_(db, "SELECT " CHANGE_COLUMNS " FROM changes WHERE id > ?2 "
                               "ORDER BY id LIMIT ?3"),
        all_changes_before_(db, "SELECT " CHANGE_COLUMNS " FROM changes WHERE id < ?2 "
                                "ORDER BY id DESC LIMIT ?3"),
        keyed_after_(db, KEYED(">", "ASC", "")),
        tail_after_(db, TAIL("ASC", "")),
        keyed_before_(db, KEYED("<", "DESC", "")),
        tail_before_(db, TAIL("DESC", "")),
        part_keyed_(db, KEYED("<", "DESC", " AND c.part_id = ?4")),
        part_tail_(db, TAIL("DESC", OF_PART)),
        part_server_(db, "SELECT server_id FROM parts WHERE id = ?1"),
        // The oldest changes by id, without an index on time: ids grow with
        // the server clock, so the first one newer than time ends the batch.
        last_old_change_(db, "SELECT coalesce(max(id), 0) FROM (SELECT id FROM changes "
                             "WHERE id < coalesce((SELECT min(id) FROM (SELECT id, time FROM "
                             "changes ORDER BY id LIMIT ?2) WHERE time >= ?1), "
                             "9223372036854775807) ORDER BY id LIMIT ?2)"),
        delete_changes_(db, "DELETE FROM changes WHERE id <= ?1"),
        delete_change_keys_(db, "DELETE FROM change_keys WHERE id <= ?1"),
        index_changes_(db, "INSERT OR IGNORE INTO change_keys (key, id) "
                           "SELECT server_id, id FROM changes WHERE id > ?1 AND server_id <> 0 "
                           "UNION ALL SELECT from_server, id FROM changes WHERE id > ?1 AND "
                           "from_server <> 0"),
        indexed_upto_(db, "SELECT upto FROM history_indexed"),
        set_indexed_upto_(db, "UPDATE history_indexed SET upto = (SELECT coalesce(max(id), 0) "
                              "FROM changes)"),
        unindexed_changes_(db, "SELECT count(*) FROM changes WHERE id > (SELECT upto FROM "
                               "history_indexed)"),
        count_servers_(db, "SELECT servers FROM server_total"),
        add_to_total_(db, "UPDATE server_total SET servers = servers + ?1"),
        page_bytes_(db, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size"),
        // The orders by the servers' own columns, ascending then descending
        // (?1 limit, ?2 offset); those by counts and times are SortArrays.
        order_(prepare_each(db, "%s LIMIT ?1 OFFSET ?2",
                            {"SELECT id FROM servers ORDER BY id",
                             "SELECT id FROM servers ORDER BY id DESC",
                             "SELECT id FROM servers ORDER BY name",
                             "SELECT id FROM servers ORDER BY name DESC",
                             "SELECT id FROM servers ORDER BY hostname, id",
                             "SELECT id FROM servers ORDER BY hostname DESC, id",
                             "SELECT id FROM servers ORDER BY location, id",
                             "SELECT id FROM servers ORDER BY location DESC, id"})),
        part_search_(db, "part_search", "parts", "parts", "serial, fields",
                     [](const Use& u, int first) {
                       return part_terms(u.blob(first), u.blob(first + 1));
                     }),
        server_search_(db, "server_search", "servers", "servers", "name, hostname",
                       [](const Use& u, int first) {
                         return server_terms(u.blob(first), u.blob(first + 1));
                       }),
        stats_(db) {}

  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  void begin(bool write) override { Use(write ? begin_write_ : begin_read_).step(); }
  void commit() override { Use(commit_).step(); }
  void rollback() noexcept override {
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Tx& tx() override { return *this; }
  void savepoint() { Use(savepoint_).step(); }
  void release() { Use(release_).step(); }
  void rollback_to() { Use(rollback_to_).step(); }

  std::optional<int64_t> insert_server(const std::array<std::string_view, 4>& values) override {
    Use u(insert_server_);
    for (int i = 0; i < 4; ++i) u.bind(i + 1, values[static_cast<size_t>(i)]);
    if (!u.done_unless_duplicate()) return std::nullopt;
    const int64_t id = sqlite3_last_insert_rowid(db_);
    // Its terms wait above the mark, its counts to be taken in.
    Use(add_to_total_).bind(1, 1).step();
    stats_.changed(id);
    return id;
  }
  bool server_exists(int64_t id, bool) override {
    // One writer: nothing else can change the server before this commits.
    return Use(server_exists_).bind(1, id).step();
  }
  ServerLocks lock_servers(int64_t main, const std::vector<int64_t>&) override {
    return {server_exists(main, true), false};
  }
  Change update_server(int64_t id, ServerColumn column, std::string_view value) override {
    const bool searched = column == ServerColumn::kName || column == ServerColumn::kHostname;
    std::string name, hostname;
    if (searched && !server_values(id, name, hostname)) return Change::kMissing;
    const Change c = update_unique(update_server_[static_cast<size_t>(column)], id, value);
    if (searched && c == Change::kDone) server_search_.changing(id, server_terms(name, hostname));
    return c;
  }
  bool delete_server(int64_t id) override {
    std::string name, hostname;
    if (!server_values(id, name, hostname)) return false;
    // Its parts and counts go with it (ON DELETE CASCADE); the search
    // indexes are told.
    {
      Use u(server_part_values_);
      u.bind(1, id);
      while (u.step()) part_search_.changing(u.int64(0), part_terms(u.blob(1), u.blob(2)));
    }
    server_search_.changing(id, server_terms(name, hostname));
    if (!delete_row(delete_server_, id)) return false;
    Use(add_to_total_).bind(1, -1).step();
    stats_.changed(id);
    return true;
  }
  void list_servers(const std::function<void(const ServerRow&)>& row) override {
    Use u(list_servers_);
    while (u.step()) row(server_row(u));
  }
  bool hostname_in_use(std::string_view hostname) override {
    // One writer: no other can register or rename a server meanwhile.
    return Use(hostname_in_use_).bind(1, hostname).step();
  }

  std::optional<int64_t> insert_part_type(std::string_view name,
                                          std::string_view description) override {
    Use u(insert_type_);
    u.bind(1, name).bind(2, description);
    if (!u.done_unless_duplicate()) return std::nullopt;
    const int64_t id = sqlite3_last_insert_rowid(db_);
    if (counts_kept_) stats_.add_kind(id);
    return id;
  }
  std::optional<int64_t> part_type_id(std::string_view name) override {
    Use u(type_id_);
    if (!u.bind(1, name).step()) return std::nullopt;
    return u.int64(0);
  }
  std::optional<PartTypeRecord> get_part_type(int64_t id) override {
    Use u(type_row_);
    if (!u.bind(1, id).step()) return std::nullopt;
    return PartTypeRecord{std::string(u.blob(0)), std::string(u.blob(1))};
  }
  Change update_part_type(int64_t id, PartTypeColumn column, std::string_view value) override {
    return update_unique(update_type_[static_cast<size_t>(column)], id, value);
  }
  int64_t count_parts_of_type(int64_t type_id) override {
    Use u(count_type_);
    u.bind(1, type_id).step();
    return u.int64(0);
  }
  // Only a type without parts goes: its counts are all 0.
  bool delete_part_type(int64_t id) override {
    if (!delete_row(delete_type_, id)) return false;
    stats_.remove_kind(id);
    return true;
  }
  void list_part_types(const std::function<void(const PartTypeRow&)>& row) override {
    Use u(list_types_);
    while (u.step()) row({u.int64(0), u.blob(1), u.blob(2)});
  }

  bool get_part(int64_t id, PartRecord& out) override {
    Use u(get_part_);
    if (!u.bind(1, id).step()) return false;
    whole_part(u, out);
    return true;
  }
  bool find_part(int64_t server_id, int64_t type_id, const Lookup& lookup,
                 PartRecord& out) override {
    if (lookup.kind != Lookup::kKeyNoSerial && lookup.kind != Lookup::kNeither)
      return find_one(server_id, type_id, lookup, lookup.serial, out);
    bool found = false;
    PartRecord other;
    for (std::string_view none : {std::string_view(), std::string_view("NULL")}) {
      PartRecord& into = found ? other : out;
      if (!find_one(server_id, type_id, lookup, none, into)) continue;
      if (found && other.id < out.id) out = std::move(other);
      found = true;
    }
    return found;
  }
  // The statement of a lookup: the two by key and serial differ only in
  // the serial bound to ?4.
  const Statement& find_statement(Lookup::Kind kind) const {
    switch (kind) {
      case Lookup::kKeyAndSerial:
      case Lookup::kKeyNoSerial: return find_by_key_and_serial_;
      case Lookup::kSerial: return find_by_serial_;
      case Lookup::kKey: return find_by_key_;
      case Lookup::kNeither: break;
    }
    return find_by_fields_;
  }
  // One lookup with serial bound to ?4.
  bool find_one(int64_t server_id, int64_t type_id, const Lookup& lookup,
                std::string_view serial, PartRecord& out) {
    Use u(find_statement(lookup.kind));
    u.bind(1, server_id).bind(2, type_id);
    switch (lookup.kind) {
      case Lookup::kKeyAndSerial:
      case Lookup::kKeyNoSerial: u.bind(3, lookup.key).bind(4, serial); break;
      case Lookup::kKey: u.bind(3, lookup.key); break;
      case Lookup::kSerial: u.bind(4, serial); break;
      case Lookup::kNeither: u.bind(4, serial).bind(5, lookup.fields); break;
    }
    if (!u.step()) return false;
    out.id = u.int64(0);
    out.server_id = server_id;
    out.type_id = type_id;
    out.serial = u.blob(1);
    out.natural_key = u.blob(2);
    out.updated = u.int64(3);
    out.fields = u.blob(4);
    out.retired = 0;
    return true;
  }
  void insert_part(PartRecord& part) override {
    Use u(insert_part_);
    u.bind(1, part.server_id).bind(2, part.type_id).bind(3, part.serial);
    u.bind(4, part.natural_key).bind(5, part.updated).bind(6, part.fields).step();
    part.id = sqlite3_last_insert_rowid(db_);
    stats_.changed(part.server_id);
  }
  void update_part(const PartRecord& part, bool placed) override {
    {
      // The search index hears of it only when a searched value changes
      // (rarely: an upsert mostly brings the same values again); a retired
      // part is searched as a present one.
      Use old(part_values_);
      if (!old.bind(1, part.id).step()) return;
      const int64_t server_id = placed ? part.server_id : old.int64(3);
      const int64_t retired = placed ? part.retired : old.int64(4);
      // The counts are of present parts: a move changes two servers'.
      if (old.int64(3) != server_id) stats_.changed(old.int64(3));
      if (old.int64(3) != server_id || old.int64(4) != retired ||
          (retired == 0 && old.int64(2) != part.updated))
        stats_.changed(server_id);
      if (!same_searched(old.blob(0), old.blob(1), part))
        part_search_.changing(part.id, part_terms(old.blob(0), old.blob(1)));
    }
    {
      // Without a new serial, natural key, server or retirement the indexes
      // are left alone.
      Use u(placed ? update_part_ : touch_part_);
      u.bind(1, part.id).bind(4, part.updated).bind(5, part.fields);
      if (placed)
        u.bind(2, part.serial).bind(3, part.natural_key).bind(6, part.server_id).bind(7, part.retired);
      u.step();
    }
  }
  bool delete_part(int64_t id) override {
    int64_t server_id = 0;
    bool present = false;
    {
      Use old(part_values_);
      if (!old.bind(1, id).step()) return false;
      part_search_.changing(id, part_terms(old.blob(0), old.blob(1)));
      server_id = old.int64(3);
      present = old.int64(4) == 0;
    }
    if (!delete_row(delete_part_, id)) return false;
    if (present) stats_.changed(server_id);
    return true;
  }
  void list_parts(int64_t server_id, std::optional<int64_t> type_id,
                  const std::function<void(const PartView&)>& row) override {
    Use u(type_id ? list_parts_of_type_ : list_parts_);
    u.bind(1, server_id);
    if (type_id) u.bind(2, *type_id);
    while (u.step()) row({u.blob(0), u.int64(1), server_id, u.blob(2), u.int64(3), u.blob(4)});
  }
  void server_parts(int64_t server_id, const std::function<void(PartRecord&&)>& part) override {
    Use u(server_parts_);
    u.bind(1, server_id);
    while (u.step()) {
      PartRecord p;
      whole_part(u, p);
      part(std::move(p));
    }
  }
  void parts_with_serial(int64_t type_id, std::string_view serial,
                         const std::function<void(PartRecord&&)>& part) override {
    Use u(parts_with_serial_);
    u.bind(1, type_id).bind(2, serial);
    while (u.step()) {
      PartRecord p;
      whole_part(u, p);
      part(std::move(p));
    }
  }
  void parts_of_type(int64_t type_id,
                     const std::function<void(int64_t, std::string_view)>& part) override {
    Use u(parts_of_type_);
    u.bind(1, type_id);
    while (u.step()) part(u.int64(0), u.blob(1));
  }
  void set_natural_key(int64_t part_id, std::string_view natural_key) override {
    Use(set_key_).bind(1, part_id).bind(2, natural_key).step();
  }

  bool get_server(int64_t id, const std::function<void(const ServerRow&)>& row) override {
    Use u(get_server_);
    if (!u.bind(1, id).step()) return false;
    row(server_row(u));
    return true;
  }
  int64_t count_servers() override {
    Use u(count_servers_);
    return u.step() ? u.int64(0) : 0;
  }
  void list_servers_sorted(const ServerOrder& order, int64_t offset, int64_t limit,
                           const std::function<void(const ServerRow&, const ServerCounts&)>& row)
      override {
    std::vector<int64_t> ids;
    switch (order.column) {
      case ServerOrder::kParts: ids = stats_.page(0, order.descending, offset, limit); break;
      case ServerOrder::kNewest:
        ids = stats_.page(ServerStats::kNewest, order.descending, offset, limit);
        break;
      case ServerOrder::kCount: ids = stats_.page(order.type_id, order.descending, offset, limit); break;
      default: {
        Use u(order_[static_cast<size_t>(order.column) * 2 + (order.descending ? 1 : 0)]);
        u.bind(1, limit).bind(2, offset);
        while (u.step()) ids.push_back(u.int64(0));
      }
    }
    const std::vector<ServerCounts> counts = stats_.counts(ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      Use u(get_server_);
      if (u.bind(1, ids[i]).step()) row(server_row(u), counts[i]);
    }
  }
  int64_t search_servers(std::string_view text, int64_t limit, int64_t count_limit,
                         const std::function<void(const ServerRow&)>& row) override {
    return server_search_.find(
        text, limit, count_limit,
        [text](const Use& u, int first) {
          return u.blob(first).find(text) != std::string_view::npos ||
                 u.blob(first + 1).find(text) != std::string_view::npos;
        },
        [&](int64_t id) { get_server(id, row); });
  }
  int64_t search_parts(std::string_view text, int64_t limit, int64_t count_limit,
                       const std::function<void(const PartView&)>& row) override {
    std::vector<FieldPair> values;
    return part_search_.find(
        text, limit, count_limit,
        [&](const Use& u, int first) {
          const std::string_view serial = u.blob(first), fields = u.blob(first + 1);
          if (serial.find(text) == std::string_view::npos &&
              fields.find(text) == std::string_view::npos)
            return false;  // in no value, whatever the fields
          searched_values(serial, fields, values);
          return std::any_of(values.begin(), values.end(), [text](const FieldPair& v) {
            return v.second.find(text) != std::string_view::npos;
          });
        },
        [&](int64_t id) {
          Use u(part_view_);
          if (u.bind(1, id).step())
            row({u.blob(0), u.int64(1), u.int64(2), u.blob(3), u.int64(4), u.blob(5),
                 u.int64(6)});
        });
  }

  // What reads look at one by one until it is taken in: the search
  // indexes' rows and the servers whose counts changed. Once as many wait
  // as a batch, the writer takes them in.
  bool take_in_due(int64_t batch) {
    return part_search_.waiting() + server_search_.waiting() >= batch ||
           stats_.waiting() >= std::max<int64_t>(2, batch / 4);
  }
  void take_in() {
    part_search_.take_in();
    server_search_.take_in();
    stats_.settle();
  }

  // What version 2 adds to a database of version 1: its rows in the
  // search indexes and the arrays of its counts, saying how far it got.
  void index_stored_rows(const std::string& name) {
    const int64_t rows = part_search_.waiting() + server_search_.waiting();
    if (rows == 0) return;
    const auto start = std::chrono::steady_clock::now();
    log_line(LogLevel::kInfo, "upgrading database %s: indexing %lld parts and servers for search",
             name.c_str(), static_cast<long long>(rows));
    int64_t reported = 0;
    auto progress = [&](int64_t done, int64_t of) {
      if (done * 10 / of == reported * 10 / of) return;
      reported = done;
      log_line(LogLevel::kInfo, "upgrading database %s: %lld of %lld indexed", name.c_str(),
               static_cast<long long>(done), static_cast<long long>(of));
    };
    part_search_.take_in(progress);
    server_search_.take_in();
    log_line(LogLevel::kInfo, "upgrading database %s: counting the parts of %lld servers",
             name.c_str(), static_cast<long long>(stats_.waiting()));
    stats_.settle();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start).count();
    log_line(LogLevel::kInfo,
             "upgrading database %s: search index of %lld parts and servers made in %lld s",
             name.c_str(), static_cast<long long>(rows), static_cast<long long>(seconds));
  }

  void insert_change(const ChangeRow& c) override {
    Use u(insert_change_);
    u.bind(1, c.time).bind(2, c.server_id).bind(3, c.part_id).bind(4, c.from_server);
    u.bind(5, c.type).bind(6, c.kind).bind(7, c.verb).bind(8, c.peer).bind(9, c.detail).step();
    if (unindexed_ >= 0) ++unindexed_;  // else counted with the stored ones
  }
  // The keys of the changes past history_indexed.upto, once there are
  // kUnindexedChanges of them (counted here: there is one writer); a
  // group's writes call it before their commit.
  void index_changes() {
    if (unindexed_ < 0) {
      Use count(unindexed_changes_);
      count.step();
      unindexed_ = count.int64(0);
    }
    if (unindexed_ < kUnindexedChanges) return;
    Use(index_changes_).bind(1, indexed_upto()).step();
    Use(set_indexed_upto_).step();
    unindexed_ = 0;
  }
  // After a rollback the count is read again.
  void forget_unindexed() { unindexed_ = -1; }
  // Whether the schema has the counts' arrays: not while a new database is
  // made at an earlier version (the tests' older databases), whose built-in
  // part types come before them.
  void keep_counts(bool kept) { counts_kept_ = kept; }
  void list_changes(const ChangeQuery& q, const std::function<void(const ChangeRow&)>& row) override {
    if (q.part_id != 0) return list_part_changes(q, row);
    const bool newest_first = q.before != 0;
    const int64_t from = newest_first ? q.before : q.after;
    if (q.server_id == 0) {
      Use u(newest_first ? all_changes_before_ : all_changes_after_);
      u.bind(1, 0).bind(2, from).bind(3, q.limit);
      while (u.step()) row(change_row(u));
      return;
    }
    // The keyed changes are older than the tail's.
    const int64_t upto = indexed_upto();
    int64_t left = q.limit;
    auto keyed = [&](const Statement& s) {
      Use u(s);
      u.bind(1, q.server_id).bind(2, from).bind(3, left);
      while (left > 0 && u.step()) {
        row(change_row(u));
        --left;
      }
    };
    auto tail = [&](const Statement& s) {
      Use u(s);
      u.bind(1, q.server_id).bind(3, left);
      u.bind(5, newest_first ? upto : std::max(upto, from)).bind(6, newest_first ? from : INT64_MAX);
      while (left > 0 && u.step()) {
        row(change_row(u));
        --left;
      }
    };
    if (newest_first) {
      tail(tail_before_);
      if (left > 0) keyed(keyed_before_);
    } else {
      keyed(keyed_after_);
      if (left > 0) tail(tail_after_);
    }
  }
  int64_t indexed_upto() {
    Use u(indexed_upto_);
    return u.step() ? u.int64(0) : 0;
  }
  // A part's changes, newest first: among those of its server, and from
  // the move that brought it there on among those of the server it came
  // from, and so on.
  void list_part_changes(const ChangeQuery& q, const std::function<void(const ChangeRow&)>& row) {
    int64_t server = 0;
    {
      Use u(part_server_);
      if (!u.bind(1, q.part_id).step()) return;
      server = u.int64(0);
    }
    int64_t before = q.before != 0 ? q.before : INT64_MAX;
    int64_t left = q.limit;
    const int64_t upto = indexed_upto();
    while (server != 0 && left > 0) {
      int64_t from = 0;
      for (const Statement* s : {&part_tail_, &part_keyed_}) {
        Use u(*s);
        u.bind(1, server).bind(3, left).bind(4, q.part_id);
        if (s == &part_tail_) u.bind(5, upto).bind(6, before);
        else u.bind(2, before);
        while (from == 0 && left > 0 && u.step()) {
          const ChangeRow c = change_row(u);
          row(c);
          --left;
          if (c.kind == "moved" && c.server_id == server) {
            from = c.from_server;
            before = c.id;
          }
        }
        if (from != 0 || left == 0) break;
      }
      server = from;
    }
  }
  int64_t delete_changes_before(int64_t time, int64_t batch) override {
    int64_t last = 0;
    {
      Use u(last_old_change_);
      u.bind(1, time).bind(2, batch);
      if (u.step()) last = u.int64(0);
    }
    if (last == 0) return 0;
    Use(delete_changes_).bind(1, last).step();
    const int64_t deleted = sqlite3_changes(db_);
    Use(delete_change_keys_).bind(1, last).step();
    return deleted;
  }

  int64_t database_bytes() override {
    const char* path = sqlite3_db_filename(db_, "main");
    if (path == nullptr || *path == '\0') {  // in memory: its pages
      Use u(page_bytes_);
      u.step();
      return u.int64(0);
    }
    return file_bytes(path) + file_bytes(std::string(path) + "-wal");
  }
  void part_counts(const std::function<void(int64_t, int64_t)>& row) override {
    for (const auto& [type, count] : stats_.totals()) row(type, count);
  }

 private:
  static std::string part_terms(std::string_view serial, std::string_view fields) {
    std::vector<FieldPair> values;
    searched_values(serial, fields, values);
    std::vector<std::string_view> bytes;
    for (const FieldPair& v : values) bytes.push_back(v.second);
    return search_terms(bytes);
  }
  static std::string server_terms(std::string_view name, std::string_view hostname) {
    return search_terms({name, hostname});
  }
  // Whether the stored serial and fields have the searched values of part.
  static bool same_searched(std::string_view serial, std::string_view fields,
                            const PartRecord& part) {
    std::vector<FieldPair> before, after;
    searched_values(serial, fields, before);
    searched_values(part.serial, part.fields, after);
    return before == after;
  }
  bool server_values(int64_t id, std::string& name, std::string& hostname) {
    Use u(server_values_);
    if (!u.bind(1, id).step()) return false;
    name = u.blob(0);
    hostname = u.blob(1);
    return true;
  }
  int64_t read_count(const char* sql) {
    Statement s(db_, sql);
    Use u(s);
    return u.step() ? u.int64(0) : 0;
  }

  // The columns of CHANGE_COLUMNS.
  static ChangeRow change_row(const Use& u) {
    return {u.int64(0), u.int64(1), u.int64(2), u.int64(3), u.int64(4), u.blob(5), u.blob(6),
            u.blob(7), u.blob(8), u.blob(9)};
  }
  // The columns of kWholePart.
  static void whole_part(const Use& u, PartRecord& out) {
    out.id = u.int64(0);
    out.server_id = u.int64(1);
    out.type_id = u.int64(2);
    out.type_name = u.blob(3);
    out.serial = u.blob(4);
    out.natural_key = u.blob(5);
    out.updated = u.int64(6);
    out.fields = u.blob(7);
    out.retired = u.int64(8);
  }
  // The size of a file; 0 when there is none.
  static int64_t file_bytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  // id, name, hostname, location, description in columns 0 to 4.
  static ServerRow server_row(const Use& u) {
    return {u.int64(0), u.blob(1), u.blob(2), u.blob(3), u.blob(4)};
  }
  Change update_unique(const Statement& s, int64_t id, std::string_view value) {
    Use u(s);
    if (!u.bind(1, id).bind(2, value).done_unless_duplicate()) return Change::kNameTaken;
    return sqlite3_changes(db_) > 0 ? Change::kDone : Change::kMissing;
  }
  bool delete_row(const Statement& s, int64_t id) {
    Use(s).bind(1, id).step();
    return sqlite3_changes(db_) > 0;
  }

  sqlite3* db_;
  Statement begin_write_, begin_read_, commit_, savepoint_, release_, rollback_to_;
  Statement insert_server_, server_exists_, hostname_in_use_;
  std::vector<Statement> update_server_;
  Statement delete_server_, list_servers_;
  Statement insert_type_, type_id_, type_row_;
  std::vector<Statement> update_type_;
  Statement count_type_, delete_type_, list_types_;
  Statement get_part_;
  Statement find_by_key_and_serial_, find_by_serial_, find_by_key_, find_by_fields_;
  Statement insert_part_, update_part_, touch_part_, delete_part_;
  Statement list_parts_, list_parts_of_type_, server_parts_, parts_with_serial_;
  Statement parts_of_type_, set_key_;
  Statement get_server_, part_view_, part_values_, server_part_values_, server_values_;
  Statement insert_change_, all_changes_after_, all_changes_before_;
  Statement keyed_after_, tail_after_, keyed_before_, tail_before_;
  Statement part_keyed_, part_tail_, part_server_;
  Statement last_old_change_, delete_changes_, delete_change_keys_;
  Statement index_changes_, indexed_upto_, set_indexed_upto_, unindexed_changes_;
  int64_t unindexed_ = -1;  // changes past history_indexed.upto; -1: not counted yet
  bool counts_kept_ = true;
  Statement count_servers_, add_to_total_, page_bytes_;
  std::vector<Statement> order_;
  SearchIndex part_search_, server_search_;
  ServerStats stats_;
};

// An open connection and its statements.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    tx_.reset();  // statements first
    if (db_) sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens path with the per-connection settings and makes the statements
  // (each is prepared on its first use); error names the path.
  bool open(const std::string& path, int cache_kib, std::string& error) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      error = open_error(path);
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
      // No memory mapping and a bounded page cache per connection: the
      // server's memory stays small however large the database grows.
      std::string pragmas = "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; "
                            "PRAGMA mmap_size = 0; PRAGMA temp_store = MEMORY; "
                            "PRAGMA cache_size = -" + std::to_string(cache_kib) + "; "
                            "PRAGMA wal_autocheckpoint = " + std::to_string(kCheckpointPages) + ";";
      exec(db_, pragmas.c_str());
    } catch (const StoreError&) {
      error = open_error(path);
      return false;
    }
    tx_ = std::make_unique<SqliteTx>(db_);
    return true;
  }

  std::string open_error(const std::string& path) const {
    std::string msg = "cannot open database " + path + ": ";
    if (db_ == nullptr) return msg + "out of memory";
    msg += sqlite3_errmsg(db_);
    int err = sqlite3_system_errno(db_);
    if (err != 0 && (sqlite3_errcode(db_) & 0xff) == SQLITE_CANTOPEN)
      msg += std::string(" (") + std::strerror(err) + ")";
    return msg;
  }

  sqlite3* db() const { return db_; }
  SqliteTx& tx() { return *tx_; }

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<SqliteTx> tx_;
};

int64_t read_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db));
  int rc = sqlite3_step(s);
  int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw StoreError(sqlite3_errmsg(db));
  return v;
}

// Asks for WAL. A database that cannot switch (read-only in another journal
// mode, or locked) goes on in the mode it has; the warning says which, or
// why the switch failed.
void ask_for_wal(sqlite3* db, const std::string& path) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &s, nullptr) != SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db));
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    log_line(LogLevel::kWarning, "database %s cannot switch to WAL (%s): reads wait for writes",
             path.c_str(), sqlite3_errmsg(db));
  } else {
    const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(s, 0) : nullptr;
    const std::string mode = text ? reinterpret_cast<const char*>(text) : "";
    if (mode != "wal")
      log_line(LogLevel::kWarning,
               "database %s stays in journal mode %s, not WAL: reads wait for writes",
               path.c_str(), mode.c_str());
  }
  sqlite3_finalize(s);
}

// The schema steps of ensure_schema on the writer connection; the version
// is PRAGMA user_version.
class SqliteSchema final : public SchemaSession {
 public:
  SqliteSchema(sqlite3* db, SqliteTx& tx, std::string name) : db_(db), tx_(tx), name_(std::move(name)) {}
  int64_t version() override { return read_int(db_, "PRAGMA user_version"); }
  bool holds_other_tables() override {
    return read_int(db_, "SELECT count(*) FROM sqlite_schema") > 0;
  }
  void begin_exclusive() override { tx_.begin(true); }
  void migrate(int64_t from) override {
    exec(db_, kMigrations[from]);
    tx_.keep_counts(from + 1 >= kIndexesVersion);
    if (from + 1 == kIndexesVersion) tx_.index_stored_rows(name_);
  }
  void set_version(int64_t version) override {
    exec(db_, ("PRAGMA user_version = " + std::to_string(version)).c_str());
  }
  void commit() override { tx_.commit(); }
  void rollback() noexcept override { tx_.rollback(); }
  Tx& tx() override { return tx_; }

 private:
  sqlite3* db_;
  SqliteTx& tx_;
  std::string name_;  // for the progress lines
};

// Runs a group of writes in as few transactions as possible (one, unless
// SQLite itself abandons one), each in its own savepoint, and finishes them
// after the commit. Each commit is counted in commit_groups (when given)
// with the writes it answers.
void run_writes(SqliteTx& tx, std::vector<std::unique_ptr<Job>>& jobs, Histogram* commit_groups) {
  size_t next = 0;
  while (next < jobs.size()) {
    const size_t first = next;
    std::vector<Job*> kept;  // jobs whose changes this transaction holds
    auto abandon = [&](std::string_view reason) {
      tx.rollback();
      tx.forget_unindexed();
      for (Job* j : kept) j->fail(reason);
      kept.clear();
    };
    try {
      tx.begin(true);
    } catch (const StoreError& e) {
      log_storage_error(e.what());
      for (; next < jobs.size(); ++next) jobs[next]->fail(e.what());
      break;
    }
    bool lost = false;
    for (; next < jobs.size() && !lost; ++next) {
      Job& job = *jobs[next];
      try {
        tx.savepoint();
        bool keep = false;
        try {
          keep = job.run(tx);
        } catch (const std::exception& e) {
          log_storage_error(e.what());
          job.fail(e.what());
          if (!tx.in_transaction()) {
            // SQLite rolled the whole transaction back (disk full, I/O
            // error): the writes before this one are gone as well.
            abandon(e.what());
            lost = true;
            continue;
          }
        }
        if (keep) {
          tx.release();
          kept.push_back(&job);
        } else {
          tx.rollback_to();
          tx.release();
        }
      } catch (const StoreError& e) {
        log_storage_error(e.what());
        job.fail(e.what());
        abandon(e.what());
        lost = true;
      }
    }
    if (lost) continue;
    try {
      // The history's keys, in a savepoint: should it fail, the group's
      // writes still commit and the keys come with a later group.
      tx.savepoint();
      try {
        tx.index_changes();
        tx.release();
      } catch (const StoreError& e) {
        log_storage_error(e.what());
        tx.rollback_to();
        tx.release();
        tx.forget_unindexed();
      }
      tx.commit();
      if (commit_groups) commit_groups->observe(next - first);
    } catch (const StoreError& e) {
      log_storage_error(e.what());
      tx.forget_unindexed();
      abandon(e.what());
    }
  }
  for (auto& job : jobs) job->finish();
}

// Takes what waits into the search indexes and the counts' arrays, in a
// transaction of its own, once take_in_batch rows (or a quarter as many
// servers) wait, and so a read looks at no more than about that many one
// by one. A failure leaves them waiting.
void take_in_when_due(SqliteTx& tx, int64_t take_in_batch) {
  try {
    if (!tx.take_in_due(take_in_batch)) return;
    tx.begin(true);
    tx.take_in();
    tx.commit();
  } catch (const StoreError& e) {
    log_storage_error(e.what());
    tx.rollback();
  }
}

class SqliteStore final : public Store {
 public:
  SqliteStore(std::unique_ptr<Connection> writer, std::vector<std::unique_ptr<Connection>> readers,
              int64_t take_in_batch, Histogram* commit_groups)
      : writer_(std::move(writer)),
        readers_(std::move(readers)),
        take_in_batch_(take_in_batch),
        commit_groups_(commit_groups) {
    if (readers_.empty()) return;
    writer_thread_ = std::thread([this] {
      std::vector<std::unique_ptr<Job>> group;
      while (writes_.pop_all(group)) {
        run_writes(writer_->tx(), group, commit_groups_);
        group.clear();
        take_in_when_due(writer_->tx(), take_in_batch_);
      }
    });
    for (auto& r : readers_) {
      reader_threads_.emplace_back([this, conn = r.get()] {
        while (std::unique_ptr<Job> job = reads_.pop_one()) run_alone(conn->tx(), *job);
      });
    }
  }
  ~SqliteStore() override { stop(); }

  void submit(std::unique_ptr<Job> job) override {
    if (!readers_.empty()) {
      (job->writes() ? writes_ : reads_).push(std::move(job));
      return;
    }
    // Without threads of its own the store runs each job on the caller's
    // thread; callers on several threads (the listener, the web view's)
    // take turns, and a job's finish() may submit the next.
    std::lock_guard<std::recursive_mutex> lock(inline_mu_);
    if (job->writes()) {
      std::vector<std::unique_ptr<Job>> group;
      group.push_back(std::move(job));
      run_writes(writer_->tx(), group, commit_groups_);
      take_in_when_due(writer_->tx(), take_in_batch_);
    } else {
      run_alone(writer_->tx(), *job);
    }
  }

  void stop() override {
    writes_.close();
    reads_.close();
    if (writer_thread_.joinable()) writer_thread_.join();
    for (auto& t : reader_threads_) t.join();
    reader_threads_.clear();
  }

 private:
  std::unique_ptr<Connection> writer_;
  std::vector<std::unique_ptr<Connection>> readers_;
  int64_t take_in_batch_;
  Histogram* commit_groups_;
  JobQueue writes_, reads_;
  std::recursive_mutex inline_mu_;
  std::thread writer_thread_;
  std::vector<std::thread> reader_threads_;
};

}  // namespace

int sqlite_readers(const std::string& path, int readers) { return path == ":memory:" ? 0 : readers; }

std::unique_ptr<Store> open_sqlite_store(const std::string& path, const SqliteOptions& options,
                                         std::string& error) {
  auto writer = std::make_unique<Connection>();
  if (!writer->open(path, options.writer_cache_kib, error)) return nullptr;
  sqlite3* db = writer->db();
  const bool in_memory = path == ":memory:";
  try {
    // The first read shows whether the file is a database at all.
    read_int(db, "PRAGMA user_version");
    if (!in_memory) {
      // Before the first write: only an empty database takes a page size.
      exec(db, ("PRAGMA page_size = " + std::to_string(kPageBytes)).c_str());
      ask_for_wal(db, path);
    }
    SqliteSchema schema(db, writer->tx(), path);
    if (!ensure_schema(schema, path, error, options.schema_version)) return nullptr;
  } catch (const StoreError& e) {
    error = "cannot open database " + path + ": " + e.what();
    return nullptr;
  }
  if (sqlite3_db_readonly(db, "main") == 1)
    log_line(LogLevel::kWarning, "database %s is read-only: every write will be refused",
             path.c_str());
  std::vector<std::unique_ptr<Connection>> readers;
  const int reader_count = sqlite_readers(path, options.readers);
  for (int i = 0; i < reader_count; ++i) {
    auto r = std::make_unique<Connection>();
    if (!r->open(path, options.reader_cache_kib, error)) return nullptr;
    readers.push_back(std::move(r));
  }
  return std::make_unique<SqliteStore>(std::move(writer), std::move(readers),
                                       options.take_in_batch, options.commit_groups);
}
