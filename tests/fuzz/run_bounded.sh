#!/bin/sh
# Fuzzes for a bounded time from the committed seeds; a crash leaves its
# input in the build folder, to be kept under tests/fuzz/regressions.
set -eu
fuzzer=$1 seconds=$2 seeds=$3 work=$4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
