# "cmake --install" into a staging directory puts every file in its place
# for the chosen prefix, and the installed binary runs.
source "$(dirname "$0")/lib.sh"

unitdir=lib/systemd/system
files=(
  bin/rosterctl
  share/man/man1/rosterctl.1
  share/bash-completion/completions/rosterctl
  "$unitdir/rosterctl-discover.service"
  "$unitdir/rosterctl-discover.timer"
  share/doc/rosterctl/rosterctl.default
)

for prefix in /usr/local /opt/rosterctl; do
  stage="$TMP/stage$prefix"
  DESTDIR="$TMP/stage" cmake --install "$ROSTERCTL_BUILD_DIR" --prefix "$prefix" >"$TMP/install.log" 2>&1 ||
    { cat "$TMP/install.log" >&2; fail "cmake --install --prefix $prefix exited with $?"; }

  for f in "${files[@]}"; do
    [[ -f $stage/$f ]] || fail "$prefix: $f is not installed"
    grep -qxF -- "$prefix/$f" "$ROSTERCTL_BUILD_DIR/install_manifest.txt" ||
      fail "$prefix: $f is missing from install_manifest.txt"
  done
  [[ -x $stage/bin/rosterctl ]] || fail "$prefix: bin/rosterctl is not executable"
  cmp -s "$stage/share/man/man1/rosterctl.1" "$ROSTERCTL_SOURCE_DIR/doc/rosterctl.1" ||
    fail "$prefix: the installed man page differs from doc/rosterctl.1"

  # The service starts the binary of this prefix.
  exec_start=$(grep '^ExecStart=' "$stage/$unitdir/rosterctl-discover.service")
  [[ $exec_start == "ExecStart=$prefix/bin/rosterctl "* ]] ||
    fail "$prefix: the service runs '$exec_start'"
  ! grep -n '@' "$stage/$unitdir/rosterctl-discover.service" ||
    fail "$prefix: the service keeps a placeholder"

  "$stage/bin/rosterctl" --help >"$TMP/installed-help.txt" ||
    fail "$prefix: the installed rosterctl --help exited with $?"
  cmp -s "$TMP/installed-help.txt" "$HELP" ||
    fail "$prefix: the installed binary prints another help text"
done
echo "install: ${#files[@]} files under each of /usr/local and /opt/rosterctl"
