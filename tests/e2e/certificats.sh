#!/usr/bin/env bash
# certificats.sh <folder> <subjectAltName list>: a CA made for this run, and one
# server certificate signed by it for every name of the list.
set -euo pipefail
d=$1 san=$2
mkdir -p "$d"
cd "$d"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KALDO e2e CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=KALDO e2e" -keyout serveur.key -out serveur.csr 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$san" > ext.cnf
openssl x509 -req -in serveur.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile ext.cnf -out serveur.pem 2>/dev/null
