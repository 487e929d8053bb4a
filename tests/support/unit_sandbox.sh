#!/bin/bash
# Runs a command under the restrictions of a systemd service unit, as far
# as they can be made without systemd as PID 1, for tests of the units:
#
#   unit_sandbox.sh [--bind-ro PATH]... UNIT COMMAND [ARGS...]   (as root)
#
# --bind-ro makes PATH visible, read-only, wherever the restrictions would
# hide it (a build tree under /tmp, say), as BindReadOnlyPaths= would for a
# service run by systemd-run.
#
# Every key of the unit's [Service] section must be known here: either
# reproduced below with namespaces, mounts and setpriv, or enforced by a
# system-call filter (seccomp), which is not reproduced: those keys are
# listed by "unit_sandbox.sh --filtered UNIT" for the caller to check
# otherwise. An unknown key, or a value not reproduced, is an error (exit 2),
# so a new restriction cannot go untested unnoticed.
#
# Reproduced: PrivateMounts, ProtectSystem=strict, ProtectHome=yes,
# PrivateTmp, ProtectKernelTunables, ProtectKernelModules, ProtectKernelLogs,
# ProtectControlGroups, ProtectHostname, ProtectProc=invisible, PrivateUsers,
# DevicePolicy=closed with DeviceAllow (a /dev holding the allowed nodes
# alone: nodes not allowed are missing, not merely refused; read-only access
# is not enforced), CapabilityBoundingSet, NoNewPrivileges, UMask, Nice.
# Mounts that the caller made under /proc (a fake /proc/cpuinfo) are kept.
set -euo pipefail
# The command gets the caller's PATH (a fake machine's tools); the steps here
# use the system's.
CALLER_PATH=${UNIT_SANDBOX_CALLER_PATH:-$PATH}
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

readonly -a REPRODUCED=(PrivateMounts ProtectSystem ProtectHome PrivateTmp ProtectKernelTunables
  ProtectKernelModules ProtectKernelLogs ProtectControlGroups ProtectHostname ProtectProc
  PrivateUsers DevicePolicy DeviceAllow CapabilityBoundingSet NoNewPrivileges UMask Nice)
readonly -a FILTERED=(SystemCallFilter SystemCallArchitectures SystemCallErrorNumber
  RestrictAddressFamilies RestrictNamespaces RestrictRealtime RestrictSUIDSGID LockPersonality
  MemoryDenyWriteExecute ProtectClock)
# Keys that set what runs, not what it may do.
readonly -a NOT_RESTRICTIONS=(Type Environment EnvironmentFile ExecStartPre ExecStart ExecStop
  TimeoutStartSec TimeoutStopSec Restart RestartSec)

die() {
  echo "unit_sandbox: $*" >&2
  exit 2
}

# The [Service] lines of the unit as KEY=VALUE, comments and blanks dropped.
service_lines() {
  awk '/^\[/ { inside = ($0 == "[Service]"); next }
       inside && !/^[ \t]*(#|;|$)/' "$1"
}

# value KEY: the value of KEY's last line; "" when it has none.
value() { sed -n "s/^$1=//p" <<<"$SERVICE" | tail -n 1; }
# values KEY: every value of KEY, one per line, in order.
values() { sed -n "s/^$1=//p" <<<"$SERVICE"; }

in_list() {
  local word=$1 item
  shift
  for item; do [[ $item == "$word" ]] && return 0; done
  return 1
}

if [[ ${1:-} == --filtered ]]; then
  SERVICE=$(service_lines "$2")
  for key in $(sed 's/=.*//' <<<"$SERVICE" | sort -u); do
    in_list "$key" "${FILTERED[@]}" && echo "$key"
  done
  exit 0
fi

BIND_RO=()
while [[ ${1:-} == --bind-ro ]]; do
  BIND_RO+=("$(realpath -e "$2")") || die "--bind-ro $2: no such path"
  shift 2
done
(($# >= 2)) || die "usage: unit_sandbox.sh [--bind-ro PATH]... UNIT COMMAND [ARGS...]"
UNIT=$1
shift
[[ -r $UNIT ]] || die "cannot read $UNIT"
[[ $(id -u) == 0 ]] || die "needs root"
SERVICE=$(service_lines "$UNIT")

for key in $(sed 's/=.*//' <<<"$SERVICE" | sort -u); do
  in_list "$key" "${REPRODUCED[@]}" "${FILTERED[@]}" "${NOT_RESTRICTIONS[@]}" ||
    die "cannot reproduce or check $key=$(value "$key")"
done
# expect KEY VALUE...: KEY is unset or one of the values reproduced here.
expect() {
  local key=$1 got
  shift
  got=$(value "$key")
  [[ -z $got ]] || in_list "$got" "$@" || die "$key=$got is not reproduced (only: $*)"
}
expect ProtectSystem strict
expect ProtectHome yes
expect ProtectProc invisible
expect DevicePolicy closed
for key in PrivateMounts PrivateTmp ProtectKernelTunables ProtectKernelModules ProtectKernelLogs \
           ProtectControlGroups ProtectHostname PrivateUsers NoNewPrivileges; do
  expect "$key" yes
done
for key in PrivateMounts PrivateTmp; do
  [[ $(value "$key") == yes ]] || die "only units with $key=yes are reproduced"
done

# The steps below change mounts; they run in a mount and host name namespace
# of their own, which the command inherits.
if [[ -z ${UNIT_SANDBOX_INSIDE:-} ]]; then
  binds=()
  for p in "${BIND_RO[@]}"; do binds+=(--bind-ro "$p"); done
  UNIT_SANDBOX_INSIDE=1 UNIT_SANDBOX_CALLER_PATH=$CALLER_PATH exec /usr/bin/unshare --mount \
    --propagation private --uts /bin/bash "${BASH_SOURCE[0]}" "${binds[@]}" "$UNIT" "$@"
fi
unset UNIT_SANDBOX_INSIDE UNIT_SANDBOX_CALLER_PATH

# The paths to show again, held open while the mounts below hide them.
bind_fds=()
bind_dirs=()
for p in "${BIND_RO[@]}"; do
  exec {fd}<"$p"
  bind_fds+=("$fd")
  if [[ -d $p ]]; then bind_dirs+=(yes); else bind_dirs+=(no); fi
done

# A scratch tmpfs for the steps, on /tmp, which PrivateTmp replaces at the
# end anyway.
scratch=/tmp
/bin/mount -t tmpfs -o mode=700 none "$scratch"

# An empty directory or file that no one may open (root without
# capabilities included), mounted over PATH.
INACCESSIBLE_DIRS=()
inaccessible() {
  if [[ -d $1 ]]; then
    /bin/mount -t tmpfs -o mode=000,nosuid,nodev,noexec none "$1"
    INACCESSIBLE_DIRS+=("$1")
  elif [[ -e $1 ]]; then
    /bin/mount --bind "$BLOCKED_FILE" "$1"
  fi
}
BLOCKED_FILE=$scratch/blocked
: >"$BLOCKED_FILE"
chmod 000 "$BLOCKED_FILE"

# ProtectProc=invisible: a proc instance of its own that shows only the
# processes of the same user; the caller's mounts under /proc are moved
# onto it.
proc_mounts=$(awk '$5 ~ "^/proc/" { print $5 }' /proc/self/mountinfo)
if [[ $(value ProtectProc) == invisible ]]; then
  i=0
  for m in $proc_mounts; do
    [[ -f $m ]] || continue
    : >"$scratch/proc$i"
    /bin/mount --bind "$m" "$scratch/proc$i"
    i=$((i + 1))
  done
  /bin/mount -t proc -o hidepid=invisible,nosuid,nodev,noexec proc /proc
  i=0
  for m in $proc_mounts; do
    [[ -f $scratch/proc$i ]] || continue
    /bin/mount --bind "$scratch/proc$i" "$m"
    i=$((i + 1))
  done
fi

# ProtectKernelTunables: the kernel's tunables read-only (/sys as a whole
# below, with ProtectSystem); ProtectKernelLogs: the log buffer closed.
if [[ $(value ProtectKernelTunables) == yes ]]; then
  for p in /proc/acpi /proc/apm /proc/asound /proc/bus /proc/fs /proc/irq /proc/latency_stats \
           /proc/mtrr /proc/scsi /proc/sys /proc/sysrq-trigger /proc/timer_stats; do
    [[ -e $p ]] || continue
    /bin/mount --bind "$p" "$p"
    /bin/mount -o remount,bind,ro "$p"
  done
fi
if [[ $(value ProtectKernelLogs) == yes ]]; then
  inaccessible /proc/kmsg
fi

# DevicePolicy=closed: the pseudo devices every service has, and the nodes
# of the allowed device groups (ProtectClock allows reading the clock).
if [[ $(value DevicePolicy) == closed ]]; then
  allowed=$(values DeviceAllow | awk '{ print $1 }')
  [[ $(value ProtectClock) == yes ]] && allowed="$allowed char-rtc"
  majors=""
  for pattern in $allowed; do
    case $pattern in
      char-*)
        while read -r major name; do
          # shellcheck disable=SC2053
          [[ $name == ${pattern#char-} ]] && majors="$majors $major"
        done < <(awk '/^Character/ { c = 1; next } /^Block/ { c = 0 } c && NF == 2' /proc/devices)
        ;;
      *) die "DeviceAllow=$pattern is not reproduced (only char- groups)" ;;
    esac
  done
  dev=$scratch/dev
  mkdir -m 755 "$dev"
  /bin/mount --rbind /dev "$dev"
  /bin/mount -t tmpfs -o mode=755,nosuid,noexec none /dev
  node() {
    local from=$dev/${1#/dev/}
    [[ -e $from ]] || return 0
    mkdir -p "$(dirname "$1")"
    if [[ -d $from ]]; then mkdir -p "$1"; else : >"$1"; fi
    /bin/mount --bind "$from" "$1"
  }
  for n in null zero full random urandom tty ptmx pts shm mqueue; do node "/dev/$n"; done
  for n in $(find "$dev" -xdev -type c 2>/dev/null); do
    major=$((16#$(stat -c %t "$n")))
    if in_list "$major" $majors; then node "/dev/${n#"$dev"/}"; fi
  done
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  /bin/umount -l "$dev"
fi
[[ $(value ProtectKernelLogs) == yes ]] && [[ -e /dev/kmsg ]] && inaccessible /dev/kmsg

# ProtectHome=yes and ProtectKernelModules: empty, inaccessible folders.
if [[ $(value ProtectHome) == yes ]]; then
  for p in /home /root /run/user; do inaccessible "$p"; done
fi
if [[ $(value ProtectKernelModules) == yes ]]; then
  for p in /usr/lib/modules /lib/modules; do
    [[ -L $p ]] || inaccessible "$p"
  done
fi

# PrivateTmp: empty temporary folders of its own.
/bin/umount -l "$scratch"
for p in /tmp /var/tmp; do /bin/mount -t tmpfs -o mode=1777,nosuid,nodev none "$p"; done

# The --bind-ro paths, through the descriptors opened before; a folder that
# was made inaccessible above lets one pass through it to them (and no
# more: execute permission alone, for its owner root too).
for i in "${!BIND_RO[@]}"; do
  p=${BIND_RO[$i]}
  if [[ ${bind_dirs[$i]} == yes ]]; then
    mkdir -p "$p"
  else
    mkdir -p "$(dirname "$p")"
    [[ -e $p ]] || : >"$p"
  fi
  /bin/mount --no-canonicalize --bind "/proc/self/fd/${bind_fds[$i]}" "$p"
  /bin/mount -o remount,bind,ro "$p"
  for d in "${INACCESSIBLE_DIRS[@]}"; do
    if [[ $p == "$d"/* ]]; then chmod 111 "$d"; fi
  done
  fd=${bind_fds[$i]}
  exec {fd}<&-
done

# ProtectSystem=strict: every mount read-only, but those of /dev and /proc
# (ProtectKernelTunables and ProtectControlGroups make /sys read-only too)
# and the private /tmp and /var/tmp (the --bind-ro mounts in them are
# read-only already).
if [[ $(value ProtectSystem) == strict ]]; then
  while read -r m; do
    case $m in
      /dev | /dev/* | /proc | /proc/* | /tmp | /tmp/* | /var/tmp | /var/tmp/*) continue ;;
    esac
    /bin/mount -o remount,bind,ro "$m" 2>/dev/null || die "cannot make $m read-only"
  done < <(awk '{ print $5 }' /proc/self/mountinfo | sed 's/\\040/ /g')
fi

umask_value=$(value UMask)
[[ -n $umask_value ]] && umask "$umask_value"
nice_value=$(value Nice)
run=()
[[ -n $nice_value ]] && run+=(/usr/bin/nice -n "$nice_value")

# PrivateUsers: a user namespace mapping root to itself, everyone else to
# nobody. Then the bounding set and no new privileges.
[[ $(value PrivateUsers) == yes ]] && run=(/usr/bin/unshare --user --map-root-user "${run[@]}")
caps=$(value CapabilityBoundingSet)
bounding=-all
for cap in $caps; do
  [[ $cap == CAP_* ]] || die "CapabilityBoundingSet=$caps is not reproduced"
  c=${cap#CAP_}
  bounding="$bounding,+${c,,}"
done
setpriv=(/usr/bin/setpriv --inh-caps=-all --bounding-set="$bounding")
[[ $(value NoNewPrivileges) == yes ]] && setpriv+=(--no-new-privs)
export PATH=$CALLER_PATH
exec "${run[@]}" "${setpriv[@]}" "$@"
