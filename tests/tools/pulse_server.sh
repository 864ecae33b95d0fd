# shellcheck shell=bash
# A private PulseAudio server for shell scripts (the recipe of tests/support/pulse_server.cpp):
# two null sinks at 16000 Hz mono, "txsink" (its monitor is the default source, the "microphone")
# and "rxsink" (the default sink, the "speaker"). Source this file, then:
#   pulse_start DIR   starts the server with its files in DIR and points this shell's
#                     XDG_RUNTIME_DIR, HOME and PULSE_SERVER at it; PULSE_PID is its pid
#   pulse_stop        ends it (by that pid)

pulse_start() {
  local dir=$1
  mkdir -p "$dir/run" "$dir/home"
  chmod 700 "$dir/run" "$dir/home"
  cat > "$dir/test.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=txsink rate=16000 channels=1 norewinds=1
load-module module-null-sink sink_name=rxsink rate=16000 channels=1 norewinds=1
set-default-sink rxsink
set-default-source txsink.monitor
PA
  export XDG_RUNTIME_DIR=$dir/run HOME=$dir/home PULSE_SERVER=unix:$dir/run/pulse/native
  unset PULSE_LATENCY_MSEC
  pulseaudio --daemonize=no --system=false --exit-idle-time=-1 --realtime=no \
    --high-priority=no "--log-target=file:$dir/pa.log" -n -F "$dir/test.pa" &
  PULSE_PID=$!
  local _
  for _ in $(seq 200); do
    pactl info >/dev/null 2>&1 && return 0
    kill -0 "$PULSE_PID" 2>/dev/null || { echo "pulseaudio ended at start; see $dir/pa.log" >&2; return 1; }
    sleep 0.05
  done
  echo "pulseaudio did not answer within 10 s" >&2
  return 1
}

pulse_stop() {
  [ -n "${PULSE_PID:-}" ] || return 0
  kill "$PULSE_PID" 2>/dev/null || true
  wait "$PULSE_PID" 2>/dev/null || true
  PULSE_PID=
}
