#!/bin/sh
# Media bench: how fast does a medium reach the gateway on a slow line, ours
# (bench_medias_televerser: the desk's upload) beside curl's own command-line
# upload (curl -T) of the same file through the same proxy, and does the
# station's link keep its connection meanwhile? Each run has its own server
# (serveur.js: the npm socket.io server and the media endpoint, over HTTPS
# with a CA made for the run), its own throttling proxy (proxy_lent, shared by
# the link and the upload, as one line to the gateway's host) and its own
# link (bench_lent over WebSocket: our socket.io client, a report every 2 s,
# each acknowledged). The link connects, 5 s pass, the file is uploaded, 5 s
# pass. The lines:
#   64k        64 kbit/s each way, a file of 1,500,000 bytes (a photo)
#   1M         1 Mbit/s each way, a file of 16 MiB (the largest medium)
#   libre      no proxy, 16 MiB
#   64k-tampon 64 kbit/s, the line's queue 128 KiB (16 s: a modem's full
#              buffer), 1,500,000 bytes
#   64k-gonfle 64 kbit/s, the line's queue 256 KiB (32 s, past the server's
#              20 s for a pong), 1,500,000 bytes
#   64k-video  64 kbit/s, 16 MiB (some 36 minutes)
# The proxy ends TCP on both sides: it acknowledges what it queues. The lines
# named -fifo are the kernel's own instead, acknowledgements going end to end
# as through a modem: each run in a network namespace of its own (root), the
# server's port shaped on the loopback (tc: htb at the rate, one byte FIFO per
# direction shared by the link and the upload, MTU 1,500):
#   64k-fifo         64 kbit/s, a FIFO of 32 KiB (4 s), 1,500,000 bytes
#   64k-fifo-gonfle  64 kbit/s, a FIFO of 256 KiB (32 s), 1,500,000 bytes
#   64k-fifo-gonfle-video  the same, 16 MiB (some 37 minutes)
#   10M-fifo-gonfle  10 Mbit/s, a FIFO of 8 MiB (7 s), 16 MiB
#   100M-fifo        100 Mbit/s, a FIFO of 1 MiB, 16 MiB
# The throttled runs go side by side, the unthrottled ones one after another.
#   bench/medias/lancer.sh [build dir]
# MEDIAS_LIGNES (names above; 64k 1M libre by default) and MEDIAS_CLIENTS
# (kaldo curl) narrow the set; MEDIAS_GARDER keeps the logs.
set -eu
ici=$(cd "$(dirname "$0")" && pwd)
racine=$(cd "$ici/../.." && pwd)
# (Called again as `--tour <build> <runs folder> <client> <line>` for one run
# inside its own network namespace.)
tour_seul=
if [ "${1:-}" = --tour ]; then tour_seul=1; shift; fi
build=$(cd "${1:-$racine/build}" && pwd)
lignes=${MEDIAS_LIGNES:-64k 1M libre}
clients=${MEDIAS_CLIENTS:-kaldo curl}
televerser="$build/bench/medias/bench_medias_televerser"
lien="$build/bench/lent/bench_lent"
proxy="$build/tests/support/proxy_lent"
for b in "$televerser" "$lien" "$proxy"; do
  [ -x "$b" ] || { echo "construire d'abord : cmake --build $build --target bench_medias_televerser bench_lent proxy_lent" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl manquant : outils/installer-dependances.sh" >&2; exit 2; }

# Every process started here writes its pid to $pids; all go at the end.
if [ -n "$tour_seul" ]; then
  tmp=$2
  pids="$tmp/pids-$3-$4"
else
  tmp=$(mktemp -d)
  pids="$tmp/pids"
fi
: > "$pids"
fin() {
  for p in $(cat "$pids" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in $(cat "$pids" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  [ -n "$tour_seul" ] && return
  if [ -n "${MEDIAS_GARDER:-}" ]; then echo "journaux : $tmp" >&2; else rm -rf "$tmp"; fi
}
trap fin EXIT
trap 'exit 130' INT TERM

# A line's settings: "<proxy options, or tc:<FIFO bytes>, or none>|<file>|<line bit/s>".
ligne_reglages() {
  case $1 in
    64k) echo "64000|photo.bin|64000" ;;
    1M) echo "1000000|video.bin|1000000" ;;
    libre) echo "|video.bin|0" ;;
    64k-tampon) echo "64000 1500 131072|photo.bin|64000" ;;
    64k-gonfle) echo "64000 1500 262144|photo.bin|64000" ;;
    64k-video) echo "64000|video.bin|64000" ;;
    64k-fifo) echo "tc:32768|photo.bin|64000" ;;
    64k-fifo-gonfle) echo "tc:262144|photo.bin|64000" ;;
    64k-fifo-gonfle-video) echo "tc:262144|video.bin|64000" ;;
    10M-fifo-gonfle) echo "tc:8388608|video.bin|10000000" ;;
    100M-fifo) echo "tc:1048576|video.bin|100000000" ;;
    *) return 1 ;;
  esac
}

# Inside a run's own network namespace: the loopback up with a line's MTU,
# and the traffic to and from port $1 let through at $2 bit/s each way, each
# direction one FIFO of $3 bytes.
ligne_tc() {
  ip link set lo up
  ip link set lo mtu 1500
  # CUBIC, as on most desks (this machine's default may be BBR, whose
  # estimates on a shaped loopback run far from the line's rate), for the
  # connections made from now on.
  ip route replace local 127.0.0.1 dev lo table local congctl cubic
  tc qdisc add dev lo root handle 1: htb default 10
  tc class add dev lo parent 1: classid 1:10 htb rate 10gbit quantum 60000
  for c in 20 30; do
    tc class add dev lo parent 1: classid 1:$c htb rate "$2bit" ceil "$2bit" burst 1600 cburst 1600 quantum 1514
    tc qdisc add dev lo parent 1:$c bfifo limit "$3"
  done
  tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport "$1" 0xffff flowid 1:20
  tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport "$1" 0xffff flowid 1:30
}
for l in $lignes; do ligne_reglages "$l" >/dev/null || { echo "ligne inconnue : $l" >&2; exit 2; }; done

. "$racine/bench/processus.sh"

un_tour() {
  client=$1 ligne=$2
  d="$tmp/$client-$ligne"
  mkdir -p "$d"
  r=$(ligne_reglages "$ligne")
  options=${r%%|*}; r=${r#*|}
  fichier="$tmp/${r%%|*}"; debit=${r#*|}
  case $options in
    tc:*)
      # Again, in a network namespace of its own.
      if [ -z "${MEDIAS_ESPACE:-}" ]; then
        MEDIAS_ESPACE=1 unshare -n --kill-child sh "$0" --tour "$build" "$tmp" "$client" "$ligne"
        return
      fi
      ip link set lo up ;;
  esac
  node "$ici/serveur.js" "$tmp/tls/serveur.key" "$tmp/tls/serveur.pem" > "$d/serveur.log" 2>&1 &
  serveur=$!; echo $serveur >> "$pids"
  port=$(attendre_ligne "$d/serveur.log" PORT)
  mandataire=
  case $options in
    tc:*) ligne_tc "$port" "$debit" "${options#tc:}"; options= ;;
  esac
  if [ -n "$options" ]; then
    # shellcheck disable=SC2086 # the line's options, one word each
    "$proxy" "$port" $options > "$d/proxy.log" 2>&1 &
    mandataire=$!; echo $mandataire >> "$pids"
    port=$(attendre_ligne "$d/proxy.log" PORT)
  fi
  adresse="https://127.0.0.1:$port"
  "$lien" "$adresse" "$tmp/tls/ca.pem" "$tmp/rapports.json" websocket 7200 0 5 2000 > "$d/lien.json" 2> "$d/lien.log" &
  l=$!; echo $l >> "$pids"
  attendre_ligne "$d/serveur.log" CONNEXION >/dev/null
  sleep 5
  if [ "$client" = kaldo ]; then
    "$televerser" "$adresse" "$tmp/tls/ca.pem" "$fichier" "$client-$ligne" > "$d/televersement.json" 2> "$d/televersement.log" || true
  else
    curl -sS -o /dev/null -T "$fichier" --cacert "$tmp/tls/ca.pem" -H 'X-Device-Token: banc' \
      -H 'Content-Type: application/octet-stream' \
      -w '{"duree_s":%{time_total},"octets":%{size_upload},"statut":%{http_code}}\n' \
      "$adresse/device/media/$client-$ligne" > "$d/televersement.json" 2> "$d/televersement.log" || true
  fi
  sleep 5
  arreter $l
  arreter $serveur
  [ -z "$mandataire" ] || arreter $mandataire
  echo "$(sha256sum < "$fichier" | cut -d' ' -f1) $debit" > "$d/attendu"
}

if [ -n "$tour_seul" ]; then
  un_tour "$3" "$4"
  exit 0
fi

bash "$racine/tests/e2e/certificats.sh" "$tmp/tls" "IP:127.0.0.1" >/dev/null
node "$racine/bench/lent/rapports.js" 4000 > "$tmp/rapports.json"
# The files: the same bytes for both clients.
head -c 1500000 /dev/urandom > "$tmp/photo.bin"
head -c 16777216 /dev/urandom > "$tmp/video.bin"

echo "$(date +%T) $(echo $clients | wc -w) client(s) × $(echo $lignes | wc -w) ligne(s)" >&2
tours=""; noms=""
for ligne in $lignes; do
  [ "$ligne" = libre ] && continue
  for client in $clients; do
    un_tour "$client" "$ligne" &
    p=$!; echo $p >> "$pids"; tours="$tours $p"; noms="$noms $client-$ligne"
  done
done
for p in $tours; do wait "$p" || true; done
for ligne in $lignes; do
  [ "$ligne" = libre ] || continue
  for client in $clients; do un_tour "$client" "$ligne"; noms="$noms $client-$ligne"; done
done
echo "$(date +%T) fini" >&2
node "$ici/tableau.js" "$tmp" $noms
