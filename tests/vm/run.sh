#!/usr/bin/env bash
# Builds the guest's initramfs and boots it under QEMU (TCG), the checks
# inside reporting on the serial console; exits with their status.
# Usage: tests/vm/run.sh WORKDIR GUEST PELMORA_INFO [--shell]
#   WORKDIR       where the kernel, the firmware table and the image go
#   GUEST         the static check program (pelmora_vm_guest)
#   PELMORA_INFO  the static pelmora-info
#   --shell       a shell on the console instead of the checks
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1 guest=$2 info=$3 shell=${4:-}
mkdir -p "$work"
"$here/kernel.sh" "$work/kernel"
version=$(cat "$work/kernel/version")
modroot=$work/kernel/root

iasl -p "$work/batteries" "$here/batteries.asl" >"$work/iasl.log" 2>&1 || { cat "$work/iasl.log" >&2; exit 1; }

image=$work/image
rm -rf "$image"
mkdir -p "$image"/{bin,lib64,lib/x86_64-linux-gnu,modules,proc,sys,dev,tmp,etc}
# The guest has no C library of its own for busybox: the static one.
if ldd /bin/busybox >/dev/null 2>&1; then
    echo "run.sh: /bin/busybox links the C library; the guest needs busybox-static's" >&2
    exit 1
fi
cp /bin/busybox "$image/bin/busybox"
cp "$here/init" "$image/init"
cp "$guest" "$image/bin/pelmora_vm_guest"
cp "$info" "$image/bin/pelmora-info"
# The drivers the checks load, with what each depends on.
add_module() {
    local file dep
    file=$(modinfo -b "$modroot" -k "$version" -n "$1")
    [ -f "$image/modules/$(basename "$file")" ] && return 0
    cp "$file" "$image/modules/"
    for dep in $(modinfo -b "$modroot" -k "$version" -F depends "$1" | tr ',' ' '); do
        add_module "$dep"
    done
}
for module in battery ac i2c-stub i2c-dev sbs-battery uhid hid-generic; do
    add_module "$module"
done
# node_exporter, with the C libraries it links, where it is installed.
exporter=/usr/bin/prometheus-node-exporter
if [ -x "$exporter" ]; then
    cp "$exporter" "$image/bin/node_exporter"
    for library in $(ldd "$exporter" | grep -o '/[^ ]*'); do
        cp -L "$library" "$image$library"
    done
fi
(cd "$image" && find . | cpio -o -H newc --quiet) > "$work/initramfs.cpio"

append="console=ttyS0 quiet panic=-1"
# PELMORA_VM_FILTER: a GoogleTest filter for the checks (Guest.Readings*).
[ -n "${PELMORA_VM_FILTER:-}" ] && append="$append pelmora.filter=$PELMORA_VM_FILTER"
[ "$shell" = --shell ] && append="$append pelmora.shell"
qemu=(qemu-system-x86_64 -accel tcg -m 512 -nodefaults -no-reboot -display none
    -serial stdio -kernel "$work/kernel/vmlinux" -initrd "$work/initramfs.cpio" -append "$append"
    -acpitable "file=$work/batteries.aml" -device pc-testdev)
if [ "$shell" = --shell ]; then
    exec "${qemu[@]}"
fi
# The guest powers off when its checks end (about 7 s here); the bound is
# for a guest that hangs.
log=$work/console.log
start=$(date +%s%N)
timeout 90 "${qemu[@]}" </dev/null | tee "$log" || true
end=$(date +%s%N)
echo "pelmora-vm: the guest ran $(( (end - start) / 1000000 )) ms from QEMU's start to its end"
status=$(sed -n 's/^pelmora-vm: result \([0-9]*\) .*/\1/p' "$log" | tail -1)
[ -n "$status" ] || { echo "pelmora-vm: the guest gave no result" >&2; exit 1; }
exit "$status"
