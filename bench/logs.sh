#!/usr/bin/env bash
# Reading logs: `orbika logs read --limit N` against the Node gRPC client of
# tests/peers (@grpc/grpc-js) reading the same N entries from the fake
# platform's logging service, in the same run, as text and as JSON. Each run
# goes through bench/lib/first-byte.py, which spawns the tool with its output
# on a pipe and copies it to a file: the time to the first entry (from just
# before the spawn to the first byte on the pipe), the whole run (to the
# tool's exit), entries per second over the whole run, and the tool's own CPU
# time. Also prints the fake's CPU time per run: it serves on the same cores.
# Prints medians and the ratios orbika / Node. Only 127.0.0.1 is contacted.
# Usage: bench/logs.sh [build-dir] [runs]   (build-dir defaults to build/release)
# Build first: cmake --build --preset release --target orbika orbika-emulator;
# the Node peer comes with scripts/setup. ENTRIES (default 100000) sets N.
# The orbika runs see the caller's SSL_CERT_DIR (it adds trust anchors, which
# the gRPC stack parses before it connects); the script prints its value.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}  # read by fake-env.sh
RUNS=${2:-5}
ENTRIES=${ENTRIES:-100000}
NPM_DIR=$PWD/build/npm
for tool in node python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup"; exit 1; }
done
[ -d "$NPM_DIR/node_modules/@grpc/grpc-js" ] || { echo "the Node gRPC peer is missing: run scripts/setup"; exit 1; }
# shellcheck source=bench/fake-env.sh
. bench/fake-env.sh

# The logging service reports its port after the HTTPS server's.
logging_port=
for _ in $(seq 100); do
  logging_port=$(sed -n 's/^logging listening on \([0-9]*\).*/\1/p' "$work/fake.out")
  [ -n "$logging_port" ] && break
  sleep 0.1
done
[ -n "$logging_port" ] || { cat "$work/fake.log"; echo "the fake's logging service did not start"; exit 1; }
# The custom galaxy is only valid with a region.
export ORBIKA_S3_REGION=local ORBIKA_LOGGING_TARGET=logging.localhost:$logging_port

curl -sS --fail -o /dev/null --cacert "$ca" -X PUT -H 'Content-Type: application/json' \
  --data "{\"generate\": {\"count\": $ENTRIES}}" "$control/logging/entries"
# The access token of the login (it lives an hour); orbika sends the same one.
token=$(sed -n 's/^ *access-token: *//p' "$config")
[ -n "$token" ] || { echo "no access token in $config"; exit 1; }

# The same request from both: the organization's root, at most ENTRIES entries.
orbika_argv=("$ORBIKA" logs read --limit "$ENTRIES")
node_argv=(node tests/peers/logging-client.mjs "$NPM_DIR" "$ORBIKA_LOGGING_TARGET" "$ca" "$token" Read
  --limit "$ENTRIES" --org acme --resource-group-path /)
fake_cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$fake_pid/stat"; }

# One run: appends "first_ms total_ms cpu_ms fake_cpu_ms" to $work/<tool>-<format>.
measure() {  # tool format
  local tool=$1 format=$2 cmd result fake_before fake_after first total cpu _bytes status count
  if [ "$tool" = orbika ]; then cmd=("${orbika_argv[@]}"); else cmd=("${node_argv[@]}"); fi
  [ "$format" = json ] && cmd+=(--json)
  fake_before=$(fake_cpu_ms)
  result=$(python3 bench/lib/first-byte.py "$work/out-$tool-$format" "${cmd[@]}" 2>"$work/run.err") || true
  fake_after=$(fake_cpu_ms)
  read -r first total cpu _bytes status <<<"$result"
  if [ "${status:-1}" != 0 ]; then
    cat "$work/run.err" >&2
    echo "$tool ($format) failed: ${result:-no result}" >&2
    exit 1
  fi
  if [ "$format" = json ]; then count=$(grep -c '^}$' "$work/out-$tool-$format" || true); else count=$(wc -l <"$work/out-$tool-$format"); fi
  [ "$count" -eq "$ENTRIES" ] || { echo "$tool ($format) printed $count entries, not $ENTRIES" >&2; exit 1; }
  echo "$first $total $cpu $(awk -v a="$fake_before" -v b="$fake_after" 'BEGIN { print b - a }')" >>"$work/$tool-$format"
}
# The median of one column of a results file.
median() {  # file column
  awk -v c="$2" '{ print $c }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

echo "Reading $ENTRIES entries, $RUNS runs after one warm-up, interleaved; SSL_CERT_DIR=${SSL_CERT_DIR:-(unset)}"
for run in $(seq 0 "$RUNS"); do
  for format in text json; do
    for tool in orbika node; do
      measure "$tool" "$format"
    done
    # The two tools print the same entries the same way.
    if [ "$run" -eq 0 ] && ! cmp -s "$work/out-orbika-$format" "$work/out-node-$format"; then
      echo "  note: the $format outputs of orbika and Node differ"
    fi
  done
  # The warm-up's figures are dropped.
  if [ "$run" -eq 0 ]; then rm -f "$work"/orbika-* "$work"/node-*; fi
done

printf '  %-6s %-7s %13s %11s %12s %11s %11s\n' format tool "first entry" "whole run" "entries/s" "tool CPU" "fake CPU"
for format in text json; do
  for tool in orbika node; do
    f=$work/$tool-$format
    read -r first total cpu fake <<<"$(median "$f" 1) $(median "$f" 2) $(median "$f" 3) $(median "$f" 4)"
    printf '  %-6s %-7s %10.1f ms %9.2f s %12.0f %9.2f s %9.2f s\n' "$format" "$tool" "$first" \
      "$(awk -v t="$total" 'BEGIN { print t / 1000 }')" "$(awk -v n="$ENTRIES" -v t="$total" 'BEGIN { print n * 1000 / t }')" \
      "$(awk -v c="$cpu" 'BEGIN { print c / 1000 }')" "$(awk -v c="$fake" 'BEGIN { print c / 1000 }')"
  done
  awk -v fo="$(median "$work/orbika-$format" 1)" -v fn="$(median "$work/node-$format" 1)" \
    -v to="$(median "$work/orbika-$format" 2)" -v tn="$(median "$work/node-$format" 2)" -v f="$format" 'BEGIN {
      printf "  %-6s orbika / node: first entry %.2f, entries per second %.2f (targets: first entry within 20 ms: %s; at least twice the rate: %s)\n",
        f, fo / fn, tn / to, (fo <= 20 ? "met" : "missed"), (tn / to >= 2 ? "met" : "missed") }'
done
