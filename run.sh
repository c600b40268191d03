#!/usr/bin/env bash
# Builds both programs and starts the chat: the relay (unless one already
# listens on port 1234) and one chat window. Closing the window also stops
# the relay this script started. Without a display, only the relay runs.
# It installs only what building and running need (no test tools), and
# builds the programs alone, in build/release (the preset "run" in
# CMakePresets.json).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps build

cmake --preset run >/dev/null
cmake --build --preset run

relay_listening() { (exec 3<>/dev/tcp/127.0.0.1/1234) 2>/dev/null; }

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: only the relay runs, on port 1234 (Ctrl+C stops it)."
  echo "A chat window needs a display: run ./run.sh on a desktop, or see the README's quick start."
  exec build/release/server/Server
fi

relay_pid=
# The relay this script started ends with its window; one that has already
# ended (stopped by someone else) is no failure of the window's.
stop_relay() {
  [ -n "$relay_pid" ] || return 0
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
}
if relay_listening; then
  echo "A relay already listens on port 1234; using it."
else
  build/release/server/Server &
  relay_pid=$!
  trap stop_relay EXIT
  for _ in $(seq 100); do relay_listening && break; sleep 0.05; done
fi
echo "More chat windows: build/release/client/Client &"
build/release/client/Client
