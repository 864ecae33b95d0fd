#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only a loopback interface, and with a
# name resolver that answers nothing at once (127.0.0.1 with nobody listening): tests may bind
# port 26002, broadcast and look names up without any packet leaving for a real network. As root
# it needs nothing more; otherwise it needs unprivileged user namespaces.
set -euo pipefail
userns=()
if [ "$(id -u)" -ne 0 ]; then
  userns=(--user --map-root-user)
  if ! unshare "${userns[@]}" --net true 2>/dev/null; then
    echo "isolated.sh: this system refuses unprivileged user namespaces (Ubuntu 23.10 and later" \
         "restrict them): run the tests as root instead, for example sudo scripts/test.sh" >&2
    exit 1
  fi
fi
resolv=$(mktemp /tmp/orvel-resolv.XXXXXX)
echo "nameserver 127.0.0.1" > "$resolv"
chmod 644 "$resolv"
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
