#!/usr/bin/env bash
# Runs one end-to-end scenario of the real program in its own namespaces.
#   lancer.sh <scenario.mjs> <program> <run folder>
# Outside the namespaces nothing changes: the test names, the run's CA and the
# private /tmp exist only for the processes of this run, and a killed run leaves
# no process behind (process namespace with --kill-child).
set -euo pipefail
ici=$(cd "$(dirname "$0")" && pwd)
scenario=$(readlink -f "$1")
programme=$(readlink -f "$2")
dossier=$3
duree=${KALDO_E2E_DUREE:-90}

# 77: CTest's "skipped". A run needs root (namespaces, port 443, bind mounts).
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v Xvfb >/dev/null; then
  echo "e2e : ignoré (il faut root, unshare et Xvfb)"; exit 77
fi
[ -x "$programme" ] || { echo "e2e : programme introuvable : $programme"; exit 1; }

rm -rf "$dossier"
mkdir -p "$dossier"
dossier=$(readlink -f "$dossier")

# The run's CA and one server certificate for every test name.
"$ici/certificats.sh" "$dossier/tls" "$(node "$ici/noms.mjs" --san)" >/dev/null
node "$ici/noms.mjs" --hosts > "$dossier/hosts"
cat /etc/ssl/certs/ca-certificates.crt "$dossier/tls/ca.pem" > "$dossier/ca-certificates.crt"

set +e
timeout -k 5 "$duree" unshare -n -m -p -f --kill-child --mount-proc \
  bash "$ici/interieur.sh" "$scenario" "$programme" "$dossier"
rc=$?
set -e
if [ $rc = 124 ] || [ $rc = 137 ]; then
  echo "e2e : le scénario a dépassé ${duree} s"
fi
exit $rc
