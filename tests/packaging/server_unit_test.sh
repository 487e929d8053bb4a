# The installed hwrosterd.service passes systemd's own checks without a
# single message, keeps the properties an operator relies on, and its
# command line starts the installed server, which stops cleanly on SIGTERM.
# (Its exposure budget is checked with the discovery service's, in
# unit_security_test.sh.)
source "$(dirname "$0")/lib.sh"
need systemd-analyze systemd
need_server

# A real directory, not a staging one, so the binary that the service names
# exists where the unit says; in the service user's folder, which that user
# can reach, and with the umask of a usual install (the install makes its
# folders with the umask, and under 077 the service user could not enter
# them).
service_user
prefix="$SERVICE_DIR/prefix"
(umask 022 && install_build "$prefix") || exit
service="$prefix/lib/systemd/system/hwrosterd.service"
[[ -f $service ]] || fail "hwrosterd.service is not installed"

# Documentation=man:hwrosterd(8) is checked against the installed page.
verify_units hwrosterd.service "$prefix" "$service"

# What the operator is told: a user of its own, the state directory that
# holds the database, an optional file of extra options, a restart after a
# crash (not after a clean stop), and a start that is over when the server
# says it is ready (READY=1 from the server itself, once both listeners are
# open).
failures=0
while read -r key expected; do
  got=$(value "$service" "$key")
  [[ $got == "$expected" ]] || { echo "  $key='$got', expected '$expected'" >&2; failures=$((failures + 1)); }
done <<'PROPERTIES'
Type notify
NotifyAccess main
DynamicUser yes
StateDirectory hwroster
EnvironmentFile -/etc/default/hwrosterd
Restart on-failure
ProtectSystem strict
PROPERTIES
((failures == 0)) || fail "hwrosterd.service lacks $failures property(ies)"
stop=$(microseconds "$(value "$service" TimeoutStopSec)")
[[ $stop =~ ^[0-9]+$ ]] && ((stop >= 5000000 && stop <= 120000000)) ||
  fail "TimeoutStopSec='$(value "$service" TimeoutStopSec)' is not between 5 s and 2 min"

# The command line names the installed binary and a database in the state
# directory, and takes the extra options from HWROSTERD_OPTS.
exec_start=$(value "$service" ExecStart)
read -r -a argv <<<"$exec_start"
[[ ${argv[0]} == "$prefix/sbin/hwrosterd" ]] || fail "the service runs '${argv[0]}'"
[[ " $exec_start " == *" --db /var/lib/hwroster/"* ]] || fail "the database is not under /var/lib/hwroster: $exec_start"
[[ ${argv[-1]} == '$HWROSTERD_OPTS' ]] || fail "the extra options are not last and split into words: $exec_start"
! grep -nE '@[A-Z_]+@' "$service" || fail "the service keeps a placeholder"

# Run that command line as systemd would, with the state directory of
# service_user and a free loopback port given the way the example file gives
# options; as root, the way the unit runs it: as a user of its own that owns
# the state directory, without capabilities or a way to gain privileges.
example="$prefix/share/doc/hwrosterd/hwrosterd.default"
[[ -f $example ]] || fail "the example environment file is not installed"
grep -q '^HWROSTERD_OPTS=' "$example" || fail "the example file does not set HWROSTERD_OPTS"
# The options it suggests are ones the server reads (--help checks the values
# and exits without listening).
suggested=$(sed -n 's/^#HWROSTERD_OPTS="\(.*\)"$/\1/p' "$example")
[[ -n $suggested ]] || fail "the example file suggests no options"
# shellcheck disable=SC2086
"$HWROSTERD_BIN" $suggested --help >/dev/null || fail "the server refuses the example options: $suggested"
HWROSTERD_OPTS="--listen 127.0.0.1:0"
args=()
for word in "${argv[@]:1:${#argv[@]}-2}"; do args+=("${word/#\/var\/lib\/hwroster/$SERVICE_STATE}"); done
# shellcheck disable=SC2086
start_server "${AS_SERVICE_USER[@]}" "${argv[0]}" "${args[@]}" $HWROSTERD_OPTS
[[ -f $SERVICE_STATE/hwroster.db ]] || fail "the database was not created in the state directory"
status=0
stop_server || status=$?
# A non-zero status would make systemd restart a server it was asked to stop.
((status == 0)) || { cat "$TMP/server.err" >&2; fail "the server exited with $status on SIGTERM"; }
echo "hwrosterd.service: verified, stop time-out $(value "$service" TimeoutStopSec)"
