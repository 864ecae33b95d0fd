#!/usr/bin/env bash
# A private audio server that speaks the PulseAudio protocol, for tests and the benchmark: the
# PulseAudio daemon, or PipeWire with its PulseAudio service (pipewire, wireplumber and
# pipewire-pulse under a D-Bus session of their own). It has two null sinks at 16000 Hz mono:
# "txsink", whose monitor is the default source (the "microphone"), and "rxsink", the default sink
# (the "speaker"). Everything it keeps is in DIR; it never touches the desktop's own server.
#
#   audio_server.sh DIR    runs the server in the foreground until this script gets SIGTERM or
#                          SIGINT, then ends it. When the server answers and its sinks are there,
#                          it writes DIR/ready holding the kind it runs, and DIR/pids holding
#                          "NAME PID" lines for the server's processes (to stop or stall them).
#   audio_server.sh --kind prints the kind that would run, or fails saying what is missing.
#
# The kind: ORVEL_AUDIO_SERVER=pulseaudio or pipewire, else PulseAudio where it is installed,
# else PipeWire. Clients reach the server with XDG_RUNTIME_DIR=DIR/run and
# PULSE_SERVER=unix:DIR/run/pulse/native.
set -euo pipefail

have() { command -v "$1" >/dev/null 2>&1; }

kind() {
  local wanted=${ORVEL_AUDIO_SERVER:-}
  if [ -z "$wanted" ]; then
    if have pulseaudio; then wanted=pulseaudio; else wanted=pipewire; fi
  fi
  case $wanted in
    pulseaudio)
      have pulseaudio || { echo "audio_server: pulseaudio is not installed" >&2; return 1; } ;;
    pipewire)
      local tool
      for tool in pipewire wireplumber pipewire-pulse dbus-run-session; do
        have "$tool" || { echo "audio_server: $tool is not installed (for PipeWire)" >&2; return 1; }
      done ;;
    *)
      echo "audio_server: ORVEL_AUDIO_SERVER must be pulseaudio or pipewire, not '$wanted'" >&2
      return 1 ;;
  esac
  echo "$wanted"
}

if [ "${1:-}" = --kind ]; then
  kind
  exit
fi

dir=${1:?usage: audio_server.sh DIR}
server=$(kind)
mkdir -p "$dir/run" "$dir/home" "$dir/config"
chmod 700 "$dir/run" "$dir/home"
rm -f "$dir/ready" "$dir/pids"
# Only this server's folders; nothing of the desktop's session reaches it.
unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_LATENCY_MSEC \
      PULSE_SINK PULSE_SOURCE
export XDG_RUNTIME_DIR=$dir/run HOME=$dir/home XDG_CONFIG_HOME=$dir/config
export XDG_STATE_HOME=$dir/home/state PULSE_SERVER=unix:$dir/run/pulse/native

leader=
stop() {
  local rc=$1
  trap - TERM INT EXIT
  if [ -n "$leader" ]; then
    # PipeWire runs as a process group of its own (its leader's pid), PulseAudio as one process;
    # either is gone when no process of it is left.
    local target=$leader _
    [ "$server" = pipewire ] && target=-$leader
    kill -TERM -- "$target" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 -- "$target" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL -- "$target" 2>/dev/null || true
    wait "$leader" 2>/dev/null || true
  fi
  rm -f "$dir/ready"
  exit "$rc"
}
trap 'stop 0' TERM INT
trap 'stop $?' EXIT

answers() { pactl info >/dev/null 2>&1; }

case $server in
  pulseaudio)
    cat > "$dir/server.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=txsink rate=16000 channels=1 norewinds=1
load-module module-null-sink sink_name=rxsink rate=16000 channels=1 norewinds=1
set-default-sink rxsink
set-default-source txsink.monitor
PA
    pulseaudio --daemonize=no --system=false --exit-idle-time=-1 --realtime=no \
      --high-priority=no "--log-target=file:$dir/server.log" -n -F "$dir/server.pa" &
    leader=$!
    ;;
  pipewire)
    # The graph runs at the stream's own rate, so µ-law goes through the null sinks unresampled
    # (byte for byte, as on PulseAudio).
    mkdir -p "$dir/config/pipewire/pipewire.conf.d"
    cat > "$dir/config/pipewire/pipewire.conf.d/orvel-test.conf" <<'CONF'
context.properties = {
    default.clock.rate          = 16000
    default.clock.allowed-rates = [ 16000 ]
}
CONF
    # wireplumber and pipewire-pulse connect to pipewire's socket, so they start once it is there.
    setsid dbus-run-session -- sh -c '
      pipewire & echo "pipewire $!" >> "$1"
      until [ -S "$XDG_RUNTIME_DIR/pipewire-0" ]; do sleep 0.02; done
      wireplumber & echo "wireplumber $!" >> "$1"
      pipewire-pulse & echo "pipewire-pulse $!" >> "$1"
      wait' pipewire-session "$dir/pids.tmp" >"$dir/server.log" 2>&1 &
    leader=$!
    ;;
esac

for _ in $(seq 400); do
  answers && break
  kill -0 "$leader" 2>/dev/null || { echo "audio_server: $server ended at start; see $dir/server.log" >&2; exit 1; }
  sleep 0.05
done
answers || { echo "audio_server: $server did not answer within 20 s; see $dir/server.log" >&2; exit 1; }

if [ "$server" = pulseaudio ]; then
  echo "pulseaudio $leader" > "$dir/pids"
else
  pactl load-module module-null-sink sink_name=txsink rate=16000 channels=1 norewinds=1 >/dev/null
  pactl load-module module-null-sink sink_name=rxsink rate=16000 channels=1 norewinds=1 >/dev/null
  # The defaults live in the session manager's metadata: until wireplumber has made it, setting
  # them fails ("Not supported"), so they are set again until the server reports them.
  defaults_taken() {
    local info
    info=$(pactl info 2>/dev/null) || return 1
    grep -q '^Default Sink: rxsink$' <<<"$info" && grep -q '^Default Source: txsink.monitor$' <<<"$info"
  }
  for _ in $(seq 400); do
    pactl set-default-sink rxsink 2>/dev/null || true
    pactl set-default-source txsink.monitor 2>/dev/null || true
    defaults_taken && break
    sleep 0.05
  done
  defaults_taken ||
    { echo "audio_server: PipeWire's session manager did not take the default sink and source; see $dir/server.log" >&2; exit 1; }
  mv "$dir/pids.tmp" "$dir/pids"
fi
echo "$server" > "$dir/ready"
wait "$leader" || true
echo "audio_server: $server ended by itself; see $dir/server.log" >&2
leader=
exit 1
