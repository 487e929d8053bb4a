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

# A private temporary directory, removed when the test ends.
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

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
