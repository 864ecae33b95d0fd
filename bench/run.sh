#!/usr/bin/env bash
# The performance benchmark: latency, continuity, CPU time and memory of orvel's link beside the
# links a user would pick instead, on PulseAudio and on PipeWire, and how orvel's receiver holds
# its latency when the sender's clock drifts, the sender bursts, the server stops or its sink is
# suspended. Everything of one kind is measured side by side in one run on this machine.
#
# usage: bench/run.sh [--quick] [--seconds N] [--servers LIST] [--links LIST] [--only PASSES]
#                     [--long] [--build DIR] [--results DIR]
#   default    5 minutes per link, both servers side by side; then a minute of CPU time as in
#              use; then the scenarios (about 4 minutes); about 11 minutes in all
#   --quick    20 s per link and pass, the scenarios shortened (a smoke run, about 3 minutes)
#   --servers  pulseaudio,pipewire (default both)
#   --links    a comma-separated subset of the latency pass's links: orvel,block,pipe,gst_J
#   --only     a comma-separated subset of the passes: latency,cpu,scenarios,long; "report"
#              only writes the tables and plots again from the raw figures there are
#   --long     also the long drift runs: 30 minutes at +100 and at -100 ppm (run it in the
#              background: nohup bench/run.sh --only long > long.log 2>&1 &)
#   --build    the build folder to build and run (default build-bench)
#   --results  where the table, the plots and the raw figures go (default bench/results)
#
# Each link runs in a network namespace of its own (so that each orvel_rx has port 26002 to
# itself) on an audio server of its own (tests/tools/audio_server.sh): the null sink "rxsink"
# (where the receiver plays) and the pipe source "txsrc", the microphone, which bench/link_probe
# feeds with a noise sequence in real time; it finds the sequence again at rxsink's monitor.
#
# Links: orvel_tx -> orvel_rx (the real programs: orvel_rx on Qt's offscreen platform, orvel_tx
# on an Xvfb of its own, where xdotool types 127.0.0.1 and presses Enter); the block pipeline of
# standard tools, 512-byte datagrams as orvel sends them (parec --latency-msec=32 | dd bs=512
# iflag=fullblock | socat -u -b512 - UDP-DATAGRAM -> socat -u UDP-RECV - | pacat
# --latency-msec=32); GStreamer RTP (rtpL16pay, rtpjitterbuffer) at the jitter buffer's default
# latency and lower ones; and parec | pacat with no network, the floor of the audio server itself.
#
# Scenarios, on orvel_rx: the probe as a sender whose clock runs 1000 ppm fast and slow (2 min
# after 30 s to settle), that bursts (held up for a second, then three blocks at once); and the
# real programs while the server is stopped for 45 s and continued, and while the sink is
# suspended for a second, twenty times.
#
# Output: the Markdown tables on stdout and in bench/results/table.md, the plots in
# bench/results/*.png, each link's raw figures in bench/results/raw/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
results=$root/bench/results
seconds=300
quick=0
warmup=5
only=latency,cpu,scenarios
links=
servers=pulseaudio,pipewire
read_ms=8
inside=0
args=("$@")
[ "${1:-}" = --link ] || while [ $# -gt 0 ]; do
  case $1 in
    --quick) seconds=20; quick=1 ;;
    --seconds) seconds=$2; shift ;;
    --servers) servers=$2; shift ;;
    --links) links=$2; shift ;;
    --only) only=$2; shift ;;
    --long) only=$only,long ;;
    --build) build=$(realpath -m "$2"); shift ;;
    --results) results=$(realpath -m "$2"); shift ;;
    --inside) inside=1 ;;
    *) sed -n '7,20p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
  shift
done

# The jitter buffer latencies (ms) the GStreamer link runs at; 200 is its default.
jitter_buffers=(200 50 20 0)
ulaw=(--format=ulaw --rate=16000 --channels=1 --raw)
has() { [[ ",$1," == *",$2,"* ]]; }

# ---- One link, in a network namespace of its own: bench/run.sh --link KIND NAME OUT SECS READ
if [ "${1:-}" = --link ]; then
  kind=$2 name=$3 out=$4 secs=$5 read=$6 build=$7
  dir=$(mktemp -d "/tmp/orvel-bench-$name.XXXXXX")
  ip link set lo up
  own=()     # this link's processes, ended in reverse order when it ends
  procs=()   # NAME=PID of those the probe measures
  finish() {
    local i
    for ((i = ${#own[@]} - 1; i >= 0; i--)); do kill "${own[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for f in "$dir"/*.log; do [ -f "$f" ] && cp "$f" "$out.$(basename "$f")"; done
    rm -rf "$dir"
  }
  trap finish EXIT
  trap 'exit 1' TERM INT
  keep() { procs+=("$1=$2"); own+=("$2"); }

  # The server, with the microphone: a pipe source the probe feeds.
  export ORVEL_AUDIO_SERVER=$kind
  # shellcheck source=../tests/tools/pulse_server.sh
  . "$root/tests/tools/pulse_server.sh"
  pulse_start "$dir/server"
  own+=("$PULSE_PID")
  pactl load-module module-pipe-source source_name=txsrc file="$dir/mic" format=s16le rate=16000 \
    channels=1 >/dev/null
  pactl set-default-source txsrc
  # PulseAudio's pipe source hands on what comes when it comes; PipeWire's takes its sound on its
  # own clock, in pieces of its own, so it is kept fed 96 ms ahead in a pipe of 512 ms (in one of
  # 128 ms, 48 ms ahead, it ran dry and full by turns, and the microphone's own sound had gaps).
  ahead=0 pipe_bytes=4096
  [ "$kind" = pipewire ] && ahead=96 pipe_bytes=16384

  # The X server for orvel_tx; it picks a free display number itself. Several starting at once
  # on the machine can fail to build their keymap, so it gets a few tries.
  display=
  start_x() {
    local _
    for _ in 1 2 3; do
      : >"$dir/display"
      Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
      local xvfb=$!
      for _ in $(seq 100); do
        [ -s "$dir/display" ] && break
        kill -0 "$xvfb" 2>/dev/null || break
        sleep 0.05
      done
      if [ -s "$dir/display" ]; then
        own+=("$xvfb")
        display=:$(cat "$dir/display")
        return 0
      fi
      kill "$xvfb" 2>/dev/null || true
      wait "$xvfb" 2>/dev/null || true
      sleep 0.5
    done
    echo "bench: Xvfb did not start:" >&2
    tail -n 5 "$dir/xvfb.log" >&2
    return 1
  }

  start_receiver() {
    QT_QPA_PLATFORM=offscreen "$build/orvel_rx/orvel_rx" >"$dir/rx.log" 2>&1 &
    keep orvel_rx $!
  }
  start_orvel() {
    start_x
    start_receiver
    DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/orvel_tx/orvel_tx" >"$dir/tx.log" 2>&1 &
    keep orvel_tx $!
    local window
    window=$(DISPLAY=$display timeout 10 xdotool search --sync --name '^orvel_tx$' | head -n 1)
    DISPLAY=$display xdotool windowfocus --sync "$window" type --delay 20 127.0.0.1
    DISPLAY=$display xdotool key --window "$window" Return
  }
  start_block() {
    mkfifo "$dir/captured" "$dir/blocks" "$dir/play"
    socat -u UDP-RECV:26002,bind=127.0.0.1 - >"$dir/play" &
    keep socat_rx $!
    pacat --latency-msec=32 "${ulaw[@]}" -d rxsink <"$dir/play" &
    keep pacat $!
    parec --latency-msec=32 "${ulaw[@]}" -d txsrc >"$dir/captured" &
    keep parec $!
    dd bs=512 iflag=fullblock status=none <"$dir/captured" >"$dir/blocks" &
    keep dd $!
    socat -u -b512 - UDP-DATAGRAM:127.0.0.1:26002 <"$dir/blocks" &
    keep socat_tx $!
  }
  start_pipe() {
    mkfifo "$dir/pipe"
    pacat --latency-msec=32 "${ulaw[@]}" -d rxsink <"$dir/pipe" &
    keep pacat $!
    parec --latency-msec=32 "${ulaw[@]}" -d txsrc >"$dir/pipe" &
    keep parec $!
  }
  start_gst() {  # $1: the jitter buffer's latency in ms
    gst-launch-1.0 -q udpsrc address=127.0.0.1 port=46000 \
      caps="application/x-rtp,media=audio,clock-rate=16000,encoding-name=L16,channels=1" \
      ! rtpjitterbuffer latency="$1" ! rtpL16depay \
      ! pulsesink device=rxsink buffer-time=32000 latency-time=8000 >"$dir/rx.log" 2>&1 &
    keep gst_rx $!
    gst-launch-1.0 -q pulsesrc device=txsrc buffer-time=32000 latency-time=8000 \
      ! audio/x-raw,rate=16000,channels=1 ! rtpL16pay \
      ! udpsink host=127.0.0.1 port=46000 >"$dir/tx.log" 2>&1 &
    keep gst_tx $!
  }

  # What the link does while it is measured, and what the probe is told of it.
  probe_args=(--mic "$dir/mic" --mic-ahead-ms "$ahead" --mic-pipe-bytes "$pipe_bytes")
  scenario=
  case $name in
    orvel|stall|suspend) starter=start_orvel ;;
    block) starter=start_block ;;
    pipe) starter=start_pipe ;;
    gst_*) starter="start_gst ${name#gst_}" ;;
    drift_*) starter=start_receiver; probe_args=(--send-ppm "${name#drift_}") ;;
    burst) starter=start_receiver; probe_args=(--send-ppm 0 --burst-at "$BURST_AT") ;;
  esac
  case $name in
    stall) scenario=stall ;;
    suspend) scenario=suspend ;;
    orvel|block) probe_args+=(--wire 1) ;;  # where a block's time goes: the datagrams on lo
  esac
  [ -n "$scenario" ] && probe_args+=(--events "$dir/events")
  : >"$dir/events"

  # The probe first: its streams set the sinks' periods, and the link starts on sinks that stay
  # as they are. It reads the link's process ids when its measured window begins.
  "$build/bench/link_probe" --seconds "$secs" --warmup "$warmup" --read-ms "$read" \
    --out "$out" --pids "$dir/pids" "${probe_args[@]}" &
  probe=$!
  own+=("$probe")
  sleep 0.5
  $starter
  {
    for p in "${procs[@]}"; do echo "$p"; done
    while read -r process pid; do echo "$process=$pid"; done <"$dir/server/pids"
  } >"$dir/pids"
  # What the server holds of each playback stream ahead of the sink, and the sink's own latency,
  # as the server reports them, once a second (PipeWire's PulseAudio service reports 0 for both).
  if [ "$name" = orvel ] || [ "$name" = block ]; then
    while sleep 1; do
      pactl list sink-inputs 2>/dev/null |
        awk '/Buffer Latency:/ { b = $3 } /Sink Latency:/ { print b / 1000, $3 / 1000 }'
    done >"$out.held" &
    own+=($!)
  fi
  case $scenario in
    stall)
      sleep "$((warmup + STALL_FROM))"
      pids=$(awk '{ print $2 }' "$dir/server/pids")
      # shellcheck disable=SC2086
      kill -STOP $pids
      sleep "$STALL_FOR"
      echo "back $(date +%s.%N)" >>"$dir/events"
      # shellcheck disable=SC2086
      kill -CONT $pids
      ;;
    suspend)
      sleep "$((warmup + 10))"
      for _ in $(seq "$SUSPENSIONS"); do
        pactl suspend-sink rxsink 1
        # A recorder that lives through the suspension hears nothing after it on PipeWire: the
        # probe starts its ear anew while the sink stands.
        kill -USR1 "$probe"
        sleep 1
        echo "back $(date +%s.%N)" >>"$dir/events"
        pactl suspend-sink rxsink 0
        sleep 2
      done
      ;;
  esac
  wait "$probe"
  exit 0
fi

# ---- The passes, from outside: what the benchmark needs, the build, then the run ----
if [ "$inside" = 0 ]; then
  need=()
  command -v gst-launch-1.0 >/dev/null || need+=(gstreamer1.0-tools)
  gst-inspect-1.0 rtpjitterbuffer >/dev/null 2>&1 || need+=(gstreamer1.0-plugins-good)
  gst-inspect-1.0 audioconvert >/dev/null 2>&1 || need+=(gstreamer1.0-plugins-base)
  gst-inspect-1.0 pulsesink >/dev/null 2>&1 || need+=(gstreamer1.0-pulseaudio)
  command -v gnuplot >/dev/null || need+=(gnuplot-nox)
  command -v socat >/dev/null || need+=(socat)
  command -v parec >/dev/null || need+=(pulseaudio-utils)
  command -v Xvfb >/dev/null || need+=(xvfb)
  command -v xdotool >/dev/null || need+=(xdotool)
  has "$servers" pulseaudio && { command -v pulseaudio >/dev/null || need+=(pulseaudio); }
  if has "$servers" pipewire; then
    command -v pipewire >/dev/null || need+=(pipewire pipewire-bin)
    command -v pipewire-pulse >/dev/null || need+=(pipewire-pulse)
    command -v wireplumber >/dev/null || need+=(wireplumber)
    command -v dbus-run-session >/dev/null || need+=(dbus)
  fi
  if [ ${#need[@]} -gt 0 ]; then
    echo "bench: installing ${need[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y \
      --no-install-recommends "${need[@]}" >/dev/null
  fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DORVEL_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target orvel_tx orvel_rx link_probe >/dev/null
  exec "$root/tests/isolated.sh" "$0" --inside "${args[@]}" --build "$build" --results "$results"
fi

mkdir -p "$results/raw"
logs=$(mktemp -d /tmp/orvel-bench-logs.XXXXXX)
started=()
finish() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill "${started[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$logs"
}
trap finish EXIT

# Runs the given links side by side, each in a namespace of its own, and waits for all of them.
# usage: run_pass PREFIX SECONDS READ_MS KIND:NAME...   (raw figures in raw/PREFIXKIND-NAME.*)
run_pass() {
  local prefix=$1 secs=$2 read=$3
  shift 3
  local entries=("$@") pids=() entry i failed=0
  echo "bench: ${#entries[@]} links side by side, ${secs} s each after ${warmup} s to settle," \
       "recorders reading ${read} ms at a time" >&2
  for entry in "${entries[@]}"; do
    local kind=${entry%%:*} name=${entry#*:}
    local out=$results/raw/$prefix$kind-$name
    rm -f "$out".*
    unshare --net -- "$0" --link "$kind" "$name" "$out" "$secs" "$read" "$build" \
      >"$logs/$prefix$kind-$name.log" 2>&1 &
    pids+=($!)
    started+=($!)
  done
  for i in "${!entries[@]}"; do
    if ! wait "${pids[i]}"; then
      echo "bench: link ${entries[i]} failed:" >&2
      tail -n 20 "$logs/$prefix${entries[i]/:/-}.log" >&2
      failed=1
    fi
  done
  for entry in "${entries[@]}"; do cp "$logs/$prefix${entry/:/-}.log" "$results/raw/$prefix${entry/:/-}.log"; done
  return "$failed"
}

IFS=, read -r -a kinds <<<"$servers"
# The load average before and after each pass, kept across runs into the same results.
load_file=$results/raw/load
touch "$load_file"
note_load() {
  sed -i "/^$1 /d" "$load_file"
  echo "$1 $(cut -d' ' -f1-3 /proc/loadavg)" >>"$load_file"
}

if has "$only" latency; then
  if [ -n "$links" ]; then IFS=, read -r -a names <<<"$links"; else
    names=(orvel block pipe)
    for j in "${jitter_buffers[@]}"; do names+=("gst_$j"); done
  fi
  entries=()
  for kind in "${kinds[@]}"; do for name in "${names[@]}"; do entries+=("$kind:$name"); done; done
  note_load latency_before
  run_pass "" "$seconds" "$read_ms" "${entries[@]}"
  note_load latency_after
  # The reference must be what it says: a pipeline of 512-byte blocks cannot take less than the
  # 32 ms a block takes to fill, unless its sound reached the sender ahead of real time.
  for kind in "${kinds[@]}"; do
    f=$results/raw/$kind-block.result
    has "$links" block || [ -z "$links" ] || continue
    p50=$(sed -n 's/^p50=//p' "$f" 2>/dev/null || true)
    if [ -z "$p50" ]; then
      echo "bench: on $kind the block pipeline gave no latency (see $results/raw/$kind-block.log)" >&2
      exit 1
    fi
    if awk -v x="$p50" 'BEGIN { exit !(x < 32) }'; then
      echo "bench: on $kind the block pipeline measured $p50 ms, under the 32 ms of one block:" \
           "the sound reached the sender ahead of real time, so the run measures its set-up" >&2
      exit 1
    fi
  done
fi

# CPU time as in use: the recorders of the pass above read 8 ms at a time, which makes the sink,
# and so every client of it, run in 8 ms periods. This pass measures the links again with
# recorders reading one block (32 ms) at a time.
quiet_seconds=$((seconds < 60 ? seconds : 60))
if has "$only" cpu; then
  entries=()
  for kind in "${kinds[@]}"; do for name in orvel block pipe gst_200; do entries+=("$kind:$name"); done; done
  note_load cpu_before
  run_pass quiet_ "$quiet_seconds" 32 "${entries[@]}"
  note_load cpu_after
fi

# The scenarios. Drift: 30 s to settle and 2 minutes measured; the burst 20 s in.
export BURST_AT=20 STALL_FROM=20 STALL_FOR=45 SUSPENSIONS=20
drift_seconds=145 burst_seconds=50 stall_seconds=$((20 + 45 + 20)) suspend_seconds=$((10 + 20 * 3 + 5))
if [ "$quick" = 1 ]; then
  export STALL_FOR=5 SUSPENSIONS=3
  drift_seconds=45 burst_seconds=35 stall_seconds=$((20 + 5 + 10)) suspend_seconds=$((10 + 3 * 3 + 5))
fi
if has "$only" scenarios; then
  note_load scenarios_before
  pids=()
  for kind in "${kinds[@]}"; do
    ( run_pass scenario_ "$drift_seconds" "$read_ms" "$kind:drift_1000" "$kind:drift_-1000" ) &
    pids+=($!)
    ( run_pass scenario_ "$burst_seconds" "$read_ms" "$kind:burst" ) &
    pids+=($!)
    ( run_pass scenario_ "$suspend_seconds" "$read_ms" "$kind:suspend" ) &
    pids+=($!)
  done
  started+=("${pids[@]}")
  for p in "${pids[@]}"; do wait "$p" || true; done
  # The stopped servers on their own: PipeWire's threads run at a real-time priority here (as
  # root), and when its stopped server went on again, the links beside it on the same cores went
  # without sound for about 40 ms at that moment, on both servers, in two passes.
  pids=()
  for kind in "${kinds[@]}"; do
    ( run_pass scenario_ "$stall_seconds" "$read_ms" "$kind:stall" ) &
    pids+=($!)
  done
  started+=("${pids[@]}")
  for p in "${pids[@]}"; do wait "$p" || true; done
  note_load scenarios_after
fi

if has "$only" long; then
  long_seconds=1800
  [ "$quick" = 1 ] && long_seconds=120
  note_load long_before
  entries=()
  for kind in "${kinds[@]}"; do entries+=("$kind:drift_100" "$kind:drift_-100"); done
  run_pass long_ "$long_seconds" "$read_ms" "${entries[@]}" || true
  note_load long_after
fi

"$root/bench/report.sh" "$results" "$seconds" "$quiet_seconds" "$(nproc)" "${jitter_buffers[@]}" |
  tee "$results/table.md"
