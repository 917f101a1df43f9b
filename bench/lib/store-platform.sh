# Sourced by the object-storage benchmarks: starts (or joins) the object
# store, runs the fake platform wired to it with an organization of the run's
# own, logs alice in, makes the Bucket "bench" and fetches her S3
# credentials. Expects ORBIKA, FAKE and `work` (a scratch folder, removed by
# the caller's trap through store_platform_cleanup). Optional:
# STORE_DIR (a running store), FAKE_EXTRA_CONFIG (a jq object merged into the
# fake's configuration).
# Sets: port, store_url, store_ca, org, profile, creds, and exports HOME,
# SSL_CERT_FILE, ORBIKA_HOST, ORBIKA_S3_URL, ORBIKA_S3_REGION.

fake_pid=
own_store=
store_platform_cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  [ -n "$own_store" ] && scripts/objectstore stop "$own_store" >/dev/null 2>&1
  rm -rf "$work"
}

if [ -z "${STORE_DIR:-}" ]; then
  own_store=$work/store
  STORE_DIR=$own_store
  scripts/objectstore start "$STORE_DIR" >/dev/null
fi
store_url=$(jq -r .url "$STORE_DIR/objectstore.json")
store_ca=$(jq -r .ca_file "$STORE_DIR/objectstore.json")

org="bench$$"
jq -n --arg org "$org" --slurpfile store "$STORE_DIR/objectstore.json" --argjson extra "${FAKE_EXTRA_CONFIG:-{\}}" \
  '{users: [{username: "alice", password: "pw", groups: [$org]}], object_store: ($store[0] | del(.pids))} + $extra' \
  >"$work/fake.json"
. bench/lib/start-fake.sh
start_fake "$work/fake.json"

cat "$work/tls/ca.pem" "$store_ca" >"$work/ca-bundle.pem"
export HOME=$work/home SSL_CERT_FILE=$work/ca-bundle.pem ORBIKA_HOST=localhost:$port
export ORBIKA_S3_URL=$store_url ORBIKA_S3_REGION=default
unset ORBIKA_CONFIG ORBIKA_DEBUG_ERRORS ORBIKA_S3_CREDENTIALS AWS_CA_BUNDLE
mkdir -p "$HOME"
"$ORBIKA" login --galaxy custom --non-interactive --username alice --password pw >/dev/null

password_grant() {
  curl -sS --fail --cacert "$work/tls/ca.pem" -d grant_type=password -d client_id=orbika-cluster-client \
    -d username=alice -d password=pw -d scope=openid \
    "https://authn.localhost:$port/realms/orbika-customer/protocol/openid-connect/token"
}
# A Bucket made straight at the control plane; `spec` as JSON (default: alice owns it).
make_bucket() {
  local name=$1 spec=${2:-'{"owners":[{"kind":"User","name":"alice"}]}'} id_token
  id_token=$(password_grant | jq -r .id_token)
  curl -sS --fail -o /dev/null --cacert "$work/tls/ca.pem" -H "Authorization: Bearer $id_token" \
    -H 'Content-Type: application/json' \
    --data "{\"apiVersion\":\"storage.orbikalabs.net/v1alpha3\",\"kind\":\"Bucket\",\"metadata\":{\"name\":\"$name\"},\"spec\":$spec}" \
    "https://kcp.localhost:$port/clusters/root:$org/apis/storage.orbikalabs.net/v1alpha3/namespaces/$org/buckets"
}
make_bucket bench
creds=$HOME/.orbika/credentials.ini
"$ORBIKA" storage bucket get-s3-credentials >/dev/null  # fails early, with its message, when the set-up is wrong
profile=$("$ORBIKA" storage bucket get-s3-credentials --json | jq -r .result.Profile)
