#!/bin/sh
# Makes a throwaway code-signing certificate for the package tests:
#   signing-cert.sh DIR
# DIR/ca.pem          a CA made for this run only (trusted by nothing)
# DIR/codesign.pfx    a code-signing certificate from that CA with its key and the CA,
#                     as PKCS#12 with the password in DIR/password
# DIR/tsa.*           the certificate, key and openssl configuration of a time-stamp
#                     authority from that CA, for tsa.py
set -eu
dir=${1:?usage: signing-cert.sh DIR}
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Korrindale File Watcher test signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
# issue NAME SUBJECT EXTENDED_KEY_USAGE: NAME.pem and NAME.key, a certificate from the CA.
issue() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
issue codesign "Korrindale File Watcher test signer" codeSigning
# A password with a space and a quote: it must reach osslsigncode whole.
printf '%s' "throw away 'now'" >password
openssl pkcs12 -export -inkey codesign.key -in codesign.pem -certfile ca.pem \
  -passout file:password -out codesign.pfx
# The local time-stamp server's certificate (tsa.py), from the same CA.
issue tsa "Korrindale File Watcher test time-stamp authority" critical,timeStamping
printf '01\n' >tsa-serial
here=$(pwd)
cat >tsa.cnf <<EOF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $here/tsa-serial
signer_cert = $here/tsa.pem
certs = $here/ca.pem
signer_key = $here/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_alg = sha256
EOF
rm -f ca.key ca.srl codesign.key
