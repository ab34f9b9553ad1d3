#!/usr/bin/env bash
# Installs what is missing, builds the Linux library and the 32- and 64-bit
# Windows DLLs, and runs every test: natively, and the DLLs' hosts under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" libgtest-dev nlohmann-json3-dev \
    libbenchmark-dev valgrind \
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386 clang lld llvm libclang-rt-14-dev

# A Wine prefix of this run's own, so no run depends on an earlier one.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT
wineboot --init >/dev/null 2>&1 || true

jobs=$(nproc)
# linux: the library and its tests; asan: the same under AddressSanitizer and
# UndefinedBehaviorSanitizer; fuzz: libFuzzer for about a minute; bench: the
# budgets (heap allocations, files opened, instructions against the floors);
# win32 and win64: the DLLs and their hosts under Wine.
for preset in linux asan fuzz bench win32 win64; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
