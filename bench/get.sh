#!/usr/bin/env bash
# One Get of a Disk against the fake platform: the HTTP requests it costs and
# its wall time, for orbika-bench-get (with and without aggregated discovery)
# and for `kubectl get disk d1` with a cold and a warm discovery cache, all in
# the same run. Prints request counts, medians and the ratios to kubectl with
# its warm cache. Only 127.0.0.1 / localhost is contacted.
# Usage: bench/get.sh [build-dir] [runs]   (build-dir defaults to build/release)
# Build first: cmake --build --preset release --target orbika orbika-emulator orbika-bench-get
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-40}
GET=$BUILD/bench/orbika-bench-get
EXTRA_BINARIES=$GET
# shellcheck source=bench/fake-env.sh
. bench/fake-env.sh
GET=$(realpath "$GET")
"$GET" --config "$config" --create d1 >/dev/null

# Helper scripts, so hyperfine -N runs them without a shell of its own.
cat >"$work/discovery" <<SH
#!/bin/sh
exec curl -sS --fail -o /dev/null --cacert "$ca" -X PATCH -H 'Content-Type: application/merge-patch+json' \
  --data-binary "{\"aggregated_discovery\": \$1}" "$control/config"
SH
cat >"$work/cold" <<SH
#!/bin/sh
rm -rf "$work/kube-cold" && exec "$work/discovery" true
SH
chmod +x "$work/discovery" "$work/cold"

get_on="$GET --config $config d1"
kubectl_cold="kubectl --kubeconfig $kubeconfig --cache-dir $work/kube-cold get disk d1"
kubectl_warm="kubectl --kubeconfig $kubeconfig --cache-dir $work/kube-warm get disk d1"

echo "HTTP requests for one Get of disk d1:"
"$work/discovery" true
printf '  %-40s %s\n' "orbika-bench-get (aggregated)" "$(requests_by_path $get_on)"
"$work/discovery" false
printf '  %-40s %s\n' "orbika-bench-get (legacy discovery)" "$(requests_by_path $get_on)"
"$work/discovery" true
printf '  %-40s %s\n' "kubectl get disk d1 (cold cache)" "$(requests_by_path $kubectl_cold)"
$kubectl_warm >/dev/null  # fills the warm cache
printf '  %-40s %s\n' "kubectl get disk d1 (warm cache)" "$(requests_by_path $kubectl_warm)"
"$work/discovery" true

csv=$work/times.csv
hyperfine -N --warmup 5 --runs "$RUNS" --export-csv "$csv" --style none \
  --prepare "$work/discovery true" -n "orbika-bench-get (aggregated)" "$get_on" \
  --prepare "$work/discovery false" -n "orbika-bench-get (legacy discovery)" "$get_on" \
  --prepare "$work/cold" -n "kubectl get disk d1 (cold cache)" "$kubectl_cold" \
  --prepare "$work/discovery true" -n "kubectl get disk d1 (warm cache)" "$kubectl_warm" >/dev/null
echo "Wall time, $RUNS runs each (hyperfine -N, medians):"
awk -F, 'NR > 1 { name[NR] = $1; med[NR] = $4 * 1000 }
  END {
    ref = med[5];
    for (i = 2; i <= 5; i++) printf "  %-40s median %8.2f ms   ratio to kubectl warm %.3f\n", name[i], med[i], med[i] / ref;
  }' "$csv"
