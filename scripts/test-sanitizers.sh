#!/usr/bin/env bash
# Builds the suite with AddressSanitizer and UndefinedBehaviorSanitizer, and the tests labelled
# "threads" (the receiver's, whose program runs two threads beside the audio device's own) with
# ThreadSanitizer, each in a folder of its own, and runs them in a network namespace of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
root=$PWD

cmake -S . -B build-asan -DORVEL_SANITIZE=address,undefined -DORVEL_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  tests/isolated.sh ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE wine

cmake -S . -B build-tsan -DORVEL_SANITIZE=thread -DORVEL_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target orvel_rx receiver_test receiver_stream_test \
  flood_test impaired_network_test audio_server_restart_test playback_latency_test \
  dialog_manager_test
TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1" \
  tests/isolated.sh ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  -L threads
