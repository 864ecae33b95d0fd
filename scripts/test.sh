#!/usr/bin/env bash
# Installs, builds and runs all tests: the programs and the platform layer against real sockets,
# a private PulseAudio server per test and real Qt widgets on the offscreen platform, inside a
# network namespace of their own; plus the Windows cross-build, its release zip, and the Windows
# programs under Wine against the native ones (the tests labelled "wine"; ctest -LE wine leaves
# them out); the .deb, installed and its orvel_rx started (packaging/linux/smoke-test-deb.sh);
# then the suite again under the sanitizers (scripts/test-sanitizers.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh --windows
(cd build-windows && cpack -G ZIP >/dev/null)
tests/isolated.sh ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
packaging/linux/smoke-test-deb.sh build
scripts/test-sanitizers.sh
