#!/usr/bin/env bash
# Builds orvel for this machine into build/.
#   scripts/build.sh             the programs, the tests and the benchmark's probe, with warnings
#                                as errors (for contributors and CI)
#   scripts/build.sh --programs  only the programs, as a user or packager builds them: no
#                                GoogleTest, Qt Test or libpulse-simple needed, warnings not fatal
#   scripts/build.sh --windows   also the Windows programs, into build-windows/ with mingw-w64
# Further arguments after these go to CMake's configure step (for example -DCMAKE_BUILD_TYPE=Debug).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
testing=ON
bench=AUTO
werror=ON
windows=no
while [ $# -gt 0 ]; do
  case $1 in
    --programs) testing=OFF bench=OFF werror=OFF ;;
    --windows) windows=yes ;;
    *) break ;;
  esac
  shift
done
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_WERROR=$werror \
      -DBUILD_TESTING=$testing -DORVEL_BENCH=$bench "$@" >/dev/null
cmake --build build -j"$jobs"
if [ "$windows" = yes ]; then
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        -DCMAKE_BUILD_TYPE=Release -DORVEL_WERROR=ON >/dev/null
  cmake --build build-windows -j"$jobs"
fi
