#include "store/postgres/postgres.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "store/job_queue.h"
#include "store/postgres/connection.h"
#include "store/postgres/target.h"
#include "store/schema.h"
#include "store/stats_arrays.h"

namespace {

// Field bytes are bytea, stored and compared unchanged. Every write of a
// server's parts locks its row, which writes to the row's page: the rows
// of servers are spread over pages (fillfactor 10: a few per page) so that
// writers of different servers do not queue for one page. Names, serials and
// natural keys are indexed by their SHA-256 (a B-tree entry holds at most
// about 2.7 kB, a request up to 1 MiB), and every lookup compares the value
// itself as well. "No serial" is an empty serial or "NULL", and the parts
// without one have an index of their own, so that a lookup by position
// without serial does not pass the parts with serials in that position;
// natural_key is empty when the part has none (see natural_key_of).
constexpr const char* kSchemaV1 = R"(
CREATE TABLE hwroster_schema (version integer NOT NULL);
INSERT INTO hwroster_schema VALUES (0);
CREATE TABLE servers (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name bytea NOT NULL,
  hostname bytea NOT NULL,
  location bytea NOT NULL,
  description bytea NOT NULL
) WITH (fillfactor = 10);
CREATE UNIQUE INDEX servers_by_name ON servers (sha256(name));
CREATE TABLE part_types (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name bytea NOT NULL,
  description bytea NOT NULL
);
CREATE UNIQUE INDEX part_types_by_name ON part_types (sha256(name));
CREATE TABLE parts (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  server_id bigint NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  type_id bigint NOT NULL REFERENCES part_types(id),
  serial bytea NOT NULL,
  natural_key bytea NOT NULL,
  updated bigint NOT NULL,
  fields bytea NOT NULL
);
CREATE INDEX parts_by_position ON parts (server_id, type_id, sha256(natural_key), sha256(serial));
CREATE INDEX parts_without_serial ON parts (server_id, type_id, sha256(natural_key))
  WHERE serial IN ('\x'::bytea, '\x4e554c4c'::bytea);
CREATE INDEX parts_by_serial ON parts (server_id, type_id, sha256(serial));
CREATE INDEX parts_by_type ON parts (type_id);
)";

// Version 2: whole-machine sync and history. A part that a sync no longer
// finds is retired (retired: when; 0 while present) instead of removed. The
// serial index leads with the type, so that a sync finds a serial on every
// server. Every change is a row of changes; server_id and part_id are not
// references, so that the changes of what was removed stay. from_server is
// the server a moved part came from (0 otherwise): a server's changes are
// those with either id.
constexpr const char* kSchemaV2 = R"(
ALTER TABLE parts ADD COLUMN retired bigint NOT NULL DEFAULT 0;
DROP INDEX parts_by_serial;
CREATE INDEX parts_by_serial ON parts (type_id, sha256(serial), server_id);
CREATE TABLE changes (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  time bigint NOT NULL,
  server_id bigint NOT NULL,
  part_id bigint NOT NULL,
  from_server bigint NOT NULL,
  type bytea NOT NULL,
  kind bytea NOT NULL,
  verb bytea NOT NULL,
  peer bytea NOT NULL,
  detail bytea NOT NULL
);
CREATE INDEX changes_by_server ON changes (server_id, id);
CREATE INDEX changes_by_part ON changes (part_id, id) WHERE part_id <> 0;
CREATE INDEX changes_from_server ON changes (from_server, id) WHERE from_server <> 0;
)";

// Version 3: what the web view reads without a scan.
//   - part_search: the values of each part that a search looks in (its
//     serial and the searched fields, joined by 0x01, which no value
//     holds), written beside every write of the part, with a trigram index
//     (pg_trgm, GIN) of their escape form made by fill_search_index. A search
//     takes the candidates of the index and checks each value itself; the
//     name and hostname of servers have the same index.
//   - server_sort: every server's count of parts by part type, in all, and
//     its newest updated time, in arrays of kArrayServers a row (see
//     store/stats_arrays.h), which only settle_stats writes; a write names
//     its server in server_stats_changes, whose servers every read counts
//     itself until they are settled (count_live: the one place that says
//     which parts count). So no write updates a count another write also
//     updates, and orders read one array. A part type without a row of its
//     own yet counts 0 for every server.
//   - server_total: the number of servers, in 64 rows (by id) that the
//     writes of different servers rarely share.
//   - servers by the first 256 bytes of name, hostname and location (a
//     B-tree entry holds at most about 2.7 kB): the orders of the list
//     compare the whole values within equal prefixes.
constexpr const char* kSchemaV3 = R"(
CREATE TABLE part_search (
  part_id bigint PRIMARY KEY REFERENCES parts(id) ON DELETE CASCADE,
  search bytea NOT NULL
);
CREATE INDEX servers_in_name_order ON servers (substring(name from 1 for 256));
CREATE INDEX servers_in_hostname_order ON servers (substring(hostname from 1 for 256));
CREATE INDEX servers_in_location_order ON servers (substring(location from 1 for 256));
CREATE TABLE server_total (shard integer PRIMARY KEY, servers bigint NOT NULL);
INSERT INTO server_total SELECT shard, 0 FROM generate_series(0, 63) shard;
UPDATE server_total SET servers = (SELECT count(*) FROM servers) WHERE shard = 0;
CREATE TABLE server_stats_changes (server_id bigint PRIMARY KEY);
INSERT INTO server_stats_changes SELECT id FROM servers;
CREATE TABLE server_sort (
  kind bigint NOT NULL,
  chunk bigint NOT NULL,
  data bytea NOT NULL,
  PRIMARY KEY (kind, chunk)
);
)";

// kMigrations[v] takes a database from version v to v + 1 (see
// ensure_schema).
constexpr const char* kMigrations[] = {kSchemaV1, kSchemaV2, kSchemaV3};
static_assert(std::size(kMigrations) == kSchemaVersion);

// The search values of the parts with ids in ($1, $2], as part_search_text
// makes them: the serial, then for each searched field in stored order
// 0x01 and its value (string_to_array splits the escape form, which keeps
// 0x01 as it is).
std::string fill_part_search_sql() {
  std::string fields;
  for (std::string_view f : kSearchedFields)
    fields += (fields.empty() ? "'" : ", '") + std::string(f) + "'";
  return "INSERT INTO part_search (part_id, search) "
         "SELECT p.id, p.serial || coalesce((SELECT string_agg('\\x01'::bytea || "
         "decode(kv.a[i + 1], 'escape'), ''::bytea ORDER BY i) "
         "FROM (SELECT string_to_array(encode(p.fields, 'escape'), E'\\x01') AS a) kv, "
         "generate_series(1, coalesce(array_length(kv.a, 1), 0) - 1, 2) i "
         "WHERE kv.a[i] IN (" + fields + ")), ''::bytea) "
         "FROM parts p WHERE p.id > $1 AND p.id <= $2";
}

// What a part's row of part_search holds: its search values joined by
// kFieldSep.
std::string part_search_text(std::string_view serial, std::string_view fields) {
  std::vector<FieldPair> values;
  searched_values(serial, fields, values);
  std::string out;
  for (const FieldPair& v : values) {
    if (&v != &values.front()) out += kFieldSep;
    out += v.second;
  }
  return out;
}

// The LIKE pattern that finds text in the escape form of values that hold
// it (encode(..., 'escape') turns 0x00 and bytes from 0x80 up into \nnn and
// doubles backslashes, byte by byte, so a value holding text holds its
// escape form), with LIKE's own characters taken literally.
std::string escape_like_pattern(std::string_view text) {
  std::string out = "%";
  auto put = [&out](char c) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  };
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c >= 0x80) {
      put('\\');
      for (int shift = 6; shift >= 0; shift -= 3) put(static_cast<char>('0' + ((c >> shift) & 7)));
    } else if (c == '\\') {
      put('\\');
      put('\\');
    } else {
      put(ch);
    }
  }
  return out + "%";
}

// Taken by a starting server for the transaction that makes or upgrades
// the schema ("hwroster" in ASCII).
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7528661208211268978)";

constexpr const char* kBeginWriteSql = "BEGIN ISOLATION LEVEL READ COMMITTED";

constexpr Oid I = pg::kInt8;
constexpr Oid B = pg::kBytea;
constexpr Oid T = 25;  // text
constexpr Oid A = pg::kInt8Array;

enum Sql {
  kBeginWrite,
  kBeginRead,
  kCommit,
  kInsertServer,
  kServerExists,
  kLockServer,
  kLockHostnames,
  kHostnameInUse,
  kUpdateServerName,
  kUpdateServerHostname,
  kUpdateServerLocation,
  kUpdateServerDescription,
  kDeleteServer,
  kListServers,
  kInsertType,
  kTypeId,
  kTypeRow,
  kLockTypes,
  kUpdateTypeName,
  kUpdateTypeDescription,
  kCountType,
  kDeleteType,
  kListTypes,
  kGetPart,
  kLockServerOfPart,
  kFindKeyAndSerial,
  kFindKeyNoSerial,
  kFindSerial,
  kFindKey,
  kFindNeither,
  kInsertPart,
  kUpdatePart,
  kTouchPart,
  kDeletePart,
  kListParts,
  kListPartsOfType,
  kServerParts,
  kPartsWithSerial,
  kSavepointLocks,
  kRetakeLocks,
  kPartsOfType,
  kSetKey,
  kGetServer,
  kInsertChange,
  kAllChangesAfter,
  kAllChangesBefore,
  kServerChangesAfter,
  kServerChangesBefore,
  kPartChangesAfter,
  kPartChangesBefore,
  kDeleteChanges,
  kCountServers,
  kAddToTotal,
  kOrderById,
  kOrderByIdDesc,
  kOrderByName,
  kOrderByNameDesc,
  kOrderByHostname,
  kOrderByHostnameDesc,
  kOrderByLocation,
  kOrderByLocationDesc,
  kHostnameFromEnd,
  kHostnameDescFromEnd,
  kLocationFromEnd,
  kLocationDescFromEnd,
  kServersInOrder,
  kMarkServer,
  kMarkServerOfPart,
  kMarked,
  kCountMarked,
  kTryStatsLock,
  kLockServers,
  kUnmark,
  kCountLive,
  kSortKind,
  kSortChunkIds,
  kSortChunks,
  kPutSort,
  kRemoveKind,
  kNoSeqScan,
  kFindServers,
  kWalkServers,
  kServersById,
  kFindParts,
  kWalkParts,
  kPartsById,
  kTrigramSchema,
  kPartIds,
  kDatabaseBytes,
  kHasVersionTable,
  kReadVersion,
  kCountTables,
  kSetVersion,
};

// The matches are found first through their index and then the lowest id
// taken: planned as one query, "ORDER BY id LIMIT 1" may walk the whole
// table in id order looking for a match that is not there.
#define FIND_PART(id, where, n, ...)                                                 \
  {id,                                                                               \
   "WITH m AS MATERIALIZED (SELECT id, serial, natural_key, updated, fields FROM parts " \
   "WHERE server_id = $1 AND type_id = $2 AND retired = 0 AND " where ") "            \
   "SELECT * FROM m ORDER BY id LIMIT 1",                                            \
   n, {I, I, __VA_ARGS__}}
// The two spellings of no serial, as the index of the parts without one
// has them.
#define NO_SERIAL "serial IN ('\\x'::bytea, '\\x4e554c4c'::bytea)"
// Every column of a part and its type's name, as whole_part reads them,
// before the condition.
#define WHOLE_PART                                                                            \
  "SELECT p.id, p.server_id, p.type_id, t.name, p.serial, p.natural_key, p.updated, p.fields, " \
  "p.retired FROM parts p JOIN part_types t ON t.id = p.type_id "
// The columns of a change as list_changes reads them.
#define CHANGE_COLUMNS "id, time, server_id, part_id, from_server, type, kind, verb, peer, detail"
// A server's changes: those of each index, merged.
#define SERVER_CHANGES(id, cmp, order)                                                       \
  {id,                                                                                       \
   "(SELECT " CHANGE_COLUMNS " FROM changes WHERE server_id = $1 AND id " cmp " $2 ORDER BY " \
   "id " order " LIMIT $3) UNION ALL (SELECT " CHANGE_COLUMNS " FROM changes WHERE "          \
   "from_server = $1 AND from_server <> 0 AND id " cmp " $2 ORDER BY id " order " LIMIT $3) " \
   "ORDER BY 1 " order " LIMIT $3",                                                          \
   3, {I, I, I}}
#define PART_CHANGES(id, cmp, order)                                                          \
  {id,                                                                                        \
   "SELECT " CHANGE_COLUMNS " FROM changes WHERE part_id = $1 AND part_id <> 0 AND id " cmp \
   " $2 ORDER BY id " order " LIMIT $3",                                                     \
   3, {I, I, I}}

constexpr pg::Statement kStatements[] = {
    // Writes see every commit before each statement; reads one snapshot.
    {kBeginWrite, kBeginWriteSql, 0, {}},
    {kBeginRead, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", 0, {}},
    {kCommit, "COMMIT", 0, {}},
    {kInsertServer,
     "INSERT INTO servers (name, hostname, location, description) SELECT $1, $2, $3, $4 "
     "WHERE NOT EXISTS (SELECT 1 FROM servers WHERE sha256(name) = sha256($1) AND name = $1) "
     "ON CONFLICT DO NOTHING RETURNING id",
     4, {B, B, B, B}},
    {kServerExists, "SELECT 1 FROM servers WHERE id = $1", 1, {I}},
    {kLockServer, "SELECT 1 FROM servers WHERE id = $1 FOR NO KEY UPDATE", 1, {I}},
    // Keeps out every insert and update of servers (not the row locks of
    // the parts' writers) until the commit.
    {kLockHostnames, "LOCK TABLE servers IN SHARE ROW EXCLUSIVE MODE", 0, {}},
    {kHostnameInUse, "SELECT 1 FROM servers WHERE hostname = $1 LIMIT 1", 1, {B}},
    {kUpdateServerName, "UPDATE servers SET name = $2 WHERE id = $1", 2, {I, B}},
    {kUpdateServerHostname, "UPDATE servers SET hostname = $2 WHERE id = $1", 2, {I, B}},
    {kUpdateServerLocation, "UPDATE servers SET location = $2 WHERE id = $1", 2, {I, B}},
    {kUpdateServerDescription, "UPDATE servers SET description = $2 WHERE id = $1", 2, {I, B}},
    {kDeleteServer, "DELETE FROM servers WHERE id = $1", 1, {I}},
    {kListServers, "SELECT id, name, hostname, location, description FROM servers ORDER BY id", 0,
     {}},
    {kInsertType,
     "INSERT INTO part_types (name, description) SELECT $1, $2 WHERE NOT EXISTS "
     "(SELECT 1 FROM part_types WHERE sha256(name) = sha256($1) AND name = $1) "
     "ON CONFLICT DO NOTHING RETURNING id",
     2, {B, B}},
    {kTypeId, "SELECT id FROM part_types WHERE sha256(name) = sha256($1) AND name = $1", 1, {B}},
    {kTypeRow, "SELECT name, description FROM part_types WHERE id = $1", 1, {I}},
    {kLockTypes, "LOCK TABLE part_types IN ACCESS EXCLUSIVE MODE", 0, {}},
    {kUpdateTypeName, "UPDATE part_types SET name = $2 WHERE id = $1", 2, {I, B}},
    {kUpdateTypeDescription, "UPDATE part_types SET description = $2 WHERE id = $1", 2, {I, B}},
    {kCountType, "SELECT count(*) FROM parts WHERE type_id = $1", 1, {I}},
    {kDeleteType, "DELETE FROM part_types WHERE id = $1", 1, {I}},
    {kListTypes, "SELECT id, name, description FROM part_types ORDER BY id", 0, {}},
    {kGetPart, WHOLE_PART "WHERE p.id = $1", 1, {I}},
    // The part's type is read (and the part type table so locked for
    // reading) before the server is locked, as by every writer.
    {kLockServerOfPart,
     "SELECT s.id FROM parts p JOIN part_types t ON t.id = p.type_id "
     "JOIN servers s ON s.id = p.server_id WHERE p.id = $1 FOR NO KEY UPDATE OF s",
     1, {I}},
    // In the order of Lookup::Kind.
    FIND_PART(kFindKeyAndSerial,
              "sha256(natural_key) = sha256($3) AND sha256(serial) = sha256($4) AND "
              "natural_key = $3 AND serial = $4",
              4, B, B),
    FIND_PART(kFindKeyNoSerial,
              "sha256(natural_key) = sha256($3) AND natural_key = $3 AND " NO_SERIAL, 3, B),
    FIND_PART(kFindSerial, "sha256(serial) = sha256($3) AND serial = $3", 3, B),
    FIND_PART(kFindKey, "sha256(natural_key) = sha256($3) AND natural_key = $3", 3, B),
    FIND_PART(kFindNeither,
              "sha256(natural_key) = sha256('\\x'::bytea) AND natural_key = '\\x'::bytea AND "
              NO_SERIAL " AND fields = $3",
              3, B),
    // A part's row of part_search is written in the same statement as the
    // part ($7, $6, $4: what part_search_text makes), and only when its
    // values changed.
    {kInsertPart,
     "WITH p AS (INSERT INTO parts (server_id, type_id, serial, natural_key, updated, fields) "
     "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id), "
     "s AS (INSERT INTO part_search (part_id, search) SELECT id, $7 FROM p) "
     "SELECT id FROM p",
     7, {I, I, B, B, I, B, B}},
    {kUpdatePart,
     "WITH p AS (UPDATE parts SET serial = $2, natural_key = $3, updated = $4, fields = $5, "
     "server_id = $6, retired = $7 WHERE id = $1) "
     "UPDATE part_search SET search = $8 WHERE part_id = $1 AND search <> $8",
     8, {I, B, B, I, B, I, I, B}},
    {kTouchPart,
     "WITH p AS (UPDATE parts SET updated = $2, fields = $3 WHERE id = $1) "
     "UPDATE part_search SET search = $4 WHERE part_id = $1 AND search <> $4",
     4, {I, I, B, B}},
    {kDeletePart, "DELETE FROM parts WHERE id = $1", 1, {I}},
    {kListParts,
     "SELECT t.name, p.id, p.serial, p.updated, p.fields FROM parts p "
     "JOIN part_types t ON t.id = p.type_id WHERE p.server_id = $1 AND p.retired = 0 "
     "ORDER BY p.id",
     1, {I}},
    {kListPartsOfType,
     "SELECT t.name, p.id, p.serial, p.updated, p.fields FROM parts p "
     "JOIN part_types t ON t.id = p.type_id WHERE p.server_id = $1 AND p.type_id = $2 "
     "AND p.retired = 0 ORDER BY p.id",
     2, {I, I}},
    {kServerParts, WHOLE_PART "WHERE p.server_id = $1 ORDER BY p.id", 1, {I}},
    {kPartsWithSerial,
     WHOLE_PART "WHERE p.type_id = $1 AND sha256(p.serial) = sha256($2) AND p.serial = $2 "
     "ORDER BY p.id",
     2, {I, B}},
    {kSavepointLocks, "SAVEPOINT server_locks", 0, {}},
    {kRetakeLocks, "ROLLBACK TO SAVEPOINT server_locks", 0, {}},
    {kPartsOfType, "SELECT id, fields FROM parts WHERE type_id = $1", 1, {I}},
    {kSetKey, "UPDATE parts SET natural_key = $2 WHERE id = $1", 2, {I, B}},
    // The web view's reads; position() compares bytes.
    {kGetServer, "SELECT id, name, hostname, location, description FROM servers WHERE id = $1",
     1, {I}},
    {kInsertChange,
     "INSERT INTO changes (time, server_id, part_id, from_server, type, kind, verb, peer, detail) "
     "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
     9, {I, I, I, I, B, B, B, B, B}},
    {kAllChangesAfter,
     "SELECT " CHANGE_COLUMNS " FROM changes WHERE id > $2 AND $1 = 0 ORDER BY id LIMIT $3", 3,
     {I, I, I}},
    {kAllChangesBefore,
     "SELECT " CHANGE_COLUMNS " FROM changes WHERE id < $2 AND $1 = 0 ORDER BY id DESC LIMIT $3",
     3, {I, I, I}},
    SERVER_CHANGES(kServerChangesAfter, ">", "ASC"),
    SERVER_CHANGES(kServerChangesBefore, "<", "DESC"),
    PART_CHANGES(kPartChangesAfter, ">", "ASC"),
    PART_CHANGES(kPartChangesBefore, "<", "DESC"),
    // The oldest changes by id, without an index on time: ids grow with
    // the server clock, so the first one newer than time ends the batch.
    // Rows another server is deleting are left to it.
    {kDeleteChanges,
     "WITH first AS (SELECT id, time FROM changes ORDER BY id LIMIT $2), "
     "stop AS (SELECT coalesce(min(id), 9223372036854775807) AS id FROM first WHERE time >= $1) "
     "DELETE FROM changes WHERE id IN (SELECT c.id FROM changes c, stop "
     "WHERE c.id IN (SELECT id FROM first) AND c.id < stop.id FOR UPDATE OF c SKIP LOCKED)",
     2, {I, I}},
    {kCountServers, "SELECT sum(servers)::bigint FROM server_total", 0, {}},
    {kAddToTotal, "UPDATE server_total SET servers = servers + $2 WHERE shard = $1 % 64", 2,
     {I, I}},
    // The orders of the list ($1 limit, $2 offset; $3 the type of kCount).
    // The text columns' indexes hold their first 256 bytes; longer values
    // with the same first bytes are put in order after them.
    {kOrderById, "SELECT id FROM servers ORDER BY id LIMIT $1 OFFSET $2", 2, {I, I}},
    {kOrderByIdDesc, "SELECT id FROM servers ORDER BY id DESC LIMIT $1 OFFSET $2", 2, {I, I}},
    {kOrderByName,
     "SELECT id FROM servers ORDER BY substring(name from 1 for 256), name LIMIT $1 OFFSET $2", 2,
     {I, I}},
    {kOrderByNameDesc,
     "SELECT id FROM servers ORDER BY substring(name from 1 for 256) DESC, name DESC "
     "LIMIT $1 OFFSET $2",
     2, {I, I}},
    {kOrderByHostname,
     "SELECT id FROM servers ORDER BY substring(hostname from 1 for 256), hostname, id "
     "LIMIT $1 OFFSET $2",
     2, {I, I}},
    {kOrderByHostnameDesc,
     "SELECT id FROM servers ORDER BY substring(hostname from 1 for 256) DESC, hostname DESC, id "
     "LIMIT $1 OFFSET $2",
     2, {I, I}},
    {kOrderByLocation,
     "SELECT id FROM servers ORDER BY substring(location from 1 for 256), location, id "
     "LIMIT $1 OFFSET $2",
     2, {I, I}},
    {kOrderByLocationDesc,
     "SELECT id FROM servers ORDER BY substring(location from 1 for 256) DESC, location DESC, id "
     "LIMIT $1 OFFSET $2",
     2, {I, I}},
    // The orders with equal values, read from their end (ties in
    // descending id); ids and names are unique, so their orders read from
    // the end are the opposite ones.
    {kHostnameFromEnd,
     "SELECT id FROM servers ORDER BY substring(hostname from 1 for 256) DESC, hostname DESC, "
     "id DESC LIMIT $1 OFFSET $2",
     2, {I, I}},
    {kHostnameDescFromEnd,
     "SELECT id FROM servers ORDER BY substring(hostname from 1 for 256), hostname, id DESC "
     "LIMIT $1 OFFSET $2",
     2, {I, I}},
    {kLocationFromEnd,
     "SELECT id FROM servers ORDER BY substring(location from 1 for 256) DESC, location DESC, "
     "id DESC LIMIT $1 OFFSET $2",
     2, {I, I}},
    {kLocationDescFromEnd,
     "SELECT id FROM servers ORDER BY substring(location from 1 for 256), location, id DESC "
     "LIMIT $1 OFFSET $2",
     2, {I, I}},
    // The servers of $1 in its order.
    {kServersInOrder,
     "SELECT s.id, s.name, s.hostname, s.location, s.description "
     "FROM unnest($1::bigint[]) WITH ORDINALITY AS page(id, n) JOIN servers s ON s.id = page.id "
     "ORDER BY page.n",
     1, {A}},
    // The counts of the server list (see kSchemaV3).
    {kMarkServer, "INSERT INTO server_stats_changes VALUES ($1) ON CONFLICT DO NOTHING", 1, {I}},
    {kMarkServerOfPart,
     "INSERT INTO server_stats_changes SELECT server_id FROM parts WHERE id = $1 "
     "ON CONFLICT DO NOTHING",
     1, {I}},
    {kMarked, "SELECT server_id FROM server_stats_changes ORDER BY server_id LIMIT $1", 1, {I}},
    {kCountMarked, "SELECT count(*) FROM server_stats_changes", 0, {}},
    {kTryStatsLock, "SELECT pg_try_advisory_xact_lock(7528661208211268979)::int::bigint", 0, {}},
    {kLockServers, "SELECT id FROM servers WHERE id = ANY($1) ORDER BY id FOR NO KEY UPDATE", 1,
     {A}},
    {kUnmark, "DELETE FROM server_stats_changes WHERE server_id = ANY($1)", 1, {A}},
    // Every server of $1 that exists: its parts by type (one row with no
    // type when it has none), and their newest updated time.
    {kCountLive,
     "SELECT s.id, p.type_id, count(p.id), coalesce(max(p.updated), 0) FROM servers s "
     "LEFT JOIN parts p ON p.server_id = s.id AND p.retired = 0 WHERE s.id = ANY($1) "
     "GROUP BY s.id, p.type_id",
     1, {A}},
    {kSortKind, "SELECT chunk, data FROM server_sort WHERE kind = $1 ORDER BY chunk", 1, {I}},
    {kSortChunkIds, "SELECT chunk FROM server_sort WHERE kind = $1 ORDER BY chunk", 1, {I}},
    {kSortChunks, "SELECT kind, chunk, data FROM server_sort WHERE chunk = ANY($1)", 1, {A}},
    {kPutSort,
     "INSERT INTO server_sort VALUES ($1, $2, $3) "
     "ON CONFLICT (kind, chunk) DO UPDATE SET data = EXCLUDED.data",
     3, {I, I, B}},
    {kRemoveKind, "DELETE FROM server_sort WHERE kind = $1", 1, {I}},
    // Searches: the candidates of the trigram index ($1 the LIKE pattern of
    // the text, $2 the text, at most $3 of them, in no order), or a walk in
    // ascending id up to $3 ($1 the text, at most $2): see find_ids.
    // position() compares bytes.
    {kNoSeqScan, "SET LOCAL enable_seqscan = off", 0, {}},
    {kFindServers,
     "SELECT id FROM servers "
     "WHERE encode(name, 'escape') || E'\\x01' || encode(hostname, 'escape') LIKE $1 "
     "AND (position($2 in name) > 0 OR position($2 in hostname) > 0) LIMIT $3",
     3, {T, B, I}},
    {kWalkServers,
     "SELECT id FROM servers WHERE id <= $3 AND (position($1 in name) > 0 OR "
     "position($1 in hostname) > 0) ORDER BY id LIMIT $2",
     3, {B, I, I}},
    {kServersById,
     "SELECT id, name, hostname, location, description FROM servers "
     "WHERE id = ANY($1::bigint[]) ORDER BY id",
     1, {A}},
    {kFindParts,
     "SELECT part_id FROM part_search WHERE encode(search, 'escape') LIKE $1 "
     "AND position($2 in search) > 0 LIMIT $3",
     3, {T, B, I}},
    {kWalkParts,
     "SELECT part_id FROM part_search WHERE part_id <= $3 AND position($1 in search) > 0 "
     "ORDER BY part_id LIMIT $2",
     3, {B, I, I}},
    {kPartsById,
     "SELECT t.name, p.id, p.server_id, p.serial, p.updated, p.fields, p.retired FROM parts p "
     "JOIN part_types t ON t.id = p.type_id WHERE p.id = ANY($1::bigint[]) ORDER BY p.id",
     1, {A}},
    {kTrigramSchema,
     "SELECT quote_ident(n.nspname) FROM pg_extension e "
     "JOIN pg_namespace n ON n.oid = e.extnamespace WHERE e.extname = 'pg_trgm'",
     0, {}},
    {kPartIds, "SELECT coalesce(max(id), 0)::bigint, count(*) FROM parts", 0, {}},
    // The metrics' read of the database's size.
    {kDatabaseBytes, "SELECT pg_database_size(current_database())", 0, {}},
    {kHasVersionTable,
     "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema() "
     "AND tablename = 'hwroster_schema'",
     0, {}},
    {kReadVersion, "SELECT max(version)::bigint FROM hwroster_schema", 0, {}},
    {kCountTables,
     "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema()", 0, {}},
    {kSetVersion, "UPDATE hwroster_schema SET version = $1", 1, {I}},
};

#undef FIND_PART
#undef NO_SERIAL
#undef WHOLE_PART
#undef CHANGE_COLUMNS
#undef SERVER_CHANGES
#undef PART_CHANGES

constexpr bool statements_in_order() {
  for (size_t i = 0; i < std::size(kStatements); ++i)
    if (kStatements[i].id != static_cast<int>(i)) return false;
  return true;
}
static_assert(statements_in_order(), "kStatements is indexed by Sql");

const pg::Statement& sql(Sql id) { return kStatements[id]; }

// The data primitives and transaction control on one connection. Locking,
// for several servers on one database (READ COMMITTED: each statement sees
// what committed before it began):
//   - every change to a part holds its server's row lock (FOR NO KEY
//     UPDATE) until the commit, taken before the part is looked up, so the
//     lookup sees the last commit of every other writer of that server and
//     two upserts of one part cannot both insert it;
//   - a server's removal locks its row as well (DELETE), and so waits for
//     the writers of its parts, or they find it gone;
//   - renaming or removing a part type locks the whole part type table
//     first: it waits for every writer that has read a part type and holds
//     off new ones until it commits. Every writer of parts reads the part
//     type table before it takes a server lock (a writer waiting for the
//     table behind a rename while holding a server lock that another
//     reader of the table waits for would be a deadlock);
//   - a whole-machine sync locks its server and the servers it takes
//     parts from, always in ascending id order (lock_servers), so two syncs
//     moving parts between the same servers in opposite directions take
//     turns instead of deadlocking;
//   - names are unique by index: an insert that meets a name does nothing,
//     a rename that does fails and is undone.
class PgTx final : public Tx, public TxSession {
 public:
  explicit PgTx(pg::Connection& c) : c_(c) {}

  void begin(bool write) override {
    write_ = write;
    locked_server_ = 0;
    sync_locked_.clear();
    c_.defer(sql(write ? kBeginWrite : kBeginRead));
  }
  void commit() override {
    bool committed = false;
    try {
      committed = c_.commit(sql(kCommit));
    } catch (const StoreUnavailable& e) {
      if (!write_) throw;
      throw StoreUnavailable(std::string("the connection broke during the commit, so the change "
                                         "may or may not have been made: ") + e.what());
    }
    if (!committed) throw StoreError("the transaction was rolled back");
  }
  void rollback() noexcept override {
    c_.cancel_deferred();
    if (!c_.in_transaction()) return;
    try {
      c_.exec("ROLLBACK");
    } catch (const StoreError&) {
      // A broken connection has undone it.
    }
  }
  Tx& tx() override { return *this; }

  std::optional<int64_t> insert_server(const std::array<std::string_view, 4>& values) override {
    pg::Params p;
    for (std::string_view v : values) p.add(v);
    pg::Result r = c_.run(sql(kInsertServer), p);
    if (r.rows() == 0) return std::nullopt;
    const int64_t id = r.int64(0, 0);
    c_.defer(sql(kAddToTotal), pg::Params().add(id).add(1));
    c_.defer(sql(kMarkServer), pg::Params().add(id));
    return id;
  }
  bool server_exists(int64_t id, bool for_write) override {
    if (for_write && id == locked_server_) return true;
    if (c_.run(sql(for_write ? kLockServer : kServerExists), pg::Params().add(id)).rows() == 0)
      return false;
    if (for_write) locked_server_ = id;
    return true;
  }
  ServerLocks lock_servers(int64_t main, const std::vector<int64_t>& others) override {
    std::vector<int64_t> want = sync_locked_;
    want.push_back(main);
    want.insert(want.end(), others.begin(), others.end());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    ServerLocks r;
    // Locks taken after a savepoint go when the transaction rolls back to
    // it: the first call sets one, so that a later one can start over.
    if (sync_locked_.empty()) {
      c_.defer(sql(kSavepointLocks));
    } else {
      for (int64_t id : want) {
        if (id > sync_locked_.back()) break;
        if (std::binary_search(sync_locked_.begin(), sync_locked_.end(), id)) continue;
        // A new id below one held: the locks are given up and taken anew.
        c_.defer(sql(kRetakeLocks));
        sync_locked_.clear();
        r.retaken = true;
        break;
      }
    }
    for (int64_t id : want) {
      if (std::binary_search(sync_locked_.begin(), sync_locked_.end(), id)) continue;
      c_.defer(sql(kLockServer), pg::Params().add(id));
    }
    sync_locked_ = want;
    r.exists = c_.run(sql(kServerExists), pg::Params().add(main)).rows() > 0;
    return r;
  }
  Change update_server(int64_t id, ServerColumn column, std::string_view value) override {
    return update_unique(static_cast<Sql>(kUpdateServerName + static_cast<int>(column)), id,
                         value, column == ServerColumn::kName);
  }
  bool delete_server(int64_t id) override {
    if (c_.run(sql(kDeleteServer), pg::Params().add(id)).affected() == 0) return false;
    c_.defer(sql(kAddToTotal), pg::Params().add(id).add(-1));
    c_.defer(sql(kMarkServer), pg::Params().add(id));
    return true;
  }
  void list_servers(const std::function<void(const ServerRow&)>& row) override {
    servers(c_.run(sql(kListServers)), row);
  }
  bool hostname_in_use(std::string_view hostname) override {
    pg::Params none, name;
    name.add(hostname);
    std::vector<pg::Result> r =
        c_.run({{&sql(kLockHostnames), &none}, {&sql(kHostnameInUse), &name}});
    return r[1].rows() > 0;
  }

  std::optional<int64_t> insert_part_type(std::string_view name,
                                          std::string_view description) override {
    pg::Result r = c_.run(sql(kInsertType), pg::Params().add(name).add(description));
    if (r.rows() == 0) return std::nullopt;
    return r.int64(0, 0);
  }
  PartTarget part_target(std::string_view type, int64_t server_id) override {
    // One round trip (with BEGIN): the type is read before the lock is
    // taken, as every writer does.
    pg::Params by_name, by_id;
    by_name.add(type);
    by_id.add(server_id);
    std::vector<pg::Result> r = c_.run({{&sql(kTypeId), &by_name}, {&sql(kLockServer), &by_id}});
    PartTarget t;
    if (r[0].rows() > 0) t.type_id = r[0].int64(0, 0);
    t.server_exists = r[1].rows() > 0;
    if (t.server_exists) locked_server_ = server_id;
    return t;
  }
  std::optional<int64_t> part_type_id(std::string_view name) override {
    pg::Result r = c_.run(sql(kTypeId), pg::Params().add(name));
    if (r.rows() == 0) return std::nullopt;
    return r.int64(0, 0);
  }
  std::optional<PartTypeRecord> get_part_type(int64_t id) override {
    // Only the verbs that change or remove a type read it by id.
    if (write_) c_.run(sql(kLockTypes));
    pg::Result r = c_.run(sql(kTypeRow), pg::Params().add(id));
    if (r.rows() == 0) return std::nullopt;
    return PartTypeRecord{std::string(r.bytes(0, 0)), std::string(r.bytes(0, 1))};
  }
  Change update_part_type(int64_t id, PartTypeColumn column, std::string_view value) override {
    return update_unique(static_cast<Sql>(kUpdateTypeName + static_cast<int>(column)), id, value,
                         column == PartTypeColumn::kName);
  }
  int64_t count_parts_of_type(int64_t type_id) override {
    return c_.run(sql(kCountType), pg::Params().add(type_id)).int64(0, 0);
  }
  // Only a type without parts goes: its counts are all 0.
  bool delete_part_type(int64_t id) override {
    if (c_.run(sql(kDeleteType), pg::Params().add(id)).affected() == 0) return false;
    c_.defer(sql(kRemoveKind), pg::Params().add(id));
    return true;
  }
  void list_part_types(const std::function<void(const PartTypeRow&)>& row) override {
    pg::Result r = c_.run(sql(kListTypes));
    for (int i = 0; i < r.rows(); ++i) row({r.int64(i, 0), r.bytes(i, 1), r.bytes(i, 2)});
  }

  bool get_part(int64_t id, PartRecord& out) override {
    // A part about to change: its server's lock first, then the part as
    // the last writer left it.
    pg::Params by_id;
    by_id.add(id);
    pg::Result r;
    if (write_) {
      std::vector<pg::Result> both =
          c_.run({{&sql(kLockServerOfPart), &by_id}, {&sql(kGetPart), &by_id}});
      if (both[0].rows() > 0) locked_server_ = both[0].int64(0, 0);
      r = std::move(both[1]);
    } else {
      r = c_.run(sql(kGetPart), by_id);
    }
    if (r.rows() == 0) return false;
    whole_part(r, 0, out);
    return true;
  }
  bool find_part(int64_t server_id, int64_t type_id, const Lookup& lookup,
                 PartRecord& out) override {
    pg::Params p;
    p.add(server_id).add(type_id);
    switch (lookup.kind) {
      case Lookup::kKeyAndSerial: p.add(lookup.key).add(lookup.serial); break;
      case Lookup::kKeyNoSerial:
      case Lookup::kKey: p.add(lookup.key); break;
      case Lookup::kSerial: p.add(lookup.serial); break;
      case Lookup::kNeither: p.add(lookup.fields); break;
    }
    pg::Result r = c_.run(sql(static_cast<Sql>(kFindKeyAndSerial + static_cast<int>(lookup.kind))), p);
    if (r.rows() == 0) return false;
    out.id = r.int64(0, 0);
    out.server_id = server_id;
    out.type_id = type_id;
    out.serial = r.bytes(0, 1);
    out.natural_key = r.bytes(0, 2);
    out.updated = r.int64(0, 3);
    out.fields = r.bytes(0, 4);
    out.retired = 0;
    return true;
  }
  void insert_part(PartRecord& part) override {
    const std::string search = part_search_text(part.serial, part.fields);
    pg::Params p;
    p.add(part.server_id).add(part.type_id).add(part.serial).add(part.natural_key);
    p.add(part.updated).add(part.fields).add(search);
    part.id = c_.run(sql(kInsertPart), p).int64(0, 0);
    c_.defer(sql(kMarkServer), pg::Params().add(part.server_id));
  }
  void update_part(const PartRecord& part, bool placed) override {
    pg::Params p;
    p.add(part.id);
    if (placed) {
      // A move changes the counts of the server the part leaves too: it is
      // named before the row changes.
      c_.defer(sql(kMarkServerOfPart), pg::Params().add(part.id));
      p.add(part.serial).add(part.natural_key);
    }
    const std::string search = part_search_text(part.serial, part.fields);
    p.add(part.updated).add(part.fields);
    if (placed) p.add(part.server_id).add(part.retired);
    p.add(search);
    // Its result is not needed: it goes out with what comes next.
    c_.defer(sql(placed ? kUpdatePart : kTouchPart), p);
    c_.defer(sql(kMarkServer), pg::Params().add(part.server_id));
  }
  bool delete_part(int64_t id) override {
    pg::Params by_id;
    by_id.add(id);
    std::vector<pg::Result> r = c_.run({{&sql(kLockServerOfPart), &by_id}, {&sql(kDeletePart), &by_id}});
    if (r[1].affected() == 0) return false;
    c_.defer(sql(kMarkServer), pg::Params().add(r[0].int64(0, 0)));
    return true;
  }
  void list_parts(int64_t server_id, std::optional<int64_t> type_id,
                  const std::function<void(const PartView&)>& row) override {
    pg::Params p;
    p.add(server_id);
    if (type_id) p.add(*type_id);
    pg::Result r = c_.run(sql(type_id ? kListPartsOfType : kListParts), p);
    for (int i = 0; i < r.rows(); ++i)
      row({r.bytes(i, 0), r.int64(i, 1), server_id, r.bytes(i, 2), r.int64(i, 3), r.bytes(i, 4)});
  }
  void server_parts(int64_t server_id, const std::function<void(PartRecord&&)>& part) override {
    pg::Result r = c_.run(sql(kServerParts), pg::Params().add(server_id));
    for (int i = 0; i < r.rows(); ++i) {
      PartRecord p;
      whole_part(r, i, p);
      part(std::move(p));
    }
  }
  void parts_with_serial(int64_t type_id, std::string_view serial,
                         const std::function<void(PartRecord&&)>& part) override {
    pg::Result r = c_.run(sql(kPartsWithSerial), pg::Params().add(type_id).add(serial));
    for (int i = 0; i < r.rows(); ++i) {
      PartRecord p;
      whole_part(r, i, p);
      part(std::move(p));
    }
  }
  void parts_of_type(int64_t type_id,
                     const std::function<void(int64_t, std::string_view)>& part) override {
    pg::Result r = c_.run(sql(kPartsOfType), pg::Params().add(type_id));
    for (int i = 0; i < r.rows(); ++i) part(r.int64(i, 0), r.bytes(i, 1));
  }
  void set_natural_key(int64_t part_id, std::string_view natural_key) override {
    c_.defer(sql(kSetKey), pg::Params().add(part_id).add(natural_key));
  }

  bool get_server(int64_t id, const std::function<void(const ServerRow&)>& row) override {
    pg::Result r = c_.run(sql(kGetServer), pg::Params().add(id));
    servers(r, row);
    return r.rows() > 0;
  }
  int64_t count_servers() override { return c_.run(sql(kCountServers)).int64(0, 0); }
  void list_servers_sorted(const ServerOrder& order, int64_t offset, int64_t limit,
                           const std::function<void(const ServerRow&, const ServerCounts&)>& row)
      override {
    std::vector<int64_t> ids;
    switch (order.column) {
      case ServerOrder::kParts: ids = stats_page(0, order.descending, offset, limit); break;
      case ServerOrder::kNewest:
        ids = stats_page(kNewestKind, order.descending, offset, limit);
        break;
      case ServerOrder::kCount:
        ids = stats_page(order.type_id, order.descending, offset, limit);
        break;
      default: ids = column_page(order, offset, limit);
    }
    if (ids.empty()) return;
    const std::vector<ServerCounts> counts = stats_counts(ids);
    std::string buffer;
    pg::Result r = c_.run(sql(kServersInOrder), pg::Params().add(ids, buffer));
    for (int i = 0, at = 0; i < r.rows(); ++i) {
      while (ids[static_cast<size_t>(at)] != r.int64(i, 0)) ++at;
      row({r.int64(i, 0), r.bytes(i, 1), r.bytes(i, 2), r.bytes(i, 3), r.bytes(i, 4)},
          counts[static_cast<size_t>(at)]);
    }
  }
  int64_t search_servers(std::string_view text, int64_t limit, int64_t count_limit,
                         const std::function<void(const ServerRow&)>& row) override {
    const auto [listed, found] = find_ids(kFindServers, kWalkServers, text, limit, count_limit);
    if (listed.empty()) return found;
    std::string buffer;
    servers(c_.run(sql(kServersById), pg::Params().add(listed, buffer)), row);
    return found;
  }
  int64_t search_parts(std::string_view text, int64_t limit, int64_t count_limit,
                       const std::function<void(const PartView&)>& row) override {
    const auto [listed, found] = find_ids(kFindParts, kWalkParts, text, limit, count_limit);
    if (listed.empty()) return found;
    std::string buffer;
    pg::Result r = c_.run(sql(kPartsById), pg::Params().add(listed, buffer));
    for (int i = 0; i < r.rows(); ++i)
      row({r.bytes(i, 0), r.int64(i, 1), r.int64(i, 2), r.bytes(i, 3), r.int64(i, 4),
           r.bytes(i, 5), r.int64(i, 6)});
    return found;
  }

  void insert_change(const ChangeRow& c) override {
    pg::Params p;
    p.add(c.time).add(c.server_id).add(c.part_id).add(c.from_server);
    p.add(c.type).add(c.kind).add(c.verb).add(c.peer).add(c.detail);
    // Goes out with the next statement or the commit.
    c_.defer(sql(kInsertChange), p);
  }
  void list_changes(const ChangeQuery& q, const std::function<void(const ChangeRow&)>& row) override {
    const bool newest_first = q.before != 0;
    const Sql s = q.part_id != 0 ? (newest_first ? kPartChangesBefore : kPartChangesAfter)
                  : q.server_id != 0 ? (newest_first ? kServerChangesBefore : kServerChangesAfter)
                                     : (newest_first ? kAllChangesBefore : kAllChangesAfter);
    pg::Params p;
    p.add(q.part_id != 0 ? q.part_id : q.server_id).add(newest_first ? q.before : q.after);
    p.add(q.limit);
    pg::Result r = c_.run(sql(s), p);
    for (int i = 0; i < r.rows(); ++i)
      row({r.int64(i, 0), r.int64(i, 1), r.int64(i, 2), r.int64(i, 3), r.int64(i, 4),
           r.bytes(i, 5), r.bytes(i, 6), r.bytes(i, 7), r.bytes(i, 8), r.bytes(i, 9)});
  }
  int64_t delete_changes_before(int64_t time, int64_t batch) override {
    return c_.run(sql(kDeleteChanges), pg::Params().add(time).add(batch)).affected();
  }

  int64_t database_bytes() override { return c_.run(sql(kDatabaseBytes)).int64(0, 0); }
  void part_counts(const std::function<void(int64_t, int64_t)>& row) override {
    const std::vector<int64_t> marked = marked_servers();
    const std::map<int64_t, ServerCounts> live = count_live(marked);
    for (int64_t kind : stats_kinds()) {
      if (kind <= 0) continue;
      int64_t sum = 0;
      pg::Result r = c_.run(sql(kSortKind), pg::Params().add(kind));
      for (int i = 0; i < r.rows(); ++i) {
        const std::vector<int64_t> values = decode_values(kind, r.bytes(i, 1));
        for (size_t k = 0; k < values.size(); ++k)
          if (values[k] > 0 && !std::binary_search(marked.begin(), marked.end(),
                                                   r.int64(i, 0) * kArrayServers + static_cast<int64_t>(k)))
            sum += values[k] - 1;
      }
      for (const auto& [id, c] : live) sum += value_of(c, kind);
      row(kind, sum);
    }
  }

  // Takes the counts of the servers named since into the arrays, once as
  // many wait as threshold (and no other connection is at it), in the
  // transaction the caller has begun; at most 4096 servers. Returns how
  // many it took.
  int64_t settle_stats(int64_t threshold) {
    if (c_.run(sql(kTryStatsLock)).int64(0, 0) == 0) return 0;
    if (c_.run(sql(kCountMarked)).int64(0, 0) < threshold) return 0;
    // The part types are read before the servers are locked, as by every
    // writer (see the locking above).
    const std::vector<int64_t> kinds = stats_kinds();
    std::vector<int64_t> ids;
    {
      pg::Result r = c_.run(sql(kMarked), pg::Params().add(4096));
      for (int i = 0; i < r.rows(); ++i) ids.push_back(r.int64(i, 0));
    }
    if (ids.empty()) return 0;
    // Locked, the servers' writers are done or wait: the counts read next
    // are theirs, and a write after them names its server again.
    std::string buffer;
    c_.run(sql(kLockServers), pg::Params().add(ids, buffer));
    c_.run(sql(kUnmark), pg::Params().add(ids, buffer));
    const std::map<int64_t, ServerCounts> live = count_live(ids);
    std::vector<int64_t> chunks;
    for (int64_t id : ids) chunks.push_back(id / kArrayServers);
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> rows;
    {
      pg::Result r = c_.run(sql(kSortChunks), pg::Params().add(chunks, buffer));
      for (int i = 0; i < r.rows(); ++i)
        rows[{r.int64(i, 0), r.int64(i, 1)}] = decode_values(r.int64(i, 0), r.bytes(i, 2));
    }
    // A kind's new row starts as kind 0's servers with a count of 0.
    std::map<int64_t, std::vector<int64_t>> present;
    for (int64_t chunk : chunks) {
      std::vector<int64_t> p(kArrayServers, 0);
      if (const auto at = rows.find({0, chunk}); at != rows.end())
        for (size_t i = 0; i < p.size(); ++i) p[i] = at->second[i] > 0 ? 1 : 0;
      present[chunk] = std::move(p);
    }
    std::set<std::pair<int64_t, int64_t>> changed;
    for (int64_t id : ids) {
      const auto found = live.find(id);
      for (int64_t kind : kinds) {
        const std::pair<int64_t, int64_t> key{kind, id / kArrayServers};
        auto at = rows.find(key);
        if (at == rows.end()) at = rows.emplace(key, present[key.second]).first;
        at->second[static_cast<size_t>(id % kArrayServers)] =
            found == live.end() ? 0 : value_of(found->second, kind) + 1;
        changed.insert(key);
      }
    }
    for (const auto& key : changed) {
      const std::string data = encode_values(key.first, rows[key]);
      c_.defer(sql(kPutSort), pg::Params().add(key.first).add(key.second).add(data));
    }
    return std::ssize(ids);
  }

 private:
  // The first limit ids (ascending) of the rows that hold text, and how
  // many there are, counted up to count_limit. The trigram index gives every
  // candidate at once (a GIN index gives no order), which is cheap while few
  // rows hold the text: then they are all there is. When count_limit of them
  // do, the first ones are found by a walk in ascending id up to the limit-th
  // of those found (there are at least limit holding the text up to it,
  // and the rows found come about in id order, as they were written); a
  // text shorter than a trigram, which the index cannot narrow, is walked
  // from the start.
  std::pair<std::vector<int64_t>, int64_t> find_ids(Sql by_index, Sql by_walk,
                                                    std::string_view text, int64_t limit,
                                                    int64_t count_limit) {
    std::vector<int64_t> ids;
    if (!searchable(text)) return {ids, 0};
    int64_t up_to = INT64_MAX, found = 0;
    if (text.size() >= 3) {
      // The index is the plan whatever the planner guesses of the pattern.
      c_.defer(sql(kNoSeqScan));
      const std::string pattern = escape_like_pattern(text);
      pg::Result r = c_.run(sql(by_index), pg::Params().add(pattern).add(text).add(count_limit));
      for (int i = 0; i < r.rows(); ++i) ids.push_back(r.int64(i, 0));
      std::sort(ids.begin(), ids.end());
      found = std::ssize(ids);
      if (found < count_limit) {
        if (found > limit) ids.resize(static_cast<size_t>(limit));
        return {ids, found};
      }
      up_to = ids[static_cast<size_t>(std::min(limit, found) - 1)];
    }
    pg::Result r = c_.run(sql(by_walk),
                          pg::Params().add(text).add(up_to == INT64_MAX ? count_limit : limit).add(up_to));
    ids.clear();
    for (int i = 0; i < r.rows(); ++i) ids.push_back(r.int64(i, 0));
    if (up_to == INT64_MAX) found = std::ssize(ids);
    if (std::ssize(ids) > limit) ids.resize(static_cast<size_t>(limit));
    return {ids, found};
  }
  // A page of an order by the servers' own columns. An offset skips index
  // entries one by one, each with its row (a name longer than the index
  // holds is compared whole), so a page past the middle is read from the
  // end of the order instead: the last page costs what the first does.
  std::vector<int64_t> column_page(const ServerOrder& order, int64_t offset, int64_t limit) {
    const int column = static_cast<int>(order.column);
    const int64_t servers = count_servers();
    const bool from_end = offset > servers / 2 && offset < servers;
    Sql statement = static_cast<Sql>(kOrderById + 2 * column + (order.descending ? 1 : 0));
    if (from_end) {
      switch (order.column) {
        case ServerOrder::kHostname:
          statement = order.descending ? kHostnameDescFromEnd : kHostnameFromEnd;
          break;
        case ServerOrder::kLocation:
          statement = order.descending ? kLocationDescFromEnd : kLocationFromEnd;
          break;
        default:  // unique: the opposite order
          statement = static_cast<Sql>(kOrderById + 2 * column + (order.descending ? 0 : 1));
      }
      const int64_t end = std::min(servers, offset + limit);
      limit = end - offset;
      offset = servers - end;
    }
    std::vector<int64_t> ids;
    pg::Result r = c_.run(sql(statement), pg::Params().add(limit).add(offset));
    for (int i = 0; i < r.rows(); ++i) ids.push_back(r.int64(i, 0));
    if (from_end) std::reverse(ids.begin(), ids.end());
    return ids;
  }
  // 0, kNewestKind and every part type.
  std::vector<int64_t> stats_kinds() {
    std::vector<int64_t> kinds = {kNewestKind, 0};
    pg::Result r = c_.run(sql(kListTypes));
    for (int i = 0; i < r.rows(); ++i) kinds.push_back(r.int64(i, 0));
    return kinds;
  }
  std::vector<int64_t> marked_servers() {
    std::vector<int64_t> ids;
    pg::Result r = c_.run(sql(kMarked), pg::Params().add(INT64_MAX));
    for (int i = 0; i < r.rows(); ++i) ids.push_back(r.int64(i, 0));
    return ids;
  }
  // The counts of those of ids that exist, from their parts.
  std::map<int64_t, ServerCounts> count_live(const std::vector<int64_t>& ids) {
    std::map<int64_t, ServerCounts> out;
    if (ids.empty()) return out;
    const std::vector<int64_t> kinds = stats_kinds();
    std::string buffer;
    pg::Result r = c_.run(sql(kCountLive), pg::Params().add(ids, buffer));
    for (int i = 0; i < r.rows(); ++i) {
      ServerCounts& c = out[r.int64(i, 0)];
      if (c.by_type.empty())
        for (int64_t kind : kinds)
          if (kind > 0) c.by_type.emplace_back(kind, 0);
      if (PQgetisnull(r.get(), i, 1)) continue;  // no parts
      for (auto& [type, n] : c.by_type)
        if (type == r.int64(i, 1)) n = r.int64(i, 2);
      c.parts += r.int64(i, 2);
      c.newest = std::max(c.newest, r.int64(i, 3));
    }
    return out;
  }
  // A page of an order by a kind of the arrays: the servers named since
  // counted now. A chunk without a row of the kind (a new part type) counts
  // 0 for the servers of kind 0's row.
  std::vector<int64_t> stats_page(int64_t kind, bool descending, int64_t offset, int64_t limit) {
    const std::vector<int64_t> marked = marked_servers();
    std::vector<std::pair<int64_t, int64_t>> servers;  // value (plus one), id
    auto add = [&](int64_t chunk, const std::vector<int64_t>& values, bool presence_only) {
      for (size_t i = 0; i < values.size(); ++i) {
        const int64_t id = chunk * kArrayServers + static_cast<int64_t>(i);
        if (values[i] > 0 && !std::binary_search(marked.begin(), marked.end(), id))
          servers.emplace_back(presence_only ? 1 : values[i], id);
      }
    };
    std::vector<int64_t> have;
    {
      pg::Result r = c_.run(sql(kSortKind), pg::Params().add(kind));
      for (int i = 0; i < r.rows(); ++i) {
        have.push_back(r.int64(i, 0));
        add(r.int64(i, 0), decode_values(kind, r.bytes(i, 1)), false);
      }
    }
    if (kind != 0) {
      pg::Result r = c_.run(sql(kSortKind), pg::Params().add(0));
      for (int i = 0; i < r.rows(); ++i)
        if (!std::binary_search(have.begin(), have.end(), r.int64(i, 0)))
          add(r.int64(i, 0), decode_values(0, r.bytes(i, 1)), true);
    }
    for (const auto& [id, c] : count_live(marked)) servers.emplace_back(value_of(c, kind) + 1, id);
    return page_of(servers, descending, offset, limit);
  }
  // The counts of servers in the order given.
  std::vector<ServerCounts> stats_counts(const std::vector<int64_t>& ids) {
    const std::vector<int64_t> marked = marked_servers();
    std::vector<int64_t> chunks, unmarked;
    for (int64_t id : ids) {
      chunks.push_back(id / kArrayServers);
      if (!std::binary_search(marked.begin(), marked.end(), id)) unmarked.push_back(id);
    }
    std::sort(chunks.begin(), chunks.end());
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    std::map<std::pair<int64_t, int64_t>, std::string> rows;  // kind, chunk
    std::string buffer;
    pg::Result r = c_.run(sql(kSortChunks), pg::Params().add(chunks, buffer));
    for (int i = 0; i < r.rows(); ++i) rows[{r.int64(i, 0), r.int64(i, 1)}] = r.bytes(i, 2);
    std::vector<int64_t> live_ids;
    for (int64_t id : ids)
      if (std::binary_search(marked.begin(), marked.end(), id)) live_ids.push_back(id);
    const std::map<int64_t, ServerCounts> live = count_live(live_ids);
    const std::vector<int64_t> kinds = stats_kinds();
    std::vector<ServerCounts> out;
    for (int64_t id : ids) {
      if (const auto at = live.find(id); at != live.end()) {
        out.push_back(at->second);
        continue;
      }
      ServerCounts c;
      const auto slot = static_cast<size_t>(id % kArrayServers);
      for (int64_t kind : kinds) {
        const auto at = rows.find({kind, id / kArrayServers});
        const int64_t value =
            at == rows.end() ? 0 : std::max<int64_t>(0, value_at(kind, at->second, slot) - 1);
        if (kind == kNewestKind) c.newest = value;
        else if (kind == 0) c.parts = value;
        else c.by_type.emplace_back(kind, value);
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  // The columns of WHOLE_PART in row i.
  static void whole_part(const pg::Result& r, int i, PartRecord& out) {
    out.id = r.int64(i, 0);
    out.server_id = r.int64(i, 1);
    out.type_id = r.int64(i, 2);
    out.type_name = r.bytes(i, 3);
    out.serial = r.bytes(i, 4);
    out.natural_key = r.bytes(i, 5);
    out.updated = r.int64(i, 6);
    out.fields = r.bytes(i, 7);
    out.retired = r.int64(i, 8);
  }
  // Rows of id, name, hostname, location, description.
  static void servers(const pg::Result& r, const std::function<void(const ServerRow&)>& row) {
    for (int i = 0; i < r.rows(); ++i)
      row({r.int64(i, 0), r.bytes(i, 1), r.bytes(i, 2), r.bytes(i, 3), r.bytes(i, 4)});
  }
  Change update_unique(Sql statement, int64_t id, std::string_view value, bool unique) {
    try {
      return c_.run(sql(statement), pg::Params().add(id).add(value)).affected() > 0
                 ? Change::kDone
                 : Change::kMissing;
    } catch (const pg::Error& e) {
      // The transaction is spoilt; the job fails and rolls it back.
      if (unique && e.state() == pg::kUniqueViolation) return Change::kNameTaken;
      throw;
    }
  }
  pg::Connection& c_;
  bool write_ = false;
  int64_t locked_server_ = 0;  // a server whose row this transaction holds
  std::vector<int64_t> sync_locked_;  // by lock_servers, ascending
};

// ensure_schema's steps; the version is the one row of hwroster_schema in
// the connection's current schema (the first of its search_path).
class PgSchema final : public SchemaSession {
 public:
  PgSchema(pg::Connection& c, PgTx& tx, std::string name) : c_(c), tx_(tx), name_(std::move(name)) {}
  int64_t version() override {
    if (c_.run(sql(kHasVersionTable)).int64(0, 0) == 0) return 0;
    return c_.run(sql(kReadVersion)).int64(0, 0);
  }
  bool holds_other_tables() override { return c_.run(sql(kCountTables)).int64(0, 0) > 0; }
  void begin_exclusive() override {
    c_.exec(kBeginWriteSql);
    c_.exec(kSchemaLock);
  }
  void migrate(int64_t from) override {
    if (from == 2) need_trigrams();
    c_.exec(kMigrations[from]);
    if (from == 2) fill_search_index();
  }
  void set_version(int64_t version) override { c_.run(sql(kSetVersion), pg::Params().add(version)); }
  void commit() override { c_.exec("COMMIT"); }
  void rollback() noexcept override { tx_.rollback(); }
  Tx& tx() override { return tx_; }

 private:
  // pg_trgm, created here unless it is there already. It is a trusted
  // extension: a role with CREATE on the database (its owner, say) may
  // create it; without that right the start fails, saying what to do.
  void need_trigrams() {
    try {
      c_.exec("CREATE EXTENSION IF NOT EXISTS pg_trgm");
    } catch (const pg::Error& e) {
      if (e.state() != "42501" && e.state() != "58P01" && e.state() != "0A000") throw;
      throw StoreError(std::string(e.what()) +
                       " (the search index needs the extension pg_trgm of PostgreSQL's contrib "
                       "modules: a role with the CREATE right on this database, such as its "
                       "owner, can run CREATE EXTENSION pg_trgm in it once)");
    }
    trigram_schema_ = std::string(c_.run(sql(kTrigramSchema)).bytes(0, 0));
  }

  // The search values of the parts already stored, in batches of ids with
  // a line on each tenth, then the trigram indexes over them.
  void fill_search_index() {
    pg::Result extent = c_.run(sql(kPartIds));
    const int64_t last = extent.int64(0, 0), parts = extent.int64(0, 1);
    const auto start = std::chrono::steady_clock::now();
    if (parts > 0)
      log_line(LogLevel::kInfo, "upgrading database %s: indexing %lld parts for search",
               name_.c_str(), static_cast<long long>(parts));
    const std::string fill = fill_part_search_sql();
    constexpr int64_t kBatch = 100000;
    int64_t next_report = last / 10;
    for (int64_t from = 0; from < last; from += kBatch) {
      std::string batch = fill;
      batch.replace(batch.find("$1"), 2, std::to_string(from));
      batch.replace(batch.find("$2"), 2, std::to_string(from + kBatch));
      c_.exec(batch.c_str());
      if (from + kBatch >= next_report && from + kBatch < last) {
        log_line(LogLevel::kInfo, "upgrading database %s: parts up to id %lld of %lld indexed",
                 name_.c_str(), static_cast<long long>(from + kBatch),
                 static_cast<long long>(last));
        next_report += last / 10;
      }
    }
    const std::string ops = trigram_schema_ + ".gin_trgm_ops";
    c_.exec(("CREATE INDEX part_search_trigrams ON part_search USING gin "
             "(encode(search, 'escape') " + ops + ")").c_str());
    c_.exec(("CREATE INDEX servers_by_trigrams ON servers USING gin "
             "((encode(name, 'escape') || E'\\x01' || encode(hostname, 'escape')) " + ops + ")")
                .c_str());
    if (parts > 0)
      log_line(LogLevel::kInfo, "upgrading database %s: counting the parts of every server",
               name_.c_str());
    while (tx_.settle_stats(1) > 0) {
    }
    c_.exec("ANALYZE part_search; ANALYZE servers");
    if (parts > 0) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now() - start).count();
      log_line(LogLevel::kInfo, "upgrading database %s: search index of %lld parts made in %lld s",
               name_.c_str(), static_cast<long long>(parts), static_cast<long long>(seconds));
    }
  }

  pg::Connection& c_;
  PgTx& tx_;
  std::string name_;  // for the progress lines
  std::string trigram_schema_;
};

// After a failed attempt to connect, the jobs of the next moment are
// answered at once with its reason instead of each waiting for another.
constexpr int64_t kReconnectPauseMs = 200;

// One pooled connection and the transaction object over it.
struct Worker {
  explicit Worker(const PgTarget& target) : conn(target), tx(conn) {}
  pg::Connection conn;
  PgTx tx;
  bool lost = false;  // its connection broke and is not back yet
  int64_t writes = 0;  // jobs that wrote, for settle_when_due
  int64_t retry_at_ms = 0;
  std::string last_error;
};

class PgStore final : public Store {
 public:
  PgStore(std::unique_ptr<PgTarget> target, std::vector<std::unique_ptr<Worker>> workers,
          const PgOptions& options)
      : target_(std::move(target)),
        workers_(std::move(workers)),
        options_(options),
        commit_groups_(options.commit_groups) {
    const bool threads = options.connections > 0;
    if (!threads) return;
    for (auto& w : workers_) {
      threads_.emplace_back([this, worker = w.get()] {
        while (std::unique_ptr<Job> job = queue_.pop_one()) run(*worker, *job);
      });
    }
  }
  ~PgStore() override { stop(); }

  void submit(std::unique_ptr<Job> job) override {
    if (!threads_.empty()) {
      queue_.push(std::move(job));
      return;
    }
    // Without threads of its own the store runs each job on the caller's
    // thread: callers on several threads take turns on the one connection,
    // and a job's finish() may submit the next.
    std::lock_guard<std::recursive_mutex> lock(inline_mu_);
    run(*workers_.front(), *job);
  }

  void stop() override {
    queue_.close();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run(Worker& w, Job& job) {
    if (!ready(w)) {
      job.unavailable(w.last_error);
      job.finish();
      return;
    }
    const bool writes = job.writes();
    // Every write commits alone: a group of one.
    run_alone(w.tx, job, commit_groups_);
    if (!w.conn.usable()) {
      lost(w);
      return;
    }
    if (writes && ++w.writes % options_.settle_every == 0) settle_when_due(w);
  }

  // The counts of the servers named by the writes, into the arrays, in a
  // transaction of its own (see PgTx::settle_stats); a failure leaves them
  // named.
  void settle_when_due(Worker& w) {
    try {
      w.tx.begin(true);
      w.tx.settle_stats(options_.settle_servers);
      w.tx.commit();
    } catch (const StoreError& e) {
      log_storage_error(e.what());
      w.tx.rollback();
    }
  }

  // The worker's connection, reconnected when it broke; false while the
  // database cannot be reached.
  bool ready(Worker& w) {
    if (w.conn.usable()) return true;
    lost(w);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (now < w.retry_at_ms) return false;
    if (!w.conn.connect(w.last_error)) {
      w.retry_at_ms = now + kReconnectPauseMs;
      return false;
    }
    w.lost = false;
    if (--lost_ == 0)
      log_line(LogLevel::kInfo, "storage: connected to %s again", target_->uri.c_str());
    return true;
  }

  // Logged once for the connections that break together (a restart of the
  // database), and again when the last of them is back.
  void lost(Worker& w) {
    if (w.lost) return;
    w.lost = true;
    if (lost_++ == 0)
      log_line(LogLevel::kError, "storage unavailable: lost the connection to %s; reconnecting",
               target_->uri.c_str());
  }

  std::unique_ptr<PgTarget> target_;  // the connections refer to it
  std::vector<std::unique_ptr<Worker>> workers_;
  PgOptions options_;
  Histogram* commit_groups_;
  JobQueue queue_;
  std::recursive_mutex inline_mu_;
  std::vector<std::thread> threads_;
  std::atomic<int> lost_{0};  // workers whose connection is broken
};

}  // namespace

std::unique_ptr<Store> open_pg_store(const std::string& uri, const PgOptions& options,
                                     std::string& error) {
  auto target = std::make_unique<PgTarget>(parse_pg_target(uri));
  const std::string& shown = target->uri;
  std::vector<std::unique_ptr<Worker>> workers;
  workers.push_back(std::make_unique<Worker>(*target));
  Worker& first = *workers.front();
  std::string why;
  if (!first.conn.connect(why)) {
    error = "cannot connect to database " + shown + ": " + why;
    return nullptr;
  }
  try {
    PgSchema schema(first.conn, first.tx, shown);
    if (!ensure_schema(schema, shown, error, options.schema_version)) return nullptr;
  } catch (const StoreError& e) {
    error = "cannot set up database " + shown + ": " + e.what();
    return nullptr;
  }
  for (int i = 1; i < options.connections; ++i) {
    workers.push_back(std::make_unique<Worker>(*target));
    if (!workers.back()->conn.connect(why)) {
      error = "cannot open connection " + std::to_string(i + 1) + " of " +
              std::to_string(options.connections) + " to database " + shown + ": " + why;
      return nullptr;
    }
  }
  return std::make_unique<PgStore>(std::move(target), std::move(workers), options);
}
