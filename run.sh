#!/usr/bin/env bash
# Builds both programs and starts the chat: the relay (unless one already
# listens on port 1234) and one chat window. Closing the window also stops
# the relay this script started. Without a display, only the relay runs.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps build

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target Server Client

relay_listening() { (exec 3<>/dev/tcp/127.0.0.1/1234) 2>/dev/null; }

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Relay on port 1234 (Ctrl+C stops it)."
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
