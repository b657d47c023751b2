#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (C++ and page scripts,
# end-to-end runs included); then builds the C++ unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/) and runs them.
# Ends non-zero on any failure, or on any report of the sanitizers.
set -euo pipefail
racine=$(cd "$(dirname "$0")/.." && pwd)
"$racine/outils/construire.sh"
cd "$racine/build"
ctest --output-on-failure --timeout 600 -j "$(nproc)"

cmake -S "$racine" -B "$racine/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKALDO_SANITISEURS=ON >/dev/null
cmake --build "$racine/build-asan" -j "$(nproc)"
cd "$racine/build-asan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --timeout 600 -j "$(nproc)"
