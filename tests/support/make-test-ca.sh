#!/usr/bin/env bash
# Makes a test certificate authority and a server certificate it signs, for the
# fake platform and the local emulator: DIR/ca.pem, DIR/server.pem,
# DIR/server-key.pem. Does nothing when they exist already. They are valid for
# MAKE_TEST_CA_DAYS days (default 3; the emulator's state folder asks for more).
# OpenSSL does not match "*.localhost" (a wildcard right below a top-level
# name), so the platform's host names are listed one by one.
set -euo pipefail
dir=${1:?usage: make-test-ca.sh DIR}
days=${MAKE_TEST_CA_DAYS:-3}
mkdir -p "$dir"
[ -f "$dir/server.pem" ] && [ -f "$dir/server-key.pem" ] && [ -f "$dir/ca.pem" ] && exit 0
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca-key.pem -out ca.pem \
  -days "$days" -subj "/CN=orbika test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server-key.pem -out server.csr \
  -subj "/CN=localhost" 2>/dev/null
names="localhost"
for h in authn kcp iam-service storage logging tarsel tarselshared; do names="$names,DNS:$h.localhost"; done
cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:$names,DNS:*.localhost,IP:127.0.0.1,IP:::1
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out server.pem -days "$days" \
  -extfile server.ext 2>/dev/null
rm -f server.csr server.ext ca.srl
