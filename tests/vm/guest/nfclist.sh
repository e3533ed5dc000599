# libnfc's own nfc-list, through its USB drivers and the guest's real USB
# stack, lists both virtual USB NFC readers and the card in each one's
# field: the real libnfc judges the emulation.
#@usb acr acr122 --card 04A1B2C3
#@usb stick pn533 --card 04112233445566
. /scenarios/lib.sh
export LIBNFC_LOG_LEVEL=${LIBNFC_LOG_LEVEL:-1}
wait_usb() {  # wait_usb VID:PID
    local n=0
    until grep -qs "^PRODUCT=$(echo "$1" | sed 's/^0*//;s/:0*/\//')/" /sys/bus/usb/devices/*/uevent; do
        n=$((n + 1))
        [ $n -lt 600 ] || return 1
        sleep 0.1
    done
}
wait_usb 072f:2200 && wait_usb 04e6:5591 || echo "@@ fail: the readers did not show up on the bus"
cat /sys/bus/usb/devices/*/product 2>/dev/null | tee -a /tmp/out
nfc-list -v 2>&1 | tee -a /tmp/out
want '^nfc-list uses libnfc' "nfc-list runs"
want '^NFC device: ACS / ACR122U PICC Interface opened' "the ACR122U is listed and opened"
want '^NFC device: SCM Micro / SCL3711-NFC&RW opened' "the PN533 stick is listed and opened"
want 'UID \(NFCID1\): 04  a1  b2  c3' "the card in the ACR122U's field"
want 'UID \(NFCID1\): 04  11  22  33  44  55  66' "the card in the stick's field"
exit $failed
