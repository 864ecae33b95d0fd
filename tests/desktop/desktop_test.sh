#!/usr/bin/env bash
# The real programs on a private X server with openbox (x_server.sh) and a private PulseAudio
# server, as a desktop sees them:
#  - each window's class (WM_CLASS) is the program's own and matches StartupWMClass in its
#    desktop entry, and the two differ;
#  - each window carries an icon (_NET_WM_ICON), drawn: opaque pixels of more than one colour;
#  - the frame hints (_MOTIF_WM_HINTS) ask for a minimise and a close box and no maximise box,
#    and openbox allows minimising and closing (_NET_WM_ALLOWED_ACTIONS);
#  - when the X server goes away under them, both end with status 0 and one line on stderr.
# Usage: tests/desktop/desktop_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d /tmp/orvel-desktop.XXXXXX)
# shellcheck source=tests/desktop/x_server.sh
. "$source_dir/tests/desktop/x_server.sh"
# shellcheck source=tests/tools/pulse_server.sh
. "$source_dir/tests/tools/pulse_server.sh"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  x_stop
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

pulse_start "$work/pulse"
x_start "$work/x"

# The window named NAME that openbox has framed, or nothing.
framed_window() {
  local w
  for w in $(xdotool search --name "^$1\$" 2>/dev/null || true); do
    if xprop -id "$w" _NET_FRAME_EXTENTS 2>/dev/null | grep -q '='; then
      echo "$w"
      return
    fi
  done
}

declare -A window pid
for program in orvel_rx orvel_tx; do
  "$build_dir/$program/$program" 2>"$work/$program.err" &
  pid[$program]=$!
  pids+=("${pid[$program]}")
done
for program in orvel_rx orvel_tx; do
  # The program's main window: the one openbox has framed and named after the program.
  for _ in $(seq 400); do
    window[$program]=$(framed_window "$program")
    [ -n "${window[$program]}" ] && break
    kill -0 "${pid[$program]}" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "${window[$program]}" ] ||
    { echo "FAIL: no framed window of $program; it said: $(cat "$work/$program.err")" >&2; exit 1; }
done

# WM_CLASS against the desktop entries.
classes=()
for program in orvel_tx orvel_rx; do
  class=$(xprop -id "${window[$program]}" WM_CLASS)
  entry=$(sed -n 's/^StartupWMClass=//p' "$source_dir/packaging/linux/$program.desktop")
  [ -n "$entry" ] || fail "$program.desktop has no StartupWMClass"
  [ "$class" = "WM_CLASS(STRING) = \"$program\", \"$program\"" ] ||
    fail "$program's window: $class, expected instance and class \"$program\""
  [[ "$class" == *", \"$entry\"" ]] || fail "$program's window: $class; its desktop entry says StartupWMClass=$entry"
  classes+=("$class")
  echo "$program: $class, StartupWMClass=$entry"
done
[ "${classes[0]}" != "${classes[1]}" ] || fail "both programs' windows have the same class: ${classes[0]}"

for program in orvel_tx orvel_rx; do
  w=${window[$program]}
  # The icon: Qt writes the sizes it has, the smallest first, each as its width, its height and
  # its pixels as ARGB. Each must be drawn: the program's icons fill most of their square with
  # opaque colour, in more than one colour.
  icon=$(xprop -id "$w" -notype -f _NET_WM_ICON 32c ' = $0+' _NET_WM_ICON | sed -n 's/^_NET_WM_ICON = //p')
  [[ "$icon" == "16, 16, "* ]] || fail "$program's window has no 16x16 icon: ${icon:0:40}"
  sizes=$(tr -d ' ' <<<"$icon" | tr ',' '\n' | awk '
    # Each size: its width, its height, then its pixels; one line for each, SIZE:OPAQUE:COLOURS:PIXELS.
    function report() { printf "%dx%d:%d:%d:%d\n", w, h, opaque, colours, seen }
    state == 0 { w = $1; state = 1; next }
    state == 1 { h = $1; seen = 0; opaque = 0; colours = 0; split("", seen_colour); state = 2; next }
    { seen++ }
    $1 >= 4278190080 { opaque++; if (!($1 in seen_colour)) { seen_colour[$1] = 1; colours++ } }
    seen == w * h { report(); state = 0 }
    END { if (state == 2) report() }')
  echo "$program: icon sizes (size:opaque pixels:opaque colours:pixels) $(tr '\n' ' ' <<<"$sizes")"
  [ -n "$sizes" ] || fail "$program's window has no icon"
  while IFS=: read -r size opaque colours pixels; do
    [ -n "$size" ] || continue
    (( pixels == ${size%x*} * ${size#*x} )) || fail "$program's ${size} icon is cut short: $pixels pixels"
    if (( opaque * 2 < pixels )); then
      fail "$program's ${size} icon is not drawn: $opaque of its $pixels pixels are opaque"
    elif (( colours < 2 )); then
      fail "$program's ${size} icon is one flat colour"
    fi
  done <<<"$sizes"

  # _MOTIF_WM_HINTS = flags, functions, decorations, input mode, status. Functions: resize 2,
  # move 4, minimise 8, maximise 16, close 32. Decorations: minimise 32, maximise 64.
  hints=$(xprop -id "$w" _MOTIF_WM_HINTS | sed -n 's/.*= //p' | tr -d ' ')
  IFS=, read -r flags functions decorations _ <<<"$hints"
  echo "$program: _MOTIF_WM_HINTS $hints"
  (( flags & 1 && flags & 2 )) || fail "$program: the hints name no functions and decorations ($hints)"
  (( functions & 8 )) || fail "$program: no minimise function in $hints"
  (( functions & 32 )) || fail "$program: no close function in $hints"
  (( functions & 2 )) || fail "$program: not resizable in $hints"
  (( !(functions & 16) )) || fail "$program: a maximise function in $hints"
  (( decorations & 32 )) || fail "$program: no minimise box in $hints"
  (( !(decorations & 64) )) || fail "$program: a maximise box in $hints"
  actions=$(xprop -id "$w" _NET_WM_ALLOWED_ACTIONS)
  for action in _NET_WM_ACTION_MINIMIZE _NET_WM_ACTION_CLOSE; do
    [[ "$actions" == *"$action"* ]] || fail "$program: openbox does not allow $action: $actions"
  done
done

# A write to a display that went away must fail, not end the program by SIGPIPE before it can
# say what happened: both ignore the signal (bit 13 of the mask, 0x1000).
for program in orvel_tx orvel_rx; do
  ignored=$(awk '/^SigIgn:/ { print $2 }' "/proc/${pid[$program]}/status")
  (( 0x$ignored & 0x1000 )) || fail "$program does not ignore SIGPIPE (ignored signals: $ignored)"
done

# The X server goes away under both programs.
kill "$X_PID"
wait "$X_PID" 2>/dev/null || true
X_PID=''
for program in orvel_tx orvel_rx; do
  status=0
  for _ in $(seq 400); do kill -0 "${pid[$program]}" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "${pid[$program]}" 2>/dev/null; then
    fail "$program still runs 20 s after its display went away"
    continue
  fi
  wait "${pid[$program]}" || status=$?
  said=$(cat "$work/$program.err")
  lines=$(grep -c '' "$work/$program.err" || true)
  echo "$program, display gone: status $status, said: $said"
  [ "$status" -eq 0 ] || fail "$program ended with status $status when its display went away"
  [ "$lines" -eq 1 ] || fail "$program wrote $lines lines on stderr, not one: $said"
  [[ "$said" == *display* ]] || fail "$program did not say that the display went away: $said"
done

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "desktop_test: all checks passed"
