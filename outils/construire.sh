#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/.
set -euo pipefail
racine=$(cd "$(dirname "$0")/.." && pwd)
"$racine/outils/installer-dependances.sh"
cmake -S "$racine" -B "$racine/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$racine/build" -j "$(nproc)"
