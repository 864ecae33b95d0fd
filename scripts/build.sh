#!/usr/bin/env bash
# Builds orvel for this machine into build/.
#   scripts/build.sh                 the programs, the tests and the benchmark's probe, with
#                                    warnings as errors (for contributors and CI)
#   scripts/build.sh --programs      only the programs, as a user or packager builds them: no
#                                    GoogleTest, Qt Test or libpulse-simple needed, warnings not
#                                    fatal
#   scripts/build.sh --windows       also the Windows programs, into build-windows/ with mingw-w64
#   scripts/build.sh --windows-only  only the Windows programs, into build-windows/: nothing of
#                                    this machine's build, so no Qt, libpulse or GoogleTest needed
#                                    (scripts/make-windows-zip.sh makes the release zip so)
#   --dir DIR                        this machine's build in DIR instead of build/
# Further arguments after these go to CMake's configure step (for example -DCMAKE_BUILD_TYPE=Debug).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
testing=ON
bench=AUTO
werror=ON
native=yes
windows=no
dir=build
while [ $# -gt 0 ]; do
  case $1 in
    --programs) testing=OFF bench=OFF werror=OFF ;;
    --windows) windows=yes ;;
    --windows-only) windows=yes native=no ;;
    --dir) dir=${2:?"--dir needs a folder"}; shift ;;
    *) break ;;
  esac
  shift
done
if [ "$native" = yes ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_WERROR=$werror \
        -DBUILD_TESTING=$testing -DORVEL_BENCH=$bench "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
fi
if [ "$windows" = yes ]; then
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        -DCMAKE_BUILD_TYPE=Release -DORVEL_WERROR=ON >/dev/null
  cmake --build build-windows -j"$jobs"
fi
