#!/usr/bin/env bash
# Makes the guest for the VM tests, from Debian's packages on this machine:
# the kernel of linux-image-amd64 with an initramfs of busybox-static, the
# kernel's own USB and USB-serial modules, and the project's Debian package
# unpacked with the shared libraries it links (taken from this machine, which
# is the same Debian release). Kept in BUILD/vm/<hash of its inputs>/; the
# link BUILD/vm/current names the one in use.
# With them: udev (systemd-udevd and udevadm with Debian's rules), vmsurvey, the setup helper's survey as a command, and
# libnfc's own nfc-list with libnfc's configuration, for the USB NFC readers;
# pcscd with libccid, and the kernel's pn533_usb, for what may keep libnfc
# from them.
# Usage: image.sh BUILD_DIR VMSURVEY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
survey=$2
vm=$build/vm
mkdir -p "$vm"
work=$(mktemp -d "$vm/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

kernel=$(ls /boot/vmlinuz-*-amd64 2>/dev/null | sort -V | tail -n 1)
[[ -r $kernel ]] || { echo "no kernel: install linux-image-amd64 (scripts/deps.sh)" >&2; exit 1; }
kver=${kernel#/boot/vmlinuz-}
[[ -x /bin/busybox ]] || { echo "no /bin/busybox: install busybox-static" >&2; exit 1; }

# The project's package, freshly made from the build tree.
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/deb/*.deb)
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules,scenarios}
dpkg-deb -x "$deb" "$root"
pkglib=$(dirname "$(cd "$root" && ls usr/lib/*/rfreader/librfdll.so*)")

# The guest's command: built against the package's own header and library.
gcc -std=c11 -Wall -Wextra -Wpedantic -Werror -O2 -I"$root/usr/include" -o "$root/bin/rfcall" \
    "$here/guest/rfcall.c" "$root/$pkglib"/librfdll.so* -Wl,-rpath,"/$pkglib"
# The USB NFC readers' benchmark (bench/usbnfc.sh), on the same library and on libnfc.
gcc -std=c11 -Wall -Wextra -Wpedantic -Werror -O2 -I"$root/usr/include" -o "$root/bin/usbnfcbench" \
    "$here/../../bench/guest_usbnfc.c" "$root/$pkglib"/librfdll.so* -lnfc -Wl,-rpath,"/$pkglib"

# Beside the helper in the package's folder, as the helper is, so that it
# finds the library's NFC bridge there.
cp "$survey" "$root/$pkglib/vmsurvey"
ln -s "/$pkglib/vmsurvey" "$root/bin/vmsurvey"
mkdir -p "$root/usr/bin" "$root/lib/systemd" "$root/lib/udev" "$root/etc/udev/rules.d" "$root/run"
cp /bin/udevadm "$root/usr/bin/udevadm"
ln -s ../../usr/bin/udevadm "$root/lib/systemd/systemd-udevd"
# Only the rules of udev and systemd themselves, and libnfc6's, which gives
# the USB NFC readers to plugdev: rules that other packages of this machine
# bring (such as one that tags every USB-serial port uaccess) would change
# what the scenarios see.
mkdir -p "$root/lib/udev/rules.d"
for rule in $( (dpkg -L udev libnfc6; dpkg -L systemd 2>/dev/null || true) | grep -E '^/(usr/)?lib/udev/rules\.d/[^/]+\.rules$'); do
    cp "$rule" "$root/lib/udev/rules.d/"
done
cp "$here"/guest/passwd "$here"/guest/group "$root/etc/"
cp /usr/bin/nfc-list "$root/usr/bin/"
cp -r /etc/nfc "$root/etc/"
# pcscd with libccid, which claims the ACR122U as a CCID reader when a
# scenario starts it. libnfc6's blacklist of the kernel's NFC drivers
# (/etc/modprobe.d) stays out: a scenario loads them itself.
mkdir -p "$root/usr/sbin" "$root/usr/lib/pcsc/drivers"
cp /usr/sbin/pcscd "$root/usr/sbin/"
cp -r /usr/lib/pcsc/drivers/ifd-ccid.bundle "$root/usr/lib/pcsc/drivers/"
cp /etc/libccid_Info.plist "$root/etc/"  # the bundle's Info.plist links to it

# The libraries they need, and the loader.
for program in bin/rfcall bin/usbnfcbench "$pkglib/vmsurvey" usr/bin/udevadm usr/bin/nfc-list "$pkglib/rfreader-port-access" \
    "$pkglib/rfnfcbridge" usr/sbin/pcscd usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Linux/libccid.so; do
    LD_LIBRARY_PATH="$root/$pkglib" ldd "$root/$program" | awk '/=> \//{print $3} /^\t\//{print $1}'
done | sort -u | while read -r lib; do
    [[ $lib == "$root"/* ]] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done

# The modules, each after those it depends on.
order=()
add() {
    local m=$1 d
    for d in $(modinfo -k "$kver" -F depends "$m" | tr ',' ' '); do add "$d"; done
    [[ " ${order[*]} " == *" $m "* ]] || order+=("$m")
}
for m in xhci-pci ftdi_sio; do add "$m"; done
for m in "${order[@]}"; do
    cp "$(modinfo -k "$kver" -n "$m")" "$root/lib/modules/$m.ko"
done
printf '%s\n' "${order[@]}" >"$root/lib/modules/order"
# The kernel's own driver of the PN533 (and the ACR122U), loaded only where a
# scenario loads it (lib/modules/nfc/order), as without libnfc6's blacklist.
loaded=("${order[@]}")
order=()
add pn533_usb
mkdir -p "$root/lib/modules/nfc"
for m in "${order[@]}"; do
    [[ " ${loaded[*]} " == *" $m "* ]] && continue
    cp "$(modinfo -k "$kver" -n "$m")" "$root/lib/modules/nfc/$m.ko"
    echo "$m" >>"$root/lib/modules/nfc/order"
done

cp /bin/busybox "$root/bin/busybox"
cp "$here/guest/init" "$root/init"
cp "$here"/guest/*.sh "$root/scenarios/"
chmod +x "$root/init"

# The key: every file that goes into the guest, and the kernel.
key=$( (cd "$root" && find . -printf '%p %l\n' | LC_ALL=C sort && find . -type f | LC_ALL=C sort | xargs sha256sum
        sha256sum "$kernel") |
    sha256sum | cut -c1-16)
if [[ ! -f $vm/$key/initrd.gz ]]; then
    mkdir -p "$work/out"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/out/initrd.gz"
    cp "$kernel" "$work/out/vmlinuz"
    rm -rf "${vm:?}/$key"
    mv "$work/out" "$vm/$key"
fi
ln -sfn "$key" "$vm/current"
echo "guest image: $vm/$key"
# Older images go: each is made again when its inputs come back.
find "$vm" -mindepth 1 -maxdepth 1 -type d -name "$(printf '[0-9a-f]%.0s' {1..16})" ! -name "$key" -exec rm -rf --one-file-system {} +
