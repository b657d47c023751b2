#!/bin/sh
# Runs our client and node's socket.io-client against the same loopback
# socket.io server (TLS, CA made for the run), prints both and the ratios.
#   bench/socketio/lancer.sh [build dir] [round trips] [burst] [runs]
# The two clients run in turn, `runs` times each (3 by default); the figures
# are the medians over the runs, so one disturbed run does not decide.
#   bench/socketio/lancer.sh retenus [build dir] [emissions] [runs]
# Our client only: the memory of emissions whose acknowledgements the server
# withholds (200,000 by default), one line per run.
set -eu
ici=$(cd "$(dirname "$0")" && pwd)
racine=$(cd "$ici/../.." && pwd)
mode=""
if [ "${1:-}" = retenus ]; then mode=retenus; shift; fi
build=${1:-$racine/build}
n=${2:-5000}
rafale=${3:-10000}
tours=${4:-3}
bin="$build/bench/socketio/bench_socketio"
[ -x "$bin" ] || { echo "construire d'abord : cmake --build $build --target bench_socketio" >&2; exit 2; }

tmp=$(mktemp -d)
serveur=""
trap '[ -n "$serveur" ] && kill "$serveur" 2>/dev/null; rm -rf "$tmp"' EXIT
(
  cd "$tmp"
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n' > ext.cnf
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj '/CN=banc CA' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -keyout s.key -out s.csr -subj '/CN=127.0.0.1'
  openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out s.pem -days 1 -extfile ext.cnf
) >/dev/null 2>&1

node "$racine/tests/socketio/serveur_sio.js" "$tmp/s.key" "$tmp/s.pem" '{}' > "$tmp/serveur.log" &
serveur=$!
i=0
while ! grep -q '^PORT ' "$tmp/serveur.log" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "serveur muet" >&2; exit 1; }; sleep 0.1
done
adresse="https://127.0.0.1:$(sed -n 's/^PORT //p' "$tmp/serveur.log")"

if [ "$mode" = retenus ]; then
  t=0
  while [ $t -lt "${3:-3}" ]; do
    "$bin" "$adresse" "$tmp/ca.pem" retenus "${2:-200000}"
    t=$((t + 1))
  done
  exit 0
fi

cpp=""
js=""
t=0
while [ $t -lt "$tours" ]; do
  cpp="$cpp$("$bin" "$adresse" "$tmp/ca.pem" "$n" "$rafale")
"
  js="$js$(node "$ici/client_node.js" "$adresse" "$tmp/ca.pem" "$n" "$rafale")
"
  t=$((t + 1))
done
printf '%s' "$cpp$js"
node -e '
const lire = (t) => t.trim().split("\n").map((l) => JSON.parse(l));
const med = (runs, k) => { const v = runs.map((r) => r[k]).sort((x, y) => x - y); return v[Math.floor(v.length / 2)]; };
const a = lire(process.argv[1]), b = lire(process.argv[2]);
const cles = ["mediane_us", "p99_us", "rafale_ms", "rss_kio", "rss_max_kio", "pss_kio"];
console.log(`médianes sur ${a.length} tours :`);
for (const k of cles) console.log(`  ${k.padEnd(12)} C++ ${String(med(a, k)).padStart(9)}   node ${String(med(b, k)).padStart(9)}   ratio ${(med(a, k) / med(b, k)).toFixed(2)}`);
console.log("(ratio C++/node ; moins de 1 : avantage C++)");
' "$cpp" "$js"
