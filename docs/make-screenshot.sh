#!/bin/sh
# Takes docs/web-machine.png again: hwrosterd --http on the database that
# the real rosterctl discover of the test suite's fake machine fills (one of
# its parts aged to stale), shown by headless Chromium. It runs the browser
# test that takes the picture; that needs root (the fake machine's mount
# namespace) and chromium.
#
#   docs/make-screenshot.sh [BUILD_DIR]     (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target e2e_tests rosterctl hwrosterd run_step >/dev/null
ROSTERCTL_REQUIRE_ALL=1 ROSTERCTL_WEB_SCREENSHOT="$root/docs/web-machine.png" \
  "$build/tests/e2e_tests" --gtest_filter=WebBrowser.PartsDiscoveryNoLongerReportsAreMarkedStale
echo "wrote $root/docs/web-machine.png ($(wc -c <"$root/docs/web-machine.png") bytes)"
