#!/usr/bin/env bash
# Makes the Windows release zip, build-windows/orvel-VERSION-windows-x64.zip: both programs, built
# with mingw-w64 (scripts/build.sh --windows-only), and README-windows.txt. Needs only CMake and
# mingw-w64 (scripts/install-deps.sh --windows installs them): no Qt, libpulse or GoogleTest.
# Prints the zip's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh --windows-only >&2
rm -f build-windows/orvel-*-windows-x64.zip
(cd build-windows && cpack -G ZIP >/dev/null)
zips=(build-windows/orvel-*-windows-x64.zip)
realpath "${zips[0]}"
