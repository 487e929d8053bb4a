# The man page renders without a single warning and carries every heading,
# command word, option, part type and field key of the live help text, each
# in the section of the same name.
source "$(dirname "$0")/lib.sh"
need groff groff-base

page="$ROSTERCTL_SOURCE_DIR/doc/rosterctl.1"

text="$TMP/page.txt"
render_page "$page" "$text"

missing=()
# expect KIND LIST-FILE WORD...: each word is a line of LIST-FILE.
expect() {
  local kind=$1 list=$2 word
  shift 2
  (($# > 0)) || fail "no $kind found in the help text"
  for word in "$@"; do
    grep -qxF -- "$word" "$list" || missing+=("$kind $word")
  done
}
for title in COMMANDS "PART TYPES" "FIELD KEYS"; do
  entries "$text" "$title" >"$TMP/man-entries"
  expect "$title entry" "$TMP/man-entries" $(entries "$HELP" "$title")
done
section "$text" "GLOBAL OPTIONS" | option_words >"$TMP/man-options"
expect "global option" "$TMP/man-options" $(section "$HELP" "GLOBAL OPTIONS" | option_words)
option_words <"$text" >"$TMP/man-options"
expect option "$TMP/man-options" $(option_words <"$HELP")
# The exit status is a section of the page, though the help text has none.
headings "$text" >"$TMP/man-headings"
mapfile -t help_headings < <(headings "$HELP")
expect heading "$TMP/man-headings" "${help_headings[@]}" "EXIT STATUS"

if ((${#missing[@]} > 0)); then
  printf '  missing: %s\n' "${missing[@]}" >&2
  fail "the man page lacks ${#missing[@]} item(s) of the help text"
fi
echo "man page: renders cleanly and carries every item of the help text"

name_line "$page" rosterctl
