#!/usr/bin/env bash
# The generated list and show commands of the real binary against kubectl on
# the same fake platform, in the same run: `orbika compute disk list` against
# `kubectl get disks` and `orbika compute disk show d1` against
# `kubectl get disk d1`, kubectl with a warm discovery cache. Prints the HTTP
# requests of each and the median wall times with their ratios to kubectl.
# Only 127.0.0.1 / localhost is contacted.
# Usage: bench/commands.sh [build-dir] [runs] [disks]   (build-dir defaults to build/release)
# Build first: cmake --build --preset release --target orbika orbika-emulator
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-40}
DISKS=${3:-20}
# shellcheck source=bench/fake-env.sh
. bench/fake-env.sh

for i in $(seq "$DISKS"); do
  "$ORBIKA" compute disk create "d$i" --disk-storage-class persistent --disk-size-amount "$i" --disk-size-unit GB \
    >/dev/null
done

orbika_list="$ORBIKA compute disk list"
orbika_show="$ORBIKA compute disk show d1"
kubectl_list="kubectl --kubeconfig $kubeconfig --cache-dir $work/kube-warm get disks"
kubectl_show="kubectl --kubeconfig $kubeconfig --cache-dir $work/kube-warm get disk d1"
$kubectl_list >/dev/null  # fills kubectl's discovery cache

echo "HTTP requests ($DISKS disks):"
printf '  %-32s %s\n' "orbika compute disk list" "$(requests_by_path $orbika_list)"
printf '  %-32s %s\n' "kubectl get disks (warm cache)" "$(requests_by_path $kubectl_list)"
printf '  %-32s %s\n' "orbika compute disk show d1" "$(requests_by_path $orbika_show)"
printf '  %-32s %s\n' "kubectl get disk d1 (warm cache)" "$(requests_by_path $kubectl_show)"

csv=$work/times.csv
hyperfine -N --warmup 5 --runs "$RUNS" --export-csv "$csv" --style none \
  -n "orbika compute disk list" "$orbika_list" \
  -n "kubectl get disks" "$kubectl_list" \
  -n "orbika compute disk show d1" "$orbika_show" \
  -n "kubectl get disk d1" "$kubectl_show" >/dev/null
echo "Wall time, $RUNS runs each (hyperfine -N, medians):"
awk -F, 'NR > 1 { name[NR] = $1; med[NR] = $4 * 1000 }
  END {
    printf "  %-32s median %8.2f ms   ratio %.3f\n", name[2], med[2], med[2] / med[3];
    printf "  %-32s median %8.2f ms\n", name[3], med[3];
    printf "  %-32s median %8.2f ms   ratio %.3f\n", name[4], med[4], med[4] / med[5];
    printf "  %-32s median %8.2f ms\n", name[5], med[5];
  }' "$csv"
