# Both packages through dpkg's whole cycle, install, remove, install again,
# upgrade, purge, on a copy of this system: an overlay over / in a private
# mount namespace with its own /run and /tmp, entered with chroot, so the
# host is never changed. systemctl is a fake that logs its calls. Once as on
# a machine booted with systemd and once without it running, each step
# checks the systemctl calls (reload on install and remove, stop on remove,
# a running server restarted on upgrade, never an enable or a start; none at
# all without systemd) and what is left: the settings files (conffiles: the
# operator's edit kept on remove, reinstall and upgrade, gone on purge), the
# enablement links the operator made (kept on remove, gone on purge) and the
# inventory database (kept on purge).
source "$(dirname "$0")/lib.sh"
need unshare util-linux
need chroot coreutils
need_server
[[ $(id -u) == 0 ]] || skip "a private mount namespace and dpkg need root"
unshare -m true 2>/dev/null || skip "unshare -m is not permitted here"

readonly TIMER_LINK=/etc/systemd/system/timers.target.wants/rosterctl-discover.timer
readonly SERVER_LINK=/etc/systemd/system/multi-user.target.wants/hwrosterd.service
readonly DATABASE=/var/lib/private/hwroster/hwroster.db
readonly EDIT="# the operator's edit"

# step | dpkg arguments | systemctl calls while systemd runs (; separated, in any order)
steps=$(cat <<'STEPS'
install   | -i DEBS | daemon-reload; daemon-reload
remove    | -r PKGS | stop rosterctl-discover.timer rosterctl-discover.service; stop hwrosterd.service; daemon-reload; daemon-reload
reinstall | -i DEBS | daemon-reload; daemon-reload; try-restart hwrosterd.service
upgrade   | -i DEBS | daemon-reload; daemon-reload; try-restart hwrosterd.service
purge     | -P PKGS | stop rosterctl-discover.timer rosterctl-discover.service; stop hwrosterd.service; daemon-reload; daemon-reload; daemon-reload; daemon-reload
STEPS
)

# in_root COMMAND...: COMMAND in the copy of the system.
in_root() {
  timeout 120 chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    "$@" </dev/null
}

# present PATH...: each path exists in the copy; absent PATH...: none does.
present() { local p; for p; do [[ -e $ROOT$p || -L $ROOT$p ]] || problems+=("$p is missing"); done; }
absent() { local p; for p; do [[ ! -e $ROOT$p && ! -L $ROOT$p ]] || problems+=("$p is still there"); done; }
edited() {
  local p
  for p; do [[ $(tail -n 1 "$ROOT$p" 2>/dev/null) == "$EDIT" ]] || problems+=("$p lost the operator's edit"); done
}

# What each step leaves, then what the operator does after the first.
check_state() {
  case $1 in
    install)
      present /usr/bin/rosterctl /usr/sbin/hwrosterd
      cmp -s "$ROOT/etc/default/rosterctl" "$ROOT/usr/share/doc/rosterctl/rosterctl.default" ||
        problems+=("/etc/default/rosterctl is not the example")
      cmp -s "$ROOT/etc/default/hwrosterd" "$ROOT/usr/share/doc/hwrosterd/hwrosterd.default" ||
        problems+=("/etc/default/hwrosterd is not the example")
      absent "$TIMER_LINK" "$SERVER_LINK"
      # As "systemctl enable" would link them; a database and edited settings.
      mkdir -p "$ROOT${TIMER_LINK%/*}" "$ROOT${SERVER_LINK%/*}" "$ROOT${DATABASE%/*}"
      ln -s /usr/lib/systemd/system/rosterctl-discover.timer "$ROOT$TIMER_LINK"
      ln -s /usr/lib/systemd/system/hwrosterd.service "$ROOT$SERVER_LINK"
      echo data >"$ROOT$DATABASE"
      echo "$EDIT" | tee -a "$ROOT/etc/default/rosterctl" >>"$ROOT/etc/default/hwrosterd"
      ;;
    remove)
      absent /usr/bin/rosterctl /usr/sbin/hwrosterd
      edited /etc/default/rosterctl /etc/default/hwrosterd
      present "$TIMER_LINK" "$SERVER_LINK" "$DATABASE"
      ;;
    reinstall | upgrade)
      present /usr/bin/rosterctl /usr/sbin/hwrosterd "$TIMER_LINK" "$SERVER_LINK" "$DATABASE"
      edited /etc/default/rosterctl /etc/default/hwrosterd
      ;;
    purge)
      absent /usr/bin/rosterctl /etc/default/rosterctl /etc/default/hwrosterd "$TIMER_LINK" "$SERVER_LINK"
      present "$DATABASE"
      ;;
  esac
}

# Inside the namespace: one cycle per state of systemd.
# The mounts are made in the outer test's folder (given), which is removed
# once the namespace and its mounts are gone.
if [[ ${1:-} == inside ]]; then
  debs_dir=$2/out
  failures=0
  for booted in yes no; do
    ROOT="$2/root-$booted"
    layers="$2/layers-$booted"
    mkdir -p "$ROOT" "$layers"
    mount -t tmpfs none "$layers"
    mkdir "$layers/upper" "$layers/work"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$ROOT" ||
      skip "no overlay file system over / here"
    mount --rbind /dev "$ROOT/dev"
    mount -t proc proc "$ROOT/proc"
    mount -t tmpfs none "$ROOT/run"
    mount -t tmpfs none "$ROOT/tmp"
    [[ $booted == yes ]] && mkdir -p "$ROOT/run/systemd/system"
    cp "$debs_dir"/*.deb "$ROOT/tmp/"
    printf '#!/bin/sh\necho "$*" >>/tmp/systemctl.log\n' >"$ROOT/usr/bin/systemctl"
    # A container's policy of starting and stopping no service (exit 101)
    # would keep deb-systemd-invoke from calling systemctl.
    rm -f "$ROOT/usr/sbin/policy-rc.d"
    # No man-db index update after each step.
    rm -f "$ROOT/var/lib/man-db/auto-update"
    # Start from a system without either package.
    in_root dpkg --purge rosterctl hwrosterd >/dev/null 2>&1 || true

    while IFS='|' read -r step args expected; do
      step=$(trim "$step")
      args=$(trim "$args")
      args=${args/DEBS/$(cd "$ROOT" && echo tmp/*.deb | sed 's|tmp/|/tmp/|g')}
      args=${args/PKGS/rosterctl hwrosterd}
      [[ $booted == yes ]] || expected=""
      : >"$ROOT/tmp/systemctl.log"
      # shellcheck disable=SC2086
      in_root dpkg $args >"$TMP/dpkg.log" 2>&1 || { cat "$TMP/dpkg.log" >&2; fail "$step: dpkg $args exited with $?"; }
      # The calls without their options, sorted.
      got=$(sed 's/ -[^ ]*//g; s/^-[^ ]* //' "$ROOT/tmp/systemctl.log" | sort)
      want=$(trim "$expected" | sed 's/; */\n/g' | sed '/^$/d' | sort)
      problems=()
      [[ $got == "$want" ]] || problems+=("systemctl calls {$(paste -sd';' <<<"$got")}, expected {$(paste -sd';' <<<"$want")}")
      check_state "$step"
      if ((${#problems[@]} > 0)); then
        for problem in "${problems[@]}"; do echo "  $step (systemd running: $booted): $problem" >&2; done
        failures=$((failures + ${#problems[@]}))
      fi
    done <<<"$steps"
  done
  ((failures == 0)) || fail "$failures problem(s) in the package cycle"
  echo "maintainer scripts: $(wc -l <<<"$steps") dpkg steps with and without systemd running"
  exit 0
fi

make_debs "$TMP/out"
[[ -n ${debs[rosterctl]:-} && -n ${debs[hwrosterd]:-} ]] || fail "cpack did not make both packages"
status=0
unshare -m --propagation private bash "${BASH_SOURCE[0]}" inside "$TMP" || status=$?
exit "$status"
