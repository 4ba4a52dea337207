#!/bin/sh
# Makes the test trust material in the folder $1:
#   host.key, host.crt  P-256 key and self-signed certificate for 127.0.0.1 and localhost
#   host.pin            base64 SHA-256 of the key's uncompressed point (the launcher's pin form)
#   signing.seed        the 32-byte Ed25519 seed of the test signing key
#   signing.pub         its public key, base64
set -eu
d=$1
umask 077
openssl ecparam -name prime256v1 -genkey -noout -out "$d/host.key" 2>/dev/null
openssl req -new -x509 -key "$d/host.key" -out "$d/host.crt" -days 3650 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2>/dev/null
# The SubjectPublicKeyInfo of a P-256 key ends with the 65-byte uncompressed point.
openssl pkey -in "$d/host.key" -pubout -outform DER | tail -c 65 | openssl dgst -sha256 -binary | base64 > "$d/host.pin"
openssl genpkey -algorithm ed25519 -outform DER -out "$d/signing.der" 2>/dev/null
# An Ed25519 PKCS#8 key ends with its 32-byte seed; the public key ends its SubjectPublicKeyInfo.
tail -c 32 "$d/signing.der" > "$d/signing.seed"
openssl pkey -inform DER -in "$d/signing.der" -pubout -outform DER | tail -c 32 | base64 > "$d/signing.pub"
rm -f "$d/signing.der"
touch "$d/done"
