#!/usr/bin/env bash
# run.sh's build on a machine without the test tools, as on a fresh Debian 12
# where scripts/install-deps build installed no GoogleTest: the preset that
# run.sh builds with ("run", CMakePresets.json), GoogleTest made unfindable,
# configured in a folder of its own, leaves the tests out and plans both
# programs and the relay's window. The plan is a dry run: compiling them
# again would take minutes on a small machine, and the failure this guards
# against, a build that needs GoogleTest, ends the configure step.
#   run-path-without-googletest.sh SOURCE_DIR
set -euo pipefail
source=$1
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
grep -qx 'cmake --preset run >/dev/null' "$source/run.sh" && grep -qx 'cmake --build --preset run' "$source/run.sh" ||
  fail "run.sh does not build with the preset run"

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
configured=$(cd "$source" && cmake --preset run -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) ||
  { echo "$configured"; fail "the preset run does not configure without GoogleTest"; }
grep -F -- "-- The tests and benchmarks are left out" <<<"$configured" || fail "the tests were not left out"

plan=$(ninja -C "$build" -n Server Client) || { echo "$plan"; fail "ninja cannot plan Server and Client"; }
for output in server/Server client/Client server/modules/ServerWindow.so; do
  grep -q "Linking CXX .* $output\$" <<<"$plan" || fail "the plan does not link $output"
done
if grep -qi 'gtest\|tests/' <<<"$plan"; then fail "the plan builds tests: $(grep -i 'gtest\|tests/' <<<"$plan" | head -n 3)"; fi
echo "$(grep -c '^\[' <<<"$plan") build steps for Server, Client and the relay's window; no test among them"
