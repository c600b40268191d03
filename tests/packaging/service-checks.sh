#!/bin/bash
# Runs inside the booted container (lanchat-checks.service, see
# booted-service.sh), as an administrator would work: the relay's package
# installed alone, as on a relay host, the relay started, reached, stopped
# and moved with systemctl as the README says, the package upgraded and
# purged; then a machine with the single package lanchat of 1.0.0 upgraded
# with apt to the packages of each role. Each check writes "ok: WHAT" or
# "FAILED: WHAT" to /check/results, the commands' words go to
# /check/checks.log, and the line "done" ends the run. Every wait is bounded.
set -u
results=/check/results
unit=lanchat-server
dropin=/etc/systemd/system/$unit.service.d/override.conf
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
enabled() { systemctl is-enabled --quiet "$unit"; }
# The words the relay's process was started with, as ps shows them.
relay_command() { tr '\0' ' ' <"/proc/$(property MainPID)/cmdline" | sed 's/ $//'; }
# The administrator's drop-in, written as the README says: systemctl edit
# (the editor here writes the lines given) reloads systemd. It wants a
# terminal: script(1) gives it one.
edit_unit() {
  LANCHAT_TEST_DROPIN=$(printf '[Service]\n'; printf '%s\n' "$@") SYSTEMD_EDITOR=/check/dropin-editor \
    script -qec "systemctl edit $unit" /dev/null
}
cat >/check/dropin-editor <<'EOF'
#!/bin/sh
printf '%s\n' "$LANCHAT_TEST_DROPIN" >"$1"
EOF
chmod +x /check/dropin-editor
set_address() {
  edit_unit "Environment=LANCHAT_ADDRESS=$1" && [[ " $(property Environment) " == *" LANCHAT_ADDRESS=$1 "* ]]
}
# After a failed start, a relay left to Restart=on-failure is stopped.
settle() { systemctl stop "$unit"; systemctl reset-failed "$unit" 2>/dev/null; true; }

# Two plain TCP clients from ADDRESS (by default 127.0.0.1), an address of
# this machine: a line from each reaches the other.
chat_line() {
  local from=${1:-127.0.0.1} line
  exec 3<>"/dev/tcp/$from/1234" || return 1
  printf 'first> listed\r\n' >&3
  IFS= read -r -t 10 line <&3 && [ "$line" = $'first> listed\r' ] || return 1
  exec 4<>"/dev/tcp/$from/1234" || return 1
  printf 'second> 안녕하세요\r\n' >&4
  IFS= read -r -t 10 line <&3 && [ "$line" = $'second> 안녕하세요\r' ] || return 1
  exec 3>&- 4>&-
}
# A client from ADDRESS gets its line back within 3 s. A packet the unit's
# IP ranges refuse is dropped: the connect itself never completes.
one_line_from() {
  local line
  exec 3<>"/dev/tcp/$1/1234" && printf 'from> %s\r\n' "$1" >&3 &&
    IFS= read -r -t 2 line <&3 && [ "$line" = "from> $1"$'\r' ]
}
served_from() { timeout 3 bash -c "$(declare -f one_line_from); one_line_from $1"; }

# 64 connections from this machine stay open (a read waits: nothing to
# read); the 65th ends at once, reset (read fails without waiting).
cap_of_64() {
  local held=() fd line status
  for _ in $(seq 64); do
    exec {fd}<>/dev/tcp/127.0.0.1/1234 || return 1
    held+=("$fd")
  done
  IFS= read -r -t 1 line <&"${held[63]}"
  status=$?
  [ $status -gt 128 ] || { echo "the 64th: read $status"; return 1; }
  exec {fd}<>/dev/tcp/127.0.0.1/1234 || return 1
  IFS= read -r -t 5 line <&"$fd"
  status=$?
  exec {fd}>&-
  for fd in "${held[@]}"; do exec {fd}>&-; done
  [ $status -eq 1 ] || { echo "the 65th: read $status"; return 1; }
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

# The relay runs again, in a new process, on the program now installed.
restarted_since() {
  active && [ "$(property MainPID)" != "$1" ] &&
    [ "$(readlink "/proc/$(property MainPID)/exe")" = /usr/lib/lanchat/Server ]
}

# An engine on this machine that takes only the relays' user, with
# JetStream for the chat's stream.
engine_password=only-in-root-s-file
start_engine() {
  install -d -o nats -g nats -m 0750 /var/lib/nats
  printf '%s\n' "host: 127.0.0.1" "port: 4222" "jetstream { store_dir: /var/lib/nats }" \
    "authorization { users: [ { user: relay, password: \"$engine_password\" } ] }" >/etc/nats-server.conf
  systemctl restart nats-server && within 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/4222' 2>/dev/null
}

# A credential as the relay's user finds it: the file systemd copied for
# the service, owned by that user and readable by nobody else.
credential=/run/credentials/$unit.service/cluster-auth
credential_for_the_relay() {
  local pid uid
  pid=$(property MainPID)
  uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
  echo "the copy: $(stat -c '%a %u:%g %n' "$credential"), the relay's user: $uid"
  [ "$(stat -c '%a %u' "$credential")" = "400 $uid" ] && cmp -s "$credential" /etc/lanchat/engine.auth &&
    [[ " $(property Environment) " == *" LANCHAT_CLUSTER_AUTH=$credential "* ]]
}

{
  # A start that fails waits no longer than this, should READY=1 never come.
  mkdir -p "/run/systemd/system/$unit.service.d"
  printf '[Service]\nTimeoutStartSec=20\n' >"/run/systemd/system/$unit.service.d/checks.conf"

  expect "the relay's package installs alone" dpkg -i /check/lanchat-server.deb
  expect "installed, the relay is not started" inactive
  refuse "installed, the relay is not enabled" enabled
  expect "systemctl enable --now $unit" systemctl enable --now "$unit"
  expect "the relay runs" active
  expect "STATUS=Listening on 0.0.0.0:1234..." eval '[[ "$(property StatusText)" == "Listening on 0.0.0.0:1234"* ]]'
  expect "the journal: Server: listening on 0.0.0.0:1234" within 5 in_journal "Server: listening on 0.0.0.0:1234"
  expect "a chat line through the service" chat_line
  expect "TasksMax=10240" test "$(property TasksMax)" = 10240
  # One rating: its exit code says whether it is above 1.0, its words what it is.
  echo "\$ systemd-analyze security --no-pager --threshold=10 $unit"
  rating=$(systemd-analyze security --no-pager --threshold=10 "$unit")
  rated=$?
  exposure=$(grep 'Overall exposure level' <<<"$rating")
  echo "$exposure"
  expect "systemd-analyze security, no worse than 1.0: ${exposure#*: }" test "$rated" -eq 0
  # The unit's settings as they come: what is set is passed, nothing empty.
  echo "relay: $(relay_command)"
  expect "ps: the relay runs as /usr/lib/lanchat/Server --max-per-address 64, no empty option" \
    test "$(relay_command)" = "/usr/lib/lanchat/Server --max-per-address 64"
  expect "systemctl status shows the same command" \
    eval 'systemctl status --no-pager -l "$unit" | grep -E "[0-9]+ /usr/lib/lanchat/Server --max-per-address 64$"'
  expect "the cap is in force: 64 connections from 127.0.0.1 held, the 65th refused" cap_of_64
  expect "the journal: the refusals in one line" \
    within 5 in_journal "Server: 64 connections from 127.0.0.1 already; refusing more"

  # Who reaches the relay: this machine's addresses of a private network and
  # of a public one, each a client's source address towards itself.
  ip address add 192.168.77.7/32 dev lo
  ip address add 203.0.113.7/32 dev lo
  expect "a client from 192.168.77.7, a private network, is served" chat_line 192.168.77.7
  refuse "a client from 203.0.113.7, a public address, is not" served_from 203.0.113.7
  journalctl -b --no-pager | grep -i "firewall"
  expect "systemctl edit $unit: IPAddressAllow=203.0.113.0/24" edit_unit "IPAddressAllow=203.0.113.0/24"
  expect "systemctl restart" systemctl restart "$unit"
  expect "with that drop-in, a client from 203.0.113.7 is served" served_from 203.0.113.7
  expect "systemctl edit $unit: IPAddressAllow= then only 127.0.0.1" edit_unit "IPAddressAllow=" "IPAddressAllow=127.0.0.1"
  expect "systemctl restart" systemctl restart "$unit"
  refuse "with that drop-in, a client from 192.168.77.7 is not served" served_from 192.168.77.7
  expect "a client from 127.0.0.1 still is" served_from 127.0.0.1
  expect "systemctl edit $unit: back to the unit's ranges" set_address ""

  pid=$(property MainPID)
  expect "systemctl restart" systemctl restart "$unit"
  expect "a restart runs a new relay" test "$(property MainPID)" != "$pid"
  pid=$(property MainPID)
  expect "the package upgrades while the relay runs" dpkg -i /check/lanchat-server.deb
  expect "the upgrade restarted the running relay" within 10 restarted_since "$pid"

  expect "systemctl stop exits 0, a connected client sees an orderly end" orderly_end_at_a_client
  expect "the package upgrades while the relay is stopped" dpkg -i /check/lanchat-server.deb
  sleep 1
  expect "the upgrade left the stopped relay stopped" inactive

  expect "systemctl edit $unit: LANCHAT_ADDRESS=127.0.0.1:0" set_address 127.0.0.1:0
  refuse "systemctl start fails for an address that does not parse" systemctl start "$unit"
  expect "the journal, first record: the bad port" \
    within 5 in_journal 'Server: bad port "0": a port is a number from 1 to 65535'
  expect "the journal, second record: Try 'Server --help' for more information." \
    in_journal "Try 'Server --help' for more information."
  refuse "the journal: no usage" eval 'journal | grep -q "^Usage:"'
  settle

  expect "systemctl edit $unit: LANCHAT_ADDRESS=192.0.2.1" set_address 192.0.2.1
  refuse "systemctl start fails for an address of no interface here" systemctl start "$unit"
  expect "the journal: the bind error in one line, with the address" within 5 in_journal \
    "Server: cannot listen on 192.0.2.1:1234: Socket Error # 10049: Cannot assign requested address."
  refuse "the journal: no record starts with the error's second line" eval 'journal | grep -q "^Cannot assign"'
  settle

  # A setting that is set reaches the relay as its option.
  expect "systemctl edit $unit: LANCHAT_CHAT=office, no LANCHAT_CLUSTER" edit_unit "Environment=LANCHAT_CHAT=office"
  refuse "systemctl start fails: --chat without --cluster" systemctl start "$unit"
  expect "the journal: the relay was given --chat" within 5 in_journal \
    "Server: --chat names a chat of an engine: it needs --cluster"
  settle

  expect "systemctl edit $unit: LANCHAT_ADDRESS= (every IPv4 address)" set_address ""
  expect "a relay started by hand holds port 1234" hold_port
  refuse "systemctl start fails for a taken port" systemctl start "$unit"
  expect "the journal: the taken port in one line, with the address" within 5 in_journal \
    "Server: cannot listen on 0.0.0.0:1234: Could not bind socket. Address and port are already in use."
  settle
  [ -n "$hand_relay" ] && kill "$hand_relay" && wait "$hand_relay"
  expect "with the port free again, systemctl restart" systemctl restart "$unit"

  # The engine link's credentials, root's alone, reach the relay's own user
  # through systemd, as the README's drop-in has it, and a local engine
  # that demands them takes the relay.
  expect "an engine that demands a password runs" start_engine
  install -d -m 0700 /etc/lanchat
  (umask 077 && printf 'user=relay\npassword=%s\n' "$engine_password" >/etc/lanchat/engine.auth)
  expect "systemctl edit $unit: LANCHAT_CLUSTER_AUTH=/etc/lanchat/engine.auth, root's file" edit_unit \
    "Environment=LANCHAT_CLUSTER=nats://127.0.0.1:4222" "Environment=LANCHAT_CLUSTER_AUTH=/etc/lanchat/engine.auth"
  refuse "systemctl restart fails: the relay's own user cannot read root's file" systemctl restart "$unit"
  expect "the journal: the file and why" within 5 in_journal \
    'Server: bad --cluster-auth file "/etc/lanchat/engine.auth": Permission denied'
  settle
  expect "systemctl edit $unit: LoadCredential=cluster-auth:/etc/lanchat/engine.auth, LANCHAT_CLUSTER_AUTH=%d/cluster-auth" \
    edit_unit "Environment=LANCHAT_CLUSTER=nats://127.0.0.1:4222" "LoadCredential=cluster-auth:/etc/lanchat/engine.auth" \
    "Environment=LANCHAT_CLUSTER_AUTH=%d/cluster-auth"
  expect "systemctl start: the relay links the engine with its credentials" systemctl start "$unit"
  expect "the credential is the relay's user's alone (0400), at LANCHAT_CLUSTER_AUTH" credential_for_the_relay
  expect "ps: --cluster-auth names systemd's copy, and no secret" test "$(relay_command)" = \
    "/usr/lib/lanchat/Server --max-per-address 64 --cluster nats://127.0.0.1:4222 --cluster-auth $credential"
  expect "a chat line through the service and the engine" chat_line
  refuse "the journal holds no secret" eval 'journal | grep -qF "$engine_password"'

  expect "systemctl edit $unit: LANCHAT_ADDRESS=127.0.0.1:1234" set_address 127.0.0.1:1234
  expect "the package is purged" dpkg --purge lanchat-server
  refuse "the purge removed the unit's enabling" test -e "/etc/systemd/system/multi-user.target.wants/$unit.service"
  expect "the purge left the administrator's drop-in" grep -qx "Environment=LANCHAT_ADDRESS=127.0.0.1:1234" "$dropin"
  rm -rf "$(dirname "$dropin")"

  # A machine that had the single package lanchat of 1.0.0, its relay
  # enabled, running and moved by a drop-in, upgraded as the README says.
  expect "the package of 1.0.0 installs" dpkg -i /check/lanchat-1.0.0.deb
  expect "1.0.0: systemctl enable --now $unit" systemctl enable --now "$unit"
  expect "1.0.0: systemctl edit $unit: LANCHAT_ADDRESS=127.0.0.1:1234" set_address 127.0.0.1:1234
  expect "1.0.0: systemctl restart" systemctl restart "$unit"
  expect "1.0.0: a chat line through the service" chat_line
  pid=$(property MainPID)
  expect "apt upgrades lanchat to the packages of each role" apt-get install -y --no-install-recommends \
    /check/lanchat-transitional.deb /check/lanchat-server.deb /check/lanchat-client.deb
  expect "lanchat is the transitional package now, lanchat-server and lanchat-client installed" test \
    "$(dpkg-query -W -f='${Package} ${Version} ${Status}\n' lanchat lanchat-server lanchat-client | LC_ALL=C sort |
      cut -d' ' -f1,2,5 | tr '\n' ' ')" \
    = "lanchat $(dpkg-deb -f /check/lanchat-transitional.deb Version) installed lanchat-client $(dpkg-deb -f /check/lanchat-client.deb Version) installed lanchat-server $(dpkg-deb -f /check/lanchat-server.deb Version) installed "
  expect "the upgrade restarted the running relay on the new program" within 10 restarted_since "$pid"
  expect "the relay is still enabled" enabled
  expect "the drop-in still counts: Listening on 127.0.0.1:1234..." eval '[[ "$(property StatusText)" == "Listening on 127.0.0.1:1234"* ]]'
  expect "a chat line through the upgraded service" chat_line
  pid=$(property MainPID)
  expect "apt purges the transitional package" apt-get purge -y lanchat
  expect "the relay still runs, the same one" test "$(property MainPID)" = "$pid"
  expect "the relay is still enabled" enabled

  # And a relay of 1.0.0 that is enabled but stopped stays so.
  dpkg --purge lanchat-server lanchat-client >/dev/null
  expect "the package of 1.0.0 installs again" dpkg -i /check/lanchat-1.0.0.deb
  expect "1.0.0: systemctl enable $unit, not started" systemctl enable "$unit"
  expect "apt upgrades lanchat to the packages of each role" apt-get install -y --no-install-recommends \
    /check/lanchat-transitional.deb /check/lanchat-server.deb /check/lanchat-client.deb
  sleep 1
  expect "the relay is still stopped" inactive
  expect "the relay is still enabled" enabled

  # The window's settings are the administrator's too.
  mkdir -p /etc/xdg/lanchat
  echo relay=chat-host >/etc/xdg/lanchat/client.conf
  expect "the chat window's package is purged" apt-get purge -y lanchat-client
  expect "the purge left /etc/xdg/lanchat/client.conf" grep -qx relay=chat-host /etc/xdg/lanchat/client.conf
} >>/check/checks.log 2>&1
journal >/check/journal.log 2>&1
echo done >>"$results"
