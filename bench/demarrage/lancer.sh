#!/usr/bin/env bash
# Start-up side by side: the program and a bare GTK + WebKitGTK program
# (nu.c) showing the same shop-choice page, under one private Xvfb and one
# session bus, each run with a fresh HOME, the two alternating run by run.
# For each run: the time from exec to the first frame on screen that shows
# the page (the page's accent colour, #1a73e8, painted by nothing else), and
# the PSS of the whole process tree after a rest. Prints every run, then the
# medians and the ratios (program / bare).
#   bench/demarrage/lancer.sh [build dir] [runs] [rest ms]
#   KALDO_WHATSAPP=1 bench/demarrage/lancer.sh …   (the program with WhatsApp on)
#   KALDO_BANC_DETAIL=1 bench/demarrage/lancer.sh …  (the PSS of each process, on stderr)
set -euo pipefail
ici=$(cd "$(dirname "$0")" && pwd)
racine=$(cd "$ici/../.." && pwd)
build=$(readlink -f "${1:-$racine/build}")
tours=${2:-7}
repos=${3:-5000}
mesure="$build/bench/demarrage/bench_premiere_image"
nu="$build/bench/demarrage/bench_demarrage_nu"
programme="$build/kaldo-desktop"
for f in "$mesure" "$nu" "$programme"; do
  [ -x "$f" ] || { echo "construire d'abord : cmake --build $build ($f manque)" >&2; exit 2; }
done

if [ -z "${KALDO_BANC_INTERIEUR:-}" ]; then
  tmp=$(mktemp -d)
  trap 'kill $xvfb 2>/dev/null || true; rm -rf "$tmp"' EXIT
  mkfifo "$tmp/affichage"
  # -noreset: the server would reset as each run's last client leaves,
  # closing any connection still in its setup and making the next run wait.
  Xvfb -displayfd 3 -noreset -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/affichage" 2>"$tmp/xvfb.log" &
  xvfb=$!
  numero=$(timeout 30 head -n1 "$tmp/affichage")
  export DISPLAY=":$numero" KALDO_BANC_INTERIEUR="$tmp"
  unset DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER WAYLAND_DISPLAY
  export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LANG=C.UTF-8
  dbus-run-session -- bash "$0" "$@"
  exit $?
fi

tmp=$KALDO_BANC_INTERIEUR
une_mesure() {  # <name> <command...>
  local nom=$1
  shift
  local maison
  maison=$(mktemp -d "$tmp/maison-XXXXXX")
  mkdir -p "$maison/.config" "$maison/.local/share" "$maison/.cache" "$maison/run"
  chmod 700 "$maison/run"
  local ligne
  ligne=$(HOME="$maison" XDG_CONFIG_HOME="$maison/.config" XDG_DATA_HOME="$maison/.local/share" \
    XDG_CACHE_HOME="$maison/.cache" XDG_RUNTIME_DIR="$maison/run" \
    "$mesure" 1a73e8 "$repos" 30000 -- "$@" 2>"$tmp/detail") || ligne='{"premiere_image_ms":-1,"pss_kio":0}'
  echo "{\"programme\":\"$nom\",${ligne#\{}"
  if [ -n "${KALDO_BANC_DETAIL:-}" ]; then echo "$nom :" >&2; cat "$tmp/detail" >&2; fi
  rm -rf "$maison"
}

resultats=""
for ((t = 0; t < tours; t++)); do
  resultats+=$(une_mesure nu "$nu" "file://$racine/dist/index.html" KALDO)$'\n'
  resultats+=$(une_mesure kaldo "$programme")$'\n'
done
printf '%s' "$resultats"
node -e '
const runs = process.argv[1].trim().split("\n").map((l) => JSON.parse(l));
const med = (nom, k) => { const v = runs.filter((r) => r.programme === nom && r.premiere_image_ms >= 0)
  .map((r) => r[k]).sort((a, b) => a - b); return v.length ? v[Math.floor(v.length / 2)] : NaN; };
console.log(`médianes sur ${runs.length / 2} tours alternés :`);
for (const k of ["premiere_image_ms", "pss_kio", "processus"])
  console.log(`  ${k.padEnd(18)} kaldo ${String(med("kaldo", k)).padStart(8)}   nu ${String(med("nu", k)).padStart(8)}   ratio ${(med("kaldo", k) / med("nu", k)).toFixed(3)}`);
' "$resultats"
