# The bash completion registers itself for rosterctl and, driven the way bash
# drives it, offers the command words of the live help text and the global
# options of the man page (the help text's are among them), the part types after --type, and each command's own words.
source "$(dirname "$0")/lib.sh"

file="$ROSTERCTL_SOURCE_DIR/contrib/bash-completion/rosterctl"
export COMPLETION_FILE=$file

# complete_line WORD...: the candidates, sorted, for a command line whose
# last word is the one being completed (an empty last word is a fresh TAB).
# A bash without start-up files, so no other completion gets in the way.
complete_line() {
  bash --norc --noprofile -c '
    source "$COMPLETION_FILE"
    registration=$(complete -p rosterctl) || exit 3
    [[ $registration == "complete "*"-F _rosterctl rosterctl" ]] || { echo "registered as: $registration" >&2; exit 4; }
    COMP_WORDS=("$@")
    COMP_CWORD=$(( $# - 1 ))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _rosterctl rosterctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | sort -u
  ' complete_line rosterctl "$@"
}

# One line each, as the case table below needs them.
commands=$(entries "$HELP" COMMANDS | tr '\n' ' ')
need groff groff-base
render_page "$ROSTERCTL_SOURCE_DIR/doc/rosterctl.1" "$TMP/page.txt"
global_options=$(section "$TMP/page.txt" "GLOBAL OPTIONS" | option_words | tr '\n' ' ')
types="memory_stick memory_slot cpu cpu_slot disk nic gpu"
for t in $(entries "$HELP" "PART TYPES"); do
  [[ " $types " == *" $t "* ]] || fail "help text lists part type $t unknown to this test"
done

# name | words of the command line after "rosterctl" (| separated) | expected
cases=$(cat <<CASES
first word          |                                  | $commands
first option        | -                                | $global_options
long option prefix  | --h                              | --help --host
command prefix      | list-p                           | list-part-types list-parts
host value          | --host|                          | HOSTS
port value          | --port|                          |
timeout value       | --timeout|                       |
after the timeout   | --timeout|5|                     | $commands
after --tls         | --tls|                           | $commands
TLS file value      | --tls-ca|                        | FILES
after a TLS file    | --cert|c.pem|--key|k.pem|        | $commands
after option pair   | --host|h|--port|1|               | $commands
option as a value   | --host|--port|                   | $commands
discover server id  | discover|                        |
discover options    | discover|3|                      | --type --dry-run --sync
discover types      | discover|3|--type|               | $types
discover type prefix| discover|3|--type|memory         | memory_slot memory_stick
discover after type | discover|3|--type|disk|          | --type --dry-run --sync
history server id   | history|                         |
history options     | history|3|                       | --since --limit
history since value | history|3|--since|               |
history after limit | history|3|--limit|5|             | --since --limit
discover-only       | discover-only|                   | --type
discover-only types | --host|h|discover-only|--type|   | $types
list-parts id       | list-parts|                      |
list-parts options  | list-parts|3|                    | --type
list-parts types    | list-parts|3|--type|c            | cpu cpu_slot
add-part type       | add-part|                        | $types
upsert-part type    | upsert-part|d                    | disk
add-part later      | add-part|disk|3|                 |
edit-server field   | edit-server|3|                   | name hostname location description
edit-part-type field| edit-part-type|2|                | name description
other command       | get-part|                        |
unknown command     | frobnicate|                      |
CASES
)

# The host value completes from the host names that bash knows, a file
# from the files of the working folder.
hosts=$(bash --norc --noprofile -c 'compgen -A hostname' | sort -u | tr '\n' ' ')
files=$(bash --norc --noprofile -c 'compgen -f' | sort -u | tr '\n' ' ')

failures=0
while IFS='|' read -r name rest; do
  words=${rest%|*}
  expected=${rest##*|}
  [[ $expected == *HOSTS* ]] && expected=$hosts
  [[ $expected == *FILES* ]] && expected=$files
  words=$(sed 's/^ *//; s/ *$//' <<<"$words")
  IFS='|' read -r -a argv <<<"$words|"
  got=$(complete_line "${argv[@]}") || fail "$name: the completion failed"
  if ! (same_words "$name" "$expected" "$got") 2>"$TMP/err"; then
    cat "$TMP/err" >&2
    failures=$((failures + 1))
  fi
done <<<"$cases"
((failures == 0)) || fail "$failures completion case(s) wrong"
echo "completion: $(wc -l <<<"$cases") cases"
