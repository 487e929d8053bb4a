# --version of both programs names the project version and the commit built
# (the same in both); the commit comes from the top of a git checkout only,
# and a tree that is not one (a source tarball, or a tree unpacked inside
# another repository) builds without it.
source "$(dirname "$0")/lib.sh"
need_server
need git git

version=$(sed -n 's/^project(rosterctl VERSION \([0-9.]*\) .*/\1/p' "$ROSTERCTL_SOURCE_DIR/CMakeLists.txt")
[[ -n $version ]] || fail "no project version in CMakeLists.txt"
client=$("$ROSTERCTL_BIN" --version) || fail "rosterctl --version exited with $?"
server=$("$HWROSTERD_BIN" --version) || fail "hwrosterd --version exited with $?"
[[ $client =~ ^rosterctl\ ${version//./\\.}(\ \((g[0-9a-f]{7,})\))?$ ]] ||
  fail "rosterctl --version: '$client'"
commit=${BASH_REMATCH[2]}
[[ $server == "hwrosterd ${client#rosterctl }" ]] || fail "hwrosterd --version: '$server', rosterctl: '$client'"
if git -C "$ROSTERCTL_SOURCE_DIR" rev-parse --show-toplevel >/dev/null 2>&1; then
  [[ -n $commit ]] || fail "built from a git checkout, but --version names no commit: '$client'"
  git -C "$ROSTERCTL_SOURCE_DIR" cat-file -e "${commit#g}^{commit}" ||
    fail "--version names $commit, which is no commit of the source tree"
fi

# commit_of DIR: what the build-time lookup makes of a source tree at DIR.
commit_of() {
  cmake -DSOURCE_DIR="$1" -DOUTPUT="$TMP/commit.h" -DTEXT_OUTPUT="$TMP/commit.txt" \
    -P "$ROSTERCTL_SOURCE_DIR/cmake/Commit.cmake" || fail "cmake/Commit.cmake failed on $1"
  [[ $(cat "$TMP/commit.h") == "#define ROSTERCTL_COMMIT \"$(cat "$TMP/commit.txt")\"" ]] ||
    fail "the header and the text of $1 differ: $(cat "$TMP/commit.h") / $(cat "$TMP/commit.txt")"
  cat "$TMP/commit.txt"
}
mkdir -p "$TMP/tarball" "$TMP/repo/unpacked"
[[ -z $(commit_of "$TMP/tarball") ]] || fail "a tree without git names a commit"
git -C "$TMP/repo" init -q
git -C "$TMP/repo" -c user.name=t -c user.email=t@example.org commit -q --allow-empty -m one
hash=$(git -C "$TMP/repo" rev-parse --short=7 HEAD)
[[ $(commit_of "$TMP/repo") == "g$hash" ]] || fail "a checkout at $hash gives '$(cat "$TMP/commit.txt")'"
# The files change only with the commit: a second lookup leaves them as they were.
touch -d '2000-01-01' "$TMP/commit.h"
commit_of "$TMP/repo" >/dev/null
[[ $(stat -c %Y "$TMP/commit.h") == $(date -d '2000-01-01' +%s) ]] ||
  fail "the header was written again for the same commit"
[[ -z $(commit_of "$TMP/repo/unpacked") ]] || fail "a tree inside another repository names its commit"
echo "version: $client; commit lookup: checkout, tarball and nested tree"
