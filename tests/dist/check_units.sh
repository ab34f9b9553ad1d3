#!/bin/sh
# The units as installed, each checked by systemd-analyze: verify (the
# directives, the command, the manual its Documentation= names, found in
# MANDIR) and the sandbox's exposure, at most 2.0 (security's threshold is
# in tenths).
# Usage: check_units.sh PELMORA-INFO MANDIR UNIT...
set -eu
tool=$1 mandir=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-units.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for unit in "$@"; do
    name=$(basename "$unit")
    # The installed unit runs the installed tool; this one the tool built.
    sed "s#^ExecStart=[^ ]*/pelmora-info #ExecStart=$tool #" "$unit" >"$work/$name"
    grep -q "^ExecStart=$tool " "$work/$name" || { echo "$name: no ExecStart of pelmora-info"; status=1; continue; }
    # A directive it cannot parse is only a warning to verify, which still
    # succeeds: any line it prints fails the unit.
    if ! MANPATH=$mandir systemd-analyze verify "$work/$name" >"$work/verify" 2>&1 || [ -s "$work/verify" ]; then
        cat "$work/verify"
        echo "$name: systemd-analyze verify failed"
        status=1
    fi
    if ! systemd-analyze security --offline=yes --threshold=20 "$work/$name" >"$work/security" 2>&1; then
        cat "$work/security"
        echo "$name: exposure above 2.0"
        status=1
    fi
    grep 'Overall exposure level' "$work/security"
done
exit $status
