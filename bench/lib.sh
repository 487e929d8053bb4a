# Shell helpers of bench/run and bench/postgres.sh, which source this file
# from their own folder. They set PROG (their name, for messages) and
# HWROSTERD (the server binary); check sets VERDICT and FAIL.
# shellcheck shell=sh disable=SC2034  # the variables set here are theirs

# median [FORMAT]: the median of the numbers on standard input, printed with
# awk's printf FORMAT (default "%s\n", as awk prints a number); status 1 when
# there are none.
median() {
  sort -g | awk -v f="${1:-%s\n}" '{ v[NR] = $1 }
    END { if (NR == 0) exit 1; printf f, NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# field NAME LINE: the value of NAME=value in a bench_load line.
field() { echo "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
# Microseconds as milliseconds with two decimals.
us_ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
# ratio A B: A / B with three decimals; 0 when B is not above 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
check() {  # VALUE LIMIT max|min: sets VERDICT to ok or MISS (and FAIL)
  if { [ "$3" = max ] && le "$1" "$2"; } || { [ "$3" = min ] && le "$2" "$1"; }; then
    VERDICT=ok
  else
    VERDICT=MISS
    FAIL=1
  fi
}

# wait_until COMMAND...: runs COMMAND every 50 ms until it succeeds, for at
# most 10 s; status 1 when it never did.
wait_until() {
  waited=0
  until "$@"; do
    [ $waited -lt 200 ] || return 1
    sleep 0.05
    waited=$((waited + 1))
  done
}

# disk_dir NAME FOLDER...: makes a folder NAME-XXXXXX in the first FOLDER on
# a disk-backed file system (not tmpfs or ramfs) and prints its path; status
# 1 when every FOLDER is in memory.
disk_dir() {
  dd_name=$1; shift
  for dd in "$@"; do
    case $(stat -f -c %T "$dd") in tmpfs|ramfs) continue ;; esac
    mktemp -d "$dd/$dd_name-XXXXXX"
    return
  done
  return 1
}

# start_hwrosterd FILES WHAT [PREFIX...] -- DB [ARGS...]: starts hwrosterd
# (behind PREFIX, e.g. taskset) on DB and a free loopback port, with ARGS,
# its output in FILES.out and FILES.err, and waits (at most 10 s) for its
# readiness line, and with --http for the web view's. Sets HW_PID, HW_PORT
# and HW_HTTP_PORT; status 1, with the server's errors, when it did not
# start. WHAT names it in the message.
start_hwrosterd() {
  hw_files=$1 hw_what=$2; shift 2
  hw_prefix=""
  while [ "$1" != "--" ]; do hw_prefix="$hw_prefix $1"; shift; done
  hw_db=$2; shift 2
  hw_ready='^listening on ' hw_http=no
  case " $* " in *" --http "*) hw_ready='^http listening on ' hw_http=yes ;; esac
  # shellcheck disable=SC2086
  $hw_prefix "$HWROSTERD" --db "$hw_db" --listen 127.0.0.1:0 "$@" >"$hw_files.out" 2>>"$hw_files.err" &
  HW_PID=$!
  wait_until grep -qs "$hw_ready" "$hw_files.out" || true
  HW_PORT=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$hw_files.out")
  HW_HTTP_PORT=$(sed -n 's/^http listening on 127\.0\.0\.1://p' "$hw_files.out")
  if [ -z "$HW_PORT" ] || { [ $hw_http = yes ] && [ -z "$HW_HTTP_PORT" ]; }; then
    echo "$PROG: $hw_what did not start:" >&2
    cat "$hw_files.err" >&2
    return 1
  fi
}

# pg_programs: finds PostgreSQL's server programs (PGBIN, the newest with
# initdb, pg_ctl and pgbench) and, as root, the postgres user to run them as
# (AS_OWNER); status 1 with the reason on standard error when either is
# missing.
pg_programs() {
  PGBIN=""
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5 -n -r); do
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && [ -x "$d/pgbench" ]; then PGBIN=$d; break; fi
  done
  if [ -z "$PGBIN" ]; then
    echo "$PROG: PostgreSQL's server programs are missing (apt-get install postgresql)" >&2
    return 1
  fi
  AS_OWNER=""
  if [ "$(id -u)" = 0 ]; then
    id postgres >/dev/null 2>&1 || { echo "$PROG: no postgres user to run the cluster as" >&2; return 1; }
    AS_OWNER="runuser -u postgres --"
  fi
}

# pg_start DIR [PREFIX...]: a throwaway cluster in DIR/data (fsync and
# synchronous_commit on, as shipped; shared_buffers 512 MB), listening only
# on a Unix socket in DIR on port 5432, started behind PREFIX (e.g.
# taskset), with an empty database "bench". Sets POSTMASTER (its pid) and
# PG_URI (hwrosterd's --db for "bench"); status 1 with the cluster's log
# when it did not start. pg_stop DIR stops it (its files stay).
pg_start() {
  pg_dir=$1; shift
  [ "$(id -u)" != 0 ] || chown postgres "$pg_dir"
  $AS_OWNER "$PGBIN/initdb" -D "$pg_dir/data" -U postgres --auth=trust -E UTF8 >"$pg_dir/initdb.log" 2>&1 ||
    { cat "$pg_dir/initdb.log" >&2; return 1; }
  cat >>"$pg_dir/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$pg_dir'
max_connections = 300
shared_buffers = 512MB
EOF
  "$@" $AS_OWNER "$PGBIN/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/pg.log" -o "-p 5432" -w start >/dev/null ||
    { cat "$pg_dir/pg.log" >&2; return 1; }
  POSTMASTER=$(head -n 1 "$pg_dir/data/postmaster.pid")
  pg_sql "$pg_dir" postgres "CREATE DATABASE bench" || return 1
  PG_URI="postgresql:///bench?host=$pg_dir&port=5432&user=postgres"
}
pg_stop() {
  if [ -f "$1/data/postmaster.pid" ]; then
    $AS_OWNER "$PGBIN/pg_ctl" -D "$1/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
}
# pg_sql DIR DATABASE SQL: runs SQL in a database of the cluster in DIR,
# printing the rows unaligned without headers.
pg_sql() { "$PGBIN/psql" -X -q -A -t -h "$1" -p 5432 -U postgres -d "$2" -c "$3"; }
