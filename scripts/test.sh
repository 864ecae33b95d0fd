#!/usr/bin/env bash
# Installs, builds and runs all tests: the programs and the platform layer against real sockets,
# a private PulseAudio server per test and real Qt widgets on the offscreen platform, inside a
# network namespace of their own; plus the Windows cross-build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh --windows
tests/isolated.sh ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
