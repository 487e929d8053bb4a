#!/bin/sh
# hwrosterd with a fleet of machines, on SQLite and on PostgreSQL, and the
# budgets. Exits 1 when a budget is missed, 2 when something needed is
# missing or a budget could not be checked. bench/run runs it (--fleet N);
# it can run alone on a build of bench/run's:
#
#   bench/fleet.sh --build DIR [--fleet N] [--backends "sqlite postgres"]
#                  [--clients N] [--requests N] [--seconds N]
#                  [--baseline DIR2] [--keep]
#
# DIR holds src/hwrosterd and bench/bench_fleet and bench/bench_web_load (a
# Release build with -DROSTERCTL_BENCH=ON). For each backend, hwrosterd
# --http on a new database (SQLite: a file in a folder on a disk-backed file
# system; PostgreSQL: a throwaway cluster there, as bench/postgres.sh makes
# it), then:
#   - the first 1,000 machines (bench_fleet: 29 parts each; each client
#     sends one machine's requests one after another, a new connection for
#     each, --clients clients at once, default 64): day one (ADD_SERVER and
#     inserts), day two (the same upserts again: updates, one a machine
#     changing a key, so that every machine has a history of 31 changes);
#   - every read of the web view and its API once per request by one client
#     (bench_web_load), --requests times (default 200) or for --seconds
#     (default 10) when that comes first: median and p99;
#   - machines 1,001 to N (--fleet, default 10,000) on day one, then all N
#     on day two: the write rates at N, and the database's size;
#   - the same reads at N, each against its budget: median at most 50 ms,
#     p99 at most 100 ms, the median at N at most 2 x the median at 1,000
#     machines (the first 1,000 are a prefix of the N, so each read is
#     measured on the same fleet before and after it grew); the last page
#     of a list is held to the times alone, since its offset grows with the
#     fleet (page 5, the last at 1,000 machines, is held to the growth);
#   - the server's peak resident set (VmHWM) after the reads, below 64 MiB.
# With --baseline, a second hwrosterd (DIR2/src/hwrosterd, e.g. a build of
# the main branch) fills its own database beside it: the writes of both, in
# turns of at most 10,000 machines, so that the load of the machine touches
# both alike; the rates at N are held to 0.9 x the baseline's. --keep leaves
# the databases (and the cluster, stopped) in place and prints where.
set -eu

PROG=bench/fleet.sh
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
BUILD=""
FLEET=10000
BACKENDS="sqlite postgres"
CLIENTS=64
REQUESTS=200
SECONDS_EACH=10
BASELINE=""
KEEP=no
usage="usage: bench/fleet.sh --build DIR [--fleet N] [--backends \"sqlite postgres\"] [--clients N] [--requests N] [--seconds N] [--baseline DIR2] [--keep]"
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$2; shift 2 ;;
    --fleet) FLEET=$2; shift 2 ;;
    --backends) BACKENDS=$2; shift 2 ;;
    --clients) CLIENTS=$2; shift 2 ;;
    --requests) REQUESTS=$2; shift 2 ;;
    --seconds) SECONDS_EACH=$2; shift 2 ;;
    --baseline) BASELINE=$2; shift 2 ;;
    --keep) KEEP=yes; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ -n "$BUILD" ] || { echo "$usage" >&2; exit 2; }
BUILD=$(cd "$BUILD" && pwd)
HWROSTERD=$BUILD/src/hwrosterd
FLEET_BIN=$BUILD/bench/bench_fleet
WEB_LOAD=$BUILD/bench/bench_web_load
for f in "$HWROSTERD" "$FLEET_BIN" "$WEB_LOAD"; do
  [ -x "$f" ] || { echo "$PROG: $f is missing (build with -DROSTERCTL_BENCH=ON)" >&2; exit 2; }
done
BASE_HWROSTERD=""
if [ -n "$BASELINE" ]; then
  BASE_HWROSTERD=$(cd "$BASELINE" && pwd)/src/hwrosterd
  [ -x "$BASE_HWROSTERD" ] || { echo "$PROG: $BASE_HWROSTERD is missing" >&2; exit 2; }
fi
# The first point of the growth: 1,000 machines (all of them in a smaller fleet).
FIRST=1000
[ "$FLEET" -ge "$FIRST" ] || FIRST=$FLEET
# Turns of the baseline's writes beside ours.
TURN=10000

# Budgets.
READ_P50_MAX_MS=50
READ_P99_MAX_MS=100
READ_GROWTH_MAX=2
RSS_MAX_KB=65536
WRITE_RATIO_MIN=0.9

DIR=$(disk_dir hwrosterd-fleet "$BUILD" "${TMPDIR:-/tmp}") ||
  { echo "$PROG: no disk-backed folder for the databases" >&2; exit 2; }
PIDS=""
PG_UP=no
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [ $PG_UP = no ] || pg_stop "$DIR/pg"
  if [ $KEEP = yes ]; then echo "$PROG: the databases are kept in $DIR" >&2; else rm -rf "$DIR"; fi
}
trap cleanup EXIT
trap 'exit 2' INT TERM
FS="$(df -PT "$DIR" | awk 'NR == 2 { print $2 " (" $1 ")" }')"

FAIL=0
unchecked() { [ $FAIL = 1 ] || FAIL=2; }
TABLE=""
frow() {  # measurement, at FIRST, at N, ratio, budget, verdict
  TABLE="$TABLE$(printf '| %-40s | %20s | %20s | %7s | %-27s | %-4s |' "$1" "$2" "$3" "$4" "$5" "$6")
"
}
vm_kb() { awk -v n="$2:" '$1 == n { print $2 }' "/proc/$1/status"; }

# start SIDE DB: hwrosterd (the baseline's for SIDE "base") --http on DB;
# sets PORT_<SIDE>, HTTP_<SIDE>, PID_<SIDE>.
start() {
  side=$1 db=$2 st=0
  ours=$HWROSTERD
  [ "$side" != base ] || HWROSTERD=$BASE_HWROSTERD
  start_hwrosterd "$DIR/$side" "hwrosterd ($side)" -- "$db" --http 127.0.0.1:0 || st=$?
  HWROSTERD=$ours
  PIDS="$PIDS $HW_PID"
  [ $st = 0 ] || return 1
  eval "PORT_$side=$HW_PORT HTTP_$side=$HW_HTTP_PORT PID_$side=$HW_PID"
}
stop() {
  eval "pid=\$PID_$1"
  kill -TERM "$pid"
  st=0
  wait "$pid" || st=$?
  [ $st = 0 ] || { echo "$PROG: hwrosterd ($1) exited with status $st" >&2; unchecked; }
}

# fill SIDES FIRST COUNT DAY: machines FIRST .. FIRST+COUNT-1 on each side
# in turns of TURN machines; appends "SIDE DAY upserts seconds" lines to
# $DIR/writes.
fill() {
  sides=$1 from=$2 count=$3 day=$4
  done_=0
  while [ $done_ -lt "$count" ]; do
    n=$((count - done_))
    [ $n -le $TURN ] || n=$TURN
    for side in $sides; do
      eval "port=\$PORT_$side"
      line=$("$FLEET_BIN" "$port" fill $((from + done_)) $n "$CLIENTS" "$day" "$DIR/$side.ids") ||
        { echo "$PROG: filling ($side, day $day) failed: $line" >&2; return 1; }
      echo "$side $day $(field upserts "$line") $(field seconds "$line")" >>"$DIR/writes"
    done
    done_=$((done_ + n))
  done
}
# rate SIDE DAY: upserts per second of SIDE on DAY over the lines of $DIR/writes.
rate() {
  awk -v s="$1" -v d="$2" '$1 == s && $2 == d { u += $3; t += $4 } END { printf "%.0f", (t > 0) ? u / t : 0 }' "$DIR/writes"
}

# The reads, one a line: a label and a request target. Machine M's server
# and its first part; LAST is the last page of the server list.
M=$((FIRST / 2))
reads() {
  sid=$1 pid=$2 last=$3
  for key in id name hostname location parts updated count-5; do
    echo "/?sort=$key /?sort=$key"
    echo "/?sort=-$key /?sort=-$key"
  done
  echo "/ (page 5) /?page=5"
  echo "/?sort=-parts (page 5) /?sort=-parts&page=5"
  echo "/ (last page) /?page=$last"
  echo "/?sort=-parts (last page) /?sort=-parts&page=$last"
  echo "/servers/ID /servers/$sid"
  echo "/parts/ID /parts/$pid"
  echo "/api/servers /api/servers"
  echo "/api/servers?sort=-updated (last page) /api/servers?sort=-updated&page=$last"
  echo "/api/servers/ID /api/servers/$sid"
  echo "/api/parts/ID /api/parts/$pid"
  # The history: a machine's newest changes, an older page of them (ids
  # below about where its day one lay), the changes of every server from the
  # oldest and from the middle on, a server's through the API.
  echo "/servers/ID/history /servers/$sid/history"
  echo "/servers/ID/history?before= (older) /servers/$sid/history?before=$((M * 30))"
  echo "/api/changes /api/changes"
  echo "/api/changes?since= (middle) /api/changes?since=$((M * 30))"
  echo "/api/changes?server=ID /api/changes?server=$sid"
  "$FLEET_BIN" show $M | while IFS='=' read -r what text; do
    case $what in name|hostname) continue ;; esac
    echo "/search: $what /search?q=$(urlenc "$text")"
  done
  echo "/search: server name /search?q=$("$FLEET_BIN" show $M | sed -n 's/^name=//p')"
  echo "/search: a miss /search?q=no-such-part-0x5a5a"
  echo "/search: one byte /search?q=Q"
  echo "/search: two bytes /search?q=e4"
  echo "/search: two bytes, a miss /search?q=%7E%5E"
  echo "/api/search: serial /api/search?q=$("$FLEET_BIN" show $M | sed -n 's/^serial=//p')"
  echo "/api/search: disk model /api/search?q=$(urlenc "$("$FLEET_BIN" show $M | sed -n 's/^disk_model=//p')")"
  echo "/api/search: a miss /api/search?q=no-such-part-0x5a5a"
  echo "/api/search: two bytes /api/search?q=e4"
}
urlenc() { printf '%s' "$1" | od -An -tx1 -v | tr -s ' \n' ' ' | awk '{ for (i = 1; i <= NF; i++) printf "%%%s", $i }'; }

# measure SIDE POINT: every read on SIDE's web view; appends "POINT p50 p99
# requests" lines to $DIR/SIDE.reads.POINT in the order of reads().
measure() {
  side=$1 point=$2
  eval "http=\$HTTP_$side"
  sid=$(awk -v m=$M '$1 == m { print $2 }' "$DIR/$side.ids")
  pid=$(awk -v m=$M '$1 == m { print $2 }' "$DIR/$side.ids.parts")
  last=$(((point + 199) / 200))
  : >"$DIR/$side.reads.$point"
  reads "$sid" "$pid" "$last" | while read -r line; do
    target=${line##* }
    out=$("$WEB_LOAD" http "$http" "$target" 1 "$REQUESTS" "$SECONDS_EACH") ||
      { echo "$PROG: $target failed at $point machines" >&2; echo "- - -" >>"$DIR/$side.reads.$point"; continue; }
    echo "$out" | awk '{ print $6, $8, $2 }' >>"$DIR/$side.reads.$point"
  done
}

db_size_kb() {
  case $1 in
    sqlite) du -k "$DIR/sqlite.db" "$DIR/sqlite.db-wal" 2>/dev/null | awk '{ s += $1 } END { print s }' ;;
    postgres) pg_sql "$DIR/pg" bench "SELECT pg_database_size('bench') / 1024" ;;
  esac
}

run_backend() {
  backend=$1
  : >"$DIR/writes"
  rm -f "$DIR"/new.ids* "$DIR"/base.ids*
  sides=new
  case $backend in
    sqlite)
      db=$DIR/sqlite.db base_db=$DIR/sqlite-base.db
      where="a file on $FS, synchronous=FULL, WAL" ;;
    postgres)
      if [ $PG_UP = no ]; then
        pg_programs || { unchecked; return; }
        mkdir -p "$DIR/pg"
        # The cluster's owner passes through the folder to its own.
        chmod 711 "$DIR"
        pg_start "$DIR/pg" || { unchecked; return; }
        PG_UP=yes
        pg_sql "$DIR/pg" postgres "CREATE DATABASE base" >/dev/null
      fi
      db=$PG_URI base_db=$(echo "$PG_URI" | sed 's|///bench|///base|')
      where="PostgreSQL $("$PGBIN/postgres" --version | awk '{ print $3 }') in a throwaway cluster on $FS, fsync on, synchronous_commit on, shared_buffers 512 MB" ;;
  esac
  start new "$db" || { unchecked; return; }
  if [ -n "$BASELINE" ]; then
    start base "$base_db" || { unchecked; return; }
    sides="new base"
  fi
  echo "== fleet on $backend: $where; $CLIENTS clients"
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  fill "$sides" 1 $FIRST 1 && fill "$sides" 1 $FIRST 2 || { unchecked; return; }
  echo "  $FIRST machines: day one $(rate new 1) upserts/s, day two $(rate new 2) upserts/s"
  measure new $FIRST
  : >"$DIR/writes"
  if [ "$FLEET" -gt $FIRST ]; then
    fill "$sides" $((FIRST + 1)) $((FLEET - FIRST)) 1 || { unchecked; return; }
  fi
  fill "$sides" 1 "$FLEET" 2 || { unchecked; return; }
  size=$(db_size_kb "$backend")
  echo "  $FLEET machines: day one $(rate new 1) upserts/s, day two $(rate new 2) upserts/s, database $size KiB"
  measure new "$FLEET"
  hwm=$(vm_kb "$PID_new" VmHWM); rss=$(vm_kb "$PID_new" VmRSS)
  load1=$(cut -d' ' -f1-3 /proc/loadavg)

  TABLE=""
  reads 0 0 0 | while read -r line; do echo "${line% *}"; done >"$DIR/labels"
  paste -d '|' "$DIR/labels" "$DIR/new.reads.$FIRST" "$DIR/new.reads.$FLEET" >"$DIR/joined"
  while IFS='|' read -r label a b; do
    set -- $a; a50=$1 a99=$2 an=$3
    set -- $b; b50=$1 b99=$2 bn=$3
    if [ "$b50" = - ] || [ "$a50" = - ]; then
      unchecked
      frow "$label" "-" "-" "-" "" "n/a"
      continue
    fi
    r=$(ratio "$b50" "$a50")
    v=ok growth=$READ_GROWTH_MAX budget="p50/p99 <= $READ_P50_MAX_MS/$READ_P99_MAX_MS ms, <= ${READ_GROWTH_MAX}x"
    case $label in *"(last page)"*) growth="" budget="p50/p99 <= $READ_P50_MAX_MS/$READ_P99_MAX_MS ms" ;; esac
    le "$b50" $READ_P50_MAX_MS && le "$b99" $READ_P99_MAX_MS && { [ -z "$growth" ] || le "$r" "$growth"; } ||
      { v=MISS; FAIL=1; }
    frow "$label" "$a50 / $a99 ms" "$b50 / $b99 ms" "$r" "$budget" $v
    [ "$an" -ge 20 ] && [ "$bn" -ge 20 ] || TABLE="$TABLE  (requests: $an at $FIRST, $bn at $FLEET machines)
"
  done <"$DIR/joined"
  check "$hwm" $RSS_MAX_KB max
  frow "peak RSS (VmHWM) after the reads" "" "$hwm KiB" "" "< $RSS_MAX_KB KiB" $VERDICT
  frow "  VmRSS after the reads" "" "$rss KiB" "" "" ""
  for day in 1 2; do
    what="day one: inserts/s"
    [ $day = 1 ] || what="day two: updates/s"
    if [ -n "$BASELINE" ]; then
      r=$(ratio "$(rate new $day)" "$(rate base $day)")
      check "$r" $WRITE_RATIO_MIN min
      frow "$what (baseline)" "" "$(rate new $day) ($(rate base $day))" "$r" ">= $WRITE_RATIO_MIN x baseline" $VERDICT
    else
      frow "$what" "" "$(rate new $day)" "" "" ""
    fi
  done
  frow "database size" "" "$size KiB" "" "" ""
  SUMMARY="$SUMMARY
fleet on $backend ($where): $FLEET machines of 29 parts, $CLIENTS clients filling; reads by one client, median / p99 of up to $REQUESTS requests or $SECONDS_EACH s each; ratio: the median at $FLEET over the median at $FIRST machines
load average of the machine ($(nproc) CPUs) at the start: $load0; after the reads: $load1
| measurement                              | at $(printf '%-17s' "$FIRST machines") | at $(printf '%-17s' "$FLEET machines") |   ratio | budget                      | ok   |
|------------------------------------------|---------------------:|---------------------:|--------:|-----------------------------|------|
$TABLE"
  stop new
  [ -z "$BASELINE" ] || stop base
}

SUMMARY=""
for backend in $BACKENDS; do run_backend "$backend"; done
echo
echo "hwrosterd with a fleet$([ -z "$BASELINE" ] || echo ", beside the baseline $BASE_HWROSTERD")"
printf '%s\n' "$SUMMARY"
exit $FAIL
