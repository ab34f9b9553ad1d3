#!/usr/bin/env bash
# Fails when a function of the library (src/, platform/linux/) or of
# pelmora-info (tools/pelmora-info/) is over 100 lines: clang-tidy's
# readability-function-size alone, counting as it does (from the line of the
# body's opening brace to that of its closing one), over the sources a build
# compiled and the headers they include. Run by the linux preset's tests.
# Usage: scripts/function-length.sh CLANG_TIDY BUILD_DIR [JOBS [SOURCE_DIR]]
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 CLANG_TIDY BUILD_DIR [JOBS [SOURCE_DIR]]" >&2
    exit 2
fi
clang_tidy=$1 build=$2 jobs=${3:-4}
# The paths as the build wrote them, which the compile commands name.
source_dir=${4:-$(cd "$(dirname "$0")/.." && pwd)}
dirs="$source_dir/(src|platform/linux|tools/pelmora-info)/"

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-function-length.XXXXXX")
trap 'rm -rf "$work"' EXIT
# clang does not know GCC's -mtls-dialect=gnu2 (cmake/Linux.cmake) and would
# stop at it; the code it compiles is the same without it.
sed 's/ -mtls-dialect=gnu2//g' "$build/compile_commands.json" >"$work/compile_commands.json"
grep -o '"file": "[^"]*"' "$work/compile_commands.json" | sed 's/^"file": "//; s/"$//' |
    grep -E "^$dirs" | sort -u >"$work/sources" || true
# A build that compiled none of them would pass without looking at anything.
if [ ! -s "$work/sources" ]; then
    echo "function-length: no source under $dirs in $build/compile_commands.json" >&2
    exit 1
fi

status=0
xargs -P "$jobs" -n 1 "$clang_tidy" -p "$work" --quiet \
    --checks='-*,readability-function-size' \
    --config='{CheckOptions: [{key: readability-function-size.LineThreshold, value: 100}]}' \
    --header-filter="^$dirs" --warnings-as-errors='*' \
    <"$work/sources" >"$work/out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    # One line per long function (a header's once, however many sources
    # include it); anything else clang-tidy said (a source it could not
    # parse, say) in full, as that source went unchecked.
    sed -n "s/^\([^ ]*\): error: function '\([^']*\)' exceeds.*/\1 \2/p; s/^\([^ ]*\): note: \([0-9]*\) lines including.*/\1 \2 lines/p" \
        "$work/out" | awk '$3 == "lines" { print $1 " " name[$1] ": " $2 " lines"; next } { name[$1] = $2 }' | sort -u
    grep -E "error:" "$work/out" | grep -v "readability-function-size" | sort -u || true
    echo "function-length: a function over 100 lines (or a source clang-tidy could not read); $(wc -l <"$work/sources") sources read" >&2
    exit 1
fi
echo "function-length: no function over 100 lines in the $(wc -l <"$work/sources") sources read and their headers"
