#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (C++ and page scripts,
# end-to-end runs included). Ends non-zero on any failure.
set -euo pipefail
racine=$(cd "$(dirname "$0")/.." && pwd)
"$racine/outils/construire.sh"
cd "$racine/build"
ctest --output-on-failure --timeout 600 -j "$(nproc)"
