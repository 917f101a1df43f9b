# Sourced by the benchmark set-ups: start_fake CONFIG starts the fake platform
# ($FAKE) with the configuration file CONFIG and a TLS folder under $work,
# and waits until it listens. Sets fake_pid and port; the caller's clean-up
# stops fake_pid.
start_fake() {
  # Made before the server starts, so the wait below can read it at once.
  : >"$work/fake.out"
  "$FAKE" --tls-dir "$work/tls" --config "$1" >"$work/fake.out" 2>"$work/fake.log" &
  fake_pid=$!
  port=
  for _ in $(seq 600); do
    port=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$work/fake.out")
    [ -n "$port" ] && return 0
    kill -0 "$fake_pid" 2>/dev/null || { cat "$work/fake.log"; echo "the fake platform exited"; exit 1; }
    sleep 0.1
  done
  cat "$work/fake.log"
  echo "the fake platform did not start"
  exit 1
}
