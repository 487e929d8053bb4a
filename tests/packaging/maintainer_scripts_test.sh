# The maintainer scripts of both packages, run as dpkg runs them on a machine
# booted with systemd (a private mount namespace gives them their own /run,
# /etc/systemd/system and /var/lib), make exactly the systemctl calls they
# should: reload on install, stop on remove, never enable or start anything;
# purge drops the enablement and keeps the inventory database. Without
# systemd running they call nothing.
source "$(dirname "$0")/lib.sh"
need unshare util-linux
[[ $(id -u) == 0 ]] || skip "a private mount namespace needs root"
unshare -m true 2>/dev/null || skip "unshare -m is not permitted here"

# systemctl is a fake on PATH that logs its arguments.
mkdir "$TMP/bin"
cat >"$TMP/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>"$SYSTEMCTL_LOG"
EOF
chmod +x "$TMP/bin/systemctl"
export SYSTEMCTL_LOG="$TMP/systemctl.log"

debian="$ROSTERCTL_SOURCE_DIR/contrib/debian"
# run_script BOOTED SCRIPT ARGS...: in a fresh namespace, with the two
# packages' enablement links and a database in place; prints the systemctl
# calls, then "gone:" and the files the script removed.
run_script() {
  local booted=$1
  shift
  : >"$SYSTEMCTL_LOG"
  PATH="$TMP/bin:$PATH" BOOTED=$booted unshare -m sh -c '
    set -e
    for d in /run /etc/systemd/system /var/lib; do mount -t tmpfs none "$d"; done
    if [ "$BOOTED" = yes ]; then mkdir -p /run/systemd/system; fi
    mkdir -p /etc/systemd/system/timers.target.wants /etc/systemd/system/multi-user.target.wants \
             /var/lib/private/hwroster
    set -- /etc/systemd/system/timers.target.wants/rosterctl-discover.timer \
           /etc/systemd/system/multi-user.target.wants/hwrosterd.service \
           /var/lib/private/hwroster/hwroster.db
    touch "$@"
    "$0" $SCRIPT_ARGS >/dev/null
    for f in "$@"; do [ -e "$f" ] || echo "gone: $f" >>"$SYSTEMCTL_LOG"; done
  ' "$@" || fail "$* exited with $?"
  cat "$SYSTEMCTL_LOG"
}

# package script | arguments | booted | expected calls and removals (; separated)
cases=$(cat <<'CASES'
.         postinst | configure            | yes | daemon-reload
.         prerm    | remove               | yes | stop rosterctl-discover.timer rosterctl-discover.service
.         prerm    | upgrade 0.1.1        | yes |
.         postrm   | remove               | yes | daemon-reload
.         postrm   | purge                | yes | daemon-reload; gone: /etc/systemd/system/timers.target.wants/rosterctl-discover.timer
.         postinst | configure            | no  |
.         prerm    | remove               | no  |
hwrosterd postinst | configure            | yes | daemon-reload
hwrosterd postinst | configure 0.1.0      | yes | daemon-reload
hwrosterd prerm    | remove               | yes | stop hwrosterd.service
hwrosterd prerm    | upgrade 0.1.1        | yes |
hwrosterd postrm   | remove               | yes | daemon-reload
hwrosterd postrm   | purge                | yes | daemon-reload; gone: /etc/systemd/system/multi-user.target.wants/hwrosterd.service
hwrosterd postinst | configure            | no  |
hwrosterd prerm    | remove               | no  |
hwrosterd postrm   | purge                | no  | gone: /etc/systemd/system/multi-user.target.wants/hwrosterd.service
CASES
)

failures=0
while IFS='|' read -r script args booted expected; do
  read -r dir script <<<"$script"
  args=$(trim "$args")
  booted=$(trim "$booted")
  expected=$(trim "$expected" | sed "s/; */\n/g")
  got=$(SCRIPT_ARGS=$args run_script "$booted" "$debian/$dir/$script")
  if [[ $got != "$expected" ]]; then
    echo "  $dir/$script $args (systemd running: $booted): got {$got}, expected {$expected}" >&2
    failures=$((failures + 1))
  fi
done <<<"$cases"
((failures == 0)) || fail "$failures maintainer script case(s) wrong"
echo "maintainer scripts: $(wc -l <<<"$cases") cases"
