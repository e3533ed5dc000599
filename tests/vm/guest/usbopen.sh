# auto_open with USB NFC readers only (no USB-serial adapter), through the
# installed library: it lists them after the serial ports, opens the first
# that libnfc lists (the ACR122U; with it unplugged, the PN533 stick),
# numbers it after the serial ports, and Power ON and Power OFF switch its
# field, each call within its bound; nothing left running after closecomm.
# The stick at the default timeout, 200 ms (where libnfc's USB drivers on
# their own would give up before they read); the ACR122U at 500 ms, as
# libnfc's open of it waits about 300 ms before its first message, which
# with the listing does not fit in 600 ms on an emulated machine.
#@serial none
#@usb acr acr122 --card 04A1B2C3 --serial ACR0001
#@usb stick pn533
. /scenarios/lib.sh
# Once before, so that the bound is not spent on the guest's first load of
# libnfc and libusb from its initramfs.
calls "usbthere 072f:2200" "usbthere 04e6:5591"
nfc-list >/dev/null 2>&1
export RFDLL_TRACE=/tmp/trace
ms='\(([0-9]+) ms\)'
within() {  # within CALL BOUND_MS WHAT: the last line of CALL took at most BOUND_MS
    took=$(grep "^$1 " /tmp/out | tail -n 1 | sed -n 's/.*(\([0-9]*\) ms)$/\1/p')
    if [ -n "$took" ] && [ "$took" -le "$2" ]; then
        echo "@@ ok: $3 ($took ms, bound $2 ms)"
    else
        echo "@@ fail: $3 (${took:-no} ms, bound $2 ms)"
        failed=1
    fi
}
for face in acr stick; do
        T=$([ $face = acr ] && echo 500 || echo 200)
        export RFDLL_TIMEOUT_MS=$T
        call=$((T + 50)) open=$((2 * (T + 50) + 100))
        : >/tmp/out
        : >/tmp/trace
        if [ $face = acr ]; then
            calls open on off beep close bridges
        else
            calls "say usb-unplug acr" "usbgone 072f:2200" open on off close bridges "say usb-replug acr --card 04A1B2C3 --serial ACR0001" "usbthere 072f:2200"
        fi
        tee -a /tmp/out </tmp/trace
        serial=$(sed -n 's/.*trying \([0-9]*\) port(s).*/\1/p' /tmp/trace | head -n 1)
        want "^auto_open -> [1-9][0-9]* port ${serial:-x} " "T=$T, $face: auto_open opens it as port $serial, after the $serial serial ports"
        within auto_open $open "T=$T, $face: auto_open within 2 x (T + 50) + 100 ms"
        want '^turn_on -> 0 ' "T=$T, $face: turn_on succeeds"
        within turn_on $call "T=$T, $face: turn_on within T + 50 ms"
        want '^turn_off -> 0 ' "T=$T, $face: turn_off succeeds"
        within turn_off $call "T=$T, $face: turn_off within T + 50 ms"
        echo "@@ usb-logged $face rf field on"
        echo "@@ usb-logged $face rf field off"
        [ $face = acr ] && want '^dv_beep -> -10 ' "T=$T, $face: Beeper is not supported through libnfc"
        want '^bridges 0$' "T=$T, $face: no bridge left after closecomm"
done
exit $failed
