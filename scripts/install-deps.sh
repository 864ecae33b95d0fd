#!/usr/bin/env bash
# Installs what building, running and testing orvel need, from Debian's or Ubuntu's packages.
#   scripts/install-deps.sh         everything: build, run, all tests, the Windows build under Wine
#   scripts/install-deps.sh --run   only what building and running the programs need
#   scripts/install-deps.sh --deb   what building and running need, and what making the .deb
#                                   needs (packaging/linux/make-deb.sh: dpkg-dev, file)
# A desktop that runs PipeWire's PulseAudio service (pipewire-pulse) keeps it: the programs speak
# to it as they do to PulseAudio, and the PulseAudio daemon is not installed over it.
set -euo pipefail
packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-svg-dev libgl-dev libpulse-dev libgtest-dev
)
case "${1:-}" in
  --run) ;;
  --deb) packages+=(dpkg-dev file) ;;
  *)
    packages+=(
      git pulseaudio-utils
      iproute2 util-linux
      g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      wine64 wine libwine xvfb xauth xdotool
      openbox x11-utils
      dpkg-dev file lintian appstream desktop-file-utils
      sox mbuffer socat
    )
    ;;
esac
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
if installed pipewire-pulse; then
  [ -n "${1:-}" ] ||
    echo "install-deps: pipewire-pulse is installed; the tests start private PulseAudio daemons and need the pulseaudio package, which would replace it: run the tests in a container or VM" >&2
else
  packages+=(pulseaudio)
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
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
