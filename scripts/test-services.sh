# Sourced by scripts/test: starts what the tests need (a virtual X display, a session bus, a private sound
# server with a null sink and a sine source) and stops it again. Each service is optional: when its program
# is missing the tests that need it skip.
TOVREN_SVC_DIR=""
TOVREN_XVFB_PID=""
TOVREN_PULSE_PID=""
TOVREN_DBUS_PID=""

tovren_start_services() {
  TOVREN_SVC_DIR=$(mktemp -d /tmp/tovren-svc.XXXXXX)
  if command -v Xvfb >/dev/null; then
    local n=$((90 + RANDOM % 300))
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$TOVREN_SVC_DIR/xvfb.log" 2>&1 &
    TOVREN_XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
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
  export TOVREN_TEST_SERVICES=1
}

tovren_stop_services() {
  [ -n "$TOVREN_PULSE_PID" ] && { pactl exit >/dev/null 2>&1 || kill "$TOVREN_PULSE_PID" 2>/dev/null || true; }
  [ -n "$TOVREN_XVFB_PID" ] && kill "$TOVREN_XVFB_PID" 2>/dev/null || true
  [ -n "$TOVREN_DBUS_PID" ] && kill "$TOVREN_DBUS_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$TOVREN_SVC_DIR" ] && rm -rf "$TOVREN_SVC_DIR"
  return 0
}
