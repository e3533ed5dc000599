# A USB NFC reader unplugged (QEMU's device_del) between two commands, and
# while a command waits for the chip's reply: the call fails at once with
# RFDLL_E_IO, long before the timeout, and the bridge has ended. Plugged in
# again (device_add in the same port), the same handle takes it back: the
# ACR122U by its serial number, the stick, which has none, by its USB port;
# each only with the firmware it had. Another serial number, or another
# firmware, is not taken, and the command fails with RFDLL_E_IO.
#@serial none
#@usb stick pn533
#@usb acr acr122 --serial ACR0001
. /scenarios/lib.sh
export RFDLL_TIMEOUT_MS=30000 RFDLL_TRACE=/tmp/trace
io='-2 \(([0-9]|[1-9][0-9]{1,3}) ms\)'
# nth KIND N REGEX WHAT: the Nth line of KIND (power: turn_on and turn_off;
# bridges) matches REGEX.
nth() {
    line=$(grep -E "^$([ "$1" = power ] && echo 'turn_o(n|ff)' || echo "$1") " /tmp/out | sed -n "$2p")
    if echo "$line" | grep -Eq -- "$3"; then
        echo "@@ ok: $4 ($line)"
    else
        echo "@@ fail: $4 ($1 line $2: ${line:-none}; wanted $3)"
        failed=1
    fi
}
# Steps for calls, one a line: $(unplug NAME ID), $(replug NAME ID OPTION...).
IFS='
'
unplug() { printf '%s\n' "say usb-unplug $1" "usbgone $2"; }
replug() {
    name=$1 id=$2
    shift 2
    step="say usb-replug $name"
    for option; do step="$step $option"; done
    printf '%s\n' "$step" "usbthere $id"
}

# The ACR122U (libnfc lists it first): back with its serial number, then
# with another one, then with its own again.
acr=072f:2200
: >/tmp/out
: >/tmp/trace
calls "usbthere $acr" "usbthere 04e6:5591" open on $(unplug acr $acr) $(replug acr $acr --serial ACR0001) on \
    $(unplug acr $acr) $(replug acr $acr --serial OTHER) off $(unplug acr $acr) "say usb-not-logged acr icc power on" \
    "say usb-not-logged acr firmware" bridges $(replug acr $acr --serial ACR0001) off close bridges $(unplug acr $acr)
want '^auto_open -> [1-9][0-9]* ' "auto_open opens the ACR122U"
nth power 1 '-> 0 ' "turn_on on the ACR122U"
nth power 2 '-> 0 ' "unplugged and plugged in again with its serial number: the same handle takes it back"
nth power 3 "-> $io" "plugged in with another serial number: not taken, RFDLL_E_IO"
nth bridges 1 '^bridges 0$' "nothing opened for the reader with another serial number"
nth power 4 '-> 0 ' "its own serial number again: taken back"
grep -E 'taken back|not back|known by' /tmp/trace | tee -a /tmp/out
want 'known by USB 072f:2200 serial ACR0001, PN532 v1\.6' "the ACR122U is known by its serial number and firmware"
want 'not back \(no USB 072f:2200 serial ACR0001' "the trace says which reader it waits for"
want 'taken back on acr122_usb:' "the trace says where it was taken back"

: >/tmp/out
calls "usbthere 04e6:5591" open on "say usb-unplug stick" "usbgone 04e6:5591" off bridges close
want '^turn_on -> 0 ' "turn_on succeeds"
want "^turn_off -> $io" "unplugged between commands: turn_off fails with RFDLL_E_IO within 10 s (timeout 30 s)"
want '^bridges 0$' "no bridge left"
# Back, with a chip that answers the open (two firmware queries and
# SetParameters) and then never again: unplugged while turn_on waits.
: >/tmp/out
calls "say usb-replug stick --silent --faults-after=3" "usbthere 04e6:5591" open \
    "say usb-unplug-when-logged stick (no reply)" on bridges close
want '^auto_open -> [1-9][0-9]* ' "auto_open opens the stick plugged in again"
want "^turn_on -> $io" "unplugged while turn_on waits: RFDLL_E_IO within 10 s (timeout 30 s)"
want '^bridges 0$' "no bridge left"

# The stick, with no serial number, back in the same port; then with
# another firmware; then as it was.
stick=04e6:5591
: >/tmp/out
: >/tmp/trace
calls $(replug stick $stick) open on $(unplug stick $stick) $(replug stick $stick) off $(unplug stick $stick) \
    $(replug stick $stick --firmware=2.8) on bridges $(unplug stick $stick) $(replug stick $stick) on close bridges
want '^auto_open -> [1-9][0-9]* ' "auto_open opens the stick"
nth power 1 '-> 0 ' "turn_on on the stick"
nth power 2 '-> 0 ' "no serial number, plugged in again in the same port: the same handle takes it back"
nth power 3 "-> $io" "the same port, another firmware: not taken, RFDLL_E_IO"
nth bridges 1 '^bridges 0$' "nothing left running for the stick with another firmware"
nth bridges 2 '^bridges 0$' "nothing left running after closecomm"
nth power 4 '-> 0 ' "its own firmware again: taken back"
grep -E 'taken back|not back|known by' /tmp/trace | tee -a /tmp/out
want 'known by USB 04e6:5591 in port [0-9]+-2 \(no serial number\), PN533 v2\.7' \
    "the stick is known by its USB port and firmware"
want 'another firmware \(PN533 v2\.8, not PN533 v2\.7\)' "the trace says why the stick was not taken"
exit $failed
