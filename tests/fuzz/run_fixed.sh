#!/bin/sh
# A fixed number of fuzzing runs from seed 1, starting from the committed
# seeds alone (the work corpus is emptied first), so every run of the test
# command explores the same inputs.
# Usage: run_fixed.sh FUZZER RUNS SEEDS WORK
set -eu
fuzzer=$1 runs=$2 seeds=$3 work=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
# An input takes milliseconds; its timeout is only a hang's, and is long, as a
# machine short of memory stalls every process for seconds at a time.
exec "$fuzzer" -seed=1 -runs="$runs" -rss_limit_mb=2048 -timeout=120 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
