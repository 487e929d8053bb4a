#!/bin/sh
# hwrosterd on PostgreSQL against the database's own limit, side by side in
# one run, and the budgets. Exits 1 when a budget is missed, 2 when something
# needed is missing or a budget could not be checked. bench/run runs it in
# its server section; it can run alone on a build of bench/run's:
#
#   bench/postgres.sh --build DIR [--rounds N] [--seconds N] [--clients N]
#                     [--db-connections N] [--no-pin]
#
# DIR holds src/hwrosterd and bench/bench_load (a Release build with
# -DROSTERCTL_BENCH=ON). A throwaway PostgreSQL cluster (initdb as the
# postgres user when root; fsync and synchronous_commit on, as shipped) is
# made in a folder on a disk-backed file system, listening on a Unix socket
# in that folder only, and removed on every way out. Then, in --rounds rounds
# (default 5) of --seconds seconds (default 3), the order of the sides
# rotating from round to round, at --clients concurrent clients (default 64)
# each opening a fresh connection per request (bench_load):
#   - hwrosterd on SQLite (a file in the same folder, synchronous=FULL);
#   - hwrosterd on PostgreSQL, one instance;
#   - two instances on the same database, half of the clients on each;
#   - pgbench running the statements of one hwrosterd upsert as one
#     transaction, with the same round trips, on the same database, with as
#     many clients: the database's own limit.
# Every upsert is a disk of 14 fields; every 4th request of a client is a new
# serial (an insert), the others update one of its disks; client c works on
# server c % 64 + 1 (pgbench on its own disks of the same servers). The
# database runs on the first half of the CPUs, everything else on the other
# half (unless --no-pin), as if it had a machine of its own; the CPU each
# side's processes used is read from /proc, so that the split shows which
# one is the limit.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PROG=bench/postgres.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
BUILD=""
ROUNDS=5
SECONDS_EACH=3
CLIENTS=64
POOL=""
PIN=yes
usage="usage: bench/postgres.sh --build DIR [--rounds N] [--seconds N] [--clients N] [--db-connections N] [--no-pin]"
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --seconds) SECONDS_EACH=$2; shift 2 ;;
    --clients) CLIENTS=$2; shift 2 ;;
    --db-connections) POOL="--db-connections $2"; shift 2 ;;
    --no-pin) PIN=no; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ -n "$BUILD" ] || { echo "$usage" >&2; exit 2; }
BUILD=$(cd "$BUILD" && pwd)
HWROSTERD=$BUILD/src/hwrosterd
LOAD=$BUILD/bench/bench_load
for f in "$HWROSTERD" "$LOAD"; do
  [ -x "$f" ] || { echo "bench/postgres.sh: $f is missing (build with -DROSTERCTL_BENCH=ON)" >&2; exit 2; }
done
HALF=$((CLIENTS / 2))

# Budgets.
PG_ONE_RATIO_MIN=0.7         # one instance, x pgbench
PG_TWO_SCALE_MIN=1.3         # two instances, x one instance
PG_TWO_SATURATED_MIN=0.9     # two instances, x pgbench, when the database is saturated
# The database counts as saturated when, with two instances, its processes
# use at least this share of the CPU they use under pgbench, or the machine
# has less than PG_IDLE_MAX of its CPU idle.
PG_SATURATED_CPU_SHARE=0.9
PG_IDLE_MAX=0.1

# --- PostgreSQL's programs ---------------------------------------------------------
pg_programs || exit 2
CPUS=$(nproc)
ON_DB="" ON_REST="" PINNING="not pinned"
if [ $PIN = yes ] && [ "$CPUS" -ge 2 ]; then
  DB_CPUS="0-$((CPUS / 2 - 1))" REST_CPUS="$((CPUS / 2))-$((CPUS - 1))"
  ON_DB="taskset -c $DB_CPUS" ON_REST="taskset -c $REST_CPUS"
  PINNING="database on CPUs $DB_CPUS, servers and clients on CPUs $REST_CPUS"
fi

# --- the cluster ---------------------------------------------------------------
DIR=$(disk_dir hwrosterd-pg "$BUILD" "${TMPDIR:-/tmp}") ||
  { echo "bench/postgres.sh: no disk-backed folder for the cluster" >&2; exit 2; }
PIDS=""
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pg_stop "$DIR"
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 2' INT TERM
# shellcheck disable=SC2086
pg_start "$DIR" $ON_DB || exit 2
PORT=5432
URI=$PG_URI
FS="$(df -PT "$DIR" | awk 'NR == 2 { print $2 " (" $1 ")" }')"
echo "== hwrosterd on PostgreSQL $("$PGBIN/postgres" --version | awk '{ print $3 }'): cluster in $DIR on $FS, fsync on, synchronous_commit on; $PINNING"

# --- helpers (and those of lib.sh) ---------------------------------------------
# values SIDE KEY: KEY of every round of SIDE, one a line.
values() { awk -v s="$1" '$1 == s' "$DIR/rounds" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

HZ=$(getconf CLK_TCK)
# ticks PID...: CPU ticks used by the processes, with their waited-for
# children (the postmaster's include every backend that has ended).
ticks() {
  t=0
  for pid in "$@"; do
    s=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    # shellcheck disable=SC2086
    set -- $s
    t=$((t + ${12} + ${13} + ${14} + ${15}))
  done
  echo $t
}
# db_ticks: the cluster's processes.
db_ticks() {
  # shellcheck disable=SC2046
  ticks "$POSTMASTER" $(awk -v p="$POSTMASTER" '$4 == p { print $1 }' /proc/[0-9]*/stat 2>/dev/null | tr -d '()')
}
idle_ticks() { awk '$1 == "cpu" { print $5 + $6 }' /proc/stat; }

# start_server DB NAME [ARGS...]: hwrosterd on DB on a free port; sets PORT_<NAME>, PID_<NAME>.
start_server() {
  db=$1 name=$2 st=0; shift 2
  # shellcheck disable=SC2086
  start_hwrosterd "$DIR/$name" "hwrosterd on $name" $ON_REST -- "$db" "$@" || st=$?
  PIDS="$PIDS $HW_PID"
  [ $st = 0 ] || exit 2
  eval "PORT_$name=$HW_PORT PID_$name=$HW_PID"
}

start_server "$DIR/hwroster.db" sqlite
# shellcheck disable=SC2086
start_server "$URI" one $POOL
# shellcheck disable=SC2086
start_server "$URI" two $POOL
"$LOAD" "$PORT_sqlite" setup 64 >/dev/null
"$LOAD" "$PORT_one" setup 64 >/dev/null

# pgbench: the statements hwrosterd runs for one UPSERT_PART of a disk, in
# its round trips: BEGIN, the part type and the server lock together, the
# lookup by serial, then for an update the UPDATE with the COMMIT, for an
# insert (a new serial) the lookup by device name without serial that a disk
# takes next, the INSERT and the COMMIT. Its disks are its own (serials PGB-*), 64 per
# server; an insert adds one with a new serial.
"$PGBIN/psql" -X -q -h "$DIR" -p $PORT -U postgres -d bench -c "INSERT INTO parts (server_id, type_id, serial, natural_key, updated, fields) SELECT s, 5, convert_to('PGB-' || k, 'UTF8'), convert_to('nvme' || k || 'n1', 'UTF8'), 0, convert_to('x', 'UTF8') FROM generate_series(1, 64) s, generate_series(1, 64) k" ||
  exit 2
fields="convert_to('age_years' || chr(1) || '-1' || chr(1) || 'connection_speed_mbps' || chr(1) || '3500' || chr(1) || 'connection_type' || chr(1) || 'nvme' || chr(1) || 'device_name' || chr(1) || 'nvme7n1' || chr(1) || 'disk_size_gb' || chr(1) || '960' || chr(1) || 'disk_speed_mbps' || chr(1) || :v || chr(1) || 'disk_type' || chr(1) || 'nvme' || chr(1) || 'manufacturer' || chr(1) || 'Samsung' || chr(1) || 'model' || chr(1) || 'SAMSUNG MZQL2960HCJR-00A07' || chr(1) || 'partition_ids' || chr(1) || 'nvme7n1p1' || chr(2) || 'nvme7n1p2' || chr(2) || 'nvme7n1p3' || chr(1) || 'rotational' || chr(1) || 'false' || chr(1) || 'sector_size' || chr(1) || '512', 'UTF8')"
head="\\set s :client_id % 64 + 1
\\set v random(1, 100000)
\\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT id FROM part_types WHERE sha256(name) = sha256(convert_to('disk', 'UTF8')) AND name = convert_to('disk', 'UTF8');
SELECT 1 FROM servers WHERE id = :s FOR NO KEY UPDATE;
\\endpipeline"
cat >"$DIR/update.sql" <<EOF
\\set k random(1, 64)
$head
WITH m AS MATERIALIZED (SELECT id, serial, natural_key, updated, fields FROM parts WHERE server_id = :s AND type_id = 5 AND sha256(serial) = sha256(convert_to('PGB-' || :k, 'UTF8')) AND serial = convert_to('PGB-' || :k, 'UTF8')) SELECT id AS part, serial, natural_key, updated, fields FROM m ORDER BY id LIMIT 1 \\gset
\\startpipeline
UPDATE parts SET updated = :v, fields = $fields WHERE id = :part;
COMMIT;
\\endpipeline
EOF
cat >"$DIR/insert.sql" <<EOF
\\set k random(1, 1000000000000)
\\set d random(0, 63)
$head
WITH m AS MATERIALIZED (SELECT id, serial, natural_key, updated, fields FROM parts WHERE server_id = :s AND type_id = 5 AND sha256(serial) = sha256(convert_to('PGI-' || :k, 'UTF8')) AND serial = convert_to('PGI-' || :k, 'UTF8')) SELECT * FROM m ORDER BY id LIMIT 1;
WITH m AS MATERIALIZED (SELECT id, serial, natural_key, updated, fields FROM parts WHERE server_id = :s AND type_id = 5 AND sha256(natural_key) = sha256(convert_to('nvme' || :d || 'n1', 'UTF8')) AND natural_key = convert_to('nvme' || :d || 'n1', 'UTF8') AND serial IN ('\x'::bytea, '\x4e554c4c'::bytea)) SELECT * FROM m ORDER BY id LIMIT 1;
INSERT INTO parts (server_id, type_id, serial, natural_key, updated, fields) VALUES (:s, 5, convert_to('PGI-' || :k, 'UTF8'), convert_to('nvme' || :d || 'n1', 'UTF8'), :v, $fields) RETURNING id;
COMMIT;
EOF

# run SIDE TAG: one measurement; appends "SIDE rate=... p50_us=... p99_us=...
# db=CORES hw=CORES client=CORES idle=SHARE" to $DIR/rounds.
run() {
  side=$1 tag=$2
  d0=$(db_ticks); h0=$(ticks $PID_sqlite $PID_one $PID_two); i0=$(idle_ticks); t0=$(date +%s.%N)
  case $side in
    sqlite|one)
      eval "port=\$PORT_$side"
      /usr/bin/time -f "%U %S" -o "$DIR/client.time" $ON_REST "$LOAD" "$port" upsert "$CLIENTS" "$SECONDS_EACH" 100000000 1 64 4 "$tag" >"$DIR/line" ||
        { echo "bench/postgres.sh: $side: $(cat "$DIR/line")" >&2; exit 2; }
      line=$(cat "$DIR/line")
      c=$(awk '{ print $1 + $2 }' "$DIR/client.time") ;;
    two)
      /usr/bin/time -f "%U %S" -o "$DIR/client.time" $ON_REST "$LOAD" "$PORT_one" upsert "$HALF" "$SECONDS_EACH" 100000000 1 32 4 "$tag" >"$DIR/line.a" &
      a=$!
      /usr/bin/time -f "%U %S" -o "$DIR/client2.time" $ON_REST "$LOAD" "$PORT_two" upsert "$HALF" "$SECONDS_EACH" 100000000 33 32 4 "$tag" >"$DIR/line.b" ||
        { echo "bench/postgres.sh: two: $(cat "$DIR/line.b")" >&2; exit 2; }
      wait $a || { echo "bench/postgres.sh: two: $(cat "$DIR/line.a")" >&2; exit 2; }
      la=$(cat "$DIR/line.a"); lb=$(cat "$DIR/line.b")
      # The rates add up; of the latencies, the larger half's is given.
      line="rate=$(awk -v a="$(field rate "$la")" -v b="$(field rate "$lb")" 'BEGIN { print a + b }') p50_us=$(awk -v a="$(field p50_us "$la")" -v b="$(field p50_us "$lb")" 'BEGIN { print (a > b) ? a : b }') p99_us=$(awk -v a="$(field p99_us "$la")" -v b="$(field p99_us "$lb")" 'BEGIN { print (a > b) ? a : b }')"
      c=$(cat "$DIR/client.time" "$DIR/client2.time" | awk '{ s += $1 + $2 } END { print s }') ;;
    pgbench)
      rm -f "$DIR"/pgbench_log.*
      (cd "$DIR" && /usr/bin/time -f "%U %S" -o "$DIR/client.time" $ON_REST "$PGBIN/pgbench" -n -M prepared -h "$DIR" -p $PORT -U postgres \
        -c "$CLIENTS" -j 8 -T "$SECONDS_EACH" -l -f "$DIR/update.sql@3" -f "$DIR/insert.sql@1" bench >"$DIR/pgbench.out" 2>&1) ||
        { cat "$DIR/pgbench.out" >&2; exit 2; }
      grep -q 'number of failed transactions: 0 ' "$DIR/pgbench.out" ||
        { echo "bench/postgres.sh: pgbench had failed transactions:" >&2; cat "$DIR/pgbench.out" >&2; exit 2; }
      tps=$(sed -n 's/^tps = \([0-9.]*\) .*/\1/p' "$DIR/pgbench.out")
      # Per-transaction latencies (microseconds, 3rd column) of the log.
      cat "$DIR"/pgbench_log.* | awk '{ print $3 }' | sort -n >"$DIR/lat"
      n=$(wc -l <"$DIR/lat")
      line="rate=$tps p50_us=$(sed -n "$(((n + 1) / 2))p" "$DIR/lat") p99_us=$(sed -n "$(((n * 99 + 99) / 100))p" "$DIR/lat")"
      c=$(awk '{ print $1 + $2 }' "$DIR/client.time") ;;
  esac
  t1=$(date +%s.%N); d1=$(db_ticks); h1=$(ticks $PID_sqlite $PID_one $PID_two); i1=$(idle_ticks)
  cpu=$(awk -v d=$((d1 - d0)) -v h=$((h1 - h0)) -v c="$c" -v i=$((i1 - i0)) -v hz="$HZ" -v t0="$t0" -v t1="$t1" -v n="$CPUS" \
    'BEGIN { w = t1 - t0; printf "db=%.2f hw=%.2f client=%.2f idle=%.2f", d / hz / w, h / hz / w, c / w, i / hz / w / n }')
  echo "$side $(echo "$line" | tr ' ' '\n' | grep -E '^(rate|p50_us|p99_us)=' | tr '\n' ' ')$cpu" >>"$DIR/rounds"
  echo "  $side $(tail -n 1 "$DIR/rounds" | cut -d' ' -f2-)"
}

# Warm-up, then the rounds; the order of the sides rotates.
"$LOAD" "$PORT_sqlite" upsert 16 1 100000000 1 16 4 warm >/dev/null
"$LOAD" "$PORT_one" upsert 16 1 100000000 1 16 4 warm >/dev/null
"$LOAD" "$PORT_two" upsert 16 1 100000000 1 16 4 warm2 >/dev/null
: >"$DIR/rounds"
set -- sqlite one two pgbench
round=1
while [ $round -le "$ROUNDS" ]; do
  for side in "$@"; do run "$side" "$side$round"; done
  first=$1; shift; set -- "$@" "$first"
  round=$((round + 1))
done

# --- figures and budgets ------------------------------------------------------------
FAIL=0
TABLE=""
prow() { TABLE="$TABLE$(printf '| %-46s | %10s | %15s | %-44s | %-4s |' "$1" "$2" "$3" "$4" "$5")
"; }
# paired A B: the median over the rounds of A's rate / B's rate.
paired() {
  values "$1" rate >"$DIR/a"; values "$2" rate >"$DIR/b"
  paste "$DIR/a" "$DIR/b" | awk '{ print ($2 > 0) ? $1 / $2 : 0 }' | median '%.3f\n'
}
cores() { values "$1" "$2" | median '%.3f\n'; }
for side in sqlite one two pgbench; do
  eval "RATE_$side=$(values $side rate | median '%.3f\n')"
  eval "P99_$side=$(values $side p99_us | median '%.3f\n')"
done
one_vs_pgbench=$(paired one pgbench)
two_vs_one=$(paired two one)
two_vs_pgbench=$(paired two pgbench)
db_two=$(cores two db); db_pgbench=$(cores pgbench db); idle_two=$(cores two idle)
share=$(ratio "$db_two" "$db_pgbench")

label() {
  case $1 in
    sqlite) echo "hwrosterd on SQLite" ;;
    one) echo "hwrosterd on PostgreSQL, one instance" ;;
    two) echo "hwrosterd on PostgreSQL, two instances" ;;
    pgbench) echo "pgbench, the same transactions" ;;
  esac
}
for side in sqlite one two pgbench; do
  eval "r=\$RATE_$side p=\$P99_$side"
  prow "$(label $side), $CLIENTS clients" "$(printf '%.0f' "$r")" "$(us_ms "$p") ms" \
    "db $(cores $side db), hwrosterd $(cores $side hw), clients $(cores $side client) cores; idle $(cores $side idle)" ""
done
check "$one_vs_pgbench" $PG_ONE_RATIO_MIN min
prow "one instance / pgbench" "$one_vs_pgbench" "" ">= $PG_ONE_RATIO_MIN" $VERDICT
if le "$PG_TWO_SCALE_MIN" "$two_vs_one"; then
  WHICH="two instances scale: $two_vs_one x one instance (>= $PG_TWO_SCALE_MIN)"
  prow "two instances / one instance" "$two_vs_one" "" ">= $PG_TWO_SCALE_MIN" ok
  prow "two instances / pgbench" "$two_vs_pgbench" "" "" ""
elif le "$PG_SATURATED_CPU_SHARE" "$share" || le "$idle_two" "$PG_IDLE_MAX"; then
  WHICH="the database is saturated: with two instances its processes use $db_two cores, $share x what they use under pgbench ($db_pgbench), the machine $idle_two idle; so two instances are held to $PG_TWO_SATURATED_MIN x pgbench"
  prow "two instances / one instance" "$two_vs_one" "" "(>= $PG_TWO_SCALE_MIN unless saturated)" ""
  check "$two_vs_pgbench" $PG_TWO_SATURATED_MIN min
  prow "two instances / pgbench (database saturated)" "$two_vs_pgbench" "" ">= $PG_TWO_SATURATED_MIN" $VERDICT
else
  WHICH="two instances neither scale ($two_vs_one x one instance) nor is the database saturated (its processes at $share x their pgbench CPU, the machine $idle_two idle)"
  FAIL=1
  prow "two instances / one instance" "$two_vs_one" "" ">= $PG_TWO_SCALE_MIN" MISS
  prow "two instances / pgbench" "$two_vs_pgbench" "" "" ""
fi

echo
echo "hwrosterd on PostgreSQL (medians of $ROUNDS rounds of $SECONDS_EACH s per side, sides rotating; ratios: medians of the rounds' ratios)"
echo "each request a fresh connection (bench_load), a disk of 14 fields, every 4th a new serial; hwrosterd with ${POOL:-its default --db-connections}; pgbench -M prepared -c $CLIENTS -j 8, the same statements and round trips"
echo "CPU: cores busy on average during each side's runs (db: the cluster's processes; idle: share of the machine's $CPUS CPUs); $PINNING"
echo "$WHICH"
printf '| %-46s | %10s | %15s | %-44s | %-4s |\n' measurement "upserts/s" "p99" "CPU split / budget" ok
echo "|------------------------------------------------|-----------:|----------------:|----------------------------------------------|------|"
printf '%s' "$TABLE"
exit $FAIL
