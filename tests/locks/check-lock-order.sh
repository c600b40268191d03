#!/usr/bin/env bash
# check-lock-order.sh ROOT CASE EXPECTED
# Compiles one case of LockOrderProbe.cpp with clang's thread-safety
# analysis. EXPECTED "-": it must compile. Otherwise it must fail, with
# EXPECTED in the message (so that it fails for the lock order, not for a
# slip of the probe). Exit 77 (skipped) when clang++ is not installed.
set -u
root=$1 case=$2 expected=$3
compiler=$(command -v clang++) ||
  { echo "skipped: clang++ is not installed; the lock order is checked by clang's thread-safety analysis"; exit 77; }
out=$("$compiler" -std=c++20 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror=thread-safety \
  -I"$root" -D"$case" "$root/tests/locks/LockOrderProbe.cpp" 2>&1)
rc=$?
if [ "$expected" = - ]; then
  [ $rc -eq 0 ] && { echo "$case: compiles"; exit 0; }
  echo "$out"
  echo "$case: the order as the headers write it does not compile"
  exit 1
fi
[ $rc -ne 0 ] || { echo "$case compiled: the analysis did not catch it"; exit 1; }
grep -q -- "$expected" <<<"$out" || { echo "$out"; echo "$case failed, but not for the reason expected ($expected)"; exit 1; }
echo "$case: refused: $(grep -m1 'error:' <<<"$out" | sed 's/.*error: //')"
