#!/bin/sh
# libpelmora.so exports Pelmora's own names and nothing else, under the
# SONAME of its major version.
set -eu
lib=$1
names=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt)
[ -n "$names" ] || { echo "no exports in $lib"; exit 1; }
stray=$(printf '%s\n' "$names" | grep -v -E '^(CPelmora::|EnumBattery$|Only2ndBatt$|GetChemistry$|GetManufactureName$|GetBatteryDesignInfo$|ReleasePelmora$|PelmoraSetPowerSupplyRoot$|PelmoraSetDebugOutput$)' || true)
if [ -n "$stray" ]; then
    echo "exported but not Pelmora's:"; printf '%s\n' "$stray"; exit 1
fi
for flat in EnumBattery Only2ndBatt GetChemistry GetManufactureName GetBatteryDesignInfo ReleasePelmora; do
    printf '%s\n' "$names" | grep -qx "$flat" || { echo "missing: $flat"; exit 1; }
done
echo "$(printf '%s\n' "$names" | wc -l) exports, all Pelmora's"
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libpelmora.so.1" ] || { echo "SONAME is '$soname', not libpelmora.so.1"; exit 1; }
echo "SONAME $soname"
