#!/usr/bin/env bash
# The station idle: a paired desk linked to the test gateway, WhatsApp ready
# on the stand-in WhatsApp Web page (the real WA-JS and page script), the
# shop's page asking the desk bridge for the station's state every 2 s, and
# nothing else happening for a number of minutes. Every minute: the PSS of
# the program and of each web engine process below it. At the start and at
# the end: a heap snapshot of the WhatsApp view's page through the web
# engine's remote inspector, then the same after a full collection, and
# what its console holds.
# Runs in the end-to-end harness (root, namespaces, see tests/e2e/README.md);
# by hand only, never part of the tests.
#   bench/veille_whatsapp/lancer.sh [build dir] [minutes]
#   KALDO_BANC_PERIODE_MS=… : the shop page's polling period (2000)
#   KALDO_BANC_VUE=afficher : the WhatsApp view shown (hidden by default)
#   KALDO_BANC_SONDE=wa|boutique|wa-session : the harness also reads the state through the
#     inspector every period, in the WhatsApp page or in the shop page (one
#     session per read, or one session kept open)
# Prints one line per minute and a summary; keeps everything in
# <build>/bench/veille_whatsapp/ (mesures.json, tas-*.json).
set -euo pipefail
ici=$(cd "$(dirname "$0")" && pwd)
racine=$(cd "$ici/../.." && pwd)
build=$(readlink -f "${1:-$racine/build}")
minutes=${2:-15}
[ -x "$build/kaldo-desktop" ] || { echo "construire d'abord : cmake --build $build" >&2; exit 2; }
export KALDO_BANC_MINUTES=$minutes
export KALDO_E2E_DUREE=$((minutes * 60 + 420))
exec bash "$racine/tests/e2e/lancer.sh" "$ici/veille.mjs" "$build/kaldo-desktop" "$build/bench/veille_whatsapp"
