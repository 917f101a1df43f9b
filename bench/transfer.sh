#!/usr/bin/env bash
# Object transfers and purges against the real object store (radosgw on
# loopback), side by side with Debian's `aws s3` and `rclone` on the same store,
# each with its default settings:
# - upload and download of 1 MiB, 100 MiB and 1 GiB files: median wall time,
#   ratio to the faster peer, peak resident memory, and the CPU time of the
#   tool itself (user + system) against its wall time (the store shares the
#   machine's cores, so the rest of each run is the store's);
# - a purge of 10,000 objects (a plain and a versioned bucket): orbika's
#   `delete --purge` against `aws s3 rm --recursive` and `rclone purge` of the
#   same content, wall time and HTTP requests.
# Usage: bench/transfer.sh [build-dir] [runs]   (build-dir defaults to build/release)
# Build first: cmake --build --preset release --target orbika orbika-emulator
# STORE_DIR names a running store (scripts/objectstore start DIR); without it
# one is started for the run. SIZES (default "1 100 1024", MiB) and
# PURGE_OBJECTS (default 10000; 0 skips the purge) narrow the run.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-3}
SIZES=${SIZES:-1 100 1024}
PURGE_OBJECTS=${PURGE_OBJECTS:-10000}
ORBIKA=$(realpath "$BUILD/src/orbika")
FAKE=$(realpath "$BUILD/tests/fakes/orbika-emulator")
for tool in jq /usr/bin/aws rclone /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup"; exit 1; }
done

work=$(mktemp -d)
# Room for the 1 GiB objects of three tools and the store's deferred clean-up.
export OBJECTSTORE_DEVICE_BYTES=${OBJECTSTORE_DEVICE_BYTES:-$((8 << 30))}
trap 'store_platform_cleanup' EXIT
trap 'exit 130' INT TERM
. bench/lib/store-platform.sh

export AWS_SHARED_CREDENTIALS_FILE=$creds AWS_CONFIG_FILE=$work/no-aws-config
AWS=(/usr/bin/aws --endpoint-url "$store_url" --ca-bundle "$store_ca" --region default --profile "$profile")
# rclone reads the same keys from its environment.
rclone_env() {
  AWS_ACCESS_KEY_ID=$(sed -n "/^\[$(printf '%s' "$profile" | sed 's/[|]/\\|/g')\]/,/^\[/s/^aws_access_key_id *= *//p" "$creds")
  AWS_SECRET_ACCESS_KEY=$(sed -n "/^\[$(printf '%s' "$profile" | sed 's/[|]/\\|/g')\]/,/^\[/s/^aws_secret_access_key *= *//p" "$creds")
  AWS_SESSION_TOKEN=$(sed -n "/^\[$(printf '%s' "$profile" | sed 's/[|]/\\|/g')\]/,/^\[/s/^aws_session_token *= *//p" "$creds")
  export AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN RCLONE_CONFIG=$work/rclone.conf
}
rclone_env
# --ignore-times: copy every time, even when the destination looks the same.
RCLONE=(rclone --ignore-times --ca-cert "$store_ca" --s3-provider Ceph --s3-env-auth --s3-endpoint "$store_url" --s3-region default)

# One timed run: "wall_seconds peak_kib cpu_seconds".
measure() {
  rm -f "$work/down"
  /usr/bin/time -f '%e %M %U %S' -o "$work/time" "$@" >/dev/null 2>"$work/run.err" || {
    cat "$work/run.err" >&2
    echo "failed: $*" >&2
    exit 1
  }
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$work/time"
}
# The median run of RUNS (by wall time).
median() {
  sort -n | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'
}

declare -A wall mem cpu
row() {  # tool direction size
  local key="$1_$2_$3" result
  # One run of the largest files: the store keeps replaced data for hours.
  local runs=$RUNS
  [ "$3" -ge 1024 ] && runs=1
  result=$(for _ in $(seq "$runs"); do "${@:4}"; done | median)
  read -r w m c <<<"$result"
  wall[$key]=$w mem[$key]=$m cpu[$key]=$c
}

echo "Transfers (median of $RUNS runs, one for 1 GiB and more; MiB/s from the median wall time; peak RSS; CPU of the tool / wall):"
for size in $SIZES; do
  file=$work/file-$size
  head -c $((size * 1024 * 1024)) /dev/urandom >"$file"
  row orbika up "$size" measure "$ORBIKA" storage bucket copy --from "$file" --to "s3://bench/orbika-$size"
  row aws up "$size" measure "${AWS[@]}" s3 cp "$file" "s3://bench/aws-$size"
  row rclone up "$size" measure "${RCLONE[@]}" copyto "$file" ":s3:bench/rclone-$size"
  row orbika down "$size" measure "$ORBIKA" storage bucket copy --from "s3://bench/orbika-$size" --to "$work/down"
  row aws down "$size" measure "${AWS[@]}" s3 cp "s3://bench/orbika-$size" "$work/down"
  row rclone down "$size" measure "${RCLONE[@]}" copyto ":s3:bench/orbika-$size" "$work/down"
  cmp -s "$file" "$work/down" || { echo "download of $size MiB differs"; exit 1; }
  rm -f "$file" "$work/down"
  for dir in up down; do
    peer_best=$(awk -v a="${wall[aws_${dir}_$size]}" -v r="${wall[rclone_${dir}_$size]}" 'BEGIN { print (a < r ? a : r) }')
    for tool in orbika aws rclone; do
      key="${tool}_${dir}_$size"
      awk -v t="$tool" -v d="$dir" -v s="$size" -v w="${wall[$key]}" -v m="${mem[$key]}" -v c="${cpu[$key]}" \
        -v best="$peer_best" 'BEGIN {
          printf "  %-6s %-4s %5d MiB  %8.2f s  %7.1f MiB/s  ratio to faster peer %5.2f  peak %6.1f MiB  cpu %6.2f s (%3.0f%% of wall)\n",
            t, d, s, w, (w > 0 ? s / w : 0), (best > 0 ? w / best : 0), m / 1024, c, (w > 0 ? 100 * c / w : 0) }'
    done
  done
done

[ "$PURGE_OBJECTS" -gt 0 ] || exit 0

# The same content for every purge: PURGE_OBJECTS small files written with
# rclone's parallel transfers.
mkdir -p "$work/many"
(cd "$work/many" && seq -f "obj-%05g" "$PURGE_OBJECTS" | xargs touch)
fill() { "${RCLONE[@]}" copy --transfers 32 --checkers 32 --no-check-dest "$work/many" ":s3:$1" >/dev/null 2>&1; }
# HTTP requests each tool sent, from its own debug output.
count_orbika() { grep -cE '^http: [A-Z]+ https://[^ ]+ [0-9]+ in [0-9]+ ms$' "$1" || true; }
count_aws() { grep -c 'Sending http request' "$1" || true; }
count_rclone() { grep -c 'HTTP REQUEST' "$1" || true; }

echo "Purge of $PURGE_OBJECTS objects:"
for versioning in Disabled Enabled; do
  spec="{\"owners\":[{\"kind\":\"User\",\"name\":\"alice\"}],\"objectVersioningMode\":\"$versioning\"}"
  n=0
  for tool in orbika aws rclone; do
    n=$((n + 1))
    bucket="purge-${versioning,,}-$n"
    make_bucket "$bucket" "$spec"
    # The store bucket appears once the platform made it.
    for _ in $(seq 100); do "${AWS[@]}" s3api head-bucket --bucket "$bucket" >/dev/null 2>&1 && break; sleep 0.1; done
    fill "$bucket"
    # A fresh login: commands that only read the control plane renew tokens
    # without writing them back, which spends a rotating refresh token.
    [ "$tool" = orbika ] && "$ORBIKA" login --galaxy custom --non-interactive --username alice --password pw >/dev/null
    case $tool in
      orbika) cmd=("$ORBIKA" storage bucket delete "$bucket" --purge --force-yes --debug) ;;
      aws) cmd=("${AWS[@]}" s3 rm --recursive "s3://$bucket" --debug) ;;
      rclone) cmd=("${RCLONE[@]}" purge ":s3:$bucket" -vv --dump headers) ;;
    esac
    start=$(date +%s.%N)
    "${cmd[@]}" >"$work/purge.out" 2>&1 || { tail -5 "$work/purge.out"; echo "$tool purge failed"; exit 1; }
    end=$(date +%s.%N)
    left=$("${AWS[@]}" s3api list-object-versions --bucket "$bucket" --max-items 1 --output json 2>/dev/null |
      jq '((.Versions // []) + (.DeleteMarkers // [])) | length' 2>/dev/null || echo gone)
    printf '  %-6s versioning %-8s %7.2f s  %5s requests  left after: %s\n' "$tool" "$versioning" \
      "$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" "$(count_$tool "$work/purge.out")" "${left:-0}"
  done
done
