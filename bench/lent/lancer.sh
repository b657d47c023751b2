#!/bin/sh
# Slow-link bench: does a connection hold on a 32 or 64 kbit/s line while the
# desk empties an outbox of 1,500 final order reports into it, then tells a new
# one every 2 s? Our socket.io client (bench_lent) and node's socket.io-client
# (client_node.js), each over WebSocket and over long-polling, each at both
# rates: 8 runs, all at once (each its own server, proxy and ports), through
# proxy_lent (a throttling TCP proxy on 127.0.0.1; TLS goes through it) to the
# npm socket.io server (serveur.js: ping every 25 s, 20 s to answer, TLS from
# a CA made for the run). Per run: the connections given up on each side and
# why, the reports acknowledged, the reports the server was told twice, and
# those still unacknowledged at the end; then ours and node's side by side.
#   bench/lent/lancer.sh [build dir] [seconds, 600 by default] [drain s, 60 by default]
# After `seconds` no new report is made; each run then has up to `drain` s to
# get its outbox acknowledged. LENT_DEBITS (bit/s), LENT_CLIENTS (cpp node)
# and LENT_TRANSPORTS (websocket polling) narrow the set.
set -eu
ici=$(cd "$(dirname "$0")" && pwd)
racine=$(cd "$ici/../.." && pwd)
build=$(cd "${1:-$racine/build}" && pwd)
secondes=${2:-600}
vidange=${3:-60}
debits=${LENT_DEBITS:-32000 64000}
clients=${LENT_CLIENTS:-cpp node}
transports=${LENT_TRANSPORTS:-websocket polling}
bin="$build/bench/lent/bench_lent"
proxy="$build/bench/lent/proxy_lent"
for b in "$bin" "$proxy"; do
  [ -x "$b" ] || { echo "construire d'abord : cmake --build $build --target bench_lent proxy_lent" >&2; exit 2; }
done

tmp=$(mktemp -d)
: > "$tmp/pids"
# Every process started here writes its pid to $tmp/pids; all go at the end.
fin() {
  for p in $(cat "$tmp/pids" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in $(cat "$tmp/pids" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  if [ -n "${LENT_GARDER:-}" ]; then echo "journaux : $tmp" >&2; else rm -rf "$tmp"; fi
}
trap fin EXIT
trap 'exit 130' INT TERM

bash "$racine/tests/e2e/certificats.sh" "$tmp/tls" "IP:127.0.0.1" >/dev/null
node "$ici/rapports.js" $((1500 + secondes / 2 + 1)) > "$tmp/rapports.json"

# Waits (10 s at most) for "PORT n" in a log; prints n.
port_de() {
  i=0
  while ! grep -q '^PORT ' "$1" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "muet : $1" >&2; return 1; }; sleep 0.1
  done
  sed -n 's/^PORT //p' "$1"
}

# Ends a process and waits for it (5 s, then KILL).
arreter() {
  kill -TERM "$1" 2>/dev/null || return 0
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}

# One run: its own server, proxy and client; what they said in $tmp/<run>/.
un_tour() {
  client=$1 transport=$2 debit=$3
  d="$tmp/$client-$transport-$debit"
  mkdir -p "$d"
  node "$ici/serveur.js" "$tmp/tls/serveur.key" "$tmp/tls/serveur.pem" > "$d/serveur.log" 2>&1 &
  serveur=$!; echo $serveur >> "$tmp/pids"
  port_serveur=$(port_de "$d/serveur.log")
  "$proxy" "$port_serveur" "$debit" > "$d/proxy.log" 2>&1 &
  mandataire=$!; echo $mandataire >> "$tmp/pids"
  adresse="https://127.0.0.1:$(port_de "$d/proxy.log")"
  borne=$((secondes + vidange + 120))
  if [ "$client" = cpp ]; then
    timeout -k 5 $borne "$bin" "$adresse" "$tmp/tls/ca.pem" "$tmp/rapports.json" "$transport" "$secondes" 1500 "$vidange" \
      > "$d/client.json" 2> "$d/client.log" &
  else
    timeout -k 5 $borne node "$ici/client_node.js" "$adresse" "$tmp/tls/ca.pem" "$tmp/rapports.json" "$transport" \
      "$secondes" 1500 "$vidange" > "$d/client.json" 2> "$d/client.log" &
  fi
  c=$!; echo $c >> "$tmp/pids"
  wait $c || echo "$client $transport $debit : le client a fini en erreur ($?)" >&2
  sleep 1  # the server hears the client's goodbye
  arreter $serveur
  arreter $mandataire
}

echo "$(date +%T) $(echo $clients | wc -w) client(s) × $(echo $transports | wc -w) transport(s) × $(echo $debits | wc -w) débit(s), ${secondes} s (+ ${vidange} s de vidange au plus), en parallèle" >&2
tours=""
for debit in $debits; do
  for transport in $transports; do
    for client in $clients; do
      un_tour "$client" "$transport" "$debit" &
      p=$!; echo $p >> "$tmp/pids"; tours="$tours $p"
      tours_noms="${tours_noms:-} $client-$transport-$debit"
    done
  done
done
for p in $tours; do wait "$p" || true; done
echo "$(date +%T) fini" >&2

node - "$tmp" $tours_noms <<'EOF'
const fs = require('fs');
const [tmp, ...noms] = process.argv.slice(2);
const lire = (f) => { try { return fs.readFileSync(f, 'utf8'); } catch { return ''; } };
const somme = (o) => Object.values(o || {}).reduce((a, b) => a + b, 0);
const raisons = (o) => Object.entries(o || {}).map(([k, v]) => `${v}× ${k}`).join(' ; ') || '-';
const resultats = {};
for (const nom of noms) {
  const d = `${tmp}/${nom}`;
  let c = {};
  try { c = JSON.parse(lire(`${d}/client.json`).trim().split('\n').pop()); } catch { c = { rate: true }; }
  const ligne = lire(`${d}/serveur.log`).split('\n').find((l) => l.startsWith('BILAN '));
  const s = ligne ? JSON.parse(ligne.slice(6)) : { deconnexions: {}, rate: true };
  // The client's own goodbye at the end is no connection given up.
  const serveurAbandons = Object.fromEntries(Object.entries(s.deconnexions || {})
    .filter(([k]) => k !== 'client namespace disconnect'));
  const tcp = lire(`${d}/proxy.log`).split('\n').filter((l) => l.startsWith('OUVERTE ')).length;
  resultats[nom] = { c, s, serveurAbandons, tcp };
  console.log(`\n== ${nom}${c.rate || s.rate ? ' (INCOMPLET)' : ''}`);
  console.log(`  connexions : ${c.connexions ?? '?'} (serveur : ${s.connexions ?? '?'}, connexions TCP : ${tcp})`);
  console.log(`  abandons côté client : ${somme(c.pertes) + somme(c.echecs_connexion)} — pertes : ${raisons(c.pertes)} ; échecs de connexion : ${raisons(c.echecs_connexion)}`);
  console.log(`  abandons côté serveur : ${somme(serveurAbandons)} — ${raisons(serveurAbandons)}`);
  console.log(`  rapports : ${c.rapports ?? '?'}, acquittés : ${c.acquittes ?? '?'}, dits deux fois : ${s.doubles ?? '?'} (reçus ${s.recus ?? '?'} fois, ${s.distincts ?? '?'} distincts), non acquittés à la fin : ${c.non_acquittes ?? '?'}, fin à ${c.duree_s ?? '?'} s`);
}
const cas = [...new Set(noms.map((n) => n.replace(/^[^-]*-/, '')))];
const col = (v, l) => String(v ?? '?').padStart(l);
console.log('\ntransport/débit         | abandons client | abandons serveur |  acquittés  | dits 2 fois | non acquittés');
console.log('                        |   C++    node   |   C++    node    |  C++  node  |  C++  node  |  C++  node');
for (const k of cas) {
  const a = resultats[`cpp-${k}`], b = resultats[`node-${k}`];
  const f = (r, g) => (r ? g(r) : '-');
  const ab = (r) => somme(r.c.pertes) + somme(r.c.echecs_connexion);
  console.log(`${k.padEnd(24)}| ${col(f(a, ab), 5)} ${col(f(b, ab), 6)}    | ${col(f(a, (r) => somme(r.serveurAbandons)), 5)} ${col(f(b, (r) => somme(r.serveurAbandons)), 6)}     |`
    + ` ${col(f(a, (r) => r.c.acquittes), 4)} ${col(f(b, (r) => r.c.acquittes), 5)}  | ${col(f(a, (r) => r.s.doubles), 4)} ${col(f(b, (r) => r.s.doubles), 5)}  | ${col(f(a, (r) => r.c.non_acquittes), 4)} ${col(f(b, (r) => r.c.non_acquittes), 5)}`);
}
EOF
