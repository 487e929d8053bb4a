# The installed discovery units pass systemd's own checks without a single
# message, and keep the properties that make a daily run safe.
source "$(dirname "$0")/lib.sh"
need systemd-analyze systemd

# Install to a real directory, not a staging one, so the binary that the
# service names exists where the unit says.
prefix="$TMP/prefix"
install_build "$prefix"
service="$prefix/lib/systemd/system/rosterctl-discover.service"
timer="$prefix/lib/systemd/system/rosterctl-discover.timer"

# Documentation=man:rosterctl(1) is checked against the installed page.
MANPATH="$prefix/share/man" logged "$TMP/verify.log" systemd-analyze verify "$service" "$timer"
# Unknown keys and bad values are only warnings to verify.
if [[ -s $TMP/verify.log ]]; then
  cat "$TMP/verify.log" >&2
  fail "systemd-analyze verify reports on the units"
fi

# A timer does not start a unit that is still active, so a stalled run
# blocks the next one instead of piling up; that holds for a oneshot service
# that ends, within its start time-out, when its command ends.
[[ $(value "$service" Type) == oneshot ]] || fail "the service is not Type=oneshot"
[[ -z $(value "$service" RemainAfterExit) ]] || fail "RemainAfterExit would keep the service active after one run"
timeout=$(value "$service" TimeoutStartSec)
seconds=$(microseconds "$timeout")
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds > 0 && seconds < 86400 * 1000000)) ||
  fail "TimeoutStartSec='$timeout' does not bound a run to less than a day"

[[ $(value "$timer" OnCalendar) == daily ]] || fail "the timer is not daily"
delay=$(microseconds "$(value "$timer" RandomizedDelaySec)")
[[ $delay =~ ^[0-9]+$ ]] && ((delay > 0)) || fail "the timer has no randomized delay"

# Every variable the service passes to rosterctl is set in the example
# environment file.
example="$prefix/share/doc/rosterctl/rosterctl.default"
for var in $(value "$service" ExecStart | grep -o '\${[A-Z_]*}' | tr -d '${}'); do
  grep -q "^$var=" "$example" || fail "the example environment file does not set $var"
done
[[ $(value "$service" EnvironmentFile) == /etc/default/rosterctl ]] ||
  fail "the service does not read /etc/default/rosterctl"
echo "systemd units: verified, timeout ${timeout}, daily with a randomized delay"
