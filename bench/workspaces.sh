#!/usr/bin/env bash
# Resource-group navigation and apply against the fake platform: the HTTP
# requests and wall time of `orbika iam resourcegroup tree` over a hierarchy of
# ten groups on three levels, and of `orbika apply` of a 200-object manifest
# (first run: all created; later runs: all unchanged), with
# `kubectl apply --server-side` of the same manifest in the same run for
# comparison. Only 127.0.0.1 / localhost is contacted.
# Usage: bench/workspaces.sh [build-dir] [runs]   (build-dir defaults to build/release)
# Build first: cmake --build --preset release --target orbika orbika-emulator
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-20}
# shellcheck source=bench/fake-env.sh
. bench/fake-env.sh

rg() { "$ORBIKA" iam resourcegroup "$@" >/dev/null; }
# Ten groups: dev{web,api{v1,v2}}, prod{eu,us}, ops{ci}.
rg create dev; rg create prod; rg create ops
rg cd dev; rg create web; rg create api
rg cd api; rg create v1; rg create v2
rg cd /prod; rg create eu; rg create us
rg cd /ops; rg create ci
rg cd /

manifest=$work/manifest.yaml
for i in $(seq 200); do
  cat <<YAML
---
apiVersion: compute.orbikalabs.net/v1alpha1
kind: Disk
metadata:
  name: disk-$i
spec:
  diskSize: {amount: $i, unit: GB}
  diskStorageClass: {name: persistent}
YAML
done >"$manifest"

# The first apply creates all 200; it can be timed only once.
reset_stats
start=$(date +%s%N)
"$ORBIKA" apply -f "$manifest" >/dev/null
end=$(date +%s%N)
created_requests=$(total_requests)
created_ms=$(((end - start) / 1000000))

# kubectl applies into the resource group /ops (workspace root:acme:ops).
sed -i "s#/clusters/root:acme\$#/clusters/root:acme:ops#" "$kubeconfig"
kubectl_apply="kubectl --kubeconfig $kubeconfig --cache-dir $work/kube-warm apply --server-side -f $manifest"
reset_stats
start=$(date +%s%N)
$kubectl_apply >/dev/null
end=$(date +%s%N)
kubectl_created_requests=$(total_requests)
kubectl_created_ms=$(((end - start) / 1000000))

orbika_tree="$ORBIKA iam resourcegroup tree"
orbika_apply="$ORBIKA apply -f $manifest"
echo "tree over 10 groups (11 workspaces):"
"$ORBIKA" iam resourcegroup tree | sed 's/^/  /'
echo "HTTP requests:"
printf '  %-44s %s\n' "orbika iam resourcegroup tree" "$(requests $orbika_tree)"
printf '  %-44s %s   (one run, %d ms)\n' "orbika apply, 200 objects created" "$created_requests" "$created_ms"
printf '  %-44s %s\n' "orbika apply, 200 objects unchanged" "$(requests $orbika_apply)"
printf '  %-44s %s   (one run, %d ms)\n' "kubectl apply --server-side, 200 created" "$kubectl_created_requests" \
  "$kubectl_created_ms"
printf '  %-44s %s\n' "kubectl apply --server-side, 200 unchanged" "$(requests $kubectl_apply)"

csv=$work/times.csv
hyperfine -N --warmup 2 --runs "$RUNS" --export-csv "$csv" --style none \
  -n "orbika iam resourcegroup tree" "$orbika_tree" \
  -n "orbika apply (200 unchanged)" "$orbika_apply" \
  -n "kubectl apply --server-side (200 unchanged)" "$kubectl_apply" >/dev/null
echo "Wall time, $RUNS runs each (hyperfine -N, medians):"
awk -F, 'NR > 1 { name[NR] = $1; med[NR] = $4 * 1000 }
  END {
    printf "  %-44s median %8.2f ms\n", name[2], med[2];
    printf "  %-44s median %8.2f ms   ratio to kubectl %.3f\n", name[3], med[3], med[3] / med[4];
    printf "  %-44s median %8.2f ms\n", name[4], med[4];
  }' "$csv"
