#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only a loopback interface, and with a
# name resolver that answers nothing at once (127.0.0.1 with nobody listening): tests may bind
# port 26002, broadcast and look names up without any packet leaving for a real network.
set -euo pipefail
resolv=$(mktemp /tmp/orvel-resolv.XXXXXX)
echo "nameserver 127.0.0.1" > "$resolv"
chmod 644 "$resolv"
userns=()
[ "$(id -u)" -eq 0 ] || userns=(--user --map-root-user)
rc=0
unshare "${userns[@]}" --net --mount --propagation private -- bash -c '
  set -e
  ip link set lo up
  mount --bind "$1" /etc/resolv.conf
  shift
  exec "$@"
' isolated "$resolv" "$@" || rc=$?
rm -f "$resolv"
exit $rc
