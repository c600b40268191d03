#!/usr/bin/env bash
# The Debian package unpacked into a temporary folder (dpkg-deb -x), its
# programs run from there through their launchers, as people start them:
#   extracted-programs.sh DEB VERSION
# - the launchers print the version, and their usage and refusals name them
#   as started (lanchat-server, lanchat-client);
# - the relay, headless on a free port of 127.0.0.1, relays a line from one
#   plain TCP client to another;
# - a chat window on a private X server (Xvfb), given that relay's address,
#   is driven with xdotool: a click on "접속", a name, a message, Enter, and
#   the relay passes its line on;
# - boxes opened through the launchers still name the programs: the window's
#   "Connection Closed Gracefully." box is titled "Client", and the relay's
#   start-up error names the module "Server".
# Every wait is bounded. Exit code 77: Xvfb or xdotool is missing (skipped).
set -euo pipefail
deb=$1
version=$2

step() { echo "== $*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
for tool in Xvfb xdotool dpkg-deb ldd timeout; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done
[ -f "$deb" ] || fail "no package at $deb: make it with scripts/build-deb"

work=$(mktemp -d)
children=()
# Children get SIGTERM, and SIGKILL when still there 5 s later (a relay whose
# start-up box is open does not answer SIGTERM).
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    local left=0
    for pid in "${children[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ $left -eq 0 ] && break
    sleep 0.05
  done
  for pid in "${children[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
headless=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)

# Polls a shell condition every 50 ms for at most $1 seconds.
wait_for() {
  local limit=$1
  shift
  local tries=$((limit * 20))
  while ! "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.05
  done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
running() { kill -0 "$1" 2>/dev/null; }
stopped() { ! kill -0 "$1" 2>/dev/null; }
contains() { grep -qF -- "$2" "$1" 2>/dev/null; }

step "unpack $(basename "$deb")"
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin
lib=$work/root/usr/lib/lanchat
for file in "$bin/lanchat-server" "$bin/lanchat-client" "$lib/Server" "$lib/Client"; do
  [ -x "$file" ] || fail "${file#"$work/root"} is missing or not executable"
done

step "every library of both programs resolves"
for program in "$lib/Server" "$lib/Client"; do
  missing=$(ldd "$program" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$(basename "$program") lacks libraries: $missing"
done

step "the launchers print the version"
# The window first, on Qt's offscreen platform: a build without the option
# would open a window there (and never connect) until the time limit.
out=$(QT_QPA_PLATFORM=offscreen timeout 20 "$bin/lanchat-client" --version </dev/null) ||
  fail "lanchat-client --version: exit code $?, output: $out"
[[ $out == *"$version"* ]] || fail "lanchat-client --version printed: $out"
echo "lanchat-client --version: $out"
out=$("${headless[@]}" timeout 20 "$bin/lanchat-server" --version </dev/null) ||
  fail "lanchat-server --version: exit code $?, output: $out"
[[ $out == *"$version"* ]] || fail "lanchat-server --version printed: $out"
echo "lanchat-server --version: $out"

step "the launchers' usage and refusals name them as they were started"
out=$("${headless[@]}" timeout 20 "$bin/lanchat-server" --help </dev/null) || fail "lanchat-server --help: exit code $?"
[[ $out == "Usage: lanchat-server [OPTION] "* ]] || fail "lanchat-server --help printed: $out"
status=0
err=$(QT_QPA_PLATFORM=offscreen timeout 20 "$bin/lanchat-client" -platform offscreen 2>&1 >/dev/null </dev/null) ||
  status=$?
[ $status -eq 2 ] || fail "lanchat-client -platform offscreen: exit code $status, stderr: $err"
[ "$err" = "lanchat-client: Unknown option 'platform'."$'\n'"Try 'lanchat-client --help' for more information." ] ||
  fail "lanchat-client -platform offscreen said: $err"
echo "lanchat-client -platform offscreen: ${err%%$'\n'*}"

step "the relay, headless, on a free port"
relay_pid=
for _ in 1 2 3 4 5 6 7 8 9 10; do
  port=$((20000 + RANDOM % 40000))
  listening "$port" && continue
  "${headless[@]}" "$bin/lanchat-server" "127.0.0.1:$port" </dev/null 2>"$work/relay.err" &
  relay_pid=$!
  children+=("$relay_pid")
  # A port taken meanwhile ends the relay with exit code 1: take another.
  wait_for 20 eval 'listening $port || stopped $relay_pid' || fail "the relay did not start: $(cat "$work/relay.err")"
  running "$relay_pid" && break
  relay_pid=
done
[ -n "$relay_pid" ] || fail "no free port found: $(cat "$work/relay.err")"
echo "relay on 127.0.0.1:$port"

step "the relay passes a line from one client to another"
exec 5<>"/dev/tcp/127.0.0.1/$port"
printf 'first> listed\r\n' >&5
IFS= read -r -t 10 line <&5 || fail "no echo from the relay"
[ "$line" = $'first> listed\r' ] || fail "echo was: $line"
# The first client is listed now, since its own line came back.
exec 6<>"/dev/tcp/127.0.0.1/$port"
printf 'second> 안녕하세요\r\n' >&6
IFS= read -r -t 10 line <&5 || fail "the line did not reach the other client"
[ "$line" = $'second> 안녕하세요\r' ] || fail "the other client got: $line"
echo "relayed: ${line%$'\r'}"

step "a chat window, through lanchat-client 127.0.0.1:$port, chats through that relay"
# -noreset: the xdotool polls below come and go while the window starts,
# and an X server left without clients resets, refusing connections meanwhile.
Xvfb -displayfd 7 -screen 0 1024x768x24 -nolisten tcp -noreset 7>"$work/display" 2>"$work/xvfb.err" &
children+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
display=:$(head -n 1 "$work/display")
xdo() { DISPLAY=$display timeout 10 xdotool "$@"; }

env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=$display "$bin/lanchat-client" "127.0.0.1:$port" </dev/null \
  2>"$work/client.err" &
client_pid=$!
children+=("$client_pid")
window=
find_window() { window=$(xdo search --onlyvisible --name '^Form1$' 2>/dev/null | head -n 1) && [ -n "$window" ]; }
wait_for 20 find_window || fail "no chat window came up: $(cat "$work/client.err")"
# Points in the window's designed layout: the bar starts at 177.
xdo mousemove --window "$window" 417 197 click 1                 # 접속
xdo windowfocus --sync "$window"
xdo mousemove --window "$window" 48 195 click 1                  # user name
xdo type --delay 100 "pkg"
xdo mousemove --window "$window" 230 195 click 1                 # message
xdo type --delay 100 "설치한 창에서"
xdo key Return
IFS= read -r -t 20 line <&5 || fail "no line from the window: $(cat "$work/client.err")"
[ "$line" = $'pkg> 설치한 창에서\r' ] || fail "the window's line arrived as: $line"
echo "from the window: ${line%$'\r'}"

step "the relay's start-up error names the module Server"
env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=$display "$bin/lanchat-server" "127.0.0.1:$port" </dev/null \
  2>"$work/second-relay.err" &
second_pid=$!
children+=("$second_pid")
wait_for 20 contains "$work/second-relay.err" "in module Server." ||
  fail "a second relay on the same port said: $(cat "$work/second-relay.err")"
grep -F "in module Server." "$work/second-relay.err"
{ kill -KILL "$second_pid" && wait "$second_pid"; } 2>/dev/null || true

step "SIGTERM: the relay ends with exit code 0, the window's box is titled Client"
exec 5>&- 6>&-
kill -TERM "$relay_pid"
wait_for 20 stopped "$relay_pid" || fail "the relay did not end on SIGTERM"
status=0
wait "$relay_pid" || status=$?
[ $status -eq 0 ] || fail "the relay ended with exit code $status: $(cat "$work/relay.err")"
wait_for 20 contains "$work/client.err" "Client: Connection Closed Gracefully." ||
  fail "the window did not report the end: $(cat "$work/client.err")"
titled_client() { [ -n "$(xdo search --onlyvisible --name '^Client$' 2>/dev/null)" ]; }
wait_for 20 titled_client || fail "no box titled Client"
echo "the window's box: Client: Connection Closed Gracefully."
echo "all checks passed"
