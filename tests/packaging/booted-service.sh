#!/usr/bin/env bash
# The relay as a systemd service, for real: a Debian 12 container boots
# systemd (systemd-nspawn -b), installs the packages and runs
# service-checks.sh inside, which writes its findings to a folder shared with
# this script and powers the container off.
#   booted-service.sh SERVER_DEB CLIENT_DEB TRANSITIONAL_DEB OLD_DEB CACHE_DIR
#       run the checks (exit 77: skipped, with the reason); OLD_DEB is the
#       single package lanchat of 1.0.0, which the checks upgrade
#   booted-service.sh --root SERVER_DEB CLIENT_DEB TRANSITIONAL_DEB OLD_DEB CACHE_DIR
#       only make the cached root (needs the network)
#
# The root (debootstrap, then the packages' dependencies, installed by apt
# through a package install and a purge: the relay's with its recommends,
# as an administrator's apt installs it, noting what it pulled in; the chat
# window's without; and nats-server, the engine of a relay's credentials
# check) is made once and kept under CACHE_DIR, named after what
# it holds: packages with other dependencies get a new one. The container has
# no network of its own (--private-network), so everything the packages need
# is in the root before it boots. Each boot runs on a throw-away copy
# (--ephemeral), so that every run starts from the same state. Its systemd
# gets what the unit's IP ranges (IPAddressAllow=) need, a BPF program on the
# service's cgroup: the unified cgroup hierarchy, which nspawn would not
# choose on a host that mixes both, and the bpf() system call, which
# nspawn's filter otherwise holds back.
set -uo pipefail
only_root=no
[ "${1:-}" = --root ] && { only_root=yes; shift; }
arguments="$*"
server_deb=$1
client_deb=$2
transitional_deb=$3
old_deb=$4
cache=$5
here=$(cd "$(dirname "$0")" && pwd)
mirror=${LANCHAT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# Raised whenever the way the root is made changes, so that old roots go.
recipe=3
# What the relay's package pulled in, noted in the root as it was made.
pulled=/var/lib/lanchat-root/relay-pulls

skip() {
  echo "skipped: $*" >&2
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, systemd-nspawn)"
for tool in systemd-nspawn debootstrap dpkg-deb sha256sum timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps test)"
done
for deb in "$server_deb" "$client_deb" "$transitional_deb"; do
  [ -f "$deb" ] || fail "no package at $deb: make it with scripts/build-deb"
done
[ -f "$old_deb" ] || fail "no package at $old_deb: make it with $here/make-old-package"
[ "$(dpkg --print-architecture)" = "$(dpkg-deb -f "$old_deb" Architecture)" ] ||
  skip "the package of 1.0.0 is for $(dpkg-deb -f "$old_deb" Architecture), this machine is $(dpkg --print-architecture)"

key=$({
  echo "recipe $recipe $mirror"
  for deb in "$server_deb" "$client_deb" "$old_deb"; do dpkg-deb -f "$deb" Package Depends Recommends; done
} | sha256sum | cut -c1-16)
root=$cache/debian12-$key

# The unit that runs the checks once the container has booted, and powers
# it off when they end, whatever their outcome.
write_check_unit() {
  cat >"$1/etc/systemd/system/lanchat-checks.service" <<'EOF'
[Unit]
Description=LAN chat service checks
ConditionPathExists=/check/service-checks.sh
After=multi-user.target
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=oneshot
ExecStart=/bin/bash /check/service-checks.sh
TimeoutStartSec=240
StandardOutput=append:/check/checks.log
StandardError=append:/check/checks.log

[Install]
WantedBy=multi-user.target
EOF
  ln -sf /etc/systemd/system/lanchat-checks.service "$1/etc/systemd/system/multi-user.target.wants/"
}

make_root() {
  mkdir -p "$cache"
  local host=${mirror#*://}
  host=${host%%/*}
  timeout 10 bash -c "exec 3<>/dev/tcp/$host/80" 2>/dev/null ||
    skip "no root cached in $cache, and $host cannot be reached to make one (in a network namespace" \
      "without internet, make it first from outside: $0 --root $arguments)"
  local making
  making=$(mktemp -d "$cache/making.XXXXXX")
  echo "== making the Debian 12 root ($mirror), kept as $root"
  local started=$SECONDS
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,iproute2 bookworm "$making/root" "$mirror" \
    >"$making/debootstrap.log" 2>&1; then
    tail -n 20 "$making/debootstrap.log"
    rm -rf "$making"
    fail "debootstrap could not make the root"
  fi
  # The packages' dependencies, through apt with the host's network (no -b,
  # no --private-network), then the packages themselves go. The package of
  # 1.0.0 needs nothing that the chat window's does not.
  cp "$server_deb" "$making/root/var/tmp/lanchat-server.deb"
  cp "$client_deb" "$making/root/var/tmp/lanchat-client.deb"
  if ! systemd-nspawn -q -D "$making/root" --register=no --keep-unit -E DEBIAN_FRONTEND=noninteractive \
    sh -c 'installed() { dpkg-query -W -f="\${Package}\n" | sort; }
           apt-get update -qq && installed >/var/tmp/before &&
           apt-get install -y -qq /var/tmp/lanchat-server.deb && installed >/var/tmp/after &&
           mkdir -p '"$(dirname "$pulled")"' &&
           comm -13 /var/tmp/before /var/tmp/after | grep -vx lanchat-server >'"$pulled"';
           apt-get install -y -qq --no-install-recommends /var/tmp/lanchat-client.deb nats-server &&
           dpkg --purge lanchat-server lanchat-client && apt-get clean &&
           rm -rf /var/lib/apt/lists/* /var/tmp/lanchat-*.deb /var/tmp/before /var/tmp/after' \
    >"$making/apt.log" 2>&1; then
    tail -n 20 "$making/apt.log"
    rm -rf "$making"
    fail "the package's dependencies could not be installed in the root"
  fi
  write_check_unit "$making/root"
  rm -rf "$cache"/debian12-*
  mv "$making/root" "$root"
  rm -rf "$making"
  echo "root made in $((SECONDS - started)) s: $(du -sh "$root" | cut -f1)"
}

[ -d "$root" ] || make_root
[ $only_root = yes ] && exit 0

# On a relay host, apt installs the relay's package with its recommends:
# no font, no GTK, no desktop theme among them.
echo "the relay's package pulled in $(wc -l <"$root$pulled") packages: $(tr '\n' ' ' <"$root$pulled")"
desktop=$(grep -E '^fonts-|gtk|theme' "$root$pulled")
[ -z "$desktop" ] || fail "the relay's package pulls what a desktop needs: $(echo $desktop)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$server_deb" "$work/lanchat-server.deb"
cp "$client_deb" "$work/lanchat-client.deb"
cp "$transitional_deb" "$work/lanchat-transitional.deb"
cp "$old_deb" "$work/lanchat-1.0.0.deb"
cp "$here/service-checks.sh" "$work/"
started=$SECONDS
echo "== booting the container ($root, a throw-away copy)"
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 timeout -k 10 280 systemd-nspawn -q --ephemeral -D "$root" -b --private-network \
  --register=no --keep-unit --system-call-filter=bpf --bind="$work:/check" >"$work/boot.log" 2>&1
status=$?
echo "the container ran $((SECONDS - started)) s (exit code $status)"
results=$work/results
if ! grep -qx booted "$results" 2>/dev/null; then
  tail -n 30 "$work/boot.log"
  skip "the container did not boot here (systemd-nspawn exit code $status)"
fi
cat "$results"
if [ -s "$work/checks.log" ]; then
  echo "-- what the checks' commands said:"
  cat "$work/checks.log"
fi
grep -qx done "$results" || fail "the checks did not finish (exit code $status; time limit 280 s)"
if grep -q '^FAILED' "$results"; then
  echo "-- the relay's journal:"
  cat "$work/journal.log" 2>/dev/null
  fail "$(grep -c '^FAILED' "$results") checks failed"
fi
echo "all checks passed"
