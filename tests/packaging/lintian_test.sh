# lintian finds neither an error nor a warning in any package the build
# makes. The remaining tags (information, pedantic, experimental) are shown.
source "$(dirname "$0")/lib.sh"
need lintian lintian

make_debs "$TMP/out"
status=0
# lintian leaves a cache file in its TMPDIR: TMP goes with the test.
TMPDIR=$TMP lintian --display-info --pedantic --display-experimental --fail-on error,warning "${debs[@]}" >"$TMP/lintian.log" 2>&1 ||
  status=$?
grep -v '^running with root privileges' "$TMP/lintian.log" || true
((status == 0)) || fail "lintian exited with $status on ${!debs[*]}"
# A tag of those levels fails the run even if a lintian version does not
# honour --fail-on.
! grep -qE '^[EW]: ' "$TMP/lintian.log" || fail "lintian reports errors or warnings"
echo "lintian: no error or warning in ${!debs[*]}"
