#!/usr/bin/env bash
# One X server and one Wine prefix for all Wine tests of a test run.
#   wine_session.sh start DIR [KEEPER [PROGRAM...]]
#                               Xvfb on a free display (its number in DIR/display), a fresh prefix
#                               in DIR/prefix with unmanaged windows, and a wineserver that stays;
#                               with KEEPER (desktop_keeper.exe), Wine's desktop stays up too. The
#                               PROGRAMs are the Windows programs the tests run: where one is not
#                               built, nothing is started and the start ends with status 77 (the
#                               tests skip then).
#   wine_session.sh stop DIR    ends that wineserver and that Xvfb, and removes the prefix
# The tests read DIR/display and use WINEPREFIX=DIR/prefix.
set -euo pipefail
command=$1
dir=$2
keeper=${3:-}
programs=("${@:4}")
[ -n "$dir" ] || { echo "no folder given" >&2; exit 2; }
export WINEPREFIX=$dir/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# Alive and not a zombie (an orphan's end may never be collected here).
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ "${state:0:1}" != Z ]
}

stop() {
  if [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
  fi
  if [ -s "$dir/xvfb.pid" ]; then
    pid=$(cat "$dir/xvfb.pid")
    # Only our own Xvfb: a pid left over from an interrupted run may belong to someone else now.
    if [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = Xvfb ]; then
      kill "$pid"
      for _ in $(seq 100); do
        running "$pid" || break
        sleep 0.05
      done
      ! running "$pid" || kill -KILL "$pid"
    fi
  fi
  rm -rf "$dir"
}

# Each step of a start says when it begins, so that a start that runs out of time shows where.
step() { echo "$(date +%T) $*" >&2; }

# Makes the prefix and waits for the server it started to end, each within a time limit; says
# what went wrong when it fails.
boot_limit=100
boot() {
  local rc=0
  step "wineboot --init"
  timeout --kill-after=10 "$boot_limit" wineboot --init >>"$dir/wineboot.log" 2>&1 || rc=$?
  [ "$rc" -ne 0 ] || timeout --kill-after=10 "$boot_limit" wineserver -w || rc=$?
  case $rc in
    0) return 0 ;;
    124 | 137) echo "wineboot --init did not finish within $boot_limit s" >&2 ;;
    *) echo "wineboot --init failed with status $rc" >&2 ;;
  esac
  return 1
}

unmanaged() {
  step "unmanaged windows (wine reg add)"
  timeout --kill-after=10 "$boot_limit" \
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 &&
    timeout --kill-after=10 "$boot_limit" wineserver -w
}

start() {
  local program
  for program in "${programs[@]}"; do
    if [ ! -f "$program" ]; then
      echo "no Windows build: $program is missing (scripts/build.sh --windows makes it); the Wine tests skip" >&2
      exit 77
    fi
  done
  stop
  mkdir -p "$dir"
  step "Xvfb"
  # -displayfd picks a free display and writes its number once the server is ready.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" \
    </dev/null >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  for _ in $(seq 200); do
    [ -s "$dir/display" ] && break
    kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null || { cat "$dir/xvfb.log"; exit 1; }
    sleep 0.05
  done
  [ -s "$dir/display" ] || { echo "Xvfb did not come up"; exit 1; }
  export DISPLAY=:$(cat "$dir/display")

  # A 64-bit-only Wine says it cannot open syswow64\rundll32.exe here; that is harmless.
  # It takes 7-13 s; a first run has been seen to hang, so it gets a time limit and, once, a
  # fresh start.
  if ! boot; then
    echo "starting over once with a fresh prefix" >&2
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    if ! boot; then
      tail -n 20 "$dir/wineboot.log" >&2
      stop
      exit 1
    fi
  fi
  # Without a window manager, closing a managed window stalls for 2 s. A start under load once
  # said nothing until its test's limit, and this was the one step without a limit of its own:
  # it gets one and, once, another try with the server killed.
  if ! unmanaged; then
    wineserver -k 2>/dev/null || true
    if ! unmanaged; then
      echo "wine reg add (the X11 driver's Managed key) did not finish within $boot_limit s" >&2
      stop
      exit 1
    fi
  fi
  # A server that stays until stop, shared by the tests, with no test's output attached to it.
  step "wineserver -p"
  wineserver -p </dev/null >/dev/null 2>&1
  [ -z "$keeper" ] || keep_desktop
  echo "Wine prefix $WINEPREFIX ready on display $DISPLAY"
}
# Starts the desktop once for the whole session and keeps it up (desktop_keeper.exe), so that no
# test's program has to wait for it; on a busy machine that wait may fail, so up to three tries.
keep_desktop() {
  local try pid
  for try in 1 2 3; do
    step "Wine's desktop (try $try of 3)"
    : >"$dir/keeper.out"
    setsid wine "$keeper" </dev/null >"$dir/keeper.out" 2>>"$dir/keeper.log" &
    pid=$!
    for _ in $(seq 1200); do
      grep -q ready "$dir/keeper.out" && return 0
      running "$pid" || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    echo "Wine's desktop did not come up (try $try of 3)" >&2
  done
  tail -n 20 "$dir/keeper.log" >&2
  stop
  exit 1
}

case $command in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
