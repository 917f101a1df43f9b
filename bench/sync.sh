#!/usr/bin/env bash
# Folder transfers against the real object store (radosgw on loopback), side
# by side with Debian's `aws s3 sync` and `rclone sync` on the same store, each
# with its default settings, one run per row:
# - FILES (10,000) files of 4 KiB up into an empty prefix; the same synced
#   again with nothing changed; again with 100 of them changed; down into an
#   empty folder;
# - BIG (100) files of 10 MiB up and down;
# - MANY (100,000) files of 1 KiB up, for the peak memory;
# - the floor: small PUTs per second the store takes with FLOOR_CONNECTIONS
#   (64) connections at once (rclone with that many transfers and every check
#   off).
# Wall time, ratio to the faster peer, HTTP requests (from each tool's debug
# output, for the rows where they show what was compared), peak resident
# memory, and the tool's CPU time (user + system) against its wall time.
# Usage: bench/sync.sh [build-dir]   (build-dir defaults to build/release)
# FILES, BIG or MANY set to 0 leave their rows out.
# Build first: cmake --build --preset release --target orbika orbika-emulator
# STORE_DIR names a running store (scripts/objectstore start DIR).
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
FILES=${FILES:-10000}
BIG=${BIG:-100}
MANY=${MANY:-100000}
FLOOR_CONNECTIONS=${FLOOR_CONNECTIONS:-64}
ORBIKA=$(realpath "$BUILD/src/orbika")
FAKE=$(realpath "$BUILD/tests/fakes/orbika-emulator")
for tool in jq /usr/bin/aws rclone /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup"; exit 1; }
done

work=$(mktemp -d)
export OBJECTSTORE_DEVICE_BYTES=${OBJECTSTORE_DEVICE_BYTES:-$((8 << 30))}
trap 'store_platform_cleanup' EXIT
trap 'exit 130' INT TERM
. bench/lib/store-platform.sh

export AWS_SHARED_CREDENTIALS_FILE=$creds AWS_CONFIG_FILE=$work/no-aws-config
AWS=(/usr/bin/aws --endpoint-url "$store_url" --ca-bundle "$store_ca" --region default --profile "$profile")
section() { sed -n "/^\[$(printf '%s' "$profile" | sed 's/[|]/\\|/g')\]/,/^\[/s/^$1 *= *//p" "$creds"; }
AWS_ACCESS_KEY_ID=$(section aws_access_key_id)
AWS_SECRET_ACCESS_KEY=$(section aws_secret_access_key)
AWS_SESSION_TOKEN=$(section aws_session_token)
export AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN RCLONE_CONFIG=$work/rclone.conf
RCLONE=(rclone --ca-cert "$store_ca" --s3-provider Ceph --s3-env-auth --s3-endpoint "$store_url" --s3-region default)

# Each tool's command for "sync SRC DST" (local folder or bench/PREFIX), in CMD.
sync_cmd() {  # tool src dst [debug]
  local tool=$1 src=$2 dst=$3 debug=${4:-}
  case $tool in
    orbika)
      [[ $src == bench/* ]] && src=s3://$src
      [[ $dst == bench/* ]] && dst=s3://$dst
      CMD=("$ORBIKA" storage bucket sync "$src" "$dst" ${debug:+--debug}) ;;
    aws)
      [[ $src == bench/* ]] && src=s3://$src
      [[ $dst == bench/* ]] && dst=s3://$dst
      CMD=("${AWS[@]}" s3 sync "$src" "$dst" --only-show-errors ${debug:+--debug}) ;;
    rclone)
      [[ $src == bench/* ]] && src=:s3:$src
      [[ $dst == bench/* ]] && dst=:s3:$dst
      CMD=("${RCLONE[@]}" sync "$src" "$dst" ${debug:+-vv --dump headers}) ;;
  esac
}
count_requests() {  # tool log
  case $1 in
    orbika)  # the store's, not the sign-in's; "(listing)" when they are all listing pages
      local all lists
      all=$(grep -cE "^http: > [A-Z]+ $store_url/" "$2" || true)
      lists=$(grep -cE "^http: > GET $store_url/[^ ]*list-type=2" "$2" || true)
      if [ "$all" = "$lists" ]; then echo "$all (listing)"; else echo "$all"; fi ;;
    aws) grep -c 'Sending http request' "$2" || true ;;
    rclone) grep -c 'HTTP REQUEST' "$2" || true ;;
  esac
}

declare -A wall mem cpu req
# One timed run of "tool row src dst"; with COUNT=1 a second, debug run (on
# the same state, for rows that change nothing) counts the requests.
run() {
  local tool=$1 row=$2 src=$3 dst=$4 key="$1|$2"
  sync_cmd "$tool" "$src" "$dst"
  /usr/bin/time -f '%e %M %U %S' -o "$work/time" "${CMD[@]}" >"$work/run.out" 2>"$work/run.err" || {
    tail -5 "$work/run.err" >&2
    echo "failed: $tool $row" >&2
    exit 1
  }
  read -r w m u s <"$work/time"
  wall[$key]=$w mem[$key]=$m cpu[$key]=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
  req[$key]=-
  if [ "${COUNT:-0}" = 1 ]; then
    sync_cmd "$tool" "$src" "$dst" debug
    "${CMD[@]}" >"$work/debug.log" 2>&1 || true
    req[$key]=$(count_requests "$tool" "$work/debug.log")
  fi
}
report() {  # row
  local row=$1 best
  best=$(awk -v a="${wall[aws|$row]}" -v r="${wall[rclone|$row]}" 'BEGIN { print (a < r ? a : r) }')
  for tool in orbika aws rclone; do
    key="$tool|$row"
    awk -v t="$tool" -v row="$row" -v w="${wall[$key]}" -v m="${mem[$key]}" -v c="${cpu[$key]}" -v q="${req[$key]}" \
      -v best="$best" 'BEGIN {
        printf "| %s | %s | %.2f s | %.2f | %s | %.1f MiB | %.2f s (%.0f%%) |\n",
          row, t, w, (best > 0 ? w / best : 0), q, m / 1024, c, (w > 0 ? 100 * c / w : 0) }'
  done
}
make_files() {  # folder count bytes: files in 100 folders, each different in its first bytes
  python3 - "$@" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = os.urandom(size)
for i in range(count):
    folder = os.path.join(root, "d%02d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%06d" % i), "wb") as out:
        out.write(b"%06d" % i + block[6:])
PY
}

# The store makes the pool of multipart uploads with the first one: not in a timed row.
head -c $((6 << 20)) /dev/urandom >"$work/warm"
"${AWS[@]}" s3 cp "$work/warm" s3://bench/warm-up >/dev/null
"${AWS[@]}" s3 rm s3://bench/warm-up >/dev/null
echo "| row | tool | wall | ratio to faster peer | requests | peak RSS | CPU (of wall) |"
echo "|---|---|---|---|---|---|---|"
if [ "$FILES" -gt 0 ]; then
make_files "$work/small" "$FILES" 4096
row="$FILES x 4 KiB up"
for tool in orbika aws rclone; do run "$tool" "$row" "$work/small" "bench/small-$tool"; done
report "$row"
row="$FILES x 4 KiB unchanged"
for tool in orbika aws rclone; do COUNT=1 run "$tool" "$row" "$work/small" "bench/small-$tool"; done
report "$row"
# 100 files rewritten with other bytes of the same size.
find "$work/small" -type f | sort >"$work/files"
head -100 "$work/files" | while read -r f; do head -c 4096 /dev/urandom >"$f"; done
touch -d '2001-01-01' "$work/small/d00/f000000"  # one of them with its time set far back
row="$FILES x 4 KiB, 100 changed"
for tool in orbika aws rclone; do run "$tool" "$row" "$work/small" "bench/small-$tool"; done
report "$row"
row="$FILES x 4 KiB down"
for tool in orbika aws rclone; do run "$tool" "$row" "bench/small-orbika" "$work/down-$tool"; done
report "$row"
diff -r "$work/small" "$work/down-orbika" >/dev/null || { echo "the downloaded tree differs"; exit 1; }
rm -rf "$work"/down-*
fi

if [ "$BIG" -gt 0 ]; then
make_files "$work/big" "$BIG" $((10 << 20))
row="$BIG x 10 MiB up"
for tool in orbika aws rclone; do run "$tool" "$row" "$work/big" "bench/big-$tool"; done
report "$row"
row="$BIG x 10 MiB down"
for tool in orbika aws rclone; do run "$tool" "$row" "bench/big-orbika" "$work/down-$tool"; done
report "$row"
diff -r "$work/big" "$work/down-orbika" >/dev/null || { echo "the downloaded big files differ"; exit 1; }
rm -rf "$work"/down-* "$work/big"
fi

if [ "$MANY" -gt 0 ]; then
  make_files "$work/many" "$MANY" 1024
  row="$MANY x 1 KiB up"
  for tool in orbika aws rclone; do run "$tool" "$row" "$work/many" "bench/many-$tool"; done
  report "$row"
fi

# The floor: as many PUTs at once as FLOOR_CONNECTIONS, nothing compared.
[ "$FILES" -gt 0 ] || exit 0
start=$(date +%s.%N)
"${RCLONE[@]}" copy --transfers "$FLOOR_CONNECTIONS" --checkers "$FLOOR_CONNECTIONS" --no-check-dest --no-traverse \
  --s3-no-check-bucket --s3-no-head "$work/small" ":s3:bench/floor" >/dev/null 2>&1
end=$(date +%s.%N)
awk -v n="$FILES" -v s="$start" -v e="$end" -v c="$FLOOR_CONNECTIONS" 'BEGIN {
  printf "\nfloor: %d PUTs of 4 KiB with %d connections in %.2f s: %.0f PUTs/s\n", n, c, e - s, n / (e - s) }'
awk -v n="$FILES" -v w="${wall[orbika|$FILES x 4 KiB up]}" 'BEGIN { printf "orbika sync up: %.0f PUTs/s\n", n / w }'
