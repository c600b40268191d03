#!/usr/bin/env bash
# Builds the chat and runs every test three ways: a normal build; the same
# under AddressSanitizer + UndefinedBehaviorSanitizer; the concurrency tests
# (the relay's threads, the chat connection's connect worker) under
# ThreadSanitizer. The normal build's tests also check the Debian package,
# made first. A clang build checks the locks (-Wthread-safety); then it fuzzes
# the parsers (fuzz/run, FUZZ_SECONDS per target).
# Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")"
scripts/install-deps test || exit 1

jobs=$(nproc)
passed=0
failed=0
skipped=0

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "build/$dir" -G Ninja "$@" >"build/$dir.configure.log" 2>&1 ||
    { cat "build/$dir.configure.log"; return 1; }
  cmake --build "build/$dir" -j "$jobs"
}

# Runs ctest in a build and adds its counts to the totals. CTest counts a
# skipped test among the passed ones; here it is counted apart.
run_tests() {
  local dir=$1
  shift
  local log="build/$dir.ctest.log"
  ctest --test-dir "build/$dir" -j "$jobs" --output-on-failure --timeout 300 "$@" 2>&1 | tee "$log"
  local line total bad skips
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  skips=$(grep -cE '^\s+[0-9]+ - .* \(Skipped\)$' "$log")
  passed=$((passed + total - bad - skips))
  skipped=$((skipped + skips))
  failed=$((failed + bad))
}

mkdir -p build
# strict_string_checks stays off: libxkbcommon hands strndup a buffer without NUL,
# which strndup allows.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== Debian packages (scripts/build-deb), checked by the normal build's tests"
scripts/build-deb || failed=$((failed + 1))
echo "== normal build"
# CHAT_TESTS=ON every time: run.sh may have made build/release without them.
if configure_and_build release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_TESTS=ON; then run_tests release; else failed=$((failed + 1)); fi
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
if configure_and_build asan -DCMAKE_BUILD_TYPE=Debug -DCHAT_SANITIZE=address -DCHAT_TESTS=ON; then run_tests asan; else failed=$((failed + 1)); fi
echo "== ThreadSanitizer, the concurrency tests"
if configure_and_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_SANITIZE=thread -DCHAT_WINDOWS=OFF -DCHAT_TESTS=ON; then
  run_tests tsan -L concurrency
else
  failed=$((failed + 1))
fi

# ---- the lock order and the guarded members, checked by clang's thread-safety
# analysis: a finding fails the compile, and so the run.
echo "== clang -Wthread-safety: the programs and their libraries"
if ! configure_and_build clang-tsa -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCHAT_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Wthread-safety-beta -Werror=thread-safety"; then
  failed=$((failed + 1))
fi

# ---- fuzzing: each parser's libFuzzer target for FUZZ_SECONDS (clang, build/fuzz);
# every target is one test in the totals, a crash or a failed check fails it.
echo "== libFuzzer: the parsers, ${FUZZ_SECONDS:=30} s per target"
FUZZ_SECONDS=$FUZZ_SECONDS fuzz/run 2>&1 | tee build/fuzz.log
fuzz_counts=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed$' build/fuzz.log | tail -n 1)
if [ -n "$fuzz_counts" ]; then
  passed=$((passed + $(sed -E 's/fuzz: ([0-9]+) passed.*/\1/' <<<"$fuzz_counts")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$fuzz_counts")))
else
  failed=$((failed + 1))
fi

echo
echo "All builds: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
