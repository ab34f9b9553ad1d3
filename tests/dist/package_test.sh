#!/bin/sh
# The Debian package as a user gets it: built by the deb preset and cpack,
# checked by lintian (no error), installed with dpkg into a scratch root,
# its tool run on a captured tree, its library built against through its
# pkg-config file, and removed leaving nothing behind.
# Usage: package_test.sh SOURCE-DIR WORK-DIR
set -eu
source=$(cd "$1" && pwd) work=$2
fixture=$source/tests/fixtures/two-batteries
if [ "$(id -u)" -ne 0 ]; then
    # dpkg installs as root; CI runs as root, so this never skips there.
    if [ -n "${CI:-}" ] && [ "$CI" != 0 ]; then echo "the package test needs root" >&2; exit 1; fi
    echo "NOTICE: not root: the package is not installed"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work"

(cd "$source" && cmake --preset deb -B "$work/build" >/dev/null)
cmake --build "$work/build" -j4 >/dev/null
(cd "$work/build" && cpack >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/build/pelmora_*.deb)

# Errors fail the package; warnings are shown.
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges'
echo "lintian: no error"

# What dpkg-shlibdeps found the binaries need, every one satisfied here.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case $depends in *libsqlite3-0*) ;; *) echo "no dependency on SQLite's library" >&2; exit 1 ;; esac
echo "$depends" | tr ',' '\n' | while read -r name relation version; do
    installed=$(dpkg-query -W -f '${Version}' "$name")
    version=${version%)}
    dpkg --compare-versions "$installed" "${relation#(}" "$version" || {
        echo "$name $installed does not satisfy ($relation $version)" >&2
        exit 1
    }
done

# A root of its own: dpkg's database only. The maintainer scripts run
# outside it (DPKG_ROOT tells them so); the libraries the package depends on
# are this machine's, checked above.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-script-chrootless "$@"; }
dpkg_root --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }

for file in usr/bin/pelmora-info usr/include/Pelmora.h usr/include/PelmoraLinux.h \
    usr/lib/x86_64-linux-gnu/libpelmora.so.1 usr/lib/x86_64-linux-gnu/pkgconfig/pelmora.pc \
    usr/lib/x86_64-linux-gnu/cmake/Pelmora/PelmoraConfig.cmake \
    lib/systemd/system/pelmora-history.service lib/systemd/system/pelmora-metrics.service \
    usr/share/man/man1/pelmora-info.1.gz usr/share/man/man3/pelmora.3.gz \
    usr/share/bash-completion/completions/pelmora-info usr/share/zsh/vendor-completions/_pelmora-info \
    usr/share/fish/vendor_completions.d/pelmora-info.fish usr/share/pelmora/pelmora.rules.yml \
    usr/share/pelmora/pelmora-fleet.json usr/share/doc/pelmora/copyright; do
    [ -e "$root/$file" ] || { echo "the package lacks /$file" >&2; exit 1; }
done
grep -q '^ExecStart=/usr/bin/pelmora-info ' "$root/lib/systemd/system/pelmora-history.service"

tool=$root/usr/bin/pelmora-info
"$tool" --version | grep -qx 'pelmora-info [0-9.]*'
"$tool" --version
"$tool" --root "$fixture" >"$work/report"
grep -q '^Battery in slot 1$' "$work/report" && grep -q '^Battery in slot 2$' "$work/report" || {
    cat "$work/report"; echo "no batteries in the installed tool's report" >&2; exit 1; }

# A C host against the packaged header and library, through pkg-config.
cat >"$work/host.c" <<'HOST'
#include <stdio.h>
#include "PelmoraLinux.h"
int main(int argc, char** argv)
{
    PelmoraBatteryReading b[2];
    b[0].size = b[1].size = sizeof b[0];
    if (argc != 2 || !PelmoraSetPowerSupplyRoot(argv[1])) return 1;
    return PelmoraReadBatteries(b, 2) == 2 ? 0 : 1;
}
HOST
libdir=$root/usr/lib/x86_64-linux-gnu
# shellcheck disable=SC2046
cc -o "$work/host" "$work/host.c" $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs pelmora)
LD_LIBRARY_PATH=$libdir "$work/host" "$fixture" || { echo "the packaged library read no two batteries" >&2; exit 1; }
LD_LIBRARY_PATH=$libdir ldd "$work/host" | grep -q "$libdir/libpelmora.so.1" || { echo "the host loaded another libpelmora" >&2; exit 1; }

dpkg_root --purge pelmora >/dev/null
left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/lib" -not -path "$root/var/lib/dpkg*")
if [ -n "$left" ]; then
    echo "left behind after removal:" >&2
    echo "$left" >&2
    exit 1
fi
echo "installed, run and removed cleanly"
