#!/usr/bin/env bash
# Start-up cost: wall time of `orbika version` and `orbika --help` against
# `kubectl version --client` in the same run. Prints the medians and the ratios.
# Usage: bench/startup.sh [path/to/orbika] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
ORBIKA=${1:-build/release/src/orbika}
RUNS=${2:-200}
[ -x "$ORBIKA" ] || { echo "build the release preset first (cmake --build --preset release)"; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing: run scripts/setup"; exit 1; }
csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
HOME=$(mktemp -d) hyperfine -N --warmup 20 --runs "$RUNS" --export-csv "$csv" --style none \
  -n "orbika version" "$ORBIKA version" \
  -n "orbika --help" "$ORBIKA --help" \
  -n "kubectl version --client" "kubectl version --client" >/dev/null
awk -F, 'NR > 1 { name[NR] = $1; med[NR] = $4 * 1000 }
  END {
    ref = med[4];
    for (i = 2; i <= 4; i++) printf "%-26s median %8.3f ms   ratio to kubectl %.3f\n", name[i], med[i], med[i] / ref;
  }' "$csv"
