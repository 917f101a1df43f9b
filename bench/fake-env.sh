# Shared set-up of the benchmarks that talk to the fake platform. Sourced from
# the repository's root with BUILD set to a build directory and, optionally,
# EXTRA_BINARIES naming further binaries the script needs: checks the binaries
# and tools, starts the fake on 127.0.0.1 with a temporary TLS directory, logs
# in with the real `orbika login` (demo user, temporary HOME) and writes a
# kubectl kubeconfig for the same user. Leaves ORBIKA, FAKE, work, port, ca,
# control, config and kubeconfig set; stops the fake on exit.
ORBIKA=$BUILD/src/orbika
FAKE=$BUILD/tests/fakes/orbika-emulator
for bin in "$ORBIKA" "$FAKE" ${EXTRA_BINARIES:-}; do
  [ -x "$bin" ] || {
    echo "missing $bin: cmake --build --preset release --target orbika orbika-emulator orbika-bench-get"
    exit 1
  }
done
for tool in hyperfine kubectl curl jq; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup"; exit 1; }
done
ORBIKA=$(realpath "$ORBIKA") FAKE=$(realpath "$FAKE")

work=$(mktemp -d)
fake_pid=
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Tokens outlive the run, so kubectl's fixed bearer token stays valid throughout.
echo '{"id_token_lifetime_seconds": 3600, "access_token_lifetime_seconds": 3600}' >"$work/fake.json"
. bench/lib/start-fake.sh
start_fake "$work/fake.json"
ca=$work/tls/ca.pem
control="https://authn.localhost:$port/_fake"

export HOME=$work/home SSL_CERT_FILE=$ca ORBIKA_HOST=localhost:$port
unset ORBIKA_CONFIG ORBIKA_DEBUG_ERRORS KUBECONFIG
mkdir -p "$HOME"
"$ORBIKA" login --galaxy custom --non-interactive --username alice --password alice-demo-password -o acme >/dev/null
config=$HOME/.orbika/config.yaml

# kubectl dials the address and names the control plane's host for TLS only.
token=$(curl -sS --fail --cacert "$ca" -d grant_type=password -d client_id=orbika-cluster-client \
  -d username=alice -d password=alice-demo-password -d scope=openid \
  "https://authn.localhost:$port/realms/orbika-customer/protocol/openid-connect/token" | jq -r .id_token)
kubeconfig=$work/kubeconfig
cat >"$kubeconfig" <<YAML
apiVersion: v1
kind: Config
clusters:
- name: root:acme
  cluster:
    server: https://127.0.0.1:$port/clusters/root:acme
    tls-server-name: kcp.localhost
    certificate-authority: $ca
contexts:
- name: root:acme
  context:
    cluster: root:acme
    user: alice
    namespace: acme
current-context: root:acme
users:
- name: alice
  user:
    token: $token
YAML


# The fake's request counters around one run of a command: the total, or with
# requests_by_path also each path (the workspace prefix left out).
reset_stats() { curl -sS --fail -o /dev/null --cacert "$ca" -X POST --data '' "$control/reset-stats"; }
total_requests() { curl -sS --fail --cacert "$ca" "$control/stats" | jq -r .total; }
requests() {
  reset_stats
  "$@" >/dev/null 2>"$work/err" || { echo "failed: $(cat "$work/err")"; return; }
  total_requests
}
requests_by_path() {
  reset_stats
  "$@" >/dev/null 2>"$work/err" || { echo "failed: $(cat "$work/err")"; return; }
  curl -sS --fail --cacert "$ca" "$control/stats" |
    jq -r '"\(.total)   (\(.paths | to_entries | map("\(.key | sub("^/clusters/root:acme"; "")) x\(.value)") | join(", ")))"'
}
