# Sourced by scripts/test: starts what the tests need (a virtual X display, a session bus, a private sound
# server with a null sink and a sine source, and a second private sound server on PipeWire with the same
# devices) and stops it again. Each service is optional: when its program is missing the tests that need it
# skip. The PipeWire server is not the default one: its pulse address is in TOVREN_PIPEWIRE_PULSE_SERVER,
# and scripts/test runs the real-service audio and detection tests a second time with PULSE_SERVER set to it.
# Started again in a subshell, they make a second set beside the first (other display, bus and servers).
# tovren_start_services fails (non-zero, with a message) when Xvfb is installed but no display of the set's
# own could be started.
TOVREN_SVC_DIR=""
TOVREN_XVFB_PID=""
TOVREN_PULSE_PID=""
TOVREN_DBUS_PID=""
TOVREN_PW_PIDS=""
TOVREN_PW_DBUS_PID=""

tovren_start_services() {
  # Only what this call starts is stopped again: a second set in a subshell inherits the first set's
  # process ids, and its stop must leave those running.
  TOVREN_XVFB_PID="" TOVREN_PULSE_PID="" TOVREN_DBUS_PID="" TOVREN_PW_PIDS="" TOVREN_PW_DBUS_PID=""
  TOVREN_SVC_DIR=$(mktemp -d /tmp/tovren-svc.XXXXXX)
  if command -v Xvfb >/dev/null; then
    # A display is ours once its server writes the number back (-displayfd): its lock file makes it ours.
    # Judged free from the files present, one number could be two servers' at once, and the second set's
    # tests would run on the first set's display.
    local n=$((90 + RANDOM % 300))
    for _ in $(seq 200); do
      : >"$TOVREN_SVC_DIR/display"
      Xvfb ":$n" -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp \
        3>"$TOVREN_SVC_DIR/display" >"$TOVREN_SVC_DIR/xvfb.log" 2>&1 &
      TOVREN_XVFB_PID=$!
      for _ in $(seq 100); do
        [ -s "$TOVREN_SVC_DIR/display" ] && break
        kill -0 "$TOVREN_XVFB_PID" 2>/dev/null || break
        sleep 0.05
      done
      [ -s "$TOVREN_SVC_DIR/display" ] && break
      kill "$TOVREN_XVFB_PID" 2>/dev/null || true
      wait "$TOVREN_XVFB_PID" 2>/dev/null || true
      TOVREN_XVFB_PID=""
      n=$((n + 1))
    done
    if [ -z "$TOVREN_XVFB_PID" ]; then
      # The display inherited from the caller (the first set's, or the desktop's) is not this set's: tests
      # run on it would share its windows, focus and keys with whatever else drives it.
      echo "test services: no X server of their own could be started; the last Xvfb said:" >&2
      cat "$TOVREN_SVC_DIR/xvfb.log" >&2 2>/dev/null || true
      unset DISPLAY
      return 1
    fi
    export DISPLAY=":$n"
  fi
  if command -v dbus-daemon >/dev/null; then
    local addr
    addr=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$TOVREN_SVC_DIR/dbus.pid")
    export DBUS_SESSION_BUS_ADDRESS="$addr"
    TOVREN_DBUS_PID=$(cat "$TOVREN_SVC_DIR/dbus.pid")
  fi
  if command -v pulseaudio >/dev/null; then
    local d="$TOVREN_SVC_DIR/pulse"
    mkdir -p "$d"
    export PULSE_RUNTIME_PATH="$d" PULSE_STATE_PATH="$d" PULSE_SERVER="unix:$d/native"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit=false \
      -L "module-native-protocol-unix socket=$d/native auth-anonymous=1" \
      -L "module-null-sink sink_name=speakers" \
      -L "module-sine-source source_name=mic frequency=440 rate=48000" \
      -L module-always-sink >"$TOVREN_SVC_DIR/pulse.log" 2>&1 &
    TOVREN_PULSE_PID=$!
    for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl set-default-sink speakers >/dev/null 2>&1 || true
    pactl set-default-source mic >/dev/null 2>&1 || true
  fi
  # A second set of services, for a pass that runs beside another, needs no PipeWire server of its own.
  [ "${1:-}" = without-pipewire ] || tovren_start_pipewire
  export TOVREN_TEST_SERVICES=1
}

# PipeWire with its session manager and pulse server, in a runtime folder and on a session bus of its own,
# so it shares nothing with the PulseAudio daemon above. It has no sine source: the microphone is a pipe
# source fed with a 440 Hz tone by a writer paced to real time.
tovren_start_pipewire() {
  command -v pipewire >/dev/null && command -v wireplumber >/dev/null && command -v pipewire-pulse >/dev/null &&
    command -v dbus-daemon >/dev/null && command -v pactl >/dev/null || return 0
  local top writer
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  writer="$top/build/tests/tovren-tone-writer"
  [ -x "$writer" ] || return 0
  local d="$TOVREN_SVC_DIR/pipewire"
  mkdir -p "$d/config" "$d/state" "$d/data"
  chmod 0700 "$d"
  local addr
  addr=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$d/dbus.pid")
  TOVREN_PW_DBUS_PID=$(cat "$d/dbus.pid")
  local env=(env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u PULSE_STATE_PATH -u DISPLAY
    XDG_RUNTIME_DIR="$d" PIPEWIRE_RUNTIME_DIR="$d" DBUS_SESSION_BUS_ADDRESS="$addr"
    XDG_CONFIG_HOME="$d/config" XDG_STATE_HOME="$d/state" XDG_DATA_HOME="$d/data")
  "${env[@]}" pipewire >"$d/pipewire.log" 2>&1 &
  TOVREN_PW_PIDS="$!"
  for _ in $(seq 50); do [ -S "$d/pipewire-0" ] && break; sleep 0.1; done
  "${env[@]}" wireplumber >"$d/wireplumber.log" 2>&1 &
  TOVREN_PW_PIDS="$TOVREN_PW_PIDS $!"
  "${env[@]}" pipewire-pulse >"$d/pipewire-pulse.log" 2>&1 &
  TOVREN_PW_PIDS="$TOVREN_PW_PIDS $!"
  local server="unix:$d/pulse/native"
  local ok=""
  for _ in $(seq 50); do PULSE_SERVER="$server" pactl info >/dev/null 2>&1 && { ok=1; break; }; sleep 0.1; done
  if [ -z "$ok" ]; then
    echo "PipeWire's pulse server did not start; the PipeWire test pass is skipped" >&2
    tovren_stop_pipewire
    return 0
  fi
  mkfifo "$d/mic.fifo"
  PULSE_SERVER="$server" pactl load-module module-null-sink sink_name=speakers >/dev/null
  PULSE_SERVER="$server" pactl load-module module-pipe-source source_name=mic file="$d/mic.fifo" \
    format=s16le rate=48000 channels=1 >/dev/null
  "$writer" "$d/mic.fifo" 48000 440 >"$d/tone-writer.log" 2>&1 &
  TOVREN_PW_PIDS="$TOVREN_PW_PIDS $!"
  PULSE_SERVER="$server" pactl set-default-sink speakers >/dev/null 2>&1 || true
  PULSE_SERVER="$server" pactl set-default-source mic >/dev/null 2>&1 || true
  export TOVREN_PIPEWIRE_PULSE_SERVER="$server"
}

tovren_stop_pipewire() {
  local p
  # The tone writer, the pulse server and the session manager before PipeWire itself.
  for p in $(echo "$TOVREN_PW_PIDS" | tr ' ' '\n' | tac); do kill "$p" 2>/dev/null || true; done
  [ -n "$TOVREN_PW_DBUS_PID" ] && kill "$TOVREN_PW_DBUS_PID" 2>/dev/null || true
  TOVREN_PW_PIDS=""
  TOVREN_PW_DBUS_PID=""
  unset TOVREN_PIPEWIRE_PULSE_SERVER
}

tovren_stop_services() {
  tovren_stop_pipewire
  [ -n "$TOVREN_PULSE_PID" ] && { pactl exit >/dev/null 2>&1 || kill "$TOVREN_PULSE_PID" 2>/dev/null || true; }
  [ -n "$TOVREN_XVFB_PID" ] && kill "$TOVREN_XVFB_PID" 2>/dev/null || true
  [ -n "$TOVREN_DBUS_PID" ] && kill "$TOVREN_DBUS_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$TOVREN_SVC_DIR" ] && rm -rf "$TOVREN_SVC_DIR"
  return 0
}
