#!/usr/bin/env bash
# The ecosystem's own checkers on the Debian packages:
#   checkers.sh lintian|desktop-entry|appstream|systemd-unit|systemd-security DEB...
# The packages are unpacked into one root, as dpkg would install them. Each
# check prints what its checker said and fails on any error or warning.
set -uo pipefail
check=$1
shift
debs=("$@")

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "no package at $deb: make it with scripts/build-deb" >&2; exit 1; }
  dpkg-deb -x "$deb" "$root" || exit 1
done

# Runs a checker; fails when it fails or, with --quiet-or-fail, says anything.
run() {
  local quiet=no
  [ "$1" = --quiet-or-fail ] && { quiet=yes; shift; }
  echo "\$ $*"
  local output status
  output=$("$@" 2>&1)
  status=$?
  [ -n "$output" ] && echo "$output"
  [ $status -eq 0 ] || { echo "FAILED: exit code $status"; return 1; }
  [ $quiet = yes ] && [ -n "$output" ] && { echo "FAILED: the checker found something to say"; return 1; }
  return 0
}

case $check in
  lintian)
    # Errors and warnings fail; the package's overrides, each with its
    # reason, are in packaging/debian/lintian-overrides.
    run lintian --fail-on error,warning --display-level '>=pedantic' --show-overrides "${debs[@]}"
    ;;
  desktop-entry)
    entry=$(echo "$root"/usr/share/applications/*.desktop)
    run --quiet-or-fail desktop-file-validate "$entry" || exit 1
    # What the validator cannot see: the command and the icon it names are in
    # the package, and the metainfo launches this entry.
    command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [ -x "$root/usr/bin/$command" ] || { echo "FAILED: Exec=$command is not in /usr/bin"; exit 1; }
    icon=$(sed -n 's/^Icon=//p' "$entry")
    for file in scalable/apps/$icon.svg {16x16,32x32,48x48,64x64,128x128,256x256}/apps/$icon.png; do
      [ -f "$root/usr/share/icons/hicolor/$file" ] || { echo "FAILED: no icon $file"; exit 1; }
    done
    grep -qF "<launchable type=\"desktop-id\">$(basename "$entry")</launchable>" "$root"/usr/share/metainfo/*.xml ||
      { echo "FAILED: the metainfo does not launch $(basename "$entry")"; exit 1; }
    echo "Exec=$command and Icon=$icon (SVG and 6 PNG sizes) are in the package; the metainfo launches it"
    # Without a colour emoji font, emoji in the chat show as boxes; Korean
    # is typed through an input method.
    recommends=$(dpkg-deb -f "${debs[0]}" Recommends)
    for wanted in fonts-noto-color-emoji "ibus-hangul | fcitx5-hangul"; do
      [[ ", $recommends," == *", $wanted,"* ]] ||
        { echo "FAILED: the package does not recommend $wanted (Recommends: $recommends)"; exit 1; }
    done
    echo "Recommends: $recommends"
    ;;
  appstream)
    # No network here: the screenshot's address is not fetched.
    run appstreamcli validate --no-net --pedantic "$root"/usr/share/metainfo/*.metainfo.xml
    ;;
  systemd-unit)
    # systemd-analyze verify wants the program of ExecStart= to exist: the
    # unit is checked as packaged, but pointing at the unpacked start script.
    # Documentation= is checked against the package's own manual page.
    unit=$root/usr/lib/systemd/system/lanchat-server.service
    checked=$root/check/lanchat-server.service
    mkdir -p "$root/check"
    sed "s|^ExecStart=/usr/lib/lanchat/relay-service$|ExecStart=$root/usr/lib/lanchat/relay-service|" "$unit" >"$checked"
    grep -qx "ExecStart=$root/usr/lib/lanchat/relay-service" "$checked" ||
      { echo "FAILED: the unit does not start /usr/lib/lanchat/relay-service:"; grep ExecStart "$unit"; exit 1; }
    MANPATH="$root/usr/share/man:" run --quiet-or-fail systemd-analyze verify "$checked"
    ;;
  systemd-security)
    # The unit's hardening as systemd rates it (lower is better): no worse
    # than 1.0, its rating since it admits only local and private addresses
    # (1.1 before). The booted service test rates the installed unit too.
    # One run shows the rating and fails above the threshold; grep always
    # keeps run's "$ ..." line, so under pipefail only the rating can fail
    # the pipe.
    unit=$root/usr/lib/systemd/system/lanchat-server.service
    run systemd-analyze security --offline=yes --no-pager --threshold=10 "$unit" | grep -E '^(\$|→|FAILED)' ||
      { echo "FAILED: the exposure is above 1.0"; exit 1; }
    ;;
  *)
    echo "unknown check: $check" >&2
    exit 2
    ;;
esac
