#!/usr/bin/env bash
# The performance benchmark: latency, continuity, CPU time and memory of orvel's link, beside the
# links a user would pick instead, measured in one run on this machine.
#
# usage: bench/run.sh [--quick] [--seconds N] [--links LIST] [--build DIR] [--results DIR]
#   default   a 5-minute steady stream per link, then a minute of each for CPU time as in use
#   --quick   20 s per link and pass (a smoke run, about a minute in all)
#   --links   a comma-separated subset of: orvel,udp_pacat,pipe,gst_J (J: a jitter buffer in ms)
#   --build   the build folder to build and run (default build-bench)
#   --results where the table, the plot and the raw figures go (default bench/results)
#
# Each link runs on a PulseAudio server of its own, all side by side, in a network namespace with
# only loopback (tests/isolated.sh): null sinks "txsink" (whose monitor the sender records) and
# "rxsink" (where the receiver plays). bench/link_probe plays a noise sequence into txsink, finds
# it again at rxsink's monitor, and reads the CPU time and memory of the link's processes and
# threads. A second pass measures CPU time again with recorders that read a block at a time (see
# run_pass below).
#
# Links: orvel_tx -> orvel_rx (the real programs: orvel_rx on Qt's offscreen platform, orvel_tx on
# an Xvfb of its own, where xdotool types 127.0.0.1 and presses Enter); parec | UDP | pacat at
# --latency-msec=32 (socat as the UDP hop); GStreamer RTP (rtpL16pay, rtpjitterbuffer) at the
# jitter buffer's default latency and lower ones; and parec | pacat with no network, the floor of
# the audio server itself.
#
# Output: the Markdown table on stdout and in bench/results/table.md, the latency distributions in
# bench/results/latency.png, each link's raw figures in bench/results/raw/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
results=$root/bench/results
seconds=300
warmup=5
only=
read_ms=8
inside=0
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --quick) seconds=20 ;;
    --seconds) seconds=$2; shift ;;
    --links) only=$2; shift ;;
    --build) build=$(realpath -m "$2"); shift ;;
    --results) results=$(realpath -m "$2"); shift ;;
    --read-ms) read_ms=$2; shift ;;
    --inside) inside=1 ;;
    *) echo "usage: bench/run.sh [--quick] [--seconds N] [--links LIST] [--build DIR] [--results DIR]" >&2
       exit 2 ;;
  esac
  shift
done

# The jitter buffer latencies (ms) the GStreamer link runs at; 200 is its default.
jitter_buffers=(200 100 50 30 20 10 5 0)

if [ "$inside" = 0 ]; then
  # ---- What the benchmark needs, then the build, then the run in a namespace of its own ----
  need=()
  command -v gst-launch-1.0 >/dev/null || need+=(gstreamer1.0-tools)
  gst-inspect-1.0 rtpjitterbuffer >/dev/null 2>&1 || need+=(gstreamer1.0-plugins-good)
  gst-inspect-1.0 audioconvert >/dev/null 2>&1 || need+=(gstreamer1.0-plugins-base)
  gst-inspect-1.0 pulsesink >/dev/null 2>&1 || need+=(gstreamer1.0-pulseaudio)
  command -v gnuplot >/dev/null || need+=(gnuplot-nox)
  command -v socat >/dev/null || need+=(socat)
  command -v pulseaudio >/dev/null || need+=(pulseaudio)
  command -v parec >/dev/null || need+=(pulseaudio-utils)
  command -v Xvfb >/dev/null || need+=(xvfb)
  command -v xdotool >/dev/null || need+=(xdotool)
  if [ ${#need[@]} -gt 0 ]; then
    echo "bench: installing ${need[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
  fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target orvel_tx orvel_rx link_probe >/dev/null
  exec "$root/tests/isolated.sh" "$0" --inside "${args[@]}" --build "$build" --results "$results"
fi

# ---- Inside the namespace ----
work=$(mktemp -d /tmp/orvel-bench.XXXXXX)
mkdir -p "$results/raw"
rm -f "$results"/raw/*
started=()   # pids this script started directly, ended by id at exit
finish() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    kill "${started[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# One Xvfb for orvel_tx; it picks a free display number itself. Several starting at once on the
# machine can fail to build their keymap, so it gets a few tries.
display=
for _ in 1 2 3; do
  : >"$work/display"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
  done
  if [ -s "$work/display" ]; then
    started+=("$xvfb")
    display=:$(cat "$work/display")
    break
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  sleep 0.5
done
if [ -z "$display" ]; then
  echo "bench: Xvfb did not start:" >&2
  tail -n 5 "$work/xvfb.log" >&2
  exit 1
fi

# Starts a private PulseAudio server in $dir and points this shell at it; sets $pa.
# shellcheck source=../tests/tools/pulse_server.sh
. "$root/tests/tools/pulse_server.sh"
start_server() {
  pulse_start "$1"
  pa=$PULSE_PID
}

# ---- The links: each starter starts the link's processes and hands each to keep ----

# A process of the link: measured by the probe under NAME, ended with the link.
keep() {
  procs+=("$1=$2")
  own+=("$2")
}
ulaw=(--format=ulaw --rate=16000 --channels=1 --raw)

start_orvel() {
  QT_QPA_PLATFORM=offscreen "$build/orvel_rx/orvel_rx" >"$1/rx.log" 2>&1 &
  keep orvel_rx $!
  DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/orvel_tx/orvel_tx" >"$1/tx.log" 2>&1 &
  keep orvel_tx $!
  local window
  window=$(DISPLAY=$display timeout 10 xdotool search --sync --name '^orvel_tx$' | head -n 1)
  DISPLAY=$display xdotool windowfocus --sync "$window" type --delay 20 127.0.0.1
  DISPLAY=$display xdotool key --window "$window" Return
}

start_udp_pacat() {
  mkfifo "$1/send" "$1/play"
  socat -u UDP-RECV:45999,bind=127.0.0.1 - >"$1/play" &
  keep socat_rx $!
  pacat --latency-msec=32 "${ulaw[@]}" -d rxsink <"$1/play" &
  keep pacat $!
  parec --latency-msec=32 "${ulaw[@]}" -d txsink.monitor >"$1/send" &
  keep parec $!
  socat -u - UDP-SENDTO:127.0.0.1:45999 <"$1/send" &
  keep socat_tx $!
}

start_pipe() {
  mkfifo "$1/pipe"
  pacat --latency-msec=32 "${ulaw[@]}" -d rxsink <"$1/pipe" &
  keep pacat $!
  parec --latency-msec=32 "${ulaw[@]}" -d txsink.monitor >"$1/pipe" &
  keep parec $!
}

start_gst() {  # $1: the jitter buffer's latency in ms, $2: the link's directory
  local port=$((47000 + $1))
  gst-launch-1.0 -q udpsrc address=127.0.0.1 port=$port \
    caps="application/x-rtp,media=audio,clock-rate=16000,encoding-name=L16,channels=1" \
    ! rtpjitterbuffer latency="$1" ! rtpL16depay \
    ! pulsesink device=rxsink buffer-time=32000 latency-time=8000 >"$2/rx.log" 2>&1 &
  keep gst_rx $!
  gst-launch-1.0 -q pulsesrc device=txsink.monitor buffer-time=32000 latency-time=8000 \
    ! audio/x-raw,rate=16000,channels=1 ! rtpL16pay \
    ! udpsink host=127.0.0.1 port=$port >"$2/tx.log" 2>&1 &
  keep gst_tx $!
}

# Runs one link on its own server and measures it; in a subshell of its own.
# usage: run_link NAME OUT SECONDS READ_MS STARTER...
run_link() {
  local name=$1 out=$2 secs=$3 read=$4
  shift 4
  local dir=$work/$(basename "$out")
  mkdir -p "$dir"
  own=()     # this link's processes, ended when the subshell ends
  procs=()   # NAME=PID of those the probe measures
  trap 'exit 1' TERM INT
  trap 'for ((i = ${#own[@]} - 1; i >= 0; i--)); do kill "${own[i]}" 2>/dev/null || true; done; wait' EXIT
  start_server "$dir"
  own+=("$pa")
  # The probe first: its streams set the sinks' periods, and the link starts on sinks that stay
  # as they are. It reads the link's process ids when its measured window begins.
  "$build/bench/link_probe" --seconds "$secs" --warmup "$warmup" --read-ms "$read" \
    --out "$out" --pids "$dir/pids" &
  local probe=$!
  own+=("$probe")
  sleep 0.5
  "$@" "$dir"
  local p
  for p in "${procs[@]}" "pulseaudio=$pa"; do echo "$p"; done >"$dir/pids"
  wait "$probe"
  local f
  for f in "$dir"/*.log; do cp "$f" "$out.$(basename "$f")"; done
}

# Runs the given links side by side and waits for all of them.
# usage: run_pass PREFIX SECONDS READ_MS NAME...   (raw figures in raw/PREFIXNAME.*)
run_pass() {
  local prefix=$1 secs=$2 read=$3
  shift 3
  local names=("$@") pids=() name i failed=0
  echo "bench: ${#names[@]} links side by side, ${secs} s each after ${warmup} s to settle," \
       "recorders reading ${read} ms at a time" >&2
  for name in "${names[@]}"; do
    case $name in
      orvel) starter=(start_orvel) ;;
      udp_pacat) starter=(start_udp_pacat) ;;
      pipe) starter=(start_pipe) ;;
      gst_*) starter=(start_gst "${name#gst_}") ;;
    esac
    ( run_link "$name" "$results/raw/$prefix$name" "$secs" "$read" "${starter[@]}" ) \
      >"$work/$prefix$name.log" 2>&1 &
    pids+=($!)
    started+=($!)
  done
  for i in "${!names[@]}"; do
    if ! wait "${pids[i]}"; then
      echo "bench: link ${names[i]} failed:" >&2
      tail -n 20 "$work/$prefix${names[i]}.log" >&2
      failed=1
    fi
  done
  for name in "${names[@]}"; do cp "$work/$prefix$name.log" "$results/raw/$prefix$name.log"; done
  return "$failed"
}

links=(orvel udp_pacat pipe)
for j in "${jitter_buffers[@]}"; do links+=("gst_$j"); done
if [ -n "$only" ]; then IFS=, read -r -a links <<<"$only"; fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run_pass "" "$seconds" "$read_ms" "${links[@]}"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# CPU time as in use: the recorders of the pass above read 8 ms at a time, which makes both
# sinks, and so every client of them, run in 8 ms periods. This pass measures the same links
# with recorders reading one block (32 ms) at a time, where the sinks run in the periods the
# links themselves ask for.
quiet_seconds=$((seconds < 60 ? seconds : 60))
if [ -z "$only" ]; then
  run_pass quiet_ "$quiet_seconds" 32 orvel udp_pacat pipe gst_200
fi

if [ -n "$only" ]; then
  for name in "${links[@]}"; do echo "== $name"; cat "$results/raw/$name.result"; done
  exit 0
fi
"$root/bench/report.sh" "$results" "$seconds" "$quiet_seconds" "$(nproc)" "$load_before" \
  "$load_after" "${jitter_buffers[@]}" | tee "$results/table.md"
