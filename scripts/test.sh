#!/usr/bin/env bash
# Installs what is missing, builds the Linux library and the 32- and 64-bit
# Windows DLLs, and runs every test: natively, and the DLLs' hosts under Wine.
# The same tests run, with the same answer, on every run, also beside another
# run of this command on the same machine.
# Usage: scripts/test.sh [PRESET]...   (the presets named, every one when none)
#
# Each preset runs as its workflow preset (CMakePresets.json: configure,
# build, test), the presets side by side, each one's output kept in
# build/test-logs/PRESET.log and shown when it fails.
# PELMORA_TEST_JOBS bounds the jobs of each preset's build and tests (the
# processors shared among the presets running, at least 2, when unset).
set -euo pipefail
cd "$(dirname "$0")/.."
# Every preset, in the order their results are shown.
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

# A temporary directory of this run's own, for every test's trees, mount
# points and files and for the Wine prefix, so that no run depends on an
# earlier one or meets another's names.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-test.XXXXXX")
# As /tmp is: tests that read a tree as another user reach it.
chmod 1777 "$run_dir"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
    if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
    rm -rf --one-file-system "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export TMPDIR="$run_dir"

jobs=${PELMORA_TEST_JOBS:-$(( $(nproc) / ${#presets[@]} ))}
[ "$jobs" -ge 2 ] || jobs=2
logs=build/test-logs
mkdir -p "$logs"

# linux: the library and its tests; asan: the same under AddressSanitizer and
# UndefinedBehaviorSanitizer; tsan: the same under ThreadSanitizer, which
# fails any test whose threads race; fuzz: the kept inputs, the seeds and a fixed
# number of runs from a fixed seed; bench: the budgets (heap allocations,
# files opened, system calls and instructions against the floors); win32 and
# win64: the DLLs and their hosts under Wine.
#
# A workflow runs one preset's steps in turn and no more, so this script keeps
# what it cannot do: the packages installed first, the presets side by side
# in this run's own directory (TMPDIR) and Wine prefix, each one's log, the
# summary of their times and the exit status over all. Nor can a preset take
# its jobs from the environment (its "jobs" is a fixed number): the build and
# ctest read theirs from CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL.
run_preset() {
    local preset=$1 start=$SECONDS status=0
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs \
        cmake --workflow --preset "$preset" >"$logs/$preset.log" 2>&1 || status=$?
    echo "$preset $status $((SECONDS - start))" >"$logs/$preset.result"
}
start_preset() {
    rm -f "$logs/$1.result"
    # A process group of its own, so that an interrupted run stops it whole.
    set -m
    run_preset "$1" &
    set +m
    pids+=($!)
}

start=$SECONDS
# The Windows presets start once the Wine prefix is made; the others build
# meanwhile.
for preset in "${presets[@]}"; do
    [[ $preset == win* ]] || start_preset "$preset"
done
if [[ " ${presets[*]} " == *" win"* ]]; then
    export WINEPREFIX="$run_dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    make_wine_prefix
    for preset in "${presets[@]}"; do
        [[ $preset != win* ]] || start_preset "$preset"
    done
fi
wait "${pids[@]}" || true
pids=()

failed=()
for preset in "${presets[@]}"; do
    read -r _ status seconds <"$logs/$preset.result" || { status=1 seconds=?; }
    if [ "$status" -eq 0 ]; then
        echo "== $preset: passed in ${seconds} s"
    else
        echo "== $preset: FAILED (status $status) after ${seconds} s; the end of $logs/$preset.log:"
        tail -n 60 "$logs/$preset.log"
        failed+=("$preset")
    fi
done
echo "== ${#presets[@]} preset(s) in $((SECONDS - start)) s, $jobs jobs each"
if [ ${#failed[@]} -gt 0 ]; then
    echo "test.sh: failed: ${failed[*]}" >&2
    exit 1
fi
