#!/usr/bin/env bash
# Turns the benchmark's raw figures (RESULTS/raw/PREFIXKIND-NAME.result, .cdf, .series, .events)
# into the Markdown tables on stdout and the plots RESULTS/*.png. bench/run.sh calls it at the end
# of a run; it reports whatever raw figures there are.
#
# usage: bench/report.sh RESULTS SECONDS QUIET_SECONDS CORES JITTER_BUFFER_MS...
set -euo pipefail

results=$1 seconds=$2 quiet_seconds=$3 cores=$4
shift 4
jitter=("$@")
raw=$results/raw
kinds=(pulseaudio pipewire)
blocks=(block block_2 block_3)

val() { [ -f "$raw/$1.result" ] && sed -n "s/^$2=//p" "$raw/$1.result" | head -n 1 || true; }
has() { [ -f "$raw/$1.result" ]; }
num() { [ -n "$1" ] && [ "$1" != nan ] && awk -v x="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, x }' || echo "—"; }
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }' || echo "—"; }
le() { [ -n "$1" ] && [ "$1" != nan ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
met() { if "$@"; then echo met; else echo "**missed**"; fi; }
all_met() { local v; for v in "$@"; do [ "$v" = met ] || { echo "**missed**"; return; }; done; echo met; }
# The load average before and after a pass (1, 5 and 15 minutes), and when it ran.
load() { sed -n "s/^$1 \([^ ]* [^ ]* [^ ]*\).*/\1/p" "$raw/load" 2>/dev/null | head -n 1; }
when() { sed -n "s/^$1 [^ ]* [^ ]* [^ ]* \(.*\)/\1/p" "$raw/load" 2>/dev/null | head -n 1; }
pass_load() { local b; b=$(load "$1_before"); [ -n "$b" ] && echo "$b → $(load "$1_after") ($(when "$1_before"))" || echo "—"; }
server() { case $1 in pulseaudio) echo "PulseAudio 16" ;; pipewire) echo "PipeWire 0.3.65" ;; esac; }
duration() { awk -v s="$1" 'BEGIN { if (s >= 60 && s % 60 == 0) printf "%d min", s / 60; else printf "%d s", s }'; }
# A link's name in a plot's key.
short() {
  case $1 in
    orvel) echo "orvel" ;;
    block) echo "block pipeline 1" ;;
    block_*) echo "block pipeline ${1#block_}" ;;
    pipe) echo "floor (parec | pacat)" ;;
    gst_*) echo "GStreamer ${1#gst_} ms" ;;
  esac
}
label() {
  case $1 in
    orvel) echo "orvel_tx → orvel_rx" ;;
    block) echo "block pipeline: parec \| dd bs=512 \| socat -b512 → socat \| pacat, 32 ms" ;;
    block_*) echo "block pipeline, start ${1#block_}" ;;
    pipe) echo "parec \| pacat, no network (server floor)" ;;
    gst_200) echo "GStreamer RTP, jitter buffer 200 ms (default)" ;;
    gst_*) echo "GStreamer RTP, jitter buffer ${1#gst_} ms" ;;
  esac
}
count() {  # KEY N_KEY MS_KEY: "N (MS ms)"
  local n ms
  n=$(val "$1" "$2")
  ms=$(val "$1" "$3")
  if [ -z "$n" ]; then echo "—"; elif [ "$n" = 0 ]; then echo 0; else echo "$n ($(num "$ms") ms)"; fi
}
# The probe as a sender: the blocks it sent more than 2 ms late in the window, if any.
sent_late() {
  local n
  n=$(val "$1" sent_late)
  [ -n "$n" ] && [ "$n" != 0 ] && echo "; the probe sent $n blocks more than 2 ms late (at most $(num "$(val "$1" sent_late_max_ms)") ms)"
  true
}

# ---- Figures from a series (ear time s, latency ms, mouth time s; a latency of more than 10 s
# is a level placed a sequence (10.4 min) away: not counted). COL: 1 by ear time, 3 by mouth time.
# The median latency of the events from FROM to TO s.
median_in() {
  [ -s "$raw/$1.series" ] || return 0
  awk -v f="$2" -v t="$3" -v c="${4:-1}" '$c >= f && $c < t && $2 < 10000 { print $2 }' "$raw/$1.series" | sort -n |
    awk '{ v[n++] = $1 } END { if (n) printf "%.1f", v[int(n / 2)] }'
}
# The highest latency from FROM s on.
peak_from() {
  [ -s "$raw/$1.series" ] || return 0
  awk -v f="$2" -v c="${3:-1}" '$c >= f && $2 < 10000 && (n++ == 0 || $2 > m) { m = $2 } END { if (n) printf "%.1f", m }' "$raw/$1.series"
}
# How long after FROM s the latency is within 5 ms of STEADY for good: "S" (seconds), or
# ">S" when it strayed in the last 10 s of the window (it was not seen back).
back_after() {
  [ -s "$raw/$1.series" ] && [ -n "$3" ] || return 0
  awk -v f="$2" -v s="$3" -v c="${4:-1}" 'BEGIN { last = f }
    $c >= f && $2 < 10000 { end = $c; if ($2 > s + 5 || $2 < s - 5) { last = $c; out = 1 } }
    END { if (end - last < 10 && out) printf ">%.0f", end - f; else printf "%.1f", last - f }' "$raw/$1.series"
}
within() { [ -n "$1" ] && [[ $1 != ">"* ]] && le "$1" "$2"; }
# A table's header and rule: LEAD and LEAD_RULE, then per server six figures, the last LAST.
six_columns() {
  local header=$1 rule=$2 last=$3 kind
  shift 3
  for kind in "$@"; do
    header+=" $(server "$kind"): p50 ms | p99 ms | max ms | dropped | gaps | $last |"
    rule+="---:|---:|---:|---:|---:|---:|"
  done
  echo "$header"
  echo "$rule"
}
show_back() { case $1 in "") echo "—" ;; ">"*) echo "not within the ${1#>} s measured" ;; *) echo "after $1 s" ;; esac; }
# The latency's band (max - min, ms) from FROM s on (ear time), and its min and max.
band() { awk -v f="$2" '$1 >= f && $2 < 10000 { if (n++ == 0 || $2 < lo) lo = $2; if (n == 1 || $2 > hi) hi = $2 } END { if (n) printf "%.1f %.1f %.1f", hi - lo, lo, hi }' "$raw/$1.series"; }
# Gaps or drops in an events file from FROM s on: count and ms.
events_from() { awk -v f="$2" -v k="$3" '$1 >= f && $3 == k && $2 < 10000 { n++; ms += $2 } END { printf "%d %.1f", n, ms }' "$raw/$1.events"; }
# The phase of a plan that is KIND (the first such from the Nth on): its number.
phase_of() { local i=${3:-1}; while [ -n "$(val "$1" "phase_$i")" ]; do [ "$(val "$1" "phase_$i" | cut -d' ' -f1)" = "$2" ] && { echo "$i"; return; }; i=$((i + 1)); done; }
phase_start() { val "$1" "phase_$2" | cut -d' ' -f2; }
# The best (lowest p50) of the block pipeline's starts with PREFIX on KIND: "KEY P50".
best_block() {
  local b key best='' bestkey=''
  for b in "${blocks[@]}"; do
    key=$1$2-$b
    local p
    p=$(val "$key" p50)
    [ -n "$p" ] || continue
    if [ -z "$best" ] || awk -v a="$p" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$p bestkey=$key; fi
  done
  [ -n "$best" ] && echo "$bestkey $best"
  true
}
starts() { local b out=(); for b in "${blocks[@]}"; do has "$1$2-$b" && out+=("$(num "$(val "$1$2-$b" p50)")"); done; local IFS=/; echo "${out[*]}"; }

ran_kinds=()
for kind in "${kinds[@]}"; do
  for key in "$kind-orvel" "cap10_$kind-orvel" "cap21_$kind-orvel" "scenario_$kind-send_steady" "scenario_$kind-wifi" \
             "scenario_$kind-join_sink_rec" "scenario_$kind-drift_1000" "scenario_$kind-stall" "scenario_$kind-suspend" \
             "scenario_$kind-burst" "long_$kind-drift_100" "$kind-block"; do
    if has "$key"; then ran_kinds+=("$kind"); break; fi
  done
done

echo "Every sink runs at the same small latency (4 ms: the ear asks for it, no more than any receiver)," \
     "and the ear is put back by it alike for every link. Capture: a null sink's monitor handing over its" \
     "sound in pieces of 4 ms (the steady pass and the scenarios), 10 ms or 21.25 ms (the capture set-ups and a recorder joining the source)," \
     "20 ms (CPU time). Machine: $cores cores, other work included."
echo

# ---- Steady: latency and continuity, both servers side by side ----
steady_kinds=()
for kind in "${kinds[@]}"; do has "$kind-orvel" || has "$kind-block" && steady_kinds+=("$kind"); done
if [ ${#steady_kinds[@]} -gt 0 ]; then
  echo "### Steady: latency and continuity"
  echo
  echo "Mouth to ear over a $(duration "$seconds") steady stream per link, capture in 4 ms pieces; every link of both" \
       "servers side by side (load average $(pass_load latency))."
  echo "Events: every edge between two levels of the sequence (61 ms apart, at every phase of a block)." \
       "Dropped: stretches of the sequence that never played; gaps: silence or other sound between its levels." \
       "The block pipeline is started three times; its reference is the lowest p50 of the three. It never" \
       "gives back latency it gains: after a gap pacat has filled up again and plays that much later for the rest" \
       "of the run, so a moment the machine was held up raises its p50 (see the gaps)."
  echo
  six_columns "| Link |" "|---|" "p50 / best block" "${steady_kinds[@]}"
  for name in orvel "${blocks[@]}" $(for j in "${jitter[@]}"; do echo "gst_$j"; done) pipe; do
    row="| $(label "$name") |"
    any=0
    for kind in "${steady_kinds[@]}"; do
      key=$kind-$name
      if has "$key"; then
        any=1
        read -r _ ref <<<"$(best_block "" "$kind")"
        row+=" $(num "$(val "$key" p50)") | $(num "$(val "$key" p99)") | $(num "$(val "$key" max)") |"
        row+=" $(count "$key" drops drop_ms) | $(count "$key" gaps gap_ms) | $(ratio "$(val "$key" p50)" "${ref:-}") |"
      else
        row+=" — | — | — | — | — | — |"
      fi
    done
    [ "$any" = 1 ] && echo "$row"
  done
  echo
fi

# ---- The capture set-ups ----
cap_kinds=()
for kind in "${kinds[@]}"; do has "cap10_$kind-orvel" || has "cap21_$kind-orvel" || has "cap10_$kind-block" && cap_kinds+=("$kind"); done
if [ ${#cap_kinds[@]} -gt 0 ]; then
  echo "### Capture set-ups"
  echo
  echo "The same links with a capture that hands over its sound in pieces, as desktops do (PipeWire's default" \
       "quantum is 1024 frames at 48 kHz, 21.33 ms; here 21.25 ms, 340 frames at 16 kHz): $(duration "$(val "cap10_${cap_kinds[0]}-orvel" seconds)") per link, both" \
       "set-ups and servers side by side (load average $(pass_load capture)). Pieces: as the mouth recorder was handed them."
  echo
  six_columns "| Capture | Link |" "|---|---|" "pieces ms" "${cap_kinds[@]}"
  for prefix in "" cap10_ cap21_; do
    case $prefix in "") cap="4 ms (steady pass)" ;; cap10_) cap="10 ms" ;; cap21_) cap="21.25 ms" ;; esac
    for name in orvel best pipe; do
      row="| $cap | $( [ "$name" = best ] && echo "block pipeline, best of three starts" || label "$name") |"
      any=0
      for kind in "${cap_kinds[@]}"; do
        key=$prefix$kind-$name
        if [ "$name" = best ]; then read -r key _ <<<"$(best_block "$prefix" "$kind")"; key=${key:-none}; fi
        if has "$key"; then
          any=1
          extra=""
          [ "$name" = best ] && extra=" (starts: $(starts "$prefix" "$kind"))"
          row+=" $(num "$(val "$key" p50)")$extra | $(num "$(val "$key" p99)") | $(num "$(val "$key" max)") |"
          row+=" $(count "$key" drops drop_ms) | $(count "$key" gaps gap_ms) | $(num "$(val "$key" mouth_piece_ms)") |"
        else
          row+=" — | — | — | — | — | — |"
        fi
      done
      [ "$any" = 1 ] && echo "$row"
    done
  done
  echo
fi

# ---- The targets, a table per server ----
for kind in "${ran_kinds[@]}"; do
  rows=()
  add() { rows+=("| $1 | $2 | $3 | $4 | $5 |"); }
  # Steady, in every capture set-up.
  for prefix in "" cap10_ cap21_; do
    case $prefix in "") cap="4 ms"; pass=latency ;; cap10_) cap="10 ms"; pass=capture ;; cap21_) cap="21.25 ms"; pass=capture ;; esac
    key=$prefix$kind-orvel
    has "$key" || continue
    read -r _ ref <<<"$(best_block "$prefix" "$kind")"
    o50=$(val "$key" p50) o99=$(val "$key" p99)
    if [ -n "${ref:-}" ]; then
      limit=$(awk -v b="$ref" 'BEGIN { printf "%.1f", 1.1 * b }')
      add "steady, capture in $cap pieces" "p50 $(num "$o50") ms; block pipeline's best $(num "$ref") ms (starts $(starts "$prefix" "$kind")), ratio $(ratio "$o50" "$ref")" \
          "p50 ≤ 1.1 × the block pipeline's best = $limit ms" "$(met le "$o50" "$limit")" "$(pass_load "$pass")"
    fi
    spread=$(awk -v a="$o99" -v b="$o50" 'BEGIN { printf "%.1f", a - b }')
    add "steady, capture in $cap pieces" "p99 − p50 = $spread ms; $(count "$key" drops drop_ms) dropped, $(count "$key" gaps gap_ms) gaps" \
        "p99 − p50 ≤ 5 ms" "$(met le "$spread" 5)" "$(pass_load "$pass")"
  done
  # A client joins.
  for name in join_sink_rec join_sink_play join_src_rec; do
    key=scenario_$kind-$name
    has "$key" || continue
    case $name in
      join_sink_rec) what="a recorder joins the sink's monitor (parec --latency-msec=2)" ;;
      join_sink_play) what="a player joins the sink (pacat --latency-msec=2, silence)" ;;
      join_src_rec) what="a recorder joins the source (parec --latency-msec=2)" ;;
    esac
    at=$(val "$key" mark_join)
    end=$(val "$key" seconds)
    before=$(median_in "$key" "$(awk -v a="$at" 'BEGIN { print a - 10 }')" "$at")
    after=$(median_in "$key" "$(awk -v e="$end" 'BEGIN { print e - 20 }')" "$end")
    peak=$(peak_from "$key" "$at")
    # A client of the sink changes the link's latency by the sink's at most: steady is the level
    # before. One of the source makes the capture's pieces smaller, and with them the latency:
    # steady is the level the link settles at, the median of its last 20 s.
    if [ "$name" = join_src_rec ]; then
      steady=$after
      note="; the capture's pieces $(num "$(val "$key" mouth_piece_before_ms)") → $(num "$(val "$key" mouth_piece_after_ms)") ms, steady the level after"
    else
      steady=$before
      note="; sink latency $(num "$(val "$key" sink_latency_min_ms)")–$(num "$(val "$key" sink_latency_max_ms)") ms"
    fi
    back=$(back_after "$key" "$at" "$steady")
    add "$what" "before $(num "$before") ms, peak $(num "$peak") ms, last 20 s $(num "$after") ms; within 5 ms of steady $(show_back "$back")$note" \
        "within 5 ms of steady again within 10 s" "$(met within "$back" 10)" "$(pass_load scenarios_a)"
  done
  # A stream starts again.
  steady=$(val "scenario_$kind-send_steady" phase_2_p50)
  for name in restart_pause restart_clumps restart_senders2 restart_senders5 restart_slow; do
    key=scenario_$kind-$name
    has "$key" || continue
    case $name in
      restart_pause) what="a new stream after a stream and a pause of $(duration "$(val "$key" phase_2 | awk '{ print $3 - $2 }')")" ;;
      restart_clumps) what="a new stream after clumps (10 blocks every 2 s), a stream and a pause" ;;
      restart_senders*) what="a new stream after ${name#restart_senders} senders at once, a stream and a pause" ;;
      restart_slow) what="a new stream after a sender 3 % slow, a stream and a pause" ;;
    esac
    last=$(phase_of "$key" pause)
    [ -n "$last" ] || continue
    start=$(phase_start "$key" $((last + 1)))
    at10=$(median_in "$key" "$(awk -v s="$start" 'BEGIN { print s + 9 }')" "$(awk -v s="$start" 'BEGIN { print s + 11 }')" 3)
    above=$( [ -n "$at10" ] && [ -n "$steady" ] && awk -v a="$at10" -v s="$steady" 'BEGIN { printf "%+.1f", a - s }' || echo "—")
    back=$(back_after "$key" "$start" "$steady" 3)
    add "$what" "10 s in: $(num "$at10") ms, $above ms from the steady $(num "$steady") ms (a fresh receiver); within 5 ms $(show_back "$back")" \
        "within 5 ms of steady within 10 s" "$(met within "$back" 10)" "$(pass_load scenarios_b)"
  done
  # The Wi-Fi profile.
  for name in wifi wifi_block; do
    key=scenario_$kind-$name
    has "$key" || continue
    w=$(phase_of "$key" wifi)
    [ -n "$w" ] || continue
    wstart=$(phase_start "$key" "$w")
    calm=$(phase_start "$key" $((w + 1)))
    steady=$(median_in "$key" "$(awk -v s="$wstart" 'BEGIN { print s / 2 }')" "$wstart" 3)
    silence=$(val "$key" "phase_${w}_gap_ms")
    dropped=$(awk -v m="$(val "$key" "phase_${w}_drop_ms")" 'BEGIN { printf "%.1f", m / 32 }')
    p50=$(val "$key" "phase_${w}_p50")
    above=$( [ -n "$p50" ] && [ -n "$steady" ] && awk -v a="$p50" -v s="$steady" 'BEGIN { printf "%.1f", a - s }' || echo "")
    back=$(back_after "$key" "$calm" "$steady" 3)
    span=$(duration "$(awk -v a="$wstart" -v b="$calm" 'BEGIN { print b - a }')")
    measured="$span: $(num "$silence") ms of silence in $(val "$key" "phase_${w}_gaps") gaps, $dropped blocks dropped, p50 $(num "$p50") ms = $(num "$above") ms above the steady $(num "$steady") ms (p99 $(num "$(val "$key" "phase_${w}_p99")")); after it, within 5 ms of steady $(show_back "$back")$(sent_late "$key")"
    if [ "$name" = wifi ]; then
      verdict=$(all_met "$(met le "$silence" 300)" "$(met le "$dropped" 2)" "$(met le "$above" 70)" "$(met within "$back" 30)")
      add "Wi-Fi profile (probe as the sender → orvel_rx)" "$measured" \
          "≤ 300 ms silence, ≤ 2 blocks dropped, ≤ 70 ms above steady, back within 30 s of calm" "$verdict" "$(pass_load scenarios_a)"
    else
      add "Wi-Fi profile (probe as the sender → socat \| pacat, for comparison)" "$measured" "—" "—" "$(pass_load scenarios_a)"
    fi
  done
  # Drift.
  read -r fg _ <<<"$( [ -f "$raw/scenario_$kind-floor.events" ] && events_from "scenario_$kind-floor" 25 gap || echo "")"
  for d in 1000 -1000 300 -300; do
    key=scenario_$kind-drift_$d
    has "$key" || continue
    read -r b lo hi <<<"$(band "$key" 25)"
    read -r g _ <<<"$(events_from "$key" 25 gap)"
    read -r dr _ <<<"$(events_from "$key" 25 drop)"
    floor_ok=met
    [ -n "${fg:-}" ] && ! le "$g" "$fg" && floor_ok="**missed**"
    add "sender $( [ "$d" -gt 0 ] && echo "+$d" || echo "$d" ) ppm, $(duration "$(($(val "$key" seconds) - 25))") after 30 s" \
        "latency $lo to $hi ms (band $b ms); $dr dropped, $g gaps (the floor beside it: ${fg:-not run})$(sent_late "$key")" \
        "band ≤ 12 ms, none dropped, gaps ≤ the floor's" "$(all_met "$(met le "$b" 12)" "$(met le "$dr" 0)" "$floor_ok")" "$(pass_load scenarios_a)"
  done
  read -r lfg _ <<<"$( [ -f "$raw/long_$kind-floor.events" ] && events_from "long_$kind-floor" 25 gap || echo "")"
  for d in 100 -100; do
    key=long_$kind-drift_$d
    has "$key" || continue
    read -r b lo hi <<<"$(band "$key" 25)"
    read -r g _ <<<"$(events_from "$key" 25 gap)"
    read -r dr _ <<<"$(events_from "$key" 25 drop)"
    floor_ok=met
    [ -n "${lfg:-}" ] && ! le "$g" "$lfg" && floor_ok="**missed**"
    add "sender $( [ "$d" -gt 0 ] && echo "+$d" || echo "$d" ) ppm, $(duration "$(val "$key" seconds)")" \
        "latency $lo to $hi ms after 30 s (band $b ms); $dr dropped, $g gaps (the floor beside it: ${lfg:-not run})$(sent_late "$key")" \
        "band ≤ 12 ms, none dropped, gaps ≤ the floor's" "$(all_met "$(met le "$b" 12)" "$(met le "$dr" 0)" "$floor_ok")" "$(pass_load long)"
  done
  # The burst, the stopped server, the suspended sink.
  key=scenario_$kind-burst
  if has "$key" && [ -n "$(phase_of "$key" hold)" ]; then
    h=$(phase_of "$key" hold)
    at=$(phase_start "$key" "$h")
    steady=$(median_in "$key" "$(awk -v a="$at" 'BEGIN { print a - 10 }')" "$at")
    back=$(back_after "$key" "$at" "$steady")
    add "three blocks at once after the sender is held up a second" "within 5 ms of the steady $(num "$steady") ms $(show_back "$back")" \
        "within 10 s" "$(met within "$back" 10)" "$(pass_load scenarios_b)"
  fi
  for what in stall suspend; do
    key=scenario_$kind-$what
    has "$key" || continue
    rec=$(val "$key" recover_ms)
    worst=$(echo "$rec" | tr ',' '\n' | awk 'NR == 1 || $1 > w { w = $1 } $1 != $1 + 0 || $1 == "nan" { bad = 1 } END { if (bad) print "nan"; else printf "%.0f", w }')
    all=$(echo "$rec" | tr ',' '\n' | awk '{ printf "%s%.0f", (NR > 1 ? ", " : ""), $1 }')
    case $what in
      stall) add "server stopped $(duration "$(awk -v a="$(val "$key" mark_stop)" -v b="$(val "$key" mark_back)" 'BEGIN { printf "%.0f", b - a }')") (every process of it), then continued" \
                 "sound again $all ms after it went on" "within 1 s" "$(met le "$worst" 1000)" "$(pass_load scenarios_c)" ;;
      suspend) add "sink suspended for 1 s, $(echo "$rec" | tr ',' '\n' | wc -l) times" "sound again after at most $worst ms (each: $all)" \
                   "within 1 s every time" "$(met le "$worst" 1000)" "$(pass_load scenarios_b)" ;;
    esac
  done
  if [ ${#rows[@]} -gt 0 ]; then
    echo "### Targets: $(server "$kind")"
    echo
    echo "orvel's figures beside its targets. Steady: the median of the 10 s before (a recorder joining the source:" \
         "of the last 20 s, as smaller pieces of capture lower the latency); a restart's steady level is a steady" \
         "sender into a fresh orvel_rx beside it; the Wi-Fi profile's the median of the calm before it." \
         "*Within 5 ms*: from when on every event is within 5 ms of steady to the end of the window." \
         "(PipeWire hands a recorder at least its own fragment at a time: after a recorder joins the source, the" \
         "pieces shown are the mouth's 20 ms, while the quantum is 4 ms.)"
    echo
    echo "| Scenario | Measured | Target | | Load average of the pass (1, 5, 15 min): before → after |"
    echo "|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
    echo
  fi
done

# ---- Where a block's time goes ----
# Column N of RAW/KEY.held (what the server reports it holds of each playback stream, and its
# sink's latency, once a second): its median, ms.
held() {
  [ -s "$raw/$1.held" ] || return 0
  awk -v c="$2" '$c > 0 { print $c }' "$raw/$1.held" | sort -n |
    awk '{ v[n++] = $1 } END { if (n) printf "%.1f", v[int(n / 2)] }'
}
budget_keys=()
for kind in "${steady_kinds[@]}"; do
  for name in orvel block; do
    [ -n "$(val "$kind-$name" wire_to_ms)" ] && budget_keys+=("$kind-$name")
  done
done
if [ ${#budget_keys[@]} -gt 0 ]; then
  echo "### Where a block's time goes"
  echo
  echo "Medians over the blocks of the steady pass that hold an edge of the sequence (the block pipeline: its" \
       "first start). The datagrams to port 26002 are stamped by the kernel as they are sent and as they are" \
       "delivered on lo (an AF_PACKET socket of the probe in the link's namespace); the mouth and the ear are the" \
       "probe's recorders of the source and of the sink's monitor. What the server holds of the stream is what" \
       "\`pactl list sink-inputs\` reports once a second (PipeWire's PulseAudio service reports 0: —)."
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
  holds() { local h; h=$(held "$1" 1); echo "${h:-—}"; }
  total() { awk -v a="$(val "$1" wire_to_ms)" -v b="$(val "$1" wire_along_ms)" -v c="$(val "$1" wire_from_ms)" 'BEGIN { printf "%.1f", 32 + a + b + c }'; }
  p50() { num "$(val "$1" p50)"; }
  row "capture: a block fills (its first sample waits for its 511 others)" "512 samples at 16000/s" fill
  row "capture and the sender: the block's last sample at the source → the datagram sent (orvel_tx: libpulse's thread, the window thread, sendto; the pipeline: parec, dd, socat)" "mouth recorder → kernel's send stamp" to
  row "network: sent → delivered (loopback)" "the kernel's two stamps" along
  row "receiver and server: delivered → the block's first sample leaves the server for the sink (orvel_rx: the receive thread, the playback device's cushion, what the server holds ahead; the pipeline: socat, pacat, the server)" "kernel's delivery stamp → ear recorder, less the line below" receiver
  row "the sink: what it renders ahead of its clock" "its configured latency (PulseAudio) or the ear's pieces (PipeWire)" sink
  row "sum" "" total
  row "mouth to ear, p50 of every edge" "the latency table" p50
  row "(what the server holds of the stream, on average over a block)" "median Buffer Latency reported" holds
  echo
fi

# ---- CPU time and memory ----
pct() { awk -v s="$1" 'BEGIN { printf "%.2f", s / 60 * 100 }'; }
cpu_kinds=()
for kind in "${kinds[@]}"; do has "quiet_$kind-orvel" || has "$kind-orvel" && cpu_kinds+=("$kind"); done
if [ ${#cpu_kinds[@]} -gt 0 ]; then
  echo "### CPU time and memory while streaming"
  echo
  echo "utime + stime from /proc/PID/stat, per minute of audio; VmRSS at the end. *As in use*: a pass of" \
       "$(duration "$quiet_seconds") per link with a capture in 20 ms pieces and an ear that reads a block at a time" \
       "(load average $(pass_load cpu)); *4 ms pieces*: the steady pass, whose capture comes in 4 ms pieces (the sender's" \
       "audio thread wakes five times as often) and whose ear reads 4 ms at a time."
  echo
  echo "| Server | Link | Process | as in use: CPU s per min | % of one core | 4 ms pieces: CPU s per min | % of one core | VmRSS MiB |"
  echo "|---|---|---|---:|---:|---:|---:|---:|"
  for kind in "${cpu_kinds[@]}"; do
    for name in orvel block pipe; do
      key=$kind-$name
      src=$key
      has "$src" || src=quiet_$key
      has "$src" || continue
      for process in $(sed -n 's/^cpu_\([^=]*\)=.*/\1/p' "$raw/$src.result"); do
        s=$(val "$key" "cpu_$process")
        q=$(val "quiet_$key" "cpu_$process")
        if [ -n "$q" ]; then quiet="$(num "$q" 3) | $(pct "$q")"; else quiet="— | —"; fi
        if [ -n "$s" ]; then busy="$(num "$s" 3) | $(pct "$s")"; else busy="— | —"; fi
        echo "| $(server "$kind") | $(label "$name") | $process | $quiet | $busy |" \
             "$(num "$(awk -v k="$(val "$src" "rss_$process")" 'BEGIN { print k / 1024 }')") |"
      done
    done
  done
  echo
fi

# ---- The plots ----
command -v gnuplot >/dev/null || exit 0
# A plot of latency over time, a line for each entry of plots: time_plot NAME TITLE XLABEL [YMAX].
time_plot() {
  gnuplot <<EOF
set terminal pngcairo size 1100,500 font ",10" noenhanced
set output '$results/$1.png'
set title "$2"
set xlabel "$3"
set ylabel "latency (ms)"
set yrange [0:${4:-*}]
set grid
set key right top
plot $(IFS=,; echo "${plots[*]}")
EOF
  echo "Plot: \`bench/results/$1.png\`"
  echo
}
dash() { [ "$1" = pipewire ] && echo 2 || echo 1; }
# The latency's distribution per link: cdf_plot NAME TITLE XRANGE KEY PREFIX... (solid
# PulseAudio, dashed PipeWire; KEY: where the key goes).
cdf_plot() {
  local name=$1 title=$2 xrange=$3 key=$4 prefix kind link
  shift 4
  plots=()
  for prefix in "$@"; do
    for kind in "${kinds[@]}"; do
      for link in orvel block block_2 block_3 pipe $(for j in "${jitter[@]}"; do echo "gst_$j"; done); do
        [ -s "$raw/$prefix$kind-$link.cdf" ] || continue
        local width=1 what
        [ "$link" = orvel ] && width=3
        what=$(short "$link")
        [ -n "$prefix" ] && what="${prefix%_}: $what"
        plots+=("'$raw/$prefix$kind-$link.cdf' using 1:2 with steps lw $width dt $(dash "$kind") title '$(server "$kind"): $what'")
      done
    done
  done
  [ ${#plots[@]} -gt 0 ] || return 0
  gnuplot <<EOF
set terminal pngcairo size 1100,650 font ",10" noenhanced
set output '$results/$name.png'
set title "$title (solid: PulseAudio, dashed: PipeWire)"
set xlabel "latency (ms, log scale)"
set ylabel "fraction of events at or below"
set logscale x
set xrange [$xrange]
set yrange [0:1.02]
set grid
set key $key
plot $(IFS=,; echo "${plots[*]}")
EOF
  echo "Plot: \`bench/results/$name.png\`"
  echo
}
cdf_plot latency "Mouth-to-ear latency per link, $(duration "$seconds") each, capture in 4 ms pieces" 15:500 "right bottom" ""
cdf_plot capture "Mouth-to-ear latency with a capture in 10 ms (cap10) and 21.25 ms (cap21) pieces" 15:120 "left top" cap10_ cap21_
# Latency over time of the scenarios, a dot per event (a pause leaves a gap): series_plot NAME
# TITLE YMAX LINK...
series_plot() {
  local name=$1 title=$2 ymax=$3 kind link
  shift 3
  plots=()
  for kind in "${kinds[@]}"; do
    for link in "$@"; do
      [ -s "$raw/scenario_$kind-$link.series" ] &&
        plots+=("'$raw/scenario_$kind-$link.series' using 1:(\$2 < 10000 ? \$2 : 1/0) with points pt $( [ "$kind" = pipewire ] && echo 6 || echo 7) ps 0.3 title '$(server "$kind"): $link'")
    done
  done
  [ ${#plots[@]} -eq 0 ] || time_plot "$name" "$title (filled: PulseAudio, open: PipeWire)" "time in the window (s)" "$ymax"
}
series_plot holding "orvel_rx holding its latency: a drifting sender, a burst" 150 drift_1000 drift_-1000 drift_300 drift_-300 burst
series_plot join "orvel_tx → orvel_rx while a client joins the sink or the source" 150 join_sink_rec join_sink_play join_src_rec
series_plot restart "orvel_rx: a new stream after a pause, beside a steady sender" 150 restart_pause restart_clumps restart_senders2 restart_senders5 restart_slow send_steady
series_plot wifi "The Wi-Fi profile, then a calm network: orvel_rx and socat | pacat" 250 wifi wifi_block
plots=()
for kind in "${kinds[@]}"; do
  for d in 100 -100; do
    f=$raw/long_$kind-drift_$d.series
    [ -s "$f" ] || continue
    awk '$2 < 10000 && NR % 10 == 0' "$f" >"$f.plot"
    plots+=("'$f.plot' using (\$1 / 60):2 with lines dt $(dash "$kind") title '$(server "$kind"): sender $d ppm'")
  done
done
[ ${#plots[@]} -eq 0 ] || time_plot long "orvel_rx over 30 minutes with a sender 100 ppm fast or slow (every tenth edge)" "time (min)"
