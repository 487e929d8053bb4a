# The installed discovery units pass systemd's own checks without a single
# message, and keep the properties that make a daily run safe. Without a
# server id, from a missing settings file or an empty value, the service
# refuses to run with its own message.
source "$(dirname "$0")/lib.sh"
need systemd-analyze systemd

# Install to a real directory, not a staging one, so the binary that the
# service names exists where the unit says.
prefix="$TMP/prefix"
install_build "$prefix"
service="$prefix/lib/systemd/system/rosterctl-discover.service"
timer="$prefix/lib/systemd/system/rosterctl-discover.timer"

# Documentation=man:rosterctl(1) is checked against the installed page.
verify_units "the units" "$prefix" "$service" "$timer"

# A timer does not start a unit that is still active, so a stalled run
# blocks the next one instead of piling up; that holds for a oneshot service
# that ends, within its start time-out, when its command ends.
[[ $(value "$service" Type) == oneshot ]] || fail "the service is not Type=oneshot"
[[ -z $(value "$service" RemainAfterExit) ]] || fail "RemainAfterExit would keep the service active after one run"
timeout=$(value "$service" TimeoutStartSec)
seconds=$(microseconds "$timeout")
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds > 0 && seconds < 86400 * 1000000)) ||
  fail "TimeoutStartSec='$timeout' does not bound a run to less than a day"

# Each request of the run is bounded too, so one silent server does not
# stall the whole run until the start time-out.
[[ $(value "$service" ExecStart) == *" --timeout 60 "*" discover "* ]] ||
  fail "the service does not bound each request with --timeout 60: $(value "$service" ExecStart)"

[[ $(value "$timer" OnCalendar) == daily ]] || fail "the timer is not daily"
delay=$(microseconds "$(value "$timer" RandomizedDelaySec)")
[[ $delay =~ ^[0-9]+$ ]] && ((delay > 0)) || fail "the timer has no randomized delay"

# Every variable the service passes to rosterctl is set in the example
# environment file.
example="$prefix/share/doc/rosterctl/rosterctl.default"
for var in $(value "$service" ExecStart | grep -oE '\$\{?[A-Z_]+\}?' | tr -d '${}'); do
  grep -q "^$var=" "$example" || fail "the example environment file does not set $var"
done
# The run syncs by default: the unit's own default and the example's, the
# options passed split into words (unbraced), so that an empty value gives
# no argument at all.
[[ $(value "$service" ExecStart) == *" discover \${ROSTERCTL_SERVER_ID} \$ROSTERCTL_DISCOVER_OPTS" ]] ||
  fail "the service does not pass ROSTERCTL_DISCOVER_OPTS as words after the server id"
[[ " $(value "$service" Environment) " == *" ROSTERCTL_DISCOVER_OPTS=--sync "* ]] ||
  fail "the service does not sync by default"
grep -qx 'ROSTERCTL_DISCOVER_OPTS=--sync' "$example" || fail "the example does not sync by default"
# A missing settings file is no error to systemd ("-"): the check before
# the run names what is missing.
[[ $(value "$service" EnvironmentFile) == -/etc/default/rosterctl ]] ||
  fail "the service does not read /etc/default/rosterctl when present"
check=$(value "$service" ExecStartPre)
[[ $check == "/bin/sh -c '"*"'" ]] || fail "the check before the run is not one shell command: $check"
script=${check#/bin/sh -c '}
script=${script%'}
script=${script//\$\$/\$}
message="ROSTERCTL_SERVER_ID is not set in /etc/default/rosterctl (example: $prefix/share/doc/rosterctl/rosterctl.default)"
for id in unset ""; do
  status=0
  if [[ $id == unset ]]; then
    env -u ROSTERCTL_SERVER_ID /bin/sh -c "$script" 2>"$TMP/check.err" || status=$?
  else
    ROSTERCTL_SERVER_ID=$id /bin/sh -c "$script" 2>"$TMP/check.err" || status=$?
  fi
  ((status == 1)) && [[ $(cat "$TMP/check.err") == "$message" ]] ||
    fail "server id $id: the check exited with $status and said '$(cat "$TMP/check.err")'"
done
[[ -f $prefix/share/doc/rosterctl/rosterctl.default ]] || fail "the message names a missing example file"
ROSTERCTL_SERVER_ID=3 /bin/sh -c "$script" || fail "the check refuses server id 3"
echo "systemd units: verified, timeout ${timeout}, daily with a randomized delay"
