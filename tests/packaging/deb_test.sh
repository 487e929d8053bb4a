# cpack builds a Debian package that holds every installed file under /usr,
# depends on the C (and, unless linked in, C++) runtime alone, and whose unpacked binary runs.
source "$(dirname "$0")/lib.sh"
need cpack cmake
need dpkg-deb dpkg

cpack -G DEB --config "$ROSTERCTL_BUILD_DIR/CPackConfig.cmake" -B "$TMP/out" >"$TMP/cpack.log" 2>&1 ||
  { cat "$TMP/cpack.log" >&2; fail "cpack exited with $?"; }
debs=("$TMP"/out/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }

[[ $(field Package) == rosterctl ]] || fail "package name '$(field Package)'"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
  fail "architecture '$(field Architecture)'"
[[ $(field Recommends) == "dmidecode, pciutils, iproute2, util-linux" ]] ||
  fail "Recommends: '$(field Recommends)'"

# Depends names the runtime libraries only (a sanitizer build also needs its
# runtimes); the C library must be there, and the C++ library too unless it
# is linked into the binary.
depends=$(field Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/|.*//; s/ //g' | sed '/^$/d')
allowed='^(libc6|libgcc-s1|libstdc\+\+6)$'
[[ ${ROSTERCTL_SANITIZE:-0} == 1 ]] && allowed='^(libc6|libgcc-s1|libstdc\+\+6|libasan[0-9]+|libubsan[0-9]+)$'
for name in $names; do
  [[ $name =~ $allowed ]] || fail "the package depends on $name: '$depends'"
done
grep -qx libc6 <<<"$names" || fail "Depends lacks libc6: '$depends'"
if readelf -d "$ROSTERCTL_BIN" | grep -q "NEEDED.*libstdc++"; then
  grep -qx 'libstdc++6' <<<"$names" || fail "Depends lacks libstdc++6: '$depends'"
fi

dpkg-deb -c "$deb" | awk '{ print $NF }' >"$TMP/contents"
for f in usr/bin/rosterctl usr/share/man/man1/rosterctl.1 \
         usr/share/bash-completion/completions/rosterctl \
         usr/lib/systemd/system/rosterctl-discover.service \
         usr/lib/systemd/system/rosterctl-discover.timer \
         usr/share/doc/rosterctl/rosterctl.default; do
  grep -qxF "./$f" "$TMP/contents" || fail "the package lacks /$f"
done
! grep -v '^\./usr/' "$TMP/contents" | grep -vx './' ||
  fail "the package installs outside /usr"

# Maintainer scripts are executable shell scripts.
dpkg-deb -e "$deb" "$TMP/control"
for script in postinst prerm postrm; do
  [[ -x $TMP/control/$script ]] || fail "$script is missing or not executable"
  sh -n "$TMP/control/$script" || fail "$script is not valid shell"
done

dpkg-deb -x "$deb" "$TMP/root"
grep -qx 'ExecStart=/usr/bin/rosterctl .*' "$TMP/root/usr/lib/systemd/system/rosterctl-discover.service" ||
  fail "the packaged service does not run /usr/bin/rosterctl"
"$TMP/root/usr/bin/rosterctl" --help >"$TMP/deb-help.txt" ||
  fail "the packaged rosterctl --help exited with $?"
cmp -s "$TMP/deb-help.txt" "$HELP" || fail "the packaged binary prints another help text"
echo "deb: $(basename "$deb"), Depends: $depends"
