#!/bin/sh
# The DLL's system-power members against Wine's own reports, with a captured
# tree mounted over /sys/class/power_supply in a private mount namespace, so
# Wine answers from that tree. Needs root; exits 77 (skipped) without.
# Usage: power_on_fixture.sh WINE HOST_EXE TREE EXPECTED_AC
set -eu
wine=$1 host=$2 tree=$3 ac=$4
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: mounting over /sys/class/power_supply needs root"
    exit 77
fi
if ! unshare -m --propagation private true 2>/dev/null; then
    echo "skipped: no private mount namespace here (unshare -m failed)"
    exit 77
fi
exec unshare -m --propagation private sh -c \
    'mount --bind "$1" /sys/class/power_supply && exec "$2" "$3" --power-only "$4"' \
    sh "$tree" "$wine" "$host" "$ac"
