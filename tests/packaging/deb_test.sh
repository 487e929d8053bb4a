# cpack builds one Debian package per component: rosterctl (the client) and
# hwrosterd (the server). Each holds exactly its own files under /usr and
# its settings file /etc/default/NAME as its one conffile, depends on the
# runtime libraries its binary links and nothing else, carries executable
# maintainer scripts, ships its man page compressed as it is in the tree, and
# its unpacked binary runs.
source "$(dirname "$0")/lib.sh"

make_debs "$TMP/out"
expected_packages="rosterctl"
[[ -n ${HWROSTERD_BIN:-} ]] && expected_packages="hwrosterd rosterctl"
[[ $(tr ' ' '\n' <<<"${!debs[*]}" | sort | paste -sd' ' -) == "$expected_packages" ]] ||
  fail "cpack made the packages {${!debs[*]}}, expected {$expected_packages}"

# field PACKAGE KEY: a control field of a package.
field() { dpkg-deb -f "${debs[$1]}" "$2"; }

# check_package NAME BINARY PAGE [LIBRARY...]: the fields, files and scripts
# that every package shares; the package holds exactly the files of the
# array "files", and PAGE (doc/PAGE in the tree) compressed. Depends may name
# the LIBRARY packages besides the C and C++ runtime, and must name them.
check_package() {
  local name=$1 binary=$2 page=$3 deb=${debs[$1]}
  shift 3
  local library="$*"
  [[ $(field "$name" Architecture) == "$(dpkg --print-architecture)" ]] ||
    fail "$name: architecture '$(field "$name" Architecture)'"
  [[ $(field "$name" Section) == admin ]] || fail "$name: section '$(field "$name" Section)'"
  # The long description is plain text: no line begins with two blanks,
  # which would show it verbatim (as a line cut at a semicolon once did).
  ! field "$name" Description | grep -q '^  ' ||
    fail "$name: the description has verbatim lines: $(field "$name" Description)"

  # Depends names the runtime libraries only (a sanitizer build also needs
  # its runtimes); the C library must be there, and the C++ library too
  # unless it is linked into the binary.
  local depends names dep allowed="libc6|libgcc-s1|libstdc\+\+6${library:+|${library// /|}}"
  depends=$(field "$name" Depends)
  names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/|.*//; s/ //g' | sed '/^$/d')
  [[ ${ROSTERCTL_SANITIZE:-0} == 1 ]] && allowed="$allowed|libasan[0-9]+|libubsan[0-9]+"
  for dep in $names; do
    [[ $dep =~ ^($allowed)$ ]] || fail "$name depends on $dep: '$depends'"
  done
  for dep in libc6 $library; do
    grep -qxF "$dep" <<<"$names" || fail "$name: Depends lacks $dep: '$depends'"
  done
  if readelf -d "$binary" | grep -q "NEEDED.*libstdc++"; then
    grep -qx 'libstdc++6' <<<"$names" || fail "$name: Depends lacks libstdc++6: '$depends'"
  fi

  # Exactly the listed files (directories aside), so no file lands in the
  # other package or in none.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./||' | sort >"$TMP/$name.contents"
  printf '%s\n' "${files[@]}" | sort >"$TMP/$name.expected"
  diff "$TMP/$name.expected" "$TMP/$name.contents" >&2 ||
    fail "$name holds other files than expected (< missing, > unexpected)"

  # Maintainer scripts are executable shell scripts.
  dpkg-deb -e "$deb" "$TMP/$name.control"
  for script in postinst prerm postrm; do
    [[ -x $TMP/$name.control/$script ]] || fail "$name: $script is missing or not executable"
    sh -n "$TMP/$name.control/$script" || fail "$name: $script is not valid shell"
  done
  [[ $(cat "$TMP/$name.control/conffiles") == "/etc/default/$name" ]] ||
    fail "$name: conffiles: '$(cat "$TMP/$name.control/conffiles")'"
  dpkg-deb -x "$deb" "$TMP/$name.root"
  cmp -s "$TMP/$name.root/etc/default/$name" "$TMP/$name.root/usr/share/doc/$name/$name.default" ||
    fail "$name: /etc/default/$name is not the example in its documentation"
  local man="usr/share/man/man${page##*.}/$page.gz"
  cmp -s <(gzip -dc "$TMP/$name.root/$man") "$ROSTERCTL_SOURCE_DIR/doc/$page" ||
    fail "$name: $man is not doc/$page compressed"
  echo "deb: $(basename "$deb"), Depends: $depends"
}

files=(
  usr/bin/rosterctl
  usr/share/man/man1/rosterctl.1.gz
  usr/share/bash-completion/completions/rosterctl
  usr/lib/systemd/system/rosterctl-discover.service
  usr/lib/systemd/system/rosterctl-discover.timer
  usr/share/doc/rosterctl/rosterctl.default
  usr/share/doc/rosterctl/copyright
  usr/share/doc/rosterctl/changelog.gz
  etc/default/rosterctl
)
# OpenSSL, for TLS, is the one library rosterctl links, and only when built
# with it.
client_libraries=""
[[ ${ROSTERCTL_TLS:-1} == 1 ]] && client_libraries=libssl3
# shellcheck disable=SC2086
check_package rosterctl "$ROSTERCTL_BIN" rosterctl.1 $client_libraries
if [[ -z $client_libraries ]] && grep -q libssl <<<"$(field rosterctl Depends)"; then
  fail "rosterctl built without TLS depends on OpenSSL: '$(field rosterctl Depends)'"
fi
[[ $(field rosterctl Recommends) == "dmidecode, pciutils, iproute2" ]] ||
  fail "rosterctl: Recommends: '$(field rosterctl Recommends)'"
root="$TMP/rosterctl.root"
grep -qx 'ExecStart=/usr/bin/rosterctl .*' "$root/usr/lib/systemd/system/rosterctl-discover.service" ||
  fail "the packaged discovery service does not run /usr/bin/rosterctl"
"$root/usr/bin/rosterctl" --help >"$TMP/deb-help.txt" ||
  fail "the packaged rosterctl --help exited with $?"
cmp -s "$TMP/deb-help.txt" "$HELP" || fail "the packaged rosterctl prints another help text"

# Both packages carry the version the programs report, with the commit
# after a "+" when they name one.
reported=$("$ROSTERCTL_BIN" --version)
expected=$(sed -n 's/^rosterctl \([^ ]*\)$/\1/p; s/^rosterctl \([^ ]*\) (\(g[0-9a-f]*\))$/\1+\2/p' <<<"$reported")
for name in "${!debs[@]}"; do
  [[ $(field "$name" Version) == "$expected" ]] ||
    fail "$name: version '$(field "$name" Version)', rosterctl --version says '$reported'"
done

need_server
files=(
  usr/sbin/hwrosterd
  usr/sbin/hwroster-ca
  usr/share/man/man8/hwrosterd.8.gz
  usr/share/man/man8/hwroster-ca.8.gz
  usr/lib/systemd/system/hwrosterd.service
  usr/share/doc/hwrosterd/hwrosterd.default
  usr/share/doc/hwrosterd/copyright
  usr/share/doc/hwrosterd/changelog.gz
  etc/default/hwrosterd
)
check_package hwrosterd "$HWROSTERD_BIN" hwrosterd.8 libsqlite3-0 libmicrohttpd12 libpq5 libgnutls30
[[ $(field hwrosterd Recommends) == "openssl" ]] ||
  fail "hwrosterd: Recommends: '$(field hwrosterd Recommends)' (hwroster-ca runs openssl)"
cmp -s "$TMP/hwrosterd.root/usr/sbin/hwroster-ca" "$ROSTERCTL_SOURCE_DIR/contrib/hwroster-ca" ||
  fail "hwrosterd: usr/sbin/hwroster-ca is not contrib/hwroster-ca"
[[ $(field hwrosterd Suggests) == "rosterctl, sqlite3" ]] ||
  fail "hwrosterd: Suggests: '$(field hwrosterd Suggests)'"
root="$TMP/hwrosterd.root"
grep -qx 'ExecStart=/usr/sbin/hwrosterd .*' "$root/usr/lib/systemd/system/hwrosterd.service" ||
  fail "the packaged server service does not run /usr/sbin/hwrosterd"
"$HWROSTERD_BIN" --help >"$TMP/server-help.txt" || fail "hwrosterd --help exited with $?"
"$root/usr/sbin/hwrosterd" --help >"$TMP/deb-server-help.txt" ||
  fail "the packaged hwrosterd --help exited with $?"
cmp -s "$TMP/deb-server-help.txt" "$TMP/server-help.txt" || fail "the packaged hwrosterd prints another help text"
