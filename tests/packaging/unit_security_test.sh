# systemd's offline security review rates the installed units within their
# budgets: rosterctl-discover.service at most 4.9, hwrosterd.service at most
# 2.9. Discovery still works under the discovery service's restrictions:
# on this machine, rosterctl discover-only prints the same under
# tests/support/unit_sandbox.sh (which reproduces them as far as that goes
# without systemd as PID 1; the fake machine's run is in the end-to-end
# tests) as without it. The restrictions it cannot reproduce, enforced by
# seccomp, are checked on a trace of the restricted run: every system call
# is one the filter allows, every socket of an allowed family, no memory
# both writable and executable, no namespace, no file mode change.
source "$(dirname "$0")/lib.sh"
need systemd-analyze systemd
need strace strace
need setpriv util-linux
need_server
[[ $(id -u) == 0 ]] || skip "the restrictions are reproduced with namespaces and mounts, which need root"
unshare -m true 2>/dev/null || skip "unshare -m is not permitted here"

readonly DISCOVERY_BUDGET=4.9 SERVER_BUDGET=2.9
sandbox="$ROSTERCTL_SOURCE_DIR/tests/support/unit_sandbox.sh"
# The binary under test is shown wherever the build tree is (under /tmp, say).
restricted=("$sandbox" --bind-ro "$(dirname "$ROSTERCTL_BIN")")

prefix="$TMP/prefix"
install_build "$prefix"
units="$prefix/lib/systemd/system"
service="$units/rosterctl-discover.service"

# review UNIT BUDGET: the exposure level of UNIT, which must be at most
# BUDGET; its failed checks are shown when it is not.
review() {
  local name=${1##*/} level
  logged "$TMP/security.log" systemd-analyze security --offline=yes "$1"
  level=$(sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p" "$TMP/security.log")
  [[ $level =~ ^[0-9]+\.[0-9]$ ]] || { cat "$TMP/security.log" >&2; fail "no exposure level for $name"; }
  awk -v e="$level" -v b="$2" 'BEGIN { exit !(e <= b) }' || {
    grep '✗' "$TMP/security.log" >&2
    fail "$name: exposure $level is above $2"
  }
  echo "$level"
}
discovery_level=$(review "$service" "$DISCOVERY_BUDGET")
server_level=$(review "$units/hwrosterd.service" "$SERVER_BUDGET")

# The sandbox is in force: probes inside it meet the restrictions. None
# creates a file (touch of an existing folder only sets its times), so a
# broken sandbox changes nothing on the host.
# command => expected output
probes=$(cat <<'PROBES'
grep -E '^(CapEff|CapBnd|NoNewPrivs)' /proc/self/status | tr -s '\t' ' ' | paste -sd' ' => CapEff: 0000000000000000 CapBnd: 0000000000000000 NoNewPrivs: 1
for d in /usr /etc /var/lib /run /sys /proc/sys; do touch "$d" 2>&1 | sed 's/.*: //'; done | uniq -c | sed 's/^ *//' => 6 Read-only file system
touch /tmp /var/tmp && ls -A /tmp /var/tmp | paste -sd' ' => /tmp:  /var/tmp:
ls /root /home 2>&1 | sed 's/.*: //' | uniq -c | sed 's/^ *//' => 2 Permission denied
head -c 1 /proc/kmsg 2>&1 | sed 's/.*: //' => Permission denied
ls /dev | grep -cE '^(sd|vd|nvme|loop|mem$|kmsg$)' => 0
umask => 0077
nice => 10
PROBES
)
failures=0
while read -r line; do
  command=${line% => *}
  expected=${line##* => }
  got=$("$sandbox" "$service" /bin/sh -c "$command" 2>&1 || true)
  [[ $got == "$expected" ]] || { echo "  $command: got '$got', expected '$expected'" >&2; failures=$((failures + 1)); }
done <<<"$probes"
((failures == 0)) || fail "the sandbox lacks $failures restriction(s)"

# Discovery on this machine, with and without the restrictions.
"$ROSTERCTL_BIN" discover-only >"$TMP/plain.out" 2>"$TMP/plain.err" || fail "discover-only exited with $?"
status=0
"${restricted[@]}" "$service" "$ROSTERCTL_BIN" discover-only >"$TMP/restricted.out" 2>"$TMP/restricted.err" ||
  status=$?
((status == 0)) || { cat "$TMP/restricted.err" >&2; fail "restricted discover-only exited with $status"; }
diff "$TMP/plain.out" "$TMP/restricted.out" >&2 || fail "restricted discovery prints another tree"
diff "$TMP/plain.err" "$TMP/restricted.err" >&2 || fail "restricted discovery warns otherwise"

# The same run traced (strace writes through a descriptor opened outside;
# LeakSanitizer, in a sanitizer build, cannot work under a tracer).
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "${restricted[@]}" "$service" "$(command -v strace)" -f -qq -o /proc/self/fd/3 "$ROSTERCTL_BIN" discover-only \
  3>"$TMP/trace" >/dev/null 2>&1 || fail "traced restricted discover-only exited with $?"
grep -oE '^[0-9]+ +[a-z0-9_]+\(' "$TMP/trace" | sed 's/^[0-9]* *//; s/($//' | sort -u >"$TMP/calls"
[[ $(wc -l <"$TMP/calls") -gt 20 ]] || fail "the trace holds too few system calls: $(cat "$TMP/calls")"

# The names a system-call filter entry stands for.
expand() {
  local item
  if [[ $1 == @* ]]; then
    systemd-analyze syscall-filter "$1" | sed -n 's/^    //p' | grep -v '^#' |
      while read -r item; do expand "$item"; done
  else
    echo "$1"
  fi
}
# Allowed: the entries of the lines without "~", less those of the lines
# with it.
: >"$TMP/allowed"
: >"$TMP/denied"
while read -r line; do
  if [[ $line == "~"* ]]; then
    for entry in ${line#\~}; do expand "$entry"; done >>"$TMP/denied"
  else
    for entry in $line; do expand "$entry"; done >>"$TMP/allowed"
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$service")
sort -u -o "$TMP/allowed" "$TMP/allowed"
sort -u -o "$TMP/denied" "$TMP/denied"
[[ -s $TMP/allowed ]] || fail "the service has no system-call allow list"

# Each restriction enforced by seccomp, checked on the trace.
for key in $("$sandbox" --filtered "$service"); do
  case $key in
    SystemCallFilter)
      refused=$(comm -23 "$TMP/calls" <(comm -23 "$TMP/allowed" "$TMP/denied") | paste -sd' ')
      [[ -z $refused ]] || fail "SystemCallFilter refuses system calls discovery makes: $refused"
      ;;
    SystemCallErrorNumber) ;; # how a refused call fails; none is refused (above)
    SystemCallArchitectures)
      [[ $(value "$service" "$key") == native ]] || fail "$key=$(value "$service" "$key")"
      ! grep -q 'runs in .* mode' "$TMP/trace" || fail "a process left the native system-call ABI"
      ;;
    RestrictAddressFamilies)
      allowed_families=$(value "$service" "$key")
      for family in $(grep -oE '\bsocket\(AF_[A-Z0-9]+' "$TMP/trace" | sed 's/.*(//' | sort -u); do
        [[ " $allowed_families " == *" $family "* ]] || fail "discovery opens a socket of family $family"
      done
      ;;
    RestrictNamespaces)
      ! grep -qE '^[0-9]+ +(unshare|setns)\(|CLONE_NEW' "$TMP/trace" || fail "discovery makes a namespace"
      ;;
    RestrictRealtime)
      ! grep -qE 'SCHED_(FIFO|RR|DEADLINE)' "$TMP/trace" || fail "discovery asks for real-time scheduling"
      ;;
    RestrictSUIDSGID)
      ! grep -qE '^[0-9]+ +f?chmod(at2?)?\(' "$TMP/trace" || fail "discovery changes a file mode"
      ;;
    LockPersonality)
      ! grep -E '^[0-9]+ +personality\(' "$TMP/trace" | grep -qv 'personality(0xffffffff)' ||
        fail "discovery changes its personality"
      ;;
    MemoryDenyWriteExecute)
      ! grep -qE '^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(.*PROT_WRITE\|PROT_EXEC' "$TMP/trace" ||
        fail "discovery maps memory writable and executable"
      ;;
    ProtectClock)
      ! grep -qE '^[0-9]+ +(clock_settime|settimeofday|adjtimex|clock_adjtime)\(' "$TMP/trace" ||
        fail "discovery sets the clock"
      ;;
    *) fail "$key is neither reproduced nor checked here" ;;
  esac
done
echo "units: exposure rosterctl-discover.service $discovery_level (budget $DISCOVERY_BUDGET)," \
  "hwrosterd.service $server_level (budget $SERVER_BUDGET); restricted discovery unchanged," \
  "$(wc -l <"$TMP/calls") system calls, all allowed"
