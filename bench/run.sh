#!/usr/bin/env bash
# The performance benchmark: latency, continuity, CPU time and memory of orvel's link beside the
# links a user would pick instead, on PulseAudio and on PipeWire, and how orvel's receiver holds
# its latency through what happens on a desktop and a network: captures that hand over their
# sound in pieces, clients joining the sink or the source, streams that start again, a Wi-Fi
# network, a drifting sender, a burst, a stopped server, a suspended sink. Everything of one kind
# is measured side by side in one run on this machine, and bench/report.sh sets each figure
# beside its target.
#
# usage: bench/run.sh [--quick] [--seconds N] [--servers LIST] [--links LIST] [--only PASSES]
#                     [--scenarios LIST] [--long] [--build DIR] [--results DIR]
#   (no option)  the full run, both servers side by side, about 17 minutes: the steady pass
#                (5 min per link), the capture set-ups (2 min), CPU time (1 min), the scenarios
#                (about 8 min)
#   --quick      every pass and scenario shortened (a smoke run, about 4 minutes)
#   --seconds    the steady pass's length per link (default 300)
#   --servers    pulseaudio,pipewire (default both)
#   --links      only these links, in every pass: orvel (orvel_rx, whether fed by orvel_tx or by
#                the probe as a sender), block (the block pipeline, or its receiving half), pipe
#                (parec | pacat, the floor), gst_J (GStreamer RTP, jitter buffer J ms)
#   --only       a comma-separated subset of the passes: latency (steady), capture, cpu,
#                scenarios, long; "report" only writes the tables and plots again from the raw
#                figures there are
#   --scenarios  a comma-separated subset of the scenarios: drift, burst, stall, suspend, join,
#                restart, wifi, or single links of them (join_sink_rec, join_sink_play,
#                join_src_rec, restart_pause, restart_clumps, restart_senders2,
#                restart_senders5, restart_slow, drift_300, ...)
#   --long       also the long drift runs: 30 minutes at +100 and at -100 ppm beside the floor
#                (run it in the background: nohup bench/run.sh --only long > long.log 2>&1 &)
#   --build      the build folder to build and run (default build-bench)
#   --results    where the table, the plots and the raw figures go (default bench/results)
#
#   To try one scenario on one server, orvel only (a few minutes):
#     bench/run.sh --only scenarios --scenarios wifi,join --servers pulseaudio --links orvel
#   A subset replaces the raw figures of the links it runs and leaves the others; the table is
#   made from all there are in raw/ (each pass's row says when it ran). Use --results /tmp/x to
#   keep a subset apart.
#
# Each link runs in a network namespace of its own (so that each orvel_rx has port 26002 to
# itself) on an audio server of its own (tests/tools/audio_server.sh): the null sink "rxsink"
# (where the receiver plays) and the microphone, the null sink "mic" whose monitor is the default
# source, which a player (pacat) fed by bench/link_probe plays the probe's noise sequence into in
# real time; the probe finds the sequence again at rxsink's monitor. A null sink hands its sound
# to its monitor's recorders in pieces of its latency (PulseAudio) or quantum (PipeWire): the
# probe's recorder of the source asks for the capture's pieces (4, 10 or 21.25 ms), and a client
# that joins the source asking for less makes them smaller, as on a desktop. The probe's recorder
# of the sink asks for 4 ms, no more than any receiver does, so every link's sink runs at the
# same small latency, and the ear is put back by it alike.
#
# Links: orvel_tx -> orvel_rx (the real programs: orvel_rx on Qt's offscreen platform, orvel_tx
# on an Xvfb of its own, where xdotool types 127.0.0.1 and presses Enter); the block pipeline of
# standard tools, 512-byte datagrams as orvel sends them (parec --latency-msec=32 | dd bs=512
# iflag=fullblock | socat -u -b512 - UDP-DATAGRAM -> socat -u UDP-RECV - | pacat
# --latency-msec=32), started three times afresh in each pass (its latency depends on how its
# start falls against the capture: the reference is the lowest); GStreamer RTP (rtpL16pay,
# rtpjitterbuffer) at the jitter buffer's default latency and lower ones; and parec | pacat with
# no network, the floor of the audio server itself.
#
# Passes: steady (every link, capture in 4 ms pieces); the capture set-ups (orvel, the block
# pipeline and the floor with a capture in 10 ms and in 21.25 ms pieces); CPU time as in use
# (capture in 20 ms pieces, the ear reading a block at a time); the scenarios (see below); the
# long runs.
#
# Scenarios (the times are those of the full run, from the start of each window):
#   drift      the probe as a sender whose clock runs 1000 and 300 ppm fast and slow into
#              orvel_rx: 2 min measured after 30 s to settle, beside the floor
#   burst      the probe as a sender held up for a second 20 s in, then three blocks at once
#   join       orvel_tx -> orvel_rx, and 30 s in a client joins for good: a recorder of the
#              sink's monitor (parec --latency-msec=2) or a player into the sink (pacat
#              --latency-msec=2, of silence), with the capture in 4 ms pieces; or a recorder of
#              the source (parec --latency-msec=2), with a desktop's capture (21.25 ms pieces),
#              which it makes smaller; 90 s after it
#   restart    the probe as a sender: 20 s of clumps (10 blocks at once every 2 s), of 2 or 5
#              senders at once, or of a clock 3 % slow, then 10 s of a stream, 60 s of pause and
#              a new stream of 90 s; or a stream of 30 s, the pause and the new stream. Beside
#              them a steady sender into a fresh orvel_rx: the steady level
#   wifi       the probe as a sender, into orvel_rx and into the block pipeline's receiving half:
#              30 s calm, 2 min of a Wi-Fi network (each datagram 1-3 ms late, one in fifty
#              30-80 ms late, in order, seeded), 1 min calm again
#   suspend    orvel_tx -> orvel_rx while the sink is suspended for a second, twenty times
#   stall      orvel_tx -> orvel_rx while the server is stopped for 45 s and continued (alone:
#              a stopped PipeWire going on again disturbs the links beside it)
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
only=latency,capture,cpu,scenarios
links=
scenarios=drift,burst,stall,suspend,join,restart,wifi
servers=pulseaudio,pipewire
inside=0
args=("$@")
[ "${1:-}" = --link ] || while [ $# -gt 0 ]; do
  case $1 in
    --quick) seconds=20; quick=1 ;;
    --seconds) seconds=$2; shift ;;
    --servers) servers=$2; shift ;;
    --links) links=$2; shift ;;
    --only) only=$2; shift ;;
    --scenarios) scenarios=$2; shift ;;
    --long) only=$only,long ;;
    --build) build=$(realpath -m "$2"); shift ;;
    --results) results=$(realpath -m "$2"); shift ;;
    --inside) inside=1 ;;
    *) sed -n '/^# usage: bench/,/^#   keep a subset apart/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
  shift
done

# The jitter buffer latencies (ms) the GStreamer link runs at; 200 is its default.
jitter_buffers=(200 50 20 0)
ulaw=(--format=ulaw --rate=16000 --channels=1 --raw)
has() { [[ ",$1," == *",$2,"* ]]; }

# ---- One link, in a network namespace of its own: bench/run.sh --link KIND NAME OUT SECS BUILD
# The capture's pieces (PIECE_MS), the ear's fragment (READ_MS) and the scenarios' times come in
# the environment.
if [ "${1:-}" = --link ]; then
  kind=$2 name=$3 out=$4 secs=$5 build=$6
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

  export ORVEL_AUDIO_SERVER=$kind
  if [ "$kind" = pipewire ]; then
    # PipeWire rounds its quantum down to a power of two, and its PulseAudio service asks for
    # no less than 5.3 ms: without these a capture in 10 or 21.25 ms pieces (160 or 340 frames at
    # 16 kHz) could not be had, and the ear's 4 ms not asked for. The rest stays as it is.
    mkdir -p "$dir/server/config/pipewire/pipewire.conf.d" "$dir/server/config/pipewire/pipewire-pulse.conf.d"
    echo 'context.properties = { clock.power-of-two-quantum = false }' \
      >"$dir/server/config/pipewire/pipewire.conf.d/bench.conf"
    echo 'pulse.properties = { pulse.min.frag = 64/16000 pulse.min.quantum = 64/16000 }' \
      >"$dir/server/config/pipewire/pipewire-pulse.conf.d/bench.conf"
  fi
  # shellcheck source=../tests/tools/pulse_server.sh
  . "$root/tests/tools/pulse_server.sh"
  pulse_start "$dir/server"
  own+=("$PULSE_PID")

  # The microphone: the null sink "mic", its monitor the default source, and a player that plays
  # what the probe feeds it in real time. The player asks for 100 ms, more than any capture's
  # pieces, so that the recorders of the source set them; the probe keeps its FIFO 96 ms ahead.
  pactl load-module module-null-sink sink_name=mic rate=16000 channels=1 norewinds=1 >/dev/null
  pactl set-default-source mic.monitor
  start_mic() {
    mkfifo "$dir/mic"
    pacat --latency-msec=100 "${ulaw[@]}" -d mic <"$dir/mic" &
    own+=($!)
  }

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
  start_block_rx() {
    mkfifo "$dir/play"
    socat -u UDP-RECV:26002,bind=127.0.0.1 - >"$dir/play" &
    keep socat_rx $!
    pacat --latency-msec=32 "${ulaw[@]}" -d rxsink <"$dir/play" &
    keep pacat $!
  }
  start_block() {
    start_block_rx
    mkfifo "$dir/captured" "$dir/blocks"
    parec --latency-msec=32 "${ulaw[@]}" -d mic.monitor >"$dir/captured" &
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
    parec --latency-msec=32 "${ulaw[@]}" -d mic.monitor >"$dir/pipe" &
    keep parec $!
  }
  start_gst() {  # $1: the jitter buffer's latency in ms
    gst-launch-1.0 -q udpsrc address=127.0.0.1 port=46000 \
      caps="application/x-rtp,media=audio,clock-rate=16000,encoding-name=L16,channels=1" \
      ! rtpjitterbuffer latency="$1" ! rtpL16depay \
      ! pulsesink device=rxsink buffer-time=32000 latency-time=8000 >"$dir/rx.log" 2>&1 &
    keep gst_rx $!
    gst-launch-1.0 -q pulsesrc device=mic.monitor buffer-time=32000 latency-time=8000 \
      ! audio/x-raw,rate=16000,channels=1 ! rtpL16pay \
      ! udpsink host=127.0.0.1 port=46000 >"$dir/tx.log" 2>&1 &
    keep gst_tx $!
  }

  # What the link does while it is measured, and what the probe is told of it. The plans of the
  # probe as a sender run from the window's start (see Phase in bench/link_probe.cpp).
  mic_args=(--mic "$dir/mic" --mic-ahead-ms 96 --mic-pipe-bytes 16384 --mouth mic.monitor
            --mouth-read-ms "$PIECE_MS")
  tail_plan="stream:$BETWEEN,pause:$PAUSE,stream"
  probe_args=()
  case $name in
    orvel|stall|suspend|join_*) starter=start_orvel; probe_args=("${mic_args[@]}") ;;
    block|block_*) starter=start_block; probe_args=("${mic_args[@]}") ;;
    pipe|floor) starter=start_pipe; probe_args=("${mic_args[@]}") ;;
    gst_*) starter="start_gst ${name#gst_}"; probe_args=("${mic_args[@]}") ;;
    drift_*) starter=start_receiver; probe_args=(--send-ppm "${name#drift_}") ;;
    burst) starter=start_receiver; probe_args=(--send-ppm 0 --send-plan "stream:$BURST_AT,hold:1") ;;
    send_steady) starter=start_receiver; probe_args=(--send-ppm 0 --send-plan "stream:$SETTLE,stream") ;;
    restart_pause) starter=start_receiver
      probe_args=(--send-ppm 0 --send-plan "stream:$((DISTURB + BETWEEN)),pause:$PAUSE,stream") ;;
    restart_clumps) starter=start_receiver; probe_args=(--send-ppm 0 --send-plan "clumps=10:$DISTURB,$tail_plan") ;;
    restart_senders*) starter=start_receiver
      probe_args=(--send-ppm 0 --send-plan "senders=${name#restart_senders}:$DISTURB,$tail_plan") ;;
    restart_slow) starter=start_receiver; probe_args=(--send-ppm 0 --send-plan "stream=-30000:$DISTURB,$tail_plan") ;;
    wifi) starter=start_receiver; probe_args=(--send-ppm 0 --send-plan "stream:$CALM,wifi=1:$WIFI,stream") ;;
    wifi_block) starter=start_block_rx; probe_args=(--send-ppm 0 --send-plan "stream:$CALM,wifi=1:$WIFI,stream") ;;
    *) echo "bench: no link named $name" >&2; exit 2 ;;
  esac
  case $name in
    stall|suspend|join_*) probe_args+=(--events "$dir/events") ;;
    orvel|block) probe_args+=(--wire 1) ;;  # where a block's time goes: the datagrams on lo
  esac
  : >"$dir/events"
  [ "${probe_args[0]}" = --mic ] && start_mic

  # The probe first: its streams set the sinks' periods, and the link starts on sinks that stay
  # as they are. It reads the link's process ids when its measured window begins.
  "$build/bench/link_probe" --seconds "$secs" --warmup "$warmup" --read-ms "$READ_MS" \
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
  case $name in
    stall)
      sleep "$((warmup + STALL_FROM))"
      pids=$(awk '{ print $2 }' "$dir/server/pids")
      # shellcheck disable=SC2086
      echo "stop $(date +%s.%N)" >>"$dir/events"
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
    join_*)
      # A client that joins for good, asking for a small latency (2 ms: less than the receiver's).
      sleep "$((warmup + JOIN_AT))"
      case $name in
        join_sink_rec) parec --latency-msec=2 "${ulaw[@]}" -d rxsink.monitor >/dev/null & ;;
        join_sink_play) pacat --latency-msec=2 --format=s16le --rate=16000 --channels=1 --raw -d rxsink </dev/zero & ;;
        join_src_rec) parec --latency-msec=2 "${ulaw[@]}" -d mic.monitor >/dev/null & ;;
      esac
      own+=($!)
      echo "join $(date +%s.%N)" >>"$dir/events"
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

# The scenarios' times (s from the window's start; see the top of this file), and the quick run's.
export BURST_AT=20 STALL_FROM=20 STALL_FOR=45 SUSPENSIONS=20 JOIN_AT=30 SETTLE=20
export DISTURB=20 BETWEEN=10 PAUSE=60 CALM=30 WIFI=120
after_join=90 new_stream=90 calm_after=60 drift_seconds=145 capture_seconds=120
if [ "$quick" = 1 ]; then
  export STALL_FOR=5 SUSPENSIONS=3 JOIN_AT=10 SETTLE=10 DISTURB=6 BETWEEN=4 PAUSE=10 CALM=10 WIFI=20
  after_join=20 new_stream=20 calm_after=15 drift_seconds=45 capture_seconds=20
fi
restart_seconds=$((DISTURB + BETWEEN + PAUSE + new_stream))
wifi_seconds=$((CALM + WIFI + calm_after))
join_seconds=$((JOIN_AT + after_join))
burst_seconds=$((BURST_AT + 30))
stall_seconds=$((STALL_FROM + STALL_FOR + 20))
suspend_seconds=$((10 + SUSPENSIONS * 3 + 5))

# Which family a link is of, for --links: orvel (orvel_rx, fed by orvel_tx or by the probe),
# block (the block pipeline or its receiving half), pipe (the floor), gst_J.
family() {
  case $1 in
    block|block_*|wifi_block) echo block ;;
    pipe|floor) echo pipe ;;
    gst_*) echo "$1" ;;
    *) echo orvel ;;
  esac
}
wanted() { [ -z "$links" ] || has "$links" "$(family "$1")"; }

# Runs the given links side by side, each in a namespace of its own, and waits for all of them.
# usage: run_pass PREFIX SECONDS KIND:NAME...   (raw figures in raw/PREFIXKIND-NAME.*); the
# capture's pieces and the ear's fragment come from PIECE_MS and READ_MS.
run_pass() {
  local prefix=$1 secs=$2
  shift 2
  local entries=() pids=() entry i failed=0
  for entry in "$@"; do wanted "${entry#*:}" && entries+=("$entry"); done
  [ ${#entries[@]} -gt 0 ] || return 0
  echo "bench: ${prefix:-steady_}: ${#entries[@]} links side by side, ${secs} s each after ${warmup} s" \
       "to settle; capture in ${PIECE_MS} ms pieces, the ear reading ${READ_MS} ms at a time" >&2
  for entry in "${entries[@]}"; do
    local kind=${entry%%:*} name=${entry#*:}
    local out=$results/raw/$prefix$kind-$name
    rm -f "$out".*
    unshare --net -- "$0" --link "$kind" "$name" "$out" "$secs" "$build" \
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

# Runs several run_pass calls at once (each a quoted command line) and waits for them all.
side_by_side() {
  local pids=() p
  for p in "$@"; do
    eval "( $p ) &"
    pids+=($!)
  done
  started+=("${pids[@]}")
  for p in "${pids[@]}"; do wait "$p" || true; done
}

IFS=, read -r -a kinds <<<"$servers"
each() {  # each NAME...: KIND:NAME for every server
  local kind name
  for kind in "${kinds[@]}"; do for name in "$@"; do echo "$kind:$name"; done; done
}
# The load average before and after each pass, and when it ran, kept across runs into the same
# results.
load_file=$results/raw/load
touch "$load_file"
note_load() {
  sed -i "/^$1 /d" "$load_file"
  echo "$1 $(cut -d' ' -f1-3 /proc/loadavg) $(date '+%Y-%m-%d %H:%M')" >>"$load_file"
}
blocks=(block block_2 block_3)

if has "$only" latency; then
  names=(orvel "${blocks[@]}" pipe)
  for j in "${jitter_buffers[@]}"; do names+=("gst_$j"); done
  note_load latency_before
  # shellcheck disable=SC2046
  PIECE_MS=4 READ_MS=4 run_pass "" "$seconds" $(each "${names[@]}")
  note_load latency_after
  # The reference must be what it says: a pipeline of 512-byte blocks cannot take less than the
  # 32 ms a block takes to fill, unless its sound reached the sender ahead of real time.
  for kind in "${kinds[@]}"; do
    wanted block || continue
    for b in "${blocks[@]}"; do
      f=$results/raw/$kind-$b.result
      p50=$(sed -n 's/^p50=//p' "$f" 2>/dev/null || true)
      if [ -z "$p50" ]; then
        echo "bench: on $kind the block pipeline gave no latency (see $results/raw/$kind-$b.log)" >&2
        exit 1
      fi
      if awk -v x="$p50" 'BEGIN { exit !(x < 32) }'; then
        echo "bench: on $kind the block pipeline measured $p50 ms, under the 32 ms of one block:" \
             "the sound reached the sender ahead of real time, so the run measures its set-up" >&2
        exit 1
      fi
    done
  done
fi

# The capture set-ups: a capture that hands over its sound in 10 ms and in 21.25 ms pieces
# (PipeWire's default quantum is 1024 frames at 48 kHz, 21.33 ms; 340 frames at 16 kHz, a whole
# number of microseconds, as the latency a client asks of PulseAudio is), both at once.
if has "$only" capture; then
  note_load capture_before
  side_by_side \
    "PIECE_MS=10 READ_MS=4 run_pass cap10_ $capture_seconds $(each orvel "${blocks[@]}" pipe | tr '\n' ' ')" \
    "PIECE_MS=21.25 READ_MS=4 run_pass cap21_ $capture_seconds $(each orvel "${blocks[@]}" pipe | tr '\n' ' ')"
  note_load capture_after
fi

# CPU time as in use: a capture in 20 ms pieces (the 4 ms pieces of the passes above wake the
# sender's audio thread five times as often as a desktop's microphone does) and an ear that reads
# a block (32 ms) at a time, so that it sets no period of the sink.
quiet_seconds=$((seconds < 60 ? seconds : 60))
if has "$only" cpu; then
  note_load cpu_before
  # shellcheck disable=SC2046
  PIECE_MS=20 READ_MS=32 run_pass quiet_ "$quiet_seconds" $(each orvel block pipe gst_200)
  note_load cpu_after
fi

# The scenarios chosen: a group's name stands for its links.
chosen=()
for s in ${scenarios//,/ }; do
  case $s in
    drift) chosen+=(drift_1000 drift_-1000 drift_300 drift_-300) ;;
    join) chosen+=(join_sink_rec join_sink_play join_src_rec) ;;
    restart) chosen+=(restart_pause restart_clumps restart_senders2 restart_senders5 restart_slow) ;;
    wifi) chosen+=(wifi wifi_block) ;;
    *) chosen+=("$s") ;;
  esac
done
picked() { local c; for c in "${chosen[@]}"; do [ "$c" = "$1" ] && return 0; done; return 1; }
# The restarts are measured against a steady sender into a fresh receiver; the drifting senders'
# gaps against the floor's in the same run.
for c in "${chosen[@]}"; do
  case $c in
    restart_*) picked send_steady || chosen+=(send_steady) ;;
    drift_*) picked floor || chosen+=(floor) ;;
  esac
done
# The command that runs the chosen links of those given on every server, if any, with a capture
# in PIECE ms pieces: scenario PIECE SECONDS NAME...
scenario() {
  local piece=$1 secs=$2 name names=()
  shift 2
  for name in "$@"; do picked "$name" && wanted "$name" && names+=("$name"); done
  [ ${#names[@]} -gt 0 ] || return 0
  echo "PIECE_MS=$piece run_pass scenario_ $secs $(each "${names[@]}" | tr '\n' ' ')"
}
# One wave of scenarios side by side, between notes of the load:
# wave LABEL "PIECE SECONDS NAME..."...
wave() {
  local label=$1 commands=() c line
  shift
  for c in "$@"; do
    # shellcheck disable=SC2086  # "PIECE SECONDS NAME..." is split on purpose
    line=$(scenario $c)
    [ -n "$line" ] && commands+=("$line")
  done
  [ ${#commands[@]} -gt 0 ] || return 0
  note_load "scenarios_${label}_before"
  side_by_side "${commands[@]}"
  note_load "scenarios_${label}_after"
}
if has "$only" scenarios; then
  export READ_MS=4
  # In three waves, so that no more than about twenty links share the machine; the stopped
  # servers on their own: PipeWire's threads run at a real-time priority here (as root), and
  # when its stopped server went on again, the links beside it on the same cores went without
  # sound for about 40 ms at that moment, on both servers, in two passes. A recorder joining the
  # source has a desktop's capture, in 21.25 ms pieces, which it makes smaller. The clients of the
  # sink join a capture in 4 ms pieces: PulseAudio's "21.25 ms" pieces here are 21.33 ms, whose
  # own cycle moves the latency by up to 10 ms over a minute (the capture set-ups show it), and
  # measured on it, a join measured the cycle.
  wave a "4 $drift_seconds drift_1000 drift_-1000 drift_300 drift_-300 floor" \
         "4 $wifi_seconds wifi wifi_block" "4 $join_seconds join_sink_rec join_sink_play" \
         "21.25 $join_seconds join_src_rec"
  wave b "4 $restart_seconds restart_pause restart_clumps restart_senders2 restart_senders5 restart_slow send_steady" \
         "4 $burst_seconds burst" "4 $suspend_seconds suspend"
  wave c "4 $stall_seconds stall"
fi

if has "$only" long; then
  long_seconds=1800
  [ "$quick" = 1 ] && long_seconds=120
  note_load long_before
  # shellcheck disable=SC2046
  PIECE_MS=4 READ_MS=4 run_pass long_ "$long_seconds" $(each drift_100 drift_-100 floor) || true
  note_load long_after
fi

"$root/bench/report.sh" "$results" "$seconds" "$quiet_seconds" "$(nproc)" "${jitter_buffers[@]}" |
  tee "$results/table.md"
