#!/usr/bin/env bash
# `orbika storage bucket get-s3-credentials` against the fake platform and the
# real object store (radosgw with STS): the HTTP requests and the median wall
# time with a cold cache (tokens renewed, the exchange made, the file written)
# and with a warm one (the cached section), and Debian's
# `aws sts assume-role-with-web-identity` making the same exchange as the peer.
# Only 127.0.0.1 / localhost is contacted.
# Usage: bench/s3-credentials.sh [build-dir] [runs]   (build-dir defaults to build/release)
# Build first: cmake --build --preset release --target orbika orbika-emulator
# STORE_DIR names a running store (scripts/objectstore start DIR); without it
# one is started for the run (about 20 s) and stopped after.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-20}
ORBIKA=$(realpath "$BUILD/src/orbika")
FAKE=$(realpath "$BUILD/tests/fakes/orbika-emulator")
for tool in hyperfine jq /usr/bin/aws; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup"; exit 1; }
done

work=$(mktemp -d)
trap 'store_platform_cleanup' EXIT
trap 'exit 130' INT TERM
# Tokens always need renewing: they live less than the 10 s margin.
FAKE_EXTRA_CONFIG='{"access_token_lifetime_seconds": 5, "id_token_lifetime_seconds": 5}'
. bench/lib/store-platform.sh

# Every exchange --debug logs: method, host (the fake's port left out) and path.
requests() {
  "$@" --debug 2>&1 >/dev/null | sed -n 's#^http: \([A-Z]*\) https://\([^/ ]*\)\([^ ]*\) [0-9]* in [0-9]* ms$#\1 \2\3#p' |
    sed "s/:$port\//\//" | awk '{ n++; list = list sep $0; sep = ", " } END { printf "%d   (%s)\n", n, list }'
}
echo "HTTP requests:"
rm -f "$creds"
printf '  %-28s %s\n' "cold cache" "$(requests "$ORBIKA" storage bucket get-s3-credentials)"
printf '  %-28s %s\n' "warm cache" "$(requests "$ORBIKA" storage bucket get-s3-credentials)"

# The peer gets a fresh access token before each run (they live 5 s here).
cat >"$work/token.sh" <<SH
curl -sS --fail --cacert $work/tls/ca.pem -d grant_type=password -d client_id=orbika-cluster-client \
  -d username=alice -d password=pw -d scope=openid \
  https://authn.localhost:$port/realms/orbika-customer/protocol/openid-connect/token | jq -j .access_token >$work/token
SH
role="arn:aws:iam::${profile##*|}:role/aliceSTS"

csv=$work/times.csv
hyperfine -N --warmup 3 --runs "$RUNS" --export-csv "$csv" --style none \
  --prepare "rm -f $creds" --prepare true --prepare "sh $work/token.sh" \
  -n "orbika get-s3-credentials (cold)" -n "orbika get-s3-credentials (warm)" \
  -n "aws sts assume-role-with-web-identity" \
  "$ORBIKA storage bucket get-s3-credentials" "$ORBIKA storage bucket get-s3-credentials" \
  "/usr/bin/aws --endpoint-url $store_url --ca-bundle $store_ca --region default sts assume-role-with-web-identity --role-arn $role --role-session-name alice --web-identity-token file://$work/token" \
  >/dev/null
echo "Wall time, $RUNS runs each (hyperfine -N, medians):"
awk -F, 'NR > 1 { name[NR] = $1; med[NR] = $4 * 1000 }
  END {
    for (i = 2; i <= 4; i++) printf "  %-40s median %8.2f ms   ratio to aws %.3f\n", name[i], med[i], med[i] / med[4];
  }' "$csv"
