#!/usr/bin/env bash
# Fetches the kernel image that linux-image-amd64 names, unpacked but never
# installed, into DIR: DIR/vmlinux (uncompressed, booted through its PVH
# entry), DIR/root/lib/modules/VERSION and DIR/version. Nothing is pinned
# to one ABI: the meta-package says which image. Kept while the package
# stays the same.
# Usage: tests/vm/kernel.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
image=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1)
if [ -z "$image" ]; then
    apt-get update -q >/dev/null
    image=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1)
fi
[ -n "$image" ] || { echo "kernel.sh: linux-image-amd64 names no image" >&2; exit 1; }
if [ -f "$dir/vmlinux" ] && [ "$(cat "$dir/package" 2>/dev/null)" = "$image" ]; then
    exit 0
fi
rm -rf "$dir/root" "$dir"/*.deb "$dir/vmlinux"
# Package lists older than the mirror name an image it no longer has: once
# more after an update.
if ! (cd "$dir" && apt-get download "$image" >/dev/null 2>&1); then
    apt-get update -q >/dev/null
    image=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1)
    (cd "$dir" && apt-get download "$image" >/dev/null) || { echo "kernel.sh: apt-get download $image failed" >&2; exit 1; }
fi
dpkg-deb -x "$dir"/"$image"_*.deb "$dir/root"
rm -f "$dir"/*.deb
version=$(ls "$dir/root/lib/modules" | head -1)
# The package leaves the module index to its installation.
depmod -b "$dir/root" "$version"
# The bzImage holds the kernel as an xz stream; its ELF has the PVH note
# QEMU boots without the decompressor (about twice as fast under TCG).
vmlinuz="$dir/root/boot/vmlinuz-$version"
offset=$(grep -abo $'\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
tail -c +$((offset + 1)) "$vmlinuz" | xz -dcq > "$dir/vmlinux.part" 2>/dev/null || true
head -c 4 "$dir/vmlinux.part" | grep -q ELF || { echo "kernel.sh: no ELF kernel in $vmlinuz" >&2; exit 1; }
mv "$dir/vmlinux.part" "$dir/vmlinux"
echo "$version" > "$dir/version"
echo "$image" > "$dir/package"
