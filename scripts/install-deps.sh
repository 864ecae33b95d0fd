#!/usr/bin/env bash
# Installs what building, running and testing orvel need, from Debian's or Ubuntu's packages, as
# root or through sudo.
#   scripts/install-deps.sh         everything: build, run, all tests, the Windows build under Wine
#   scripts/install-deps.sh --run   only what building and running the programs need
#   scripts/install-deps.sh --deb   what building and running need, and what making the .deb
#                                   needs (packaging/linux/make-deb.sh: dpkg-dev, file)
#   scripts/install-deps.sh --windows
#                                   only what building the Windows programs and their zip needs
#                                   (scripts/make-windows-zip.sh: CMake and mingw-w64)
#
# The tests run on private audio servers of both kinds: the PulseAudio daemon, and PipeWire with
# its PulseAudio service. Neither is put over the desktop's own: where PipeWire's PulseAudio
# service (pipewire-pulse) is installed, the PulseAudio daemon is not installed beside it, and
# where the PulseAudio daemon is the desktop's server, PipeWire's service is not installed beside
# it (both would claim the desktop's sound socket at the next login). On a machine with neither,
# and in CI (CI=true), both are installed.
set -euo pipefail
packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-svg-dev libgl-dev libpulse-dev
)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
if [ "${1:-}" = "--deb" ]; then
  packages+=(dpkg-dev file)
elif [ "${1:-}" = "--windows" ]; then
  packages=(cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
elif [ "${1:-}" != "--run" ]; then
  packages+=(
    libgtest-dev clang git pulseaudio-utils
    iproute2 util-linux
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    wine64 wine libwine xvfb xauth xdotool  # Wine runs as "wine": Debian 12 has no wine64 command
    openbox x11-utils
    dpkg-dev file lintian appstream desktop-file-utils
    sox mbuffer socat
    locales  # the source data localedef builds the tests' Turkish and Azerbaijani locales from
  )
  pipewire_stack=(pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon)
  if [ "${CI:-}" = true ]; then
    packages+=(pulseaudio "${pipewire_stack[@]}")
  elif installed pipewire-pulse; then
    packages+=("${pipewire_stack[@]}")
    installed pulseaudio ||
      echo "install-deps: this desktop's sound is PipeWire's: the tests run on a private PipeWire only" >&2
  elif installed pulseaudio; then
    echo "install-deps: this desktop's sound is the PulseAudio daemon: the tests run on a private" \
         "PulseAudio only (pipewire-pulse is not installed beside it)" >&2
  else
    packages+=(pulseaudio "${pipewire_stack[@]}")
  fi
fi
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
