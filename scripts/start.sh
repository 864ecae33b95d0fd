#!/usr/bin/env bash
# Installs, builds and starts the link on this machine: orvel_rx plays what arrives on UDP port
# 26002, orvel_tx records the default microphone. Type 127.0.0.1 (or another node's name or
# address) into orvel_tx and press Connect. Closing both windows ends the link.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --run
scripts/build.sh
build/orvel_rx/orvel_rx &
rx=$!
build/orvel_tx/orvel_tx
wait "$rx"
