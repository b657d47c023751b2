#!/bin/sh
# Slow-link bench: does a connection hold on a slow line while the desk
# empties an outbox of 1,500 final order reports into it, then tells a new one
# every 2 s? Our socket.io client (bench_lent) and node's socket.io-client
# (client_node.js), each over WebSocket and over long-polling, on each line
# below, all at once (each run its own server, proxy and ports), through
# proxy_lent (a throttling TCP proxy on 127.0.0.1; TLS goes through it) to the
# npm socket.io server (serveur.js: ping every 25 s, 20 s to answer, TLS from
# a CA made for the run). The lines:
#   16k, 32k, 64k      that many kbit/s each way
#   32k-surdebit       32 kbit/s, no outbox at the start but a report every
#                      40 ms (some one and a half times what the line
#                      carries) for the first half of the run, then the
#                      second half to drain
#   32k-coupures       32 kbit/s, the line stalled for 30 s twice (from a
#                      quarter and from five eighths of the run)
#   32k-256k, 256k-32k 32 kbit/s toward the server and 256 back, and the
#                      reverse
#   32k-300ms          32 kbit/s with 300 ms of delay each way
# Per run: the connections given up on each side and why, the reports
# acknowledged, the reports the server was told twice (and more than twice),
# those still unacknowledged at the end (lost), the TCP connections the proxy
# took and the long-polling requests the server saw; then ours and node's
# side by side, with what each line is expected to show.
#   bench/lent/lancer.sh [build dir] [seconds, 600 by default] [drain s, 60 by default]
# After `seconds` no new report is made; each run then has up to `drain` s to
# get its outbox acknowledged. LENT_LIGNES (names above), LENT_CLIENTS (cpp
# node) and LENT_TRANSPORTS (websocket polling) narrow the set; LENT_GARDER
# keeps the logs.
set -eu
ici=$(cd "$(dirname "$0")" && pwd)
racine=$(cd "$ici/../.." && pwd)
build=$(cd "${1:-$racine/build}" && pwd)
secondes=${2:-600}
vidange=${3:-60}
lignes=${LENT_LIGNES:-16k 32k 64k 32k-surdebit 32k-coupures 32k-256k 256k-32k 32k-300ms}
clients=${LENT_CLIENTS:-cpp node}
transports=${LENT_TRANSPORTS:-websocket polling}
bin="$build/bench/lent/bench_lent"
proxy="$build/tests/support/proxy_lent"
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
# Enough for the 2 s production and for the 40 ms one of half the run.
node "$ici/rapports.js" $((1500 + secondes / 2 + 1 + secondes * 25 / 2)) > "$tmp/rapports.json"

# A line's settings: "<proxy options>|<initial reports>|<interval ms>|<production s>|<drain s>".
ligne_reglages() {
  case $1 in
    16k) echo "16000|1500|2000|$secondes|$vidange" ;;
    32k) echo "32000|1500|2000|$secondes|$vidange" ;;
    64k) echo "64000|1500|2000|$secondes|$vidange" ;;
    32k-surdebit) echo "32000|0|40|$((secondes / 2))|$((secondes - secondes / 2 + vidange))" ;;
    32k-coupures) echo "32000 --coupure=$((secondes / 4)):30 --coupure=$((secondes * 5 / 8)):30|1500|2000|$secondes|$vidange" ;;
    32k-256k) echo "32000 --descendant=256000|1500|2000|$secondes|$vidange" ;;
    256k-32k) echo "256000 --descendant=32000|1500|2000|$secondes|$vidange" ;;
    32k-300ms) echo "32000 --delai=300|1500|2000|$secondes|$vidange" ;;
    *) return 1 ;;
  esac
}
for l in $lignes; do ligne_reglages "$l" >/dev/null || { echo "ligne inconnue : $l" >&2; exit 2; }; done

. "$racine/bench/processus.sh"

# One run: its own server, proxy and client; what they said in $tmp/<run>/.
un_tour() {
  client=$1 transport=$2 ligne=$3
  d="$tmp/$client-$transport-$ligne"
  mkdir -p "$d"
  r=$(ligne_reglages "$ligne")
  options=${r%%|*}; r=${r#*|}
  initiaux=${r%%|*}; r=${r#*|}
  intervalle=${r%%|*}; r=${r#*|}
  production=${r%%|*}; drain=${r#*|}
  node "$ici/serveur.js" "$tmp/tls/serveur.key" "$tmp/tls/serveur.pem" > "$d/serveur.log" 2>&1 &
  serveur=$!; echo $serveur >> "$tmp/pids"
  port_serveur=$(attendre_ligne "$d/serveur.log" PORT)
  # shellcheck disable=SC2086 # the line's options, one word each
  "$proxy" "$port_serveur" $options > "$d/proxy.log" 2>&1 &
  mandataire=$!; echo $mandataire >> "$tmp/pids"
  adresse="https://127.0.0.1:$(attendre_ligne "$d/proxy.log" PORT)"
  borne=$((production + drain + 120))
  if [ "$client" = cpp ]; then
    timeout -k 5 $borne "$bin" "$adresse" "$tmp/tls/ca.pem" "$tmp/rapports.json" "$transport" "$production" \
      "$initiaux" "$drain" "$intervalle" > "$d/client.json" 2> "$d/client.log" &
  else
    timeout -k 5 $borne node "$ici/client_node.js" "$adresse" "$tmp/tls/ca.pem" "$tmp/rapports.json" "$transport" \
      "$production" "$initiaux" "$drain" "$intervalle" > "$d/client.json" 2> "$d/client.log" &
  fi
  c=$!; echo $c >> "$tmp/pids"
  wait $c || echo "$client $transport $ligne : le client a fini en erreur ($?)" >&2
  kill -USR1 $serveur 2>/dev/null || true
  sleep 1  # the server hears the client's goodbye
  arreter $serveur
  arreter $mandataire
}

echo "$(date +%T) $(echo $clients | wc -w) client(s) × $(echo $transports | wc -w) transport(s) × $(echo $lignes | wc -w) ligne(s), ${secondes} s (+ ${vidange} s de vidange au plus), en parallèle" >&2
tours=""
for ligne in $lignes; do
  for transport in $transports; do
    for client in $clients; do
      un_tour "$client" "$transport" "$ligne" &
      p=$!; echo $p >> "$tmp/pids"; tours="$tours $p"
      tours_noms="${tours_noms:-} $client-$transport-$ligne"
    done
  done
done
for p in $tours; do wait "$p" || true; done
echo "$(date +%T) fini" >&2

node "$ici/tableau.js" "$tmp" $tours_noms
