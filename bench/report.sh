#!/usr/bin/env bash
# Turns the benchmark's raw figures (RESULTS/raw/KIND-NAME.result, .cdf, .series, .events) into the
# Markdown tables on stdout and the plots RESULTS/latency.png and RESULTS/holding.png. bench/run.sh
# calls it at the end of a run.
#
# usage: bench/report.sh RESULTS SECONDS QUIET_SECONDS CORES JITTER_BUFFER_MS...
set -euo pipefail

results=$1 seconds=$2 quiet_seconds=$3 cores=$4
shift 4
jitter=("$@")
raw=$results/raw
kinds=(pulseaudio pipewire)

val() { [ -f "$raw/$1.result" ] && sed -n "s/^$2=//p" "$raw/$1.result" || true; }
has() { [ -f "$raw/$1.result" ]; }
num() { [ -n "$1" ] && awk -v x="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, x }' || echo "—"; }
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }' || echo "—"; }
le() { [ -n "$1" ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
met() { if "$@"; then echo met; else echo "**missed**"; fi; }
load() { sed -n "s/^$1 //p" "$raw/load" 2>/dev/null | head -n 1; }
server() { case $1 in pulseaudio) echo "PulseAudio 16" ;; pipewire) echo "PipeWire 0.3.65" ;; esac; }
duration() { awk -v s="$1" 'BEGIN { if (s >= 60 && s % 60 == 0) printf "%d min", s / 60; else printf "%d s", s }'; }
label() {
  case $1 in
    orvel) echo "orvel_tx → orvel_rx" ;;
    block) echo "block pipeline: parec \| dd bs=512 \| socat -b512 → socat \| pacat, 32 ms" ;;
    pipe) echo "parec \| pacat, no network (server floor)" ;;
    gst_200) echo "GStreamer RTP, jitter buffer 200 ms (default)" ;;
    gst_*) echo "GStreamer RTP, jitter buffer ${1#gst_} ms" ;;
  esac
}
count() {  # KEY: events (ms)
  local n ms
  n=$(val "$1" "$2")
  ms=$(val "$1" "$3")
  if [ -z "$n" ]; then echo "—"; elif [ "$n" = 0 ]; then echo 0; else echo "$n ($(num "$ms") ms)"; fi
}
clean() { [ "$(val "$1" gaps)" = 0 ] && [ "$(val "$1" drops)" = 0 ] && [ "$(val "$1" repeats)" = 0 ]; }
# The latency's band (max - min, ms) in a series from FROM s on, and its min and max.
# (A latency of more than 10 s is a level placed a sequence (10.4 min) away: not counted.)
band() { awk -v f="$2" '$1 >= f && $2 < 10000 { if (n++ == 0 || $2 < lo) lo = $2; if (n == 1 || $2 > hi) hi = $2 } END { if (n) printf "%.1f %.1f %.1f", hi - lo, lo, hi }' "$raw/$1.series"; }
# The probe as a sender: the blocks it sent more than 2 ms late in the window, if any.
sent_late() {
  local n
  n=$(val "$1" sent_late)
  [ -n "$n" ] && [ "$n" != 0 ] && echo "; the probe sent $n blocks more than 2 ms late (at most $(num "$(val "$1" sent_late_max_ms)") ms)"
  true
}

# Gaps and drops in an events file from FROM s on.
events_from() { awk -v f="$2" -v k="$3" '$1 >= f && $3 == k && $2 < 10000 { n++; ms += $2 } END { printf "%d %.1f", n, ms }' "$raw/$1.events"; }

ran_kinds=()
for kind in "${kinds[@]}"; do has "$kind-orvel" && ran_kinds+=("$kind"); done

# ---- Latency and continuity, both servers side by side ----
if [ ${#ran_kinds[@]} -gt 0 ]; then
  echo "### Latency and continuity"
  echo
  echo "Mouth to ear over a $(duration "$seconds") steady stream per link; every link of both servers side by side on this" \
       "machine ($cores cores, load average $(load latency_before) before, $(load latency_after) after, other work included)."
  echo "Events: every edge between two levels of the sequence (61 ms apart, at every phase of a block)." \
       "Dropped: stretches of the sequence that never played; gaps: silence or other sound between its levels."
  echo
  header="| Link |"
  rule="|---|"
  for kind in "${ran_kinds[@]}"; do
    header+=" $(server "$kind"): p50 ms | p99 ms | max ms | dropped | gaps | p50 / block |"
    rule+="---:|---:|---:|---:|---:|---:|"
  done
  echo "$header"
  echo "$rule"
  for name in orvel block $(for j in "${jitter[@]}"; do echo "gst_$j"; done) pipe; do
    row="| $(label "$name") |"
    any=0
    for kind in "${ran_kinds[@]}"; do
      key=$kind-$name
      if has "$key"; then
        any=1
        r=""
        [ "$name" != block ] && r=$(ratio "$(val "$key" p50)" "$(val "$kind-block" p50)")
        row+=" $(num "$(val "$key" p50)") | $(num "$(val "$key" p99)") | $(num "$(val "$key" max)") |"
        row+=" $(count "$key" drops drop_ms) | $(count "$key" gaps gap_ms) | $r |"
      else
        row+=" — | — | — | — | — | — |"
      fi
    done
    [ "$any" = 1 ] && echo "$row"
  done
  echo
fi

# ---- Holding the latency: the scenarios ----
scenario_rows=()
for kind in "${kinds[@]}"; do
  for d in 1000 -1000; do
    key=scenario_$kind-drift_$d
    has "$key" || continue
    read -r b lo hi <<<"$(band "$key" 25)"
    read -r g _ <<<"$(events_from "$key" 25 gap)"
    read -r dr _ <<<"$(events_from "$key" 25 drop)"
    scenario_rows+=("| $(server "$kind") | sender $( [ "$d" -gt 0 ] && echo "+$d" || echo "$d" ) ppm, $(duration "$(($(val "$key" seconds) - 25))") after 30 s | latency $lo to $hi ms (band $b ms); $dr dropped, $g gaps$(sent_late "$key") | band ≤ 12 ms, none dropped, no gap | $(met sh -c "awk -v b=$b 'BEGIN{exit !(b<=12)}' && [ $dr = 0 ] && [ $g = 0 ]") |")
  done
  for d in 100 -100; do
    key=long_$kind-drift_$d
    has "$key" || continue
    read -r b lo hi <<<"$(band "$key" 25)"
    read -r g _ <<<"$(events_from "$key" 25 gap)"
    read -r dr _ <<<"$(events_from "$key" 25 drop)"
    scenario_rows+=("| $(server "$kind") | sender $( [ "$d" -gt 0 ] && echo "+$d" || echo "$d" ) ppm, $(duration "$(val "$key" seconds)") (load $(load long_before) before, $(load long_after) after) | latency $lo to $hi ms after 30 s (band $b ms); $dr dropped, $g gaps$(sent_late "$key") | band ≤ 12 ms, none dropped, no gap | $(met sh -c "awk -v b=$b 'BEGIN{exit !(b<=12)}' && [ $dr = 0 ] && [ $g = 0 ]") |")
  done
  key=scenario_$kind-burst
  if has "$key"; then
    # Steady: the median of the 10 s before the burst; back: from when on every event is within 5 ms.
    at=${BURST_AT:-20}
    steady=$(awk -v at="$at" '$1 >= at - 10 && $1 < at { print $2 }' "$raw/$key.series" | sort -n |
             awk '{ v[n++] = $1 } END { printf "%.1f", n ? v[int(n / 2)] : 0 }')
    back=$(awk -v at="$at" -v s="$steady" 'BEGIN { last = at }
             $1 >= at && ($2 > s + 5 || $2 < s - 5) { last = $1 } END { printf "%.1f", last - at }' "$raw/$key.series")
    scenario_rows+=("| $(server "$kind") | three blocks at once after the sender is held up a second | back within 5 ms of the steady $steady ms after $back s | within 10 s | $(met le "$back" 10) |")
  fi
  for what in stall suspend; do
    key=scenario_$kind-$what
    has "$key" || continue
    rec=$(val "$key" recover_ms)
    worst=$(echo "$rec" | tr ',' '\n' | awk 'NR == 1 || $1 > w { w = $1 } $1 != $1 + 0 || $1 == "nan" { bad = 1 } END { if (bad) print "nan"; else printf "%.0f", w }')
    all=$(echo "$rec" | tr ',' '\n' | awk '{ printf "%s%.0f", (NR > 1 ? ", " : ""), $1 }')
    case $what in
      stall) scenario_rows+=("| $(server "$kind") | server stopped ${STALL_FOR:-45} s (every process of it), then continued | sound again $all ms after it went on | within 1 s | $(met le "$worst" 1000) |") ;;
      suspend) scenario_rows+=("| $(server "$kind") | sink suspended for 1 s, $(echo "$rec" | tr ',' '\n' | wc -l) times | sound again after at most $worst ms (each: $all) | within 1 s every time | $(met le "$worst" 1000) |") ;;
    esac
  done
done
if [ ${#scenario_rows[@]} -gt 0 ]; then
  echo "### Holding the latency"
  echo
  echo "orvel_rx fed by the probe as a sender whose clock drifts or that bursts, and orvel_tx → orvel_rx while" \
       "the server is stopped or its sink suspended; side by side (load average $(load scenarios_before) before," \
       "$(load scenarios_after) after)."
  echo
  echo "| Server | Scenario | Measured | Target | |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${scenario_rows[@]}"
  echo
fi

# ---- Targets of the steady stream ----
if [ ${#ran_kinds[@]} -gt 0 ]; then
  echo "### Targets"
  echo
  echo "| Server | Target | Measured | |"
  echo "|---|---|---|---|"
  for kind in "${ran_kinds[@]}"; do
    o50=$(val "$kind-orvel" p50) o99=$(val "$kind-orvel" p99) b50=$(val "$kind-block" p50)
    limit=$(awk -v b="$b50" 'BEGIN { printf "%.1f", 1.1 * b }')
    spread=$(awk -v a="$o99" -v b="$o50" 'BEGIN { printf "%.1f", a - b }')
    echo "| $(server "$kind") | p50 ≤ 1.1 × the block pipeline ($(num "$b50") ms) = $limit ms | $(num "$o50") ms | $(met le "$o50" "$limit") |"
    echo "| $(server "$kind") | p99 − p50 ≤ 5 ms | $spread ms | $(met le "$spread" 5) |"
    echo "| $(server "$kind") | no block dropped, no gap in $(duration "$seconds") | $(count "$kind-orvel" drops drop_ms) dropped, $(count "$kind-orvel" gaps gap_ms) gaps | $(met clean "$kind-orvel") |"
    echo "| $(server "$kind") | the block pipeline takes at least a block (32 ms): the sender is fed in real time | $(num "$b50") ms | $(met le 32 "$b50") |"
  done
  echo
fi

# ---- Where a block's time goes ----
# Column N of RAW/KEY.held (what the server reports it holds of each playback stream, and its
# sink's latency, once a second): its lowest and its median, ms.
held() {
  [ -s "$raw/$1.held" ] || return 0
  awk -v c="$2" '$c > 0 { print $c }' "$raw/$1.held" | sort -n |
    awk -v w="$3" '{ v[n++] = $1 } END { if (n) printf "%.1f", w == "min" ? v[0] : v[int(n / 2)] }'
}
budget_keys=()
for kind in "${ran_kinds[@]}"; do
  for name in orvel block; do
    [ -n "$(val "$kind-$name" wire_to_ms)" ] && budget_keys+=("$kind-$name")
  done
done
if [ ${#budget_keys[@]} -gt 0 ]; then
  echo "### Where a block's time goes"
  echo
  echo "Medians over the blocks of the latency pass that hold an edge of the sequence. The datagrams to port" \
       "26002 are stamped by the kernel as they are sent and as they are delivered on lo (an AF_PACKET socket" \
       "of the probe in the link's namespace); the mouth and the ear are the probe's recorders of the source" \
       "and of the sink's monitor. What the server holds of the stream is what \`pactl list sink-inputs\`" \
       "reports once a second (PipeWire's PulseAudio service reports 0: —)."
  echo
  header="| Stage | How |"
  rule="|---|---|"
  for key in "${budget_keys[@]}"; do
    header+=" $(server "${key%%-*}"): $( [ "${key#*-}" = orvel ] && echo orvel || echo "block pipeline") ms |"
    rule+="---:|"
  done
  echo "$header"
  echo "$rule"
  row() {  # TEXT HOW FUNCTION
    local line="| $1 | $2 |" key
    for key in "${budget_keys[@]}"; do line+=" $("$3" "$key") |"; done
    echo "$line"
  }
  fill() { echo 32.0; }
  to() { num "$(val "$1" wire_to_ms)" 2; }
  along() { num "$(val "$1" wire_along_ms)" 3; }
  from() { num "$(val "$1" wire_from_ms)" 1; }
  sink() { num "$(val "$1" sink_latency_ms)" 1; }
  receiver() { awk -v f="$(val "$1" wire_from_ms)" -v s="$(val "$1" sink_latency_ms)" 'BEGIN { printf "%.1f", f - s }'; }
  holds() { local h; h=$(held "$1" 1 median); echo "${h:-—}"; }
  total() { awk -v a="$(val "$1" wire_to_ms)" -v b="$(val "$1" wire_along_ms)" -v c="$(val "$1" wire_from_ms)" 'BEGIN { printf "%.1f", 32 + a + b + c }'; }
  p50() { num "$(val "$1" p50)"; }
  row "capture: a block fills (its first sample waits for its 511 others)" "512 samples at 16000/s" fill
  row "capture and the sender: the block's last sample at the source → the datagram sent (orvel_tx: libpulse's thread, the window thread, sendto; the pipeline: parec, dd, socat)" "mouth recorder → kernel's send stamp" to
  row "network: sent → delivered (loopback)" "the kernel's two stamps" along
  row "receiver and server: delivered → the block's first sample leaves the server for the sink (orvel_rx: the receive thread, the playback device's cushion, what the server holds ahead; the pipeline: socat, pacat, the server)" "kernel's delivery stamp → ear recorder, less the line below" receiver
  row "the sink: what it renders ahead of its clock" "its configured latency, asked of the server" sink
  row "sum" "" total
  row "mouth to ear, p50 of every edge" "the latency table" p50
  row "(what the server holds of the stream, on average over a block)" "median Buffer Latency reported" holds
  echo
fi

# ---- CPU time and memory ----
pct() { awk -v s="$1" 'BEGIN { printf "%.2f", s / 60 * 100 }'; }
if has pulseaudio-orvel || has pipewire-orvel; then
  echo "### CPU time and memory while streaming"
  echo
  echo "utime + stime from /proc/PID/stat, per minute of audio; VmRSS at the end. *As in use*: a pass of" \
       "$(duration "$quiet_seconds") per link whose recorders read a block at a time; *8 ms periods*: the latency pass," \
       "whose recorders read 8 ms at a time (the sink, and every client of it, then runs in 8 ms periods)."
  echo
  echo "| Server | Link | Process | as in use: CPU s per min | % of one core | 8 ms periods: CPU s per min | % of one core | VmRSS MiB |"
  echo "|---|---|---|---:|---:|---:|---:|---:|"
  for kind in "${kinds[@]}"; do
    for name in orvel block pipe; do
      key=$kind-$name
      has "$key" || continue
      for process in $(sed -n 's/^cpu_\([^=]*\)=.*/\1/p' "$raw/$key.result"); do
        s=$(val "$key" "cpu_$process")
        q=$(val "quiet_$key" "cpu_$process")
        if [ -n "$q" ]; then quiet="$(num "$q" 3) | $(pct "$q")"; else quiet="— | —"; fi
        echo "| $(server "$kind") | $(label "$name") | $process | $quiet | $(num "$s" 3) | $(pct "$s") |" \
             "$(num "$(awk -v k="$(val "$key" "rss_$process")" 'BEGIN { print k / 1024 }')") |"
      done
    done
  done
  echo
fi

# ---- The plots ----
if command -v gnuplot >/dev/null; then
  plots=()
  for kind in "${ran_kinds[@]}"; do
    for name in orvel block pipe $(for j in "${jitter[@]}"; do echo "gst_$j"; done); do
      [ -s "$raw/$kind-$name.cdf" ] || continue
      width=1
      [ "$name" = orvel ] && width=3
      dash=1
      [ "$kind" = pipewire ] && dash=2
      plots+=("'$raw/$kind-$name.cdf' using 1:2 with steps lw $width dt $dash title '$(server "$kind"): $(label "$name" | sed 's/\\|/|/g')'")
    done
  done
  if [ ${#plots[@]} -gt 0 ]; then
    gnuplot <<EOF
set terminal pngcairo size 1100,650 font ",10" noenhanced
set output '$results/latency.png'
set title "Mouth-to-ear latency per link, $(duration "$seconds") each (solid: PulseAudio, dashed: PipeWire)"
set xlabel "latency (ms, log scale)"
set ylabel "fraction of events at or below"
set logscale x
set xrange [15:500]
set yrange [0:1.02]
set grid
set key right bottom
plot $(IFS=,; echo "${plots[*]}")
EOF
    echo "Plot: \`bench/results/latency.png\`"
    echo
  fi
  plots=()
  for kind in "${kinds[@]}"; do
    for d in 1000 -1000; do
      [ -s "$raw/scenario_$kind-drift_$d.series" ] && plots+=("'$raw/scenario_$kind-drift_$d.series' using 1:2 with lines title '$(server "$kind"): sender $d ppm'")
    done
    [ -s "$raw/scenario_$kind-burst.series" ] && plots+=("'$raw/scenario_$kind-burst.series' using 1:2 with lines title '$(server "$kind"): burst at ${BURST_AT:-20} s'")
  done
  # Latency over time, a line for each entry of plots: time_plot NAME TITLE XLABEL.
  time_plot() {
    gnuplot <<EOF
set terminal pngcairo size 1100,500 font ",10" noenhanced
set output '$results/$1.png'
set title "$2"
set xlabel "$3"
set ylabel "latency (ms)"
set yrange [0:*]
set grid
set key right top
plot $(IFS=,; echo "${plots[*]}")
EOF
    echo "Plot: \`bench/results/$1.png\`"
  }
  [ ${#plots[@]} -eq 0 ] || time_plot holding "orvel_rx holding its latency: a drifting sender, a burst" "time (s)"
  plots=()
  for kind in "${kinds[@]}"; do
    for d in 100 -100; do
      f=$raw/long_$kind-drift_$d.series
      [ -s "$f" ] || continue
      awk '$2 < 10000 && NR % 10 == 0' "$f" >"$f.plot"
      plots+=("'$f.plot' using (\$1 / 60):2 with lines title '$(server "$kind"): sender $d ppm'")
    done
  done
  if [ ${#plots[@]} -gt 0 ]; then
    echo
    time_plot long "orvel_rx over 30 minutes with a sender 100 ppm fast or slow (every tenth edge)" "time (min)"
  fi
fi
