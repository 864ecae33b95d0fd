#!/usr/bin/env bash
# Runs a command on a private X server with openbox as its window manager (x_server.sh), with
# Qt's xcb platform, and ends both afterwards. Usage: tests/desktop/with_x.sh COMMAND [ARG...]
set -euo pipefail
# shellcheck source=tests/desktop/x_server.sh
. "$(dirname "$0")/x_server.sh"
work=$(mktemp -d /tmp/orvel-x.XXXXXX)
trap 'x_stop; rm -rf "$work"' EXIT
x_start "$work"
rc=0
"$@" || rc=$?
exit $rc
