# shellcheck shell=bash
# A private audio server for shell scripts (tests/tools/audio_server.sh: PulseAudio, or PipeWire
# with its PulseAudio service, by ORVEL_AUDIO_SERVER or by what is installed), with two null sinks
# at 16000 Hz mono: "txsink" (its monitor is the default source, the "microphone") and "rxsink"
# (the default sink, the "speaker"). Source this file, then:
#   pulse_start DIR   starts the server with its files in DIR and points this shell's
#                     XDG_RUNTIME_DIR, HOME and PULSE_SERVER at it; PULSE_PID is the pid of the
#                     script that runs it, PULSE_KIND the kind that runs
#   pulse_stop        ends it (by that pid)

_pulse_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

pulse_start() {
  local dir=$1 _
  mkdir -p "$dir"
  "$_pulse_here/audio_server.sh" "$dir" &
  PULSE_PID=$!
  export XDG_RUNTIME_DIR=$dir/run HOME=$dir/home PULSE_SERVER=unix:$dir/run/pulse/native
  unset PULSE_LATENCY_MSEC PULSE_SINK PULSE_SOURCE
  # The script gives up by itself within 20 s when the server does not come up.
  until [ -s "$dir/ready" ]; do
    kill -0 "$PULSE_PID" 2>/dev/null || { wait "$PULSE_PID" || true; PULSE_PID=; return 1; }
    sleep 0.05
  done
  PULSE_KIND=$(cat "$dir/ready")
}

pulse_stop() {
  [ -n "${PULSE_PID:-}" ] || return 0
  kill "$PULSE_PID" 2>/dev/null || true
  wait "$PULSE_PID" 2>/dev/null || true
  PULSE_PID=
}
