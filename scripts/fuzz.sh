#!/usr/bin/env bash
# Open-ended fuzzing for SECONDS (default 600) from a random seed, over the
# kept regression inputs, the seeds and what earlier runs found. An input
# that fails is left in build/fuzz/artifacts: fix the fault, then keep the
# input under tests/fuzz/regressions, where the test command runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
case $seconds in ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" clang libclang-rt-dev libgtest-dev
cmake --preset fuzz
cmake --build --preset fuzz
work=build/fuzz/open-ended
mkdir -p "$work/corpus" build/fuzz/artifacts
exec build/fuzz/tests/fuzz/fuzz_tree -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
    "$work/corpus" tests/fuzz/regressions tests/fuzz/corpus
