#!/usr/bin/env bash
# Installs what is missing, builds the Linux library and the 32- and 64-bit
# Windows DLLs, and runs every test: natively, and the DLLs' hosts under Wine.
# The same tests run, with the same answer, on every run.
# Usage: scripts/test.sh [PRESET]...   (the presets named, every one when none)
set -euo pipefail
cd "$(dirname "$0")/.."
all_presets=(linux asan tsan fuzz bench vm win32 win64)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=("${all_presets[@]}")
for preset in "${presets[@]}"; do
    if [[ " ${all_presets[*]} " != *" $preset "* ]]; then
        echo "test.sh: no preset '$preset'; the presets are: ${all_presets[*]}" >&2
        exit 2
    fi
done
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

# A Wine prefix of this run's own, so no run depends on an earlier one;
# made only when a Windows preset runs.
if [[ " ${presets[*]} " == *" win"* ]]; then
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-wine.XXXXXX")
    export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; }
    trap cleanup EXIT
    make_wine_prefix
fi

jobs=$(nproc)
# linux: the library and its tests; asan: the same under AddressSanitizer and
# UndefinedBehaviorSanitizer; tsan: the same under ThreadSanitizer, which
# fails any test whose threads race; fuzz: the kept inputs, the seeds and a fixed
# number of runs from a fixed seed; bench: the budgets (heap allocations,
# files opened, instructions against the floors); win32 and win64: the DLLs
# and their hosts under Wine.
for preset in "${presets[@]}"; do
    echo "== $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
