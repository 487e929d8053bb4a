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
