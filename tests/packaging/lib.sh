# Shared by the packaging tests (bash). The test's CMake entry passes the
# binary, the source tree and the build tree in the environment.
set -euo pipefail

: "${ROSTERCTL_BIN:?}" "${ROSTERCTL_SOURCE_DIR:?}" "${ROSTERCTL_BUILD_DIR:?}"
readonly SKIP_STATUS=77
export LC_ALL=C.UTF-8

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A missing tool skips the test, unless every test must run.
skip() {
  if [[ ${ROSTERCTL_REQUIRE_ALL:-} == 1 ]]; then
    fail "$* (ROSTERCTL_REQUIRE_ALL=1: skipping is not allowed)"
  fi
  echo "SKIP: $*"
  exit "$SKIP_STATUS"
}

# need TOOL DEBIAN-PACKAGE
need() {
  command -v "$1" >/dev/null 2>&1 || skip "$1 not found (Debian package $2)"
}

# A private temporary directory, removed when the test ends (with the
# service user's folder, when service_user made one).
TMP=$(mktemp -d)
SERVICE_DIR=""
trap 'rm -rf "$TMP" ${SERVICE_DIR:+"$SERVICE_DIR"}' EXIT

# The help text of the binary under test, captured once.
HELP="$TMP/help.txt"
"$ROSTERCTL_BIN" --help >"$HELP" || fail "rosterctl --help exited with $?"

# section FILE TITLE: the body lines of one section of a help-like text
# (headings start in the first column).
section() {
  awk -v title="$2" '/^[A-Z]/ { inside = ($0 == title); next } inside' "$1"
}

# entries FILE TITLE: the names that entry lines (seven blanks deep) of a
# section begin with: the command words of COMMANDS, the names of PART TYPES
# and FIELD KEYS. A list of names joined by ", " yields each of them.
entries() {
  section "$1" "$2" | awk '/^       [a-z]/ {
    for (i = 1; i <= NF; i++) {
      name = $i; more = sub(/,$/, "", name); print name
      if (!more) break
    }
  }'
}

# Every option word that appears in the given text (stdin).
option_words() {
  tr ' ,[]<>|()"' '\n' | grep -E '^--?[A-Za-z][A-Za-z-]*$' | sort -u
}

headings() {
  grep -E '^[A-Z][A-Z ]*$' "$1"
}

# same_words NAME EXPECTED ACTUAL: two word lists hold the same set.
same_words() {
  local want got
  want=$(tr ' ' '\n' <<<"$2" | sed '/^$/d' | sort -u)
  got=$(tr ' ' '\n' <<<"$3" | sed '/^$/d' | sort -u)
  [[ $want == "$got" ]] || fail "$1: expected {$(echo $want)}, got {$(echo $got)}"
}

# render_page PAGE TEXT: PAGE renders without a single groff warning; TEXT
# gets it as plain text on lines too long to wrap, so no word is broken, with
# hyphen and minus glyphs folded to "-" for formatters that do not map them.
render_page() {
  groff -man -Tutf8 -ww -z "$1" 2>"$TMP/warnings" || fail "groff exited with $? on $1"
  if [[ -s $TMP/warnings ]]; then
    cat "$TMP/warnings" >&2
    fail "groff warns about $1"
  fi
  groff -man -Tutf8 -P-cbou -rLL=2000n "$1" |
    sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g' >"$2"
}

# name_line PAGE PROGRAM: whatis and apropos read the NAME line of PAGE as
# that of PROGRAM.
name_line() {
  if command -v lexgrog >/dev/null 2>&1; then
    lexgrog "$1" | grep -qF "\"$2 - " || fail "lexgrog cannot read the NAME line: $(lexgrog "$1")"
  else
    skip "lexgrog not found (Debian package man-db): NAME line not checked"
  fi
}

# verify_units WHAT PREFIX UNIT...: systemd-analyze verify of units installed
# to PREFIX says nothing at all (their Documentation= pages are looked up in
# PREFIX's man pages); WHAT names the units in the failure.
verify_units() {
  local what=$1 prefix=$2
  shift 2
  MANPATH="$prefix/share/man" logged "$TMP/verify.log" systemd-analyze verify "$@"
  # Unknown keys and bad values are only warnings to verify.
  if [[ -s $TMP/verify.log ]]; then
    cat "$TMP/verify.log" >&2
    fail "systemd-analyze verify reports on $what"
  fi
}

# The server binary, when the build has one.
need_server() {
  [[ -n ${HWROSTERD_BIN:-} && -x $HWROSTERD_BIN ]] || skip "hwrosterd is not built (HWROSTERD_BIN unset)"
}

# start_server COMMAND...: runs a server command in the background and waits
# (at most 20 s) for its readiness line; sets SERVER_PID and SERVER_PORT.
# Its standard error goes to $TMP/server.err.
start_server() {
  # The files exist before the background job opens them.
  : >"$TMP/server.out"
  : >"$TMP/server.err"
  "$@" >>"$TMP/server.out" 2>>"$TMP/server.err" &
  SERVER_PID=$!
  local i line
  for ((i = 0; i < 400; i++)); do
    line=$(head -n 1 "$TMP/server.out")
    if [[ $line == "listening on "* ]]; then
      SERVER_PORT=${line##*:}
      return 0
    fi
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$TMP/server.err" >&2; fail "the server exited before it was ready: $*"; }
    sleep 0.05
  done
  kill -9 "$SERVER_PID"
  fail "no readiness line within 20 s from: $*"
}

# stop_server: SIGTERM, then the exit status (waits at most 20 s).
stop_server() {
  kill -TERM "$SERVER_PID"
  local i
  for ((i = 0; i < 400; i++)); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$SERVER_PID" 2>/dev/null && { kill -9 "$SERVER_PID"; fail "the server did not stop within 20 s of SIGTERM"; }
  local status=0
  wait "$SERVER_PID" || status=$?
  return "$status"
}

# logged LOG COMMAND...: runs COMMAND with its output in LOG; when it fails,
# shows LOG and fails with its status.
logged() {
  local log=$1 status=0
  shift
  "$@" >"$log" 2>&1 || status=$?
  ((status == 0)) || { cat "$log" >&2; fail "$* exited with $status"; }
}

# install_build PREFIX: "cmake --install" of the build tree to PREFIX (under
# $DESTDIR when that is set).
install_build() {
  logged "$TMP/install.log" cmake --install "$ROSTERCTL_BUILD_DIR" --prefix "$1"
}

# value FILE KEY: the value of the last KEY= line of a unit or environment
# file.
value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# microseconds TIMESPAN: a systemd time span in microseconds.
microseconds() { systemd-analyze timespan "$1" | sed -n 's/^ *μs: *//p'; }

# trim TEXT: without leading and trailing blanks.
trim() { sed 's/^ *//; s/ *$//' <<<"$1"; }

# request LINE: sends one request line to the server of start_server and
# prints its reply (at most 10 s).
request() {
  timeout 10 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0" && printf "%s\n" "$1" >&3 && cat <&3' \
    "$SERVER_PORT" "$1" || fail "no reply to the request '$1'"
}

# service_user: sets AS_SERVICE_USER to the command prefix that runs a
# program as the server's unit does: as root, as a user of its own (nobody
# here) without capabilities or a way to gain privileges; empty when the
# test already runs unprivileged. What that user needs goes into
# SERVICE_DIR, a folder it may pass through but neither list nor write:
# TMP and the build tree may sit where only their owner may enter, so it is
# made in TMPDIR, or in /tmp when the user cannot enter TMPDIR. Its
# SERVICE_STATE is a state directory the way the unit makes one, owned by
# that user and private to it.
service_user() {
  AS_SERVICE_USER=()
  if [[ $(id -u) != 0 ]]; then
    SERVICE_DIR=$TMP/service
  else
    need setpriv util-linux
    AS_SERVICE_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs
                     --bounding-set=-all --inh-caps=-all)
    local parent
    for parent in "${TMPDIR:-/tmp}" /tmp ""; do
      [[ -n $parent ]] && "${AS_SERVICE_USER[@]}" test -x "$parent" && break
    done
    [[ -n $parent ]] || skip "user 65534 can enter neither TMPDIR (${TMPDIR:-unset}) nor /tmp"
    SERVICE_DIR=$(mktemp -d "$parent/rosterctl-service-XXXXXX")
  fi
  SERVICE_STATE=$SERVICE_DIR/state
  mkdir -p "$SERVICE_STATE"
  [[ $(id -u) == 0 ]] || return 0
  chmod 711 "$SERVICE_DIR"
  chown 65534:65534 "$SERVICE_STATE"
  chmod 700 "$SERVICE_STATE"
}

# service_program PROGRAM: prints the path of a copy of PROGRAM in
# SERVICE_DIR, mode 0755, for the service user to run.
service_program() {
  local copy=$SERVICE_DIR/${1##*/}
  if ! cp "$1" "$copy" || ! chmod 755 "$copy"; then fail "cannot copy $1 to $copy"; fi
  echo "$copy"
}

# make_debs DIR: cpack makes the Debian packages of the build tree in DIR;
# the associative array "debs" maps each package name to its file.
declare -A debs
make_debs() {
  need cpack cmake
  need dpkg-deb dpkg
  logged "$TMP/cpack.log" cpack -G DEB --config "$ROSTERCTL_BUILD_DIR/CPackConfig.cmake" -B "$1"
  local deb
  for deb in "$1"/*.deb; do
    [[ -f $deb ]] || fail "cpack made no package"
    debs[$(dpkg-deb -f "$deb" Package)]=$deb
  done
}
