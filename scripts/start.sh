#!/usr/bin/env bash
# Installs, builds (into build-start/) and starts the link on this machine: orvel_rx plays what arrives on UDP port
# 26002, orvel_tx records the default microphone. Type 127.0.0.1 (or another node's name or
# address) into orvel_tx and press Connect. When either program ends, however it ends, or on
# Ctrl-C here, both end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --run
# A build folder of its own: a developer's build/ keeps its tests and flags.
scripts/build.sh --programs --dir build-start
build-start/orvel_rx/orvel_rx &
rx=$!
build-start/orvel_tx/orvel_tx &
tx=$!
# shellcheck disable=SC2317  # called by the traps
stop() {
  trap - INT TERM EXIT
  kill "$rx" "$tx" 2>/dev/null || true
  wait "$rx" "$tx" 2>/dev/null || true
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
cat <<'HINT'
orvel_rx and orvel_tx are running. To hear this computer's microphone on its speakers, type
127.0.0.1 into orvel_tx's Nodename field and press Connect (wear headphones, or the speakers
howl into the microphone). Close either window, or press Ctrl-C here, to end both.
HINT
wait -n || true  # the first of the two to end, whatever its exit status
stop
