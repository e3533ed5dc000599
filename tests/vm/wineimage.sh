#!/usr/bin/env bash
# Makes the guest for the 32-bit Wine test: a Debian system with 32-bit Wine,
# Xvfb and xdotool (mmdebstrap), the kernel's USB-serial modules, and a Wine
# prefix made in it once, under QEMU. Booted with this machine's kernel and
# initrd (linux-image-amd64). Kept in DIR/<hash of its inputs>/; the link
# DIR/current names the one in use.
# Usage: wineimage.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd)
packages=mount,kmod,wine,wine32,xvfb,xauth,xdotool,procps
kernel=$(ls /boot/vmlinuz-*-amd64 2>/dev/null | sort -V | tail -n 1)
[[ -r $kernel ]] || { echo "no kernel: install linux-image-amd64 (scripts/deps.sh)" >&2; exit 1; }
kver=${kernel#/boot/vmlinuz-}
initrd=/boot/initrd.img-$kver

modules="xhci-pci ftdi_sio"  # and those they depend on
key=$( (echo "$packages $modules"; sha256sum "$here/guest/wineinit" "$kernel" "$initrd") | sha256sum | cut -c1-16)
if [[ -f $dir/$key/disk.img ]]; then
    ln -sfn "$key" "$dir/current"
    echo "guest image: $dir/$key (kept)"
    exit 0
fi
work=$(mktemp -d "$dir/work.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT  # never into a mount mmdebstrap left

mmdebstrap --quiet --variant=apt --architectures=amd64,i386 --include="$packages" bookworm "$work/root"
mkdir -p "$work/root/rfvm/modules"
order=()
add() {
    local m=$1 d
    for d in $(modinfo -k "$kver" -F depends "$m" | tr ',' ' '); do add "$d"; done
    [[ " ${order[*]} " == *" $m "* ]] || order+=("$m")
}
for m in $modules; do add "$m"; done
for m in "${order[@]}"; do cp "$(modinfo -k "$kver" -n "$m")" "$work/root/rfvm/modules/$m.ko"; done
printf '%s\n' "${order[@]}" >"$work/root/rfvm/modules/order"
install -m 755 "$here/guest/wineinit" "$work/root/rfvm/init"

mkdir -p "$work/out"
size=$(( $(du -sm "$work/root" | cut -f1) * 3 / 2 + 512 ))
mkfs.ext4 -q -L rfvm -d "$work/root" "$work/out/disk.img" "${size}M"
rm -rf "$work/root"
cp "$kernel" "$work/out/vmlinuz"
cp "$initrd" "$work/out/initrd"

# The Wine prefix, once: a first wineboot takes minutes under emulation.
"$here/vm.py" "$work/out" - prepare
rm -rf "${dir:?}/$key"
mv "$work/out" "$dir/$key"
ln -sfn "$key" "$dir/current"
echo "guest image: $dir/$key"
# Older images go: each is made again when its inputs come back.
find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$(printf '[0-9a-f]%.0s' {1..16})" ! -name "$key" -exec rm -rf --one-file-system {} +
