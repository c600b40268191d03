#!/usr/bin/env bash
# What `cmake --install` lays out for a build's own prefix (/usr/local unless
# configured otherwise), installed under a temporary DESTDIR:
#   install-tree.sh BUILD_DIR PREFIX VERSION
# Every file of both roles in its place (the transitional package's are
# only in the package), the unit starting the installed relay, and the
# launchers on PATH running their programs from there.
set -euo pipefail
build=$1
prefix=$2
version=$3
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

destdir=$(mktemp -d)
trap 'rm -rf "$destdir"' EXIT
DESTDIR=$destdir cmake --install "$build" >/dev/null
root=$destdir$prefix

expected=(
  bin/lanchat-server bin/lanchat-client lib/lanchat/Server lib/lanchat/relay-service lib/lanchat/Client
  lib/lanchat/modules/ServerWindow.so
  share/applications/org.example.LanChat.desktop share/metainfo/org.example.LanChat.metainfo.xml
  share/icons/hicolor/scalable/apps/org.example.LanChat.svg
  share/man/man1/lanchat-server.1.gz share/man/man1/lanchat-client.1.gz lib/systemd/system/lanchat-server.service
  share/doc/lanchat-server/copyright share/doc/lanchat-server/changelog.gz
  share/doc/lanchat-server/examples/nats-server.conf
  share/doc/lanchat-client/copyright share/doc/lanchat-client/changelog.gz
)
for size in 16 32 48 64 128 256; do expected+=("share/icons/hicolor/${size}x${size}/apps/org.example.LanChat.png"); done
for file in "${expected[@]}"; do
  [ -f "$root/$file" ] || fail "$prefix/$file is missing"
done
for program in bin/lanchat-server bin/lanchat-client lib/lanchat/Server lib/lanchat/relay-service lib/lanchat/Client; do
  [ -x "$root/$program" ] || fail "$prefix/$program is not executable"
done
[ ! -e "$root/share/doc/lanchat" ] || fail "the transitional package's documents are installed"
echo "${#expected[@]} files in place under $prefix"

exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/lib/systemd/system/lanchat-server.service")
[ "$exec_start" = "$prefix/lib/lanchat/relay-service" ] ||
  fail "the unit starts $exec_start, not $prefix/lib/lanchat/relay-service"
echo "the unit starts $exec_start"

# The window first, offscreen: a build without the option opens a window
# there, which connects nowhere, until the time limit.
out=$(QT_QPA_PLATFORM=offscreen PATH="$root/bin:$PATH" timeout 20 lanchat-client --version </dev/null) ||
  fail "lanchat-client --version: exit code $?, output: $out"
[[ $out == *"$version"* ]] || fail "lanchat-client --version printed: $out"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PATH="$root/bin:$PATH" timeout 20 lanchat-server --version </dev/null) ||
  fail "lanchat-server --version: exit code $?, output: $out"
[[ $out == *"$version"* ]] || fail "lanchat-server --version printed: $out"
echo "the launchers on PATH print $version"
