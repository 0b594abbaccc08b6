#!/usr/bin/env bash
# Makes a throw-away certificate authority and server certificates in the given folder:
#   ca.pem                      the test CA (what SSL_CERT_FILE points at)
#   server.pem/server.key       signed by the CA, for 127.0.0.1 and localhost
#   othername.pem/othername.key signed by the CA, for another name only
#   untrusted.pem/untrusted.key self-signed, for 127.0.0.1 and localhost
set -euo pipefail
dir="$1"
cd "$dir"
quiet() { "$@" >>openssl.log 2>&1 || { cat openssl.log >&2; return 1; }; }

quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=Lumastra test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"

sign() {  # name subject-alt-names
    quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
    quiet openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
        -extfile "$1.ext"
}
sign server "IP:127.0.0.1,DNS:localhost"
sign othername "DNS:other-name.invalid"

quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout untrusted.key -out untrusted.pem -days 2 \
    -subj "/CN=untrusted" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
