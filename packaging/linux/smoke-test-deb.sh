#!/usr/bin/env bash
# Makes the .deb from a built tree (default build/) and installs it with apt-get into a throwaway
# root: a copy-on-write overlay of this system in a mount namespace of its own, gone when the
# check ends, so nothing is installed over this machine's system or an installed orvel. There it
# starts the installed /usr/bin/orvel_rx for a moment on Qt's offscreen platform, with a private
# audio server, in a network namespace of its own (tests/isolated.sh): it must still run after a
# second, hold UDP port 26002 and have its playback stream open. Needs root (as CI runs it); for
# anyone else it says so and leaves the check out.
# Usage: packaging/linux/smoke-test-deb.sh [BUILD_DIR]
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/../.."
here=$PWD

case ${1:-} in
--inside)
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
  # Up: the port held and the playback stream open; then still running a second later.
  for _ in $(seq 200); do
    # Port 26002 is 6592 in hexadecimal, as /proc/net/udp writes it.
    awk 'NR > 1 && $2 ~ /:6592$/ { found = 1 } END { exit !found }' /proc/net/udp &&
      [ -n "$(pactl list short sink-inputs)" ] && break
    kill -0 "$rx" 2>/dev/null || break
    sleep 0.05
  done
  sleep 1
  kill -0 "$rx" 2>/dev/null || { echo "FAIL: the installed orvel_rx ended at start" >&2; exit 1; }
  awk 'NR > 1 && $2 ~ /:6592$/ { found = 1 } END { exit !found }' /proc/net/udp ||
    { echo "FAIL: the installed orvel_rx does not hold UDP port 26002" >&2; exit 1; }
  [ -n "$(pactl list short sink-inputs)" ] ||
    { echo "FAIL: the installed orvel_rx has no playback stream" >&2; exit 1; }
  echo "installed orvel_rx runs: UDP port 26002 held, playback stream open"
  exit 0
  ;;
--root)
  # In a mount namespace of our own: the overlay, then the install and the run inside it.
  deb=$2 top=$3
  mount -t tmpfs orvel-deb-root "$top"
  mkdir "$top/upper" "$top/work" "$top/root"
  mount -t overlay orvel-deb-root -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
  for fs in proc sys dev; do mount --rbind "/$fs" "$top/root/$fs"; done
  export DEBIAN_FRONTEND=noninteractive
  chroot "$top/root" apt-get install -y -q "$deb" >/dev/null
  for f in /usr/bin/orvel_tx /usr/bin/orvel_rx /usr/share/applications/orvel_tx.desktop \
           /usr/share/applications/orvel_rx.desktop; do
    [ -e "$top/root$f" ] || { echo "FAIL: the package did not install $f" >&2; exit 1; }
  done
  chroot "$top/root" "$here/tests/isolated.sh" "$script" --inside
  ;;
*)
  build=${1:-build}
  rm -f "$build"/orvel_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  debs=("$build"/orvel_*.deb)
  deb=$(realpath "${debs[0]}")
  echo "made $deb"
  dpkg-deb -f "$deb" Depends
  if [ "$(id -u)" -ne 0 ]; then
    echo "smoke-test-deb: installing the package into a throwaway root needs root; check left out" >&2
    exit 0
  fi
  # The overlay and everything mounted for it go with the namespace.
  top=$(mktemp -d /tmp/orvel-deb-root.XXXXXX)
  rc=0
  unshare --mount --propagation private -- "$script" --root "$deb" "$top" || rc=$?
  rmdir "$top"
  exit $rc
  ;;
esac
