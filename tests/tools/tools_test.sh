#!/usr/bin/env bash
# The README's command lines for standard tools, run as they are written there (the receiver's
# address 192.168.1.20 becomes 127.0.0.1), on loopback, with a private audio server (PulseAudio or PipeWire):
#   1. a file fed to the real orvel_rx;
#   2. the "microphone" (the default source) fed to the real orvel_rx;
#   3. the listening pipeline, fed with what orvel_tx sends: one 512-byte µ-law block per datagram,
#      every 32 ms (made by the file-feeding line: orvel_tx itself sends only after Connect).
# Each checks that a known pattern of 64 blocks plays on the speaker (rxsink), read back from its
# monitor. Usage: tools_test.sh README.md path/to/orvel_rx
set -euo pipefail
readme=$(realpath "$1")
orvel_rx=$(realpath "$2")
blocks_heard=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)

# The lines as the README has them.
FEED_FILE='sox speech.wav -t raw -r 16000 -c 1 -e u-law - | mbuffer -q -s 512 -m 4k -R 16000 | socat -u -b512 - UDP-DATAGRAM:192.168.1.20:26002'
FEED_MIC='parec --format=ulaw --rate=16000 --channels=1 --latency-msec=32 | dd bs=512 iflag=fullblock status=none | socat -u -b512 - UDP-DATAGRAM:192.168.1.20:26002'
LISTEN='socat -u UDP-RECV:26002 - | pacat --format=ulaw --rate=16000 --channels=1 --latency-msec=32'

fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in sox mbuffer socat parec pacat pactl od; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
for line in "$FEED_FILE" "$FEED_MIC" "$LISTEN"; do
  grep -qF -- "$line" "$readme" || fail "README.md no longer has this line: $line"
done
loopback() { printf '%s' "${1//192.168.1.20/127.0.0.1}"; }

work=$(mktemp -d /tmp/orvel-tools.XXXXXX)
# Every process this test starts, by pid; pipelines run in a process group of their own (pid =
# group id) and are ended as a group.
pids=()
groups=()
# shellcheck source=tests/tools/pulse_server.sh
. "$here/pulse_server.sh"
cleanup() {
  local p
  for p in "${groups[@]}"; do kill -- "-$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${groups[@]}" "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
pulse_start "$work/pulse"
cd "$work"

# The pattern: 64 blocks of µ-law bytes, none of them a zero (0x7F, 0xFF), which plays back
# unchanged through the sinks; and speech.wav holding it.
head -c $((64 * 512)) /dev/urandom | tr '\177\377' '\200\200' > pattern.ul
sox -t raw -r 16000 -c 1 -e u-law pattern.ul speech.wav

# Port 26002 is 6592 in hexadecimal, as /proc/net/udp writes it.
port_held() { awk 'NR > 1 && $2 ~ /:6592$/ { found = 1 } END { exit !found }' /proc/net/udp; }
port_free() { ! port_held; }
# Waits, up to $1 tries of 0.05 s, for the command after it; wait_for: up to 5 s.
wait_up_to() {
  local tries=$1 i
  shift
  for i in $(seq "$tries"); do "$@" && return 0; sleep 0.05; done
  return 1
}
wait_for() { wait_up_to 100 "$@"; }
start_group() { setsid bash -c "$1" </dev/null & groups+=($!); }
stop_group() { kill -- "-$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# The bytes of a file (or of standard input) in hexadecimal on one line, for finding blocks in
# a recording; and the pattern's block $1 so.
hex() { od -An -v -tx1 "$@" | tr -s ' \n' '  '; }
pattern_block() {
  local block
  block=$(dd if=pattern.ul bs=512 skip="$1" count=1 status=none | hex)
  echo "${block% }"
}
# Whether the recording $1 holds the pattern's last block: all of it has played.
last_block=$(pattern_block 63)
heard_last_block() { hex "$1" | grep -qF -- "$last_block"; }
capture_streams() { pactl list short source-outputs | wc -l; }
more_capture_streams_than() { [ "$(capture_streams)" -gt "$1" ]; }
some_playback_stream() { [ "$(pactl list short sink-inputs | wc -l)" -gt 0 ]; }

# Records the speaker (rxsink's monitor) into $1 while the command after it runs, from once the
# recorder hands over sound until the pattern's last block is in the recording (or 10 s after the
# command: a line that lost it). The recorder asks for its sound in small pieces: PipeWire
# otherwise hands it over in pieces of two seconds, and the last of them would still be at the
# server when the recorder ends.
recording=
record_speaker() {
  local out=$1 rec
  shift
  recording=$out
  parec -d rxsink.monitor --latency-msec=32 --format=ulaw --rate=16000 --channels=1 > "$out" &
  rec=$!
  pids+=("$rec")
  wait_up_to 200 test -s "$out" || fail "the speaker's recorder records nothing"
  "$@"
  wait_up_to 200 heard_last_block "$out" || true
  kill "$rec"
  wait "$rec" 2>/dev/null || true
}

# How many of the pattern's 64 blocks are in the recording $1, each whole: unchanged, or played a
# fraction of a per cent faster or slower (orvel_rx steers its rate while blocks come unevenly).
blocks_found() { "$blocks_heard" "$1" pattern.ul; }
expect_blocks() {
  local found
  found=$(blocks_found "$2")
  echo "$1: $found of 64 blocks played"
  # Real time on a busy machine may lose a block or two; a broken line plays none.
  [ "$found" -ge 48 ] || fail "$1: only $found of 64 blocks played"
}

# ---- 1 and 2: feed the real receiver ----
QT_QPA_PLATFORM=offscreen "$orvel_rx" &
rx=$!
pids+=("$rx")
wait_for port_held || fail "orvel_rx does not hold UDP port 26002"

run_feed_file() { bash -c "$(loopback "$FEED_FILE")"; }
record_speaker file.ul run_feed_file
expect_blocks "file to orvel_rx" file.ul

run_feed_mic() {
  local before
  before=$(capture_streams)
  start_group "$(loopback "$FEED_MIC")"
  local mic=${groups[-1]}
  wait_up_to 200 more_capture_streams_than "$before" || fail "the microphone line does not record"
  # What the "microphone" hears: the pattern played into txsink, whose monitor is the default source.
  pacat -d txsink --format=ulaw --rate=16000 --channels=1 pattern.ul
  wait_up_to 200 heard_last_block "$recording" || true
  stop_group "$mic"
}
record_speaker mic.ul run_feed_mic
expect_blocks "microphone to orvel_rx" mic.ul

kill "$rx"
wait "$rx" 2>/dev/null || true
wait_for port_free || fail "port 26002 still held after orvel_rx ended"

# ---- 3: listen to a sender ----
start_group "$(loopback "$LISTEN")"
listener=${groups[-1]}
wait_for port_held || fail "the listening line does not hold UDP port 26002"
wait_up_to 200 some_playback_stream || fail "the listening line does not play"
record_speaker listen.ul run_feed_file
stop_group "$listener"
expect_blocks "datagrams to the listening line" listen.ul
echo "PASS"
