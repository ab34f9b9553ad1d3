#!/bin/sh
# libpelmora.so exports exactly the names of its version script (the class's
# members and the plain functions it lists), under the SONAME of its major
# version. The script is the one list of those names.
# Usage: check_linux_exports.sh LIBRARY VERSION_SCRIPT
set -eu
lib=$1 map=$2
names=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt)
[ -n "$names" ] || { echo "no exports in $lib"; exit 1; }
# The plain names: "name;" lines of the script, outside extern "C++" blocks.
plain=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map")
[ -n "$plain" ] || { echo "no plain names in $map"; exit 1; }
stray=$(printf '%s\n' "$names" | grep -v '^CPelmora::' | grep -v -x -F "$plain" || true)
if [ -n "$stray" ]; then
    echo "exported but not in $map:"; printf '%s\n' "$stray"; exit 1
fi
for name in $plain; do
    printf '%s\n' "$names" | grep -qx "$name" || { echo "listed but not exported: $name"; exit 1; }
done
printf '%s\n' "$names" | grep -q '^CPelmora::CPelmora()' || { echo "the class is not exported"; exit 1; }
echo "$(printf '%s\n' "$names" | wc -l) exports, all Pelmora's"
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libpelmora.so.1" ] || { echo "SONAME is '$soname', not libpelmora.so.1"; exit 1; }
echo "SONAME $soname"
