# Shared by scripts/test and scripts/run: a private X display (Xvfb + openbox)
# and a private PulseAudio daemon when the machine has none.

VORLEK_SESSION_PIDS=()

free_display() {
  local n
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      echo "$n"
      return 0
    fi
  done
  return 1
}

start_test_display() {
  local n
  n="$(free_display)"
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  VORLEK_SESSION_PIDS+=("$!")
  for _ in $(seq 1 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  export DISPLAY=":$n"
  openbox >/dev/null 2>&1 &
  VORLEK_SESSION_PIDS+=("$!")
}

start_private_pulse() {
  VORLEK_PULSE_DIR="$(mktemp -d /tmp/vorlek-pulse-XXXXXX)"
  pulseaudio -D -n --exit-idle-time=-1 --use-pid-file=no --daemonize=no \
    -L "module-native-protocol-unix socket=$VORLEK_PULSE_DIR/native auth-anonymous=1" \
    -L "module-null-sink sink_name=speakers rate=48000" \
    -L "module-null-source source_name=mic" >/dev/null 2>&1 &
  VORLEK_SESSION_PIDS+=("$!")
  export PULSE_SERVER="unix:$VORLEK_PULSE_DIR/native"
  for _ in $(seq 1 50); do
    [ -S "$VORLEK_PULSE_DIR/native" ] && break
    sleep 0.1
  done
}

stop_test_session() {
  local pid
  for pid in "${VORLEK_SESSION_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  if [ -n "${VORLEK_PULSE_DIR:-}" ]; then rm -rf "$VORLEK_PULSE_DIR"; fi
}
