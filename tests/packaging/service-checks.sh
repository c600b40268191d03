#!/bin/bash
# Runs inside the booted container (lanchat-checks.service, see
# booted-service.sh), as an administrator would work: the package installed
# and upgraded with dpkg, the relay started, stopped and moved with
# systemctl, as the README says. Each check writes "ok: WHAT" or
# "FAILED: WHAT" to /check/results, the commands' words go to
# /check/checks.log, and the line "done" ends the run. Every wait is bounded.
set -u
results=/check/results
unit=lanchat-server
echo booted >"$results"
ok() { echo "ok: $*" >>"$results"; }
bad() { echo "FAILED: $*" >>"$results"; }
# expect WHAT COMMAND...: the command succeeds.
expect() {
  local what=$1
  shift
  echo "\$ $*"
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# refuse WHAT COMMAND...: the command fails.
refuse() {
  local what=$1
  shift
  echo "\$ $* (expected to fail)"
  if "$@"; then bad "$what"; else ok "$what"; fi
}
# Polls a command every 100 ms for at most $1 seconds.
within() {
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.1
  done
}
journal() { journalctl -u "$unit" -o cat --no-pager; }
in_journal() { journal | grep -qxF -- "$1"; }
property() { systemctl show -p "$1" --value "$unit"; }
active() { systemctl is-active --quiet "$unit"; }
inactive() { [ "$(systemctl is-active "$unit")" = inactive ]; }
# The relay's address, set as the README says: systemctl edit writes a
# drop-in (the editor here writes the two lines) and reloads systemd. It
# wants a terminal: script(1) gives it one.
set_address() {
  LANCHAT_TEST_ADDRESS=$1 SYSTEMD_EDITOR=/check/address-editor script -qec "systemctl edit $unit" /dev/null &&
    [[ " $(property Environment) " == *" LANCHAT_ADDRESS=$1 "* ]]
}
cat >/check/address-editor <<'EOF'
#!/bin/sh
printf '[Service]\nEnvironment=LANCHAT_ADDRESS=%s\n' "$LANCHAT_TEST_ADDRESS" >"$1"
EOF
chmod +x /check/address-editor
# After a failed start, a relay left to Restart=on-failure is stopped.
settle() { systemctl stop "$unit"; systemctl reset-failed "$unit" 2>/dev/null; true; }

# Two plain TCP clients; a line from each reaches the other.
chat_line() {
  local line
  exec 3<>/dev/tcp/127.0.0.1/1234 || return 1
  printf 'first> listed\r\n' >&3
  IFS= read -r -t 10 line <&3 && [ "$line" = $'first> listed\r' ] || return 1
  exec 4<>/dev/tcp/127.0.0.1/1234 || return 1
  printf 'second> 안녕하세요\r\n' >&4
  IFS= read -r -t 10 line <&3 && [ "$line" = $'second> 안녕하세요\r' ] || return 1
  exec 3>&- 4>&-
}

# A client connected while the relay stops sees an end of stream (read
# returns 1), not a time-out (above 128) or a reset.
orderly_end_at_a_client() {
  local line status
  exec 5<>/dev/tcp/127.0.0.1/1234 || return 1
  printf 'last> before the stop\r\n' >&5
  IFS= read -r -t 10 line <&5 || return 1
  systemctl stop "$unit" || { echo "systemctl stop: exit code $?"; return 1; }
  IFS= read -r -t 10 line <&5
  status=$?
  exec 5>&-
  [ $status -eq 1 ] && [ -z "$line" ] || { echo "read: $status, \"$line\""; return 1; }
  [ "$(property Result)" = success ] && [ "$(property ExecMainStatus)" = 0 ] ||
    { echo "Result=$(property Result) ExecMainStatus=$(property ExecMainStatus)"; return 1; }
}

# A second relay, started by hand, holding the port.
hand_relay=
hold_port() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/lib/lanchat/Server </dev/null >/dev/null 2>&1 &
  hand_relay=$!
  within 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/1234' 2>/dev/null
}

{
  # A start that fails waits no longer than this, should READY=1 never come.
  mkdir -p "/run/systemd/system/$unit.service.d"
  printf '[Service]\nTimeoutStartSec=20\n' >"/run/systemd/system/$unit.service.d/checks.conf"

  expect "the package installs" dpkg -i /check/lanchat.deb
  expect "installed, the relay is not started" inactive
  expect "systemctl enable --now $unit" systemctl enable --now "$unit"
  expect "the relay runs" active
  expect "STATUS=Listening on 0.0.0.0:1234" test "$(property StatusText)" = "Listening on 0.0.0.0:1234"
  expect "the journal: Server: listening on 0.0.0.0:1234" within 5 in_journal "Server: listening on 0.0.0.0:1234"
  expect "a chat line through the service" chat_line
  expect "TasksMax=10240" test "$(property TasksMax)" = 10240
  # One rating: its exit code says whether it is above 1.2, its words what it is.
  echo "\$ systemd-analyze security --no-pager --threshold=12 $unit"
  rating=$(systemd-analyze security --no-pager --threshold=12 "$unit")
  rated=$?
  exposure=$(grep 'Overall exposure level' <<<"$rating")
  echo "$exposure"
  expect "systemd-analyze security, no worse than 1.2: ${exposure#*: }" test "$rated" -eq 0

  pid=$(property MainPID)
  expect "systemctl restart" systemctl restart "$unit"
  expect "a restart runs a new relay" test "$(property MainPID)" != "$pid"
  pid=$(property MainPID)
  expect "the package upgrades while the relay runs" dpkg -i /check/lanchat.deb
  expect "the upgrade restarted the running relay" within 10 eval 'active && [ "$(property MainPID)" != "$pid" ]'

  expect "systemctl stop exits 0, a connected client sees an orderly end" orderly_end_at_a_client
  expect "the package upgrades while the relay is stopped" dpkg -i /check/lanchat.deb
  sleep 1
  expect "the upgrade left the stopped relay stopped" inactive

  expect "systemctl edit $unit: LANCHAT_ADDRESS=127.0.0.1:0" set_address 127.0.0.1:0
  refuse "systemctl start fails for an address that does not parse" systemctl start "$unit"
  expect "the journal: the bad port in one line" \
    within 5 in_journal 'Server: bad port "0": a port is a number from 1 to 65535'
  expect "the journal: Try 'Server --help' for more information." \
    in_journal "Try 'Server --help' for more information."
  refuse "the journal: no usage" eval 'journal | grep -q "^Usage:"'
  settle

  expect "systemctl edit $unit: LANCHAT_ADDRESS=192.0.2.1" set_address 192.0.2.1
  refuse "systemctl start fails for an address of no interface here" systemctl start "$unit"
  expect "the journal: the bind error in one line, with the address" within 5 in_journal \
    "Server: cannot listen on 192.0.2.1:1234: Socket Error # 10049: Cannot assign requested address."
  refuse "the journal: no record starts with the error's second line" eval 'journal | grep -q "^Cannot assign"'
  settle

  expect "systemctl edit $unit: LANCHAT_ADDRESS= (every IPv4 address)" set_address ""
  expect "a relay started by hand holds port 1234" hold_port
  refuse "systemctl start fails for a taken port" systemctl start "$unit"
  expect "the journal: the taken port in one line, with the address" within 5 in_journal \
    "Server: cannot listen on 0.0.0.0:1234: Could not bind socket. Address and port are already in use."
  settle
  [ -n "$hand_relay" ] && kill "$hand_relay" && wait "$hand_relay"
  expect "with the port free again, systemctl restart" systemctl restart "$unit"
  expect "systemctl stop" systemctl stop "$unit"
} >>/check/checks.log 2>&1
journal >/check/journal.log 2>&1
echo done >>"$results"
