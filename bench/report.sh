#!/usr/bin/env bash
# Turns the benchmark's raw figures (RESULTS/raw/NAME.result, .cdf) into the Markdown table on
# stdout and the plot RESULTS/latency.png. bench/run.sh calls it at the end of a run.
#
# usage: bench/report.sh RESULTS SECONDS QUIET_SECONDS CORES LOAD_BEFORE LOAD_AFTER JITTER_BUFFER_MS...
set -euo pipefail

results=$1 seconds=$2 quiet_seconds=$3 cores=$4 load_before=$5 load_after=$6
shift 6
jitter=("$@")
raw=$results/raw

val() { sed -n "s/^$2=//p" "$raw/$1.result"; }
has() { [ -f "$raw/$1.result" ]; }
num() { awk -v x="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, x }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
clean() { [ "$(val "$1" gaps)" = 0 ] && [ "$(val "$1" drops)" = 0 ] && [ "$(val "$1" repeats)" = 0 ]; }
label() {
  case $1 in
    orvel) echo "orvel_tx → orvel_rx" ;;
    udp_pacat) echo "parec \| UDP \| pacat, 32 ms" ;;
    pipe) echo "parec \| pacat, no network (server floor)" ;;
    gst_200) echo "GStreamer RTP, jitter buffer 200 ms (default)" ;;
    gst_*) echo "GStreamer RTP, jitter buffer ${1#gst_} ms" ;;
  esac
}
count() {  # events (ms)
  local n ms
  n=$(val "$1" "$2")
  ms=$(val "$1" "$3")
  if [ "$n" = 0 ]; then echo 0; else echo "$n ($(num "$ms") ms)"; fi
}

# The lowest jitter buffer latency that played without gaps or drops.
lowest=
for j in $(printf '%s\n' "${jitter[@]}" | sort -n); do
  if clean "gst_$j"; then lowest=$j; break; fi
done

duration=$(awk -v s="$seconds" 'BEGIN { if (s >= 60 && s % 60 == 0) printf "%d min", s / 60; else printf "%d s", s }')
echo "### Latency and continuity"
echo
echo "Over a ${duration} steady stream per link; all links side by side on this machine (${cores} cores," \
     "load average ${load_before} before, ${load_after} after, other work included)."
echo
echo "| Link | p50 ms | p99 ms | max ms | events | dropped | gaps | p50 ours/theirs | p99 ours/theirs |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
ours50=$(val orvel p50)
ours99=$(val orvel p99)
for name in orvel udp_pacat $(for j in "${jitter[@]}"; do echo "gst_$j"; done) pipe; do
  if [ "$name" = orvel ]; then
    r50="" r99=""
  else
    r50=$(ratio "$ours50" "$(val "$name" p50)")
    r99=$(ratio "$ours99" "$(val "$name" p99)")
  fi
  mark=""
  [ "$name" = "gst_$lowest" ] && mark=" — lowest without gaps"
  echo "| $(label "$name")$mark | $(num "$(val "$name" p50)") | $(num "$(val "$name" p99)") |" \
       "$(num "$(val "$name" max)") | $(val "$name" events) | $(count "$name" drops drop_ms) |" \
       "$(count "$name" gaps gap_ms) | $r50 | $r99 |"
done
echo
echo "Dropped: stretches of the sequence that never played (events, and their length)." \
     "Gaps: stretches of silence or other sound put between the sequence's samples (underruns" \
     "and cushions, events and length). orvel's dropped blocks: $(awk -v ms="$(val orvel drop_ms)" 'BEGIN { printf "%d", ms / 32 + 0.5 }')."
echo

echo "### Targets"
echo
met() { if "$@"; then echo met; else echo "**missed**"; fi; }
below_all() {
  local j
  for j in "${jitter[@]}"; do
    clean "gst_$j" || continue
    awk -v a="$ours50" -v b="$(val "gst_$j" p50)" 'BEGIN { exit !(a < b) }' || return 1
    awk -v a="$ours99" -v b="$(val "gst_$j" p99)" 'BEGIN { exit !(a < b) }' || return 1
  done
}
cpu_tx=$(val quiet_orvel cpu_orvel_tx)
cpu_rx=$(val quiet_orvel cpu_orvel_rx)
pct() { awk -v s="$1" 'BEGIN { printf "%.2f", s / 60 * 100 }'; }
echo "| Target | Measured | |"
echo "|---|---|---|"
echo "| latency p50 ≤ 60 ms | $(num "$ours50") ms | $(met le "$ours50" 60) |"
echo "| latency p99 ≤ 90 ms | $(num "$ours99") ms | $(met le "$ours99" 90) |"
echo "| no blocks dropped in ${duration} | $(count orvel drops drop_ms) | $(met test "$(val orvel drops)" = 0) |"
echo "| no underruns (gaps) in ${duration} | $(count orvel gaps gap_ms) | $(met test "$(val orvel gaps)" = 0) |"
if [ -n "$lowest" ]; then
  echo "| below the RTP link (p50 and p99) at every setting without gaps | ours $(num "$ours50") / $(num "$ours99") ms;" \
       "RTP at its lowest without gaps (${lowest} ms) $(num "$(val "gst_$lowest" p50)") / $(num "$(val "gst_$lowest" p99)") ms | $(met below_all) |"
fi
echo "| orvel_tx under 0.5% of one core | $(pct "$cpu_tx")% (8 ms periods: $(pct "$(val orvel cpu_orvel_tx)")%) | $(met le "$(pct "$cpu_tx")" 0.5) |"
echo "| orvel_rx under 0.5% of one core | $(pct "$cpu_rx")% (8 ms periods: $(pct "$(val orvel cpu_orvel_rx)")%) | $(met le "$(pct "$cpu_rx")" 0.5) |"
echo

quiet_duration=$(awk -v s="$quiet_seconds" 'BEGIN { if (s >= 60 && s % 60 == 0) printf "%d min", s / 60; else printf "%d s", s }')
echo "### CPU time and memory while streaming"
echo
echo "utime + stime from /proc/PID/stat over the measured stream, per minute of audio; VmRSS at its end." \
     "Each link's PulseAudio server also serves the benchmark's own player and two recorders." \
     "*As in use*: a second pass of ${quiet_duration} per link, side by side, whose recorders read 32 ms at a" \
     "time, so that both sinks run in the periods the link itself asks for. *8 ms periods*: the pass" \
     "above, whose recorders read 8 ms at a time for the latency's resolution; the sinks, and every client" \
     "of them, then run in 8 ms periods, and a capture stream gets each block in four pieces."
echo
echo "| Link | Process | as in use: CPU s per min | % of one core | 8 ms periods: CPU s per min | % of one core | VmRSS MiB |"
echo "|---|---|---:|---:|---:|---:|---:|"
cpu_links=(orvel udp_pacat gst_200)
[ -n "$lowest" ] && [ "$lowest" != 200 ] && cpu_links+=("gst_$lowest")
cpu_links+=(pipe)
for name in "${cpu_links[@]}"; do
  for process in $(sed -n 's/^cpu_\([^=]*\)=.*/\1/p' "$raw/$name.result" | grep -v '^pulseaudio$'; echo pulseaudio); do
    s=$(val "$name" "cpu_$process")
    if has "quiet_$name"; then
      q=$(val "quiet_$name" "cpu_$process")
      quiet="$(num "$q" 3) | $(pct "$q")"
    else
      quiet="— | —"
    fi
    echo "| $(label "$name") | $process | $quiet | $(num "$s" 3) | $(pct "$s") |" \
         "$(num "$(awk -v k="$(val "$name" "rss_$process")" 'BEGIN { print k / 1024 }')") |"
  done
done
echo

# Where orvel's time goes: each thread of the two programs.
thread_role() {
  case $1:$2 in
    orvel_tx:main) echo "window thread: the dialog's event loop; each MM_WIM_DATA, sendto" ;;
    orvel_rx:main) echo "window thread: the dialog's event loop; each MM_WOM_DONE" ;;
    *:threaded-ml) echo "audio device: libpulse's mainloop thread" ;;
    orvel_rx:orvel_rx) echo "receive thread: recvfrom, waveOutWrite" ;;
    *) echo "$2" ;;
  esac
}
echo "### Where orvel's time goes"
echo
echo "CPU time of each thread (from /proc/PID/task/TID/schedstat), per minute of audio."
echo
echo "| Process | Thread | as in use: CPU s per min | % of one core | 8 ms periods: CPU s per min | % of one core |"
echo "|---|---|---:|---:|---:|---:|"
for process in orvel_tx orvel_rx; do
  for key in $(sed -n "s/^thread_${process}_\([^=]*\)=.*/\1/p" "$raw/orvel.result"); do
    s=$(val orvel "thread_${process}_$key")
    q=$(val quiet_orvel "thread_${process}_$key")
    [ -n "$q" ] || q=0
    # Threads of Qt's own that take no time are left out.
    awk -v a="$s" -v b="$q" 'BEGIN { exit !(a + b >= 0.001) }' || continue
    echo "| $process | $(thread_role "$process" "${key%%#*}") | $(num "$q" 3) | $(pct "$q") | $(num "$s" 3) | $(pct "$s") |"
  done
done
echo

# ---- The plot: the latency distribution of each link ----
plots=()
for name in orvel udp_pacat $(for j in "${jitter[@]}"; do echo "gst_$j"; done) pipe; do
  [ -s "$raw/$name.cdf" ] || continue
  width=1
  [ "$name" = orvel ] && width=3
  plots+=("'$raw/$name.cdf' using 1:2 with steps lw $width title '$(label "$name" | sed 's/\\|/|/g')'")
done
if command -v gnuplot >/dev/null && [ ${#plots[@]} -gt 0 ]; then
  gnuplot <<EOF
set terminal pngcairo size 1000,600 font ",10" noenhanced
set output '$results/latency.png'
set title "Mouth-to-ear latency per link, ${duration} each, every 61 ms of the stream"
set xlabel "latency (ms, log scale)"
set ylabel "fraction of events at or below"
set logscale x
set xrange [10:500]
set yrange [0:1.02]
set grid
set key right bottom
plot $(IFS=,; echo "${plots[*]}")
EOF
  echo "Plot: \`bench/results/latency.png\`"
fi
