# shellcheck shell=bash
# A private X server (Xvfb) for shell scripts, with openbox as its window manager. Source this
# file, then:
#   x_start DIR   starts Xvfb on a display number it picks itself (-displayfd), with its files in
#                 DIR, and openbox on it with a home of its own (DIR/home, so the user's openbox
#                 settings play no part); points this shell's DISPLAY at it and sets
#                 QT_QPA_PLATFORM=xcb. X_PID and WM_PID are their pids.
#   x_stop        ends openbox and Xvfb (by those pids)
# With ORVEL_TEST_TITLE_FONT_SIZE set (points), openbox draws its title bars in a font of that
# size instead of its own 8 points: a taller title bar, bigger buttons and a wider caption.
# Never touches another X server: other developers' and tests' Xvfb may run beside it.

x_start() {
  local dir=$1 _
  mkdir -p "$dir/home"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
  X_PID=$!
  for _ in $(seq 400); do
    [ -s "$dir/display" ] && break
    kill -0 "$X_PID" 2>/dev/null || { echo "Xvfb ended at start; see $dir/xvfb.log" >&2; return 1; }
    sleep 0.05
  done
  [ -s "$dir/display" ] || { echo "Xvfb did not start within 20 s" >&2; return 1; }
  DISPLAY=:$(tr -d '\n' < "$dir/display")
  export DISPLAY QT_QPA_PLATFORM=xcb
  unset WAYLAND_DISPLAY
  if [ -n "${ORVEL_TEST_TITLE_FONT_SIZE:-}" ]; then
    mkdir -p "$dir/home/.config/openbox"
    sed '/<font place="\(Active\|Inactive\)Window">/,/<\/font>/ s|<size>[0-9]*</size>|<size>'"$ORVEL_TEST_TITLE_FONT_SIZE"'</size>|' \
      /etc/xdg/openbox/rc.xml >"$dir/home/.config/openbox/rc.xml"
    grep -q "<size>$ORVEL_TEST_TITLE_FONT_SIZE</size>" "$dir/home/.config/openbox/rc.xml" ||
      { echo "x_start: no title font size to change in /etc/xdg/openbox/rc.xml" >&2; return 1; }
  fi
  # With several X servers starting at once, openbox now and then fails to open a display that
  # takes other clients at that very moment ("Failed to open the display"): it is started again.
  local attempt
  for attempt in 1 2 3 4 5; do
    HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config openbox --sm-disable >"$dir/openbox.log" 2>&1 &
    WM_PID=$!
    for _ in $(seq 400); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
      kill -0 "$WM_PID" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$WM_PID" 2>/dev/null; then
      echo "openbox did not take the display within 20 s" >&2
      return 1
    fi
    wait "$WM_PID" 2>/dev/null || true
    WM_PID=''
    grep -q 'Failed to open the display' "$dir/openbox.log" || break
    sleep 0.2
  done
  echo "openbox ended at start (attempt $attempt):" >&2
  cat "$dir/openbox.log" >&2
  return 1
}

x_stop() {
  local pid
  for pid in "${WM_PID:-}" "${X_PID:-}"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  WM_PID=''
  X_PID=''
}
