# hwrosterd(8) renders without a single warning; its OPTIONS section and the
# live "hwrosterd --help" name the same options, each with the same default;
# its verbs and part types are those of the live server.
source "$(dirname "$0")/lib.sh"
need groff groff-base
need_server

page="$ROSTERCTL_SOURCE_DIR/doc/hwrosterd.8"
text="$TMP/page.txt"
render_page "$page" "$text"
"$HWROSTERD_BIN" --help >"$TMP/server-help.txt" || fail "hwrosterd --help exited with $?"

# options_of TEXT: each entry of an option list as one line "NAMES|BODY",
# NAMES being its option words. An entry starts with an option at its own
# indent; deeper lines continue it.
options_of() {
  awk '
    function flush() { if (head != "") print head "|" body; head = ""; body = "" }
    /^ *-/ && (indent == 0 || match($0, /^ */) && RLENGTH == indent) {
      flush(); match($0, /^ */); indent = RLENGTH; head = $0; next
    }
    /^ *$/ || /^[^ ]/ { flush(); if (/^[^ ]/) indent = 0; next }
    head != "" { body = body " " $0 }
    END { flush() }' |
  while IFS='|' read -r head body; do
    # The option words are those before the description starts (two blanks
    # in the help text, the end of the line on the page).
    head=$(sed 's/^ *//' <<<"$head")
    names=$(sed 's/  .*//' <<<"$head" | option_words | paste -sd' ' -)
    echo "$names|${head#*  } $body"
  done
}
awk '/^Options/ { inside = 1; next } inside && /^[^ ]/ { inside = 0 } inside' "$TMP/server-help.txt" |
  options_of >"$TMP/help.options"
section "$text" OPTIONS | options_of >"$TMP/page.options"
(($(wc -l <"$TMP/help.options") >= 5)) || fail "found only $(wc -l <"$TMP/help.options") options in the help text"

cut -d'|' -f1 "$TMP/help.options" | tr ' ' '\n' | sort >"$TMP/help.names"
cut -d'|' -f1 "$TMP/page.options" | tr ' ' '\n' | sort >"$TMP/page.names"
diff "$TMP/help.names" "$TMP/page.names" >&2 ||
  fail "the help text (<) and the page's OPTIONS (>) name other options"

# The default, as the help text states it (its first word), is the page's.
failures=0
while IFS='|' read -r names body; do
  default=$(grep -o 'Default: [^ ]*' <<<"$body" | head -n 1) || true
  if [[ -z $default ]]; then
    [[ $names == *--help* || $names == --version ]] ||
      { echo "  $names: no default in the help text" >&2; failures=$((failures + 1)); }
    continue
  fi
  entry=$(grep -F -- "$names|" "$TMP/page.options")
  [[ $entry == *"$default"* ]] || { echo "  $names: the page does not say '$default'" >&2; failures=$((failures + 1)); }
done <"$TMP/help.options"
((failures == 0)) || fail "$failures option default(s) differ"

# The synopsis shows every option too.
section "$text" SYNOPSIS | option_words >"$TMP/synopsis.names"
for name in $(grep -v '^-[a-z]$' "$TMP/help.names"); do
  grep -qxF -- "$name" "$TMP/synopsis.names" || fail "the synopsis lacks $name"
done

# The server itself confirms the page: each verb of VERBS, sent with a wrong
# number of fields, is answered with its usage, which is the page's entry;
# the part types of A NEW DATABASE are those of a new database.
start_server "$HWROSTERD_BIN" --db "$TMP/new.db" --listen 127.0.0.1:0
failures=0
verbs=0
while read -r verb fields; do
  verbs=$((verbs + 1))
  # No fields at all is wrong for a verb that takes some; one is too many
  # for the others.
  line=$verb
  [[ -z $fields ]] && line=$verb$'\x01'extra
  reply=$(request "$line")
  expected="ERR usage: $verb${fields:+ $fields}"
  [[ $reply == "$expected" ]] ||
    { echo "  $verb: the server answers '$reply', the page says '$expected'" >&2; failures=$((failures + 1)); }
done < <(section "$text" VERBS | sed -n 's/^       \([A-Z_][A-Z_]*\)\( \(.*\)\)*$/\1 \3/p')
((verbs >= 14)) || fail "found only $verbs verbs on the page"
((failures == 0)) || fail "$failures verb(s) of the page differ from the server"

section "$text" "A NEW DATABASE" | sed -n 's/^       \([a-z_]*\)  *\(.*\)/\1  —  \2/p' >"$TMP/page.types"
"$ROSTERCTL_BIN" --port "$SERVER_PORT" list-part-types | sed 's/^\[[0-9]*\] //' >"$TMP/server.types" ||
  fail "list-part-types failed"
diff "$TMP/server.types" "$TMP/page.types" >&2 ||
  fail "a new database (<) holds other part types than the page (>) says"
stop_server || fail "the server exited with $? on SIGTERM"

name_line "$page" hwrosterd
echo "hwrosterd man page: renders cleanly; $(wc -l <"$TMP/help.options") options with their defaults, $verbs verbs and $(wc -l <"$TMP/page.types") part types as the server has them"
