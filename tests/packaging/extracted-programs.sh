#!/usr/bin/env bash
# The Debian packages unpacked into a temporary folder (dpkg-deb -x), their
# programs run from there through their launchers, as people start them:
#   extracted-programs.sh SERVER_DEB CLIENT_DEB VERSION
# First the relay's package alone, as on a relay host:
# - its program needs no more of Qt than the core;
# - the service's start, relay-service, passes the settings that are set,
#   and only those;
# - with a display, the relay runs without a window, and says why.
# Then the chat window's package too, as on a desktop:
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
server_deb=$1
client_deb=$2
version=$3

step() { echo "== $*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
for tool in Xvfb xdotool dpkg-deb ldd timeout; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done
for deb in "$server_deb" "$client_deb"; do
  [ -f "$deb" ] || fail "no package at $deb: make it with scripts/build-deb"
done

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

# Starts a relay, "$@" with PORT standing for a free port of 127.0.0.1, its
# stderr into $work/relay.err; returns once it listens there, with its
# process in relay_pid and its port in port.
start_relay() {
  relay_pid=
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    listening "$port" && continue
    "${@//PORT/$port}" </dev/null 2>"$work/relay.err" &
    relay_pid=$!
    children+=("$relay_pid")
    # A port taken meanwhile ends the relay with exit code 1: take another.
    wait_for 20 eval 'listening $port || stopped $relay_pid' || fail "the relay did not start: $(cat "$work/relay.err")"
    running "$relay_pid" && return 0
    relay_pid=
  done
  fail "no free port found: $(cat "$work/relay.err")"
}
# Ends the relay start_relay started.
stop_relay() {
  kill -TERM "$relay_pid"
  wait_for 20 stopped "$relay_pid" || fail "the relay did not end on SIGTERM"
  wait "$relay_pid" 2>/dev/null || true
}
# The words a process was started with, spaced.
command_line() { tr '\0' ' ' <"/proc/$1/cmdline" | sed 's/ $//'; }

bin=$work/root/usr/bin
lib=$work/root/usr/lib/lanchat
step "unpack $(basename "$server_deb") alone"
dpkg-deb -x "$server_deb" "$work/root"
for file in "$bin/lanchat-server" "$lib/Server" "$lib/relay-service"; do
  [ -x "$file" ] || fail "${file#"$work/root"} is missing or not executable"
done

step "the relay's program needs no more of Qt than its core"
missing=$(ldd "$lib/Server" | grep 'not found' || true)
[ -z "$missing" ] || fail "Server lacks libraries: $missing"
qt=$(ldd "$lib/Server" | grep -o 'libQt6[A-Za-z]*' | sort -u | tr '\n' ' ')
[ "$qt" = "libQt6Core " ] || fail "Server links $qt"
echo "Server links $qt"

step "the service's start passes the settings that are set, and only those"
# The settings as the unit has them, then one of them emptied: the relay
# gets what is set, and nothing for what is empty.
for cap in 64 ""; do
  start_relay "${headless[@]}" LANCHAT_ADDRESS=127.0.0.1:PORT LANCHAT_MAX_PER_ADDRESS=$cap LANCHAT_CLUSTER= \
    LANCHAT_CHAT= "$lib/relay-service"
  started=$(command_line "$relay_pid")
  [ "$started" = "$lib/Server 127.0.0.1:$port${cap:+ --max-per-address $cap}" ] || fail "relay-service started: $started"
  echo "LANCHAT_ADDRESS=127.0.0.1:$port LANCHAT_MAX_PER_ADDRESS=$cap: $started"
  stop_relay
done
# A setting's value reaches the relay as its option: these two are
# refused, each with its own line, after the relay's name.
refused_setting() {
  local expected=$1
  shift
  local err status=0
  err=$("${headless[@]}" "$@" timeout 20 "$lib/relay-service" 2>&1 >/dev/null </dev/null) || status=$?
  [ $status -eq 2 ] || fail "$*: exit code $status, stderr: $err"
  [ "${err%%$'\n'*}" = "Server: $expected" ] || fail "$*: the relay said: $err"
  echo "$*: ${err%%$'\n'*}"
}
refused_setting "--chat names a chat of an engine: it needs --cluster" LANCHAT_CHAT=office
refused_setting 'bad --cluster URL "ws://a.lan:1": it starts with nats:// or tls://' LANCHAT_CLUSTER=ws://a.lan:1 LANCHAT_CHAT=x
refused_setting 'bad --max-per-address value "lots": a number from 0 (no cap) to 1000000' LANCHAT_MAX_PER_ADDRESS=lots
printf 'user=relay\npassword=not-shown\n' >"$work/engine.auth"
chmod 0644 "$work/engine.auth"
refused_setting "bad --cluster-auth file \"$work/engine.auth\": others than its owner may read it (mode 0644); chmod 600 it" \
  LANCHAT_CLUSTER=nats://a.lan:1 LANCHAT_CLUSTER_AUTH="$work/engine.auth"
refused_setting "--cluster-ca names the CA of the engine's certificates: it needs --cluster with tls:// URLs" \
  LANCHAT_CLUSTER=nats://a.lan:1 LANCHAT_CLUSTER_CA="$work/engine.auth"

# -noreset: the xdotool polls below come and go while the windows start,
# and an X server left without clients resets, refusing connections meanwhile.
Xvfb -displayfd 7 -screen 0 1024x768x24 -nolisten tcp -noreset 7>"$work/display" 2>"$work/xvfb.err" &
children+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
display=:$(head -n 1 "$work/display")
on_display=(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display")
xdo() { DISPLAY=$display timeout 10 xdotool "$@"; }

step "with a display, the relay's package alone runs the relay without a window"
start_relay "${on_display[@]}" "$bin/lanchat-server" 127.0.0.1:PORT
module=$lib/modules/ServerWindow.so
wait_for 20 contains "$work/relay.err" "Server: listening on 127.0.0.1:$port" || fail "the relay said: $(cat "$work/relay.err")"
[ "$(head -n 1 "$work/relay.err")" = "Server: no window: $module is not installed (the chat window's package has it);"\
" running as a service, without a window" ] || fail "the relay said: $(cat "$work/relay.err")"
head -n 1 "$work/relay.err"
stop_relay

step "unpack $(basename "$client_deb") into the same root"
dpkg-deb -x "$client_deb" "$work/root"
for file in "$bin/lanchat-client" "$lib/Client" "$module"; do
  [ -e "$file" ] || fail "${file#"$work/root"} is missing"
done
missing=$(ldd "$lib/Client" "$module" | grep 'not found' || true)
[ -z "$missing" ] || fail "the window's files lack libraries: $missing"

step "the launchers print the version as they were started"
# The window first, on Qt's offscreen platform: a build without the option
# would open a window there (and never connect) until the time limit.
out=$(QT_QPA_PLATFORM=offscreen timeout 20 "$bin/lanchat-client" --version </dev/null) ||
  fail "lanchat-client --version: exit code $?, output: $out"
[ "$out" = "lanchat-client $version" ] || fail "lanchat-client --version printed: $out"
echo "lanchat-client --version: $out"
out=$("${headless[@]}" timeout 20 "$bin/lanchat-server" -v </dev/null) ||
  fail "lanchat-server -v: exit code $?, output: $out"
[ "$out" = "lanchat-server $version" ] || fail "lanchat-server -v printed: $out"
echo "lanchat-server -v: $out"

step "the launchers' usage and refusals name them as they were started"
out=$("${headless[@]}" timeout 20 "$bin/lanchat-server" --help </dev/null) || fail "lanchat-server --help: exit code $?"
[[ $out == "Usage: lanchat-server [OPTION] "* ]] || fail "lanchat-server --help printed: $out"
status=0
err=$(QT_QPA_PLATFORM=offscreen timeout 20 "$bin/lanchat-client" -platform offscreen 2>&1 >/dev/null </dev/null) ||
  status=$?
[ $status -eq 2 ] || fail "lanchat-client -platform offscreen: exit code $status, stderr: $err"
[ "$err" = "lanchat-client: Unknown option 'platform'."$'\n'"lanchat-client: -platform is Qt's; set the environment"\
" variable QT_QPA_PLATFORM instead, as in QT_QPA_PLATFORM=offscreen lanchat-client"$'\n'"Try 'lanchat-client --help'"\
" for more information." ] || fail "lanchat-client -platform offscreen said: $err"
echo "lanchat-client -platform offscreen: ${err//$'\n'/ | }"

step "the relay, headless, on a free port"
start_relay "${headless[@]}" "$bin/lanchat-server" 127.0.0.1:PORT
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
"${on_display[@]}" "$bin/lanchat-client" "127.0.0.1:$port" </dev/null 2>"$work/client.err" &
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

step "the relay's start-up error, in its window's box, names the module Server"
"${on_display[@]}" "$bin/lanchat-server" "127.0.0.1:$port" </dev/null 2>"$work/second-relay.err" &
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
