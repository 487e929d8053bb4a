# "cmake --install" into a staging directory puts every file in its place
# for the chosen prefix, the services name the binaries of that prefix, and
# the installed binaries run. The settings files go to /etc/default for the
# prefix /usr alone, and never over the operator's own. The README's
# uninstall command, over install_manifest.txt, leaves no file behind.
source "$(dirname "$0")/lib.sh"

unitdir=lib/systemd/system
files=(
  bin/rosterctl
  share/man/man1/rosterctl.1.gz
  share/bash-completion/completions/rosterctl
  "$unitdir/rosterctl-discover.service"
  "$unitdir/rosterctl-discover.timer"
  share/doc/rosterctl/rosterctl.default
  share/doc/rosterctl/copyright
  share/doc/rosterctl/changelog.gz
)
settings=(rosterctl)
# binary, its man page source, its service, its help text
programs=("bin/rosterctl doc/rosterctl.1 rosterctl-discover.service $HELP")
if [[ -n ${HWROSTERD_BIN:-} ]]; then
  files+=(
    sbin/hwrosterd
    sbin/hwroster-ca
    share/man/man8/hwrosterd.8.gz
    share/man/man8/hwroster-ca.8.gz
    "$unitdir/hwrosterd.service"
    share/doc/hwrosterd/hwrosterd.default
    share/doc/hwrosterd/copyright
    share/doc/hwrosterd/changelog.gz
  )
  settings+=(hwrosterd)
  programs+=("sbin/hwrosterd doc/hwrosterd.8 hwrosterd.service $TMP/server-help.txt")
  "$HWROSTERD_BIN" --help >"$TMP/server-help.txt" || fail "hwrosterd --help exited with $?"
fi

for prefix in /usr/local /opt/rosterctl /usr; do
  stage="$TMP/stage$prefix"
  DESTDIR="$TMP/stage" install_build "$prefix"

  for f in "${files[@]}"; do
    [[ -f $stage/$f ]] || fail "$prefix: $f is not installed"
    grep -qxF -- "$prefix/$f" "$ROSTERCTL_BUILD_DIR/install_manifest.txt" ||
      fail "$prefix: $f is missing from install_manifest.txt"
  done

  for program in "${programs[@]}"; do
    read -r binary page service help <<<"$program"
    [[ -x $stage/$binary ]] || fail "$prefix: $binary is not executable"
    man="share/man/man${page##*.}/${page##*/}.gz"
    cmp -s <(gzip -dc "$stage/$man") "$ROSTERCTL_SOURCE_DIR/$page" ||
      fail "$prefix: the installed $man is not $page compressed"
    # The service starts the binary of this prefix.
    exec_start=$(grep '^ExecStart=' "$stage/$unitdir/$service")
    [[ $exec_start == "ExecStart=$prefix/$binary "* ]] ||
      fail "$prefix: $service runs '$exec_start'"
    ! grep -nE '@[A-Z_]+@' "$stage/$unitdir/$service" ||
      fail "$prefix: $service keeps a placeholder"
    "$stage/$binary" --help >"$TMP/installed-help.txt" ||
      fail "$prefix: the installed $binary --help exited with $?"
    cmp -s "$TMP/installed-help.txt" "$help" ||
      fail "$prefix: the installed $binary prints another help text"
  done
  if [[ $prefix != /usr ]]; then
    [[ ! -e $TMP/stage/etc ]] || fail "$prefix: files were installed under /etc: $(find "$TMP/stage/etc")"
  fi
done

# For /usr, each settings file is its example, listed in the manifest; an
# install over an edited one keeps the edit.
for name in "${settings[@]}"; do
  cmp -s "$TMP/stage/etc/default/$name" "$TMP/stage/usr/share/doc/$name/$name.default" ||
    fail "/usr: /etc/default/$name is not installed as its example"
  grep -qxF "/etc/default/$name" "$ROSTERCTL_BUILD_DIR/install_manifest.txt" ||
    fail "/usr: /etc/default/$name is missing from install_manifest.txt"
  echo "# the operator's edit" >>"$TMP/stage/etc/default/$name"
done
DESTDIR="$TMP/stage" install_build /usr
for name in "${settings[@]}"; do
  [[ $(tail -n 1 "$TMP/stage/etc/default/$name") == "# the operator's edit" ]] ||
    fail "an install over /etc/default/$name replaced the operator's file"
done
# An install to a real folder (the manifest names no DESTDIR) undone as the
# README says.
uninstall=$(grep -m 1 "xargs .* < build/install_manifest.txt" "$ROSTERCTL_SOURCE_DIR/README.md" |
  sed 's/^ *sudo //; s| build/| "$ROSTERCTL_BUILD_DIR"/|')
[[ -n $uninstall ]] || fail "the README gives no uninstall command over install_manifest.txt"
install_build "$TMP/prefix"
eval "$uninstall"
left=$(find "$TMP/prefix" ! -type d)
[[ -z $left ]] || fail "the README's uninstall command leaves files: $left"
echo "install: ${#files[@]} files under each of /usr/local, /opt/rosterctl and /usr; /etc/default/{${settings[*]}} for /usr only"
