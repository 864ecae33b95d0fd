#!/usr/bin/env bash
# Renders the README's pictures of both windows, docs/images/orvel_tx.png and orvel_rx.png, from
# the built programs (default build/; scripts/build.sh makes it): each runs on an X server of this
# script's own (Xvfb, Qt's xcb platform) with a private PulseAudio server, in a network namespace
# of its own with only loopback (tests/isolated.sh), framed by openbox. xdotool types a sample broadcast address into
# orvel_tx's Nodename field without pressing Connect; xwd grabs each window and ImageMagick's
# convert makes the PNG. Needs xvfb, openbox, xdotool, x11-apps, x11-utils and imagemagick.
# Usage: scripts/screenshots.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
  build=$(realpath "${1:-build}")
  for tool in Xvfb openbox xdotool xwd xwininfo xprop /usr/bin/convert pulseaudio pactl; do
    command -v "$tool" >/dev/null || {
      echo "$tool is missing: apt-get install --no-install-recommends xvfb openbox xdotool" \
           "x11-apps x11-utils imagemagick pulseaudio pulseaudio-utils" >&2
      exit 1
    }
  done
  for program in orvel_tx orvel_rx; do
    [ -x "$build/$program/$program" ] || { echo "no $build/$program/$program: run scripts/build.sh" >&2; exit 1; }
  done
  exec tests/isolated.sh "$0" --inside "$build"
fi

build=$2
out=docs/images
mkdir -p "$out"
work=$(mktemp -d /tmp/orvel-screenshots.XXXXXX)
# shellcheck source=tests/tools/pulse_server.sh
. tests/tools/pulse_server.sh
pids=()
cleanup() {
  local i
  # The programs first, the X server last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
pulse_start "$work/pulse"

# An X server of our own; it writes the display number it took into the file.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start; see $work/xvfb.log" >&2; exit 1; }
DISPLAY=:$(tr -d '\n' < "$work/display")
export DISPLAY
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

# A window manager, for the title bar and the close box.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done

# grab WINDOW NAME: the window with its frame (the top window below the root that holds it).
grab() {
  local window=$1 parent root
  root=$(xwininfo -root | awk '/Window id:/ { print $4 }')
  while parent=$(xwininfo -tree -id "$window" | awk '/Parent window id:/ { print $4 }') &&
        [ -n "$parent" ] && [ "$((parent))" != "$((root))" ]; do
    window=$parent
  done
  xwd -silent -id "$window" | /usr/bin/convert xwd:- -strip "$out/$2.png"
  echo "wrote $out/$2.png"
}

"$build/orvel_rx/orvel_rx" &
pids+=($!)
rx_window=$(xdotool search --sync --onlyvisible --name '^orvel_rx$' | head -n 1)
sleep 1
grab "$rx_window" orvel_rx

"$build/orvel_tx/orvel_tx" &
pids+=($!)
tx_window=$(xdotool search --sync --onlyvisible --name '^orvel_tx$' | head -n 1)
sleep 0.5
xdotool windowfocus --sync "$tx_window"
# Typed only, never sent: no Enter, no click on Connect.
xdotool type --delay 20 "192.168.1.255"
sleep 0.5
grab "$tx_window" orvel_tx
