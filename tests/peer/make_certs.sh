#!/bin/sh
# Makes throwaway certificates for the local upload peer in DIR (once; kept while
# present so that the CA trusted in the test prefix stays the one in use):
#   ca.pem                 the test CA (the tests trust it inside their Wine prefix only)
#   server.pem server.key  "localhost" (and "upload.kfw.test", a name that only the
#                          tests' CONNECT proxy resolves), signed by that CA
#   untrusted.pem/.key     "localhost", signed by a second CA that nobody trusts
set -eu
dir=${1:?usage: make_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
san="DNS:localhost,DNS:upload.kfw.test,IP:127.0.0.1"
[ -f server.pem ] && [ -f untrusted.pem ] && [ -f ca.pem ] &&
  [ "$(cat names 2>/dev/null)" = "$san" ] && exit 0

cat >ca.ext <<'X'
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
X
cat >server.ext <<X
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
X

make_ca() {  # name subject
  openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -signkey "$1.key" -days 3650 -sha256 -extfile ca.ext \
    -out "$1.pem" 2>/dev/null
}
make_server() {  # name ca
  openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -subj "/CN=localhost" \
    -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 800 \
    -sha256 -extfile server.ext -out "$1.leaf.pem" 2>/dev/null
  cat "$1.leaf.pem" "$2.pem" >"$1.pem.tmp"
  mv "$1.pem.tmp" "$1.pem"
}

make_ca ca "/CN=Korrindale File Watcher test CA"
make_ca other-ca "/CN=Korrindale File Watcher untrusted test CA"
make_server untrusted other-ca
make_server server ca
rm -f ./*.csr ./*.srl ca.ext server.ext
echo "$san" >names
