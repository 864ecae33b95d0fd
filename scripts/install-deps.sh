#!/usr/bin/env bash
# Installs what building, running and testing orvel need, from Debian's or Ubuntu's packages.
set -euo pipefail
packages=(
  cmake g++ make pkg-config git
  qt6-base-dev libgl-dev libpulse-dev pulseaudio pulseaudio-utils
  libgtest-dev
  iproute2 util-linux
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 wine libwine xvfb xauth xdotool
  dpkg-dev file
  sox mbuffer socat
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
