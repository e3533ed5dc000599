# What stands between an operator and a USB NFC reader, on the guest's real
# sysfs and udev (libnfc6's rule gives the readers to plugdev), through the
# installed package, and what the setup helper and auto_open's trace say of
# it: each reader's USB identity and place; no permission for a user outside
# plugdev, and a connect once in it; pcscd with libccid holding the ACR122U,
# and a connect once it is stopped; the kernel's pn533_usb bound to the
# stick (libnfc6's blacklist left out), and a connect once it is unloaded.
#@serial none
#@usb acr acr122 --card 04A1B2C3 --serial ACR0001
#@usb stick pn533
. /scenarios/lib.sh
start_udev
calls "usbthere 072f:2200" "usbthere 04e6:5591"
# Where sysfs has the USB device with the id $1: its folder's name.
usbport() {
    for d in /sys/bus/usb/devices/*; do
        [ "$(cat "$d/idVendor" 2>/dev/null):$(cat "$d/idProduct" 2>/dev/null)" = "$1" ] && basename "$d" && return
    done
}
# waitdriver PORT DRIVER: polls, for 60 s at most, until the first interface
# of the device in PORT has DRIVER ("none": no driver).
waitdriver() {
    i=0
    while [ $i -lt 600 ]; do
        d=$(readlink "/sys/bus/usb/devices/$1:1.0/driver" 2>/dev/null)
        [ "${d##*/}" = "$2" ] || { [ "$2" = none ] && [ -z "$d" ]; } && return 0
        sleep 0.1
        i=$((i + 1))
    done
    echo "@@ fail: the driver of $1:1.0 is ${d##*/} after 60 s, not $2"
    failed=1
}
# asop [COMMANDS...]: rfcall as the user operator, its trace in /tmp/trace.
asop() {
    : >/tmp/trace
    chmod 666 /tmp/trace
    printf '%s\n' "$@" | su -s /bin/sh -c "RFDLL_TRACE=/tmp/trace RFDLL_TIMEOUT_MS=1000 rfcall" operator | tee -a /tmp/out
    tee -a /tmp/out </tmp/trace
}
survey() {  # survey USER: the helper's survey as USER
    su -s /bin/sh -c "RFDLL_TIMEOUT_MS=1000 vmsurvey" "$1" | tee -a /tmp/out
}
nfc-list >/dev/null 2>&1  # libnfc and libusb loaded once from the initramfs

# Each reader with its USB identity and place, as the guest's sysfs has them.
acr=$(usbport 072f:2200) stick=$(usbport 04e6:5591)
place() { echo "in USB port $1 \(bus $(cat "/sys/bus/usb/devices/$1/busnum"), device $(cat "/sys/bus/usb/devices/$1/devnum")\)"; }
: >/tmp/out
survey root
want "^acr122_usb:[0-9:]+: USB NFC reader \(libnfc opens it at \"Connet Reader\"\) \| 072f:2200 ACS ACR122U PICC Interface, serial ACR0001 \| $(place "$acr")$" \
    "the ACR122U listed with its USB identity and place ($acr)"
want "^pn53x_usb:[0-9:]+: USB NFC reader \(libnfc opens it at \"Connet Reader\"\) \| 04e6:5591 SCM Micro SCL3711-NFC&RW, no serial number \| $(place "$stick")$" \
    "the stick listed with its USB identity and place ($stick)"

# A user outside plugdev: the device files are root:plugdev, 0664.
: >/tmp/out
survey operator
for r in "$acr" "$stick"; do
    want "^(acr122_usb:[0-9:]+|usb:$r): USB NFC reader, no permission \(root:plugdev crw-rw-r--, you are not in plugdev\) \| .* \| $(place "$r")$" \
        "outside plugdev: no permission for the reader in $r, with the group"
done
want "^  fix: sudo usermod -a -G plugdev operator$" "outside plugdev: the fix joins plugdev"
want "^summary: The NFC reader on USB .* cannot be opened: no permission: its device file /dev/bus/usb/[0-9/]+ \(root:plugdev crw-rw-r--\) belongs to the group plugdev, which operator is not in\. Run \"sudo usermod -aG plugdev operator\"; then log out and in again\.$" \
    "outside plugdev: the summary says why and what to do"
: >/tmp/out
asop open close
want "^auto_open -> -[0-9]+ " "outside plugdev: auto_open finds no reader"
for id in 072f:2200 04e6:5591; do
    want "USB NFC reader $id [^:]*: no permission: its device file /dev/bus/usb/[0-9/]+ \(root:plugdev crw-rw-r--\) belongs to the group plugdev, which operator is not in\. Run \"sudo usermod -aG plugdev operator\"; then log out and in again\." \
        "outside plugdev: the trace says why and what to do for $id"
done
sed -i 's/^plugdev:x:46:$/plugdev:x:46:operator/' /etc/group
: >/tmp/out
asop open on close
want "^auto_open -> [1-9][0-9]* port [0-9]+ " "in plugdev: auto_open opens a reader"
want "^turn_on -> 0 " "in plugdev: turn_on succeeds"
: >/tmp/out
survey operator
unwanted "USB NFC reader, no permission" "in plugdev: no permission is said no more"

# pcscd with libccid claims the ACR122U (as its Info.plist lists it); the
# stick is unplugged meanwhile.
calls "say usb-unplug stick" "usbgone 04e6:5591"
pcscd --foreground >/tmp/pcscd.log 2>&1 &
pcscd=$!
waitdriver "$acr" usbfs
: >/tmp/out
survey root
want "^(acr122_usb:[0-9:]+|usb:$acr): USB NFC reader, claimed by pcscd \(process $pcscd\) \| 072f:2200 " \
    "pcscd: root sees it hold the ACR122U's device file"
want "^  fix: sudo systemctl stop pcscd.socket pcscd.service$" "pcscd: the fix stops it"
: >/tmp/out
survey operator
want "^(acr122_usb:[0-9:]+|usb:$acr): USB NFC reader, claimed by most likely pcscd \(process $pcscd\) \| 072f:2200 " \
    "pcscd: an ordinary user sees it by its name"
: >/tmp/out
# libnfc's open resets the device, which takes it from pcscd for a while:
# the open fails, or succeeds and loses the reader to pcscd later, by the
# race between them; what is checked is what the trace says.
asop open close
want "USB NFC reader 072f:2200 .*: a program has claimed it, most likely pcscd \(process $pcscd\), .* Run \"sudo systemctl stop pcscd.socket pcscd.service\"" \
    "pcscd: the trace names pcscd and the command that stops it"
kill $pcscd
wait $pcscd 2>/dev/null
waitdriver "$acr" none
: >/tmp/out
asop open on off close
want "^auto_open -> [1-9][0-9]* port [0-9]+ " "pcscd stopped: auto_open opens the ACR122U"
want "^turn_on -> 0 " "pcscd stopped: turn_on succeeds"

# The kernel's pn533_usb bound to the stick, without libnfc6's blacklist.
calls "say usb-unplug acr" "usbgone 072f:2200" "say usb-replug stick" "usbthere 04e6:5591"
stick=$(usbport 04e6:5591)
for m in $(cat /lib/modules/nfc/order); do
    insmod "/lib/modules/nfc/$m.ko" || echo "@@ fail: cannot load $m"
done
waitdriver "$stick" pn533_usb
: >/tmp/out
survey operator
want "^usb:$stick: USB NFC reader, held by the kernel's driver pn533_usb \| 04e6:5591 " "pn533_usb: the helper says the kernel's driver has the stick"
want "^  fix: sudo modprobe -r pn533_usb$" "pn533_usb: the fix unloads it"
want "^  fix: printf 'blacklist pn533_usb.nblacklist pn533.nblacklist nfc.n' \| sudo tee /etc/modprobe.d/blacklist-libnfc.conf$" \
    "pn533_usb: and keeps it off with libnfc's blacklist"
: >/tmp/out
asop open close
want "^auto_open -> -[0-9]+ " "pn533_usb: auto_open cannot open the stick"
want "USB NFC reader 04e6:5591 .*: the kernel's own driver pn533_usb has it, so libnfc cannot claim it\. Run \"sudo modprobe -r pn533_usb\"" \
    "pn533_usb: the trace says why the stick could not be opened"
rmmod pn533_usb
waitdriver "$stick" none
: >/tmp/out
asop open on close
want "^auto_open -> [1-9][0-9]* port [0-9]+ " "pn533_usb unloaded: auto_open opens the stick"
want "^turn_on -> 0 " "pn533_usb unloaded: turn_on succeeds"
exit $failed
