#!/usr/bin/env bash
# Installs what is missing, builds, and starts KALDO desktop.
set -euo pipefail
racine=$(cd "$(dirname "$0")/.." && pwd)
"$racine/outils/construire.sh"
exec "$racine/build/kaldo-desktop" "$@"
