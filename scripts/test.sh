#!/usr/bin/env bash
# Installs, builds and runs all tests: the programs and the platform layer against real sockets,
# a private audio server per test and real Qt widgets on the offscreen platform, inside a network
# namespace of their own; the Windows cross-build, its release zip, and the Windows programs under
# Wine against the native ones (the tests labelled "wine"; ctest -LE wine leaves them out). The
# suite runs once on a private PulseAudio and once on a private PipeWire, where each is installed
# (scripts/install-deps.sh says which; ORVEL_AUDIO_SERVERS="pulseaudio pipewire" is the default
# list to run on). Then a Release build with clang++; the .deb, built with the distribution's
# flags and checked as Debian would (packaging/linux/check-package.sh), then installed into a
# throwaway root and started (packaging/linux/smoke-test-deb.sh); and the suite again under the
# sanitizers (scripts/test-sanitizers.sh). Nothing is installed over this machine's own system but
# the packages the build and the tests need. Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh --windows
scripts/make-windows-zip.sh >/dev/null

servers=()
for kind in ${ORVEL_AUDIO_SERVERS:-pulseaudio pipewire}; do
  if ORVEL_AUDIO_SERVER=$kind tests/tools/audio_server.sh --kind >/dev/null 2>&1; then
    servers+=("$kind")
  elif [ "${CI:-}" = true ]; then
    ORVEL_AUDIO_SERVER=$kind tests/tools/audio_server.sh --kind  # says what is missing
    exit 1
  else
    echo "test: no private $kind here; its run is left out" >&2
  fi
done
[ ${#servers[@]} -gt 0 ] || { echo "test: no audio server to test on" >&2; exit 1; }
for kind in "${servers[@]}"; do
  echo "== the suite on a private $kind"
  ORVEL_AUDIO_SERVER=$kind tests/isolated.sh \
    ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
done

echo "== Release with clang++"
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
      -DORVEL_WERROR=ON >/dev/null
cmake --build build-clang -j"$(nproc)"

echo "== the package"
packaging/linux/check-package.sh build-deb
packaging/linux/smoke-test-deb.sh build-deb
ORVEL_AUDIO_SERVER=${servers[0]} scripts/test-sanitizers.sh
