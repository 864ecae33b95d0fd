#!/usr/bin/env bash
# Makes the Debian package, build-deb/orvel_VERSION_ARCH.deb (or in BUILD_DIR), from a build of
# its own with the distribution's flags, as Debian's own package builds take them from
# dpkg-buildflags: CFLAGS, CXXFLAGS and CPPFLAGS for the compiler, LDFLAGS for the linker, with
# every hardening feature on (fortified functions, stack protector, read-only relocations bound
# at load time). The developer's build (scripts/build.sh, build/) keeps its own flags.
# Needs what scripts/install-deps.sh --deb installs (cmake, g++, Qt, libpulse, dpkg-dev, file).
# Usage: packaging/linux/make-deb.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-deb}

# A folder configured for development is not turned into a package build behind its owner's back.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^ORVEL_PACKAGE_BUILD:INTERNAL=ON$' "$build/CMakeCache.txt"; then
  echo "make-deb: $build is a build of its own (not a package build); give another folder, e.g. build-deb" >&2
  exit 2
fi

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
      -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
      -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" -DORVEL_BENCH=OFF -DORVEL_PACKAGE_BUILD=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/orvel_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/orvel_*.deb)
realpath "${debs[0]}"
