#!/usr/bin/env bash
# Makes the .deb from a built tree (default build/), installs it with apt-get, and starts the
# installed /usr/bin/orvel_rx for a moment on Qt's offscreen platform, with a private PulseAudio
# server, in a network namespace of its own (tests/isolated.sh): it must still run after a second,
# hold UDP port 26002 and have its playback stream open. A package that was not installed before
# is removed again at the end.
# Usage: packaging/linux/smoke-test-deb.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--inside" ]; then
  work=$(mktemp -d /tmp/orvel-deb-smoke.XXXXXX)
  # shellcheck source=tests/tools/pulse_server.sh
  . tests/tools/pulse_server.sh
  rx=
  # shellcheck disable=SC2317  # called by the trap
  cleanup() {
    if [ -n "$rx" ]; then kill "$rx" 2>/dev/null || true; wait "$rx" 2>/dev/null || true; fi
    pulse_stop
    rm -rf "$work"
  }
  trap cleanup EXIT
  pulse_start "$work/pulse"
  QT_QPA_PLATFORM=offscreen /usr/bin/orvel_rx &
  rx=$!
  sleep 1
  kill -0 "$rx" 2>/dev/null || { echo "FAIL: the installed orvel_rx ended at start" >&2; exit 1; }
  # Port 26002 is 6592 in hexadecimal, as /proc/net/udp writes it.
  awk 'NR > 1 && $2 ~ /:6592$/ { found = 1 } END { exit !found }' /proc/net/udp ||
    { echo "FAIL: the installed orvel_rx does not hold UDP port 26002" >&2; exit 1; }
  [ -n "$(pactl list short sink-inputs)" ] ||
    { echo "FAIL: the installed orvel_rx has no playback stream" >&2; exit 1; }
  echo "installed orvel_rx runs: UDP port 26002 held, playback stream open"
  exit 0
fi

build=${1:-build}
rm -f "$build"/orvel_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/orvel_*.deb)
deb=$(realpath "${debs[0]}")
echo "made $deb"
dpkg-deb -f "$deb" Depends

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
installed_before=no
dpkg-query -W -f='${Status}' orvel 2>/dev/null | grep -q 'install ok installed' && installed_before=yes
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get install -y -q "$deb" >/dev/null
if [ "$installed_before" = no ]; then
  trap '$sudo apt-get remove -y -q orvel >/dev/null' EXIT
fi
for f in /usr/bin/orvel_tx /usr/bin/orvel_rx /usr/share/applications/orvel_tx.desktop \
         /usr/share/applications/orvel_rx.desktop; do
  [ -e "$f" ] || { echo "FAIL: the package did not install $f" >&2; exit 1; }
done
tests/isolated.sh "$0" --inside
