#!/usr/bin/env bash
# Brings every dependency of the build and of the tests on Debian 12 (run as root).
# Idempotent: when everything is already there it only checks and returns.
set -euo pipefail
racine=$(cd "$(dirname "$0")/.." && pwd)

paquets=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libcurl4-openssl-dev libboost-dev libssl-dev nlohmann-json3-dev
  libsodium-dev libbrotli-dev brotli libicu-dev locales
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 imagemagick fonts-dejavu-core
  iproute2 util-linux openssl minisign jq openbox xdotool x11-utils curl
)
command -v node >/dev/null 2>&1 || paquets+=(nodejs)
command -v npm >/dev/null 2>&1 || paquets+=(npm)

manquants=()
for p in "${paquets[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || manquants+=("$p")
done
if [ ${#manquants[@]} -gt 0 ]; then
  echo "Installation : ${manquants[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${manquants[@]}"
fi

# The Turkish locale, under which the case-mapping tests check that text
# comparisons do not follow the process locale.
if ! locale -a 2>/dev/null | grep -qix 'tr_TR\.utf-\?8'; then
  localedef -i tr_TR -f UTF-8 tr_TR.UTF-8
fi

# npm packages pinned by package-lock.json (WA-JS for the build, socket.io for the tests).
cd "$racine"
if [ ! -f node_modules/.package-lock.json ] || ! cmp -s package-lock.json node_modules/.lock-installe 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.lock-installe
fi
